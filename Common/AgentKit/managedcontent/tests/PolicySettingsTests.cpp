// The settings as the daemon reads them: the standard configuration provider and the item cache policy
// over it against a real signed policy committed in a test bundle (none, one without cache settings, one
// with them and with sources).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/PolicyContainerTest.h"

namespace policy_settings_tests {
namespace {

using namespace policytest;

constexpr const char* kFirst = "0A1B2C3D-0000-4000-8000-00000000ABCD";
constexpr const char* kOther = "0A1B2C3D-0000-4000-8000-000000000001";
// Never given to a source, so lookups of it must find nothing even when a policy is committed.
constexpr const char* kAbsent = "0A1B2C3D-0000-4000-8000-0000000000FF";
constexpr const char* kThird = "0A1B2C3D-0000-4000-8000-000000000003";

// The text goes in unescaped, so arguments have to be valid XML already: times is a run of whole
// attributes and headers a run of whole elements. Each call makes a complete sources element with
// one source, enough for one policy part.
std::string Source(const std::string& type, const std::string& id, const std::string& uri, const std::string& times,
                   const std::string& headers = "") {
    return "<sources><source type=\"" + type + "\" contentId=\"" + id + "\" uri=\"" + uri + "\" " + times +
           (headers.empty() ? "/>" : ">" + headers + "</source>") + "</sources>";
}

class PolicySettingsTest : public PolicyContainerTest {
protected:
    PolicySettingsTest() : PolicyContainerTest(MANAGED_CONTENT_TEST_CLIENT) {}
};

TEST_F(PolicySettingsTest, WithoutAPolicyThereIsNothing) {
    // Nothing has been committed yet. The client answers NONE for an empty optional, so the
    // missing policy is no error here.
    EXPECT_EQ(Result("settings"), "NONE");
    EXPECT_EQ(Result(std::string("source\t") + kFirst), "NONE");
    EXPECT_EQ(Result(std::string("details\t") + kFirst), "NONE");
}

TEST_F(PolicySettingsTest, APolicyWithoutCacheSettingsLimitsTheCacheByDefault) {
    Commit(MandatoryParts());
    // The fields are policy id, version, cache size in MiB and percent kept free. The policy names
    // no cache settings, so 5000 and 10 are the defaults.
    EXPECT_EQ(Result("settings"), "SETTINGS 00000000-0000-0000-0000-0000000000A1 1 5000 10");
    EXPECT_EQ(Result(std::string("source\t") + kFirst), "NONE");
}

TEST_F(PolicySettingsTest, CacheSettingsAndSourcesOfThePolicy) {
    // The cache size is the largest 32-bit value and the percentage is above 100; both must come
    // through unchanged, neither clamped nor refused.
    Parts parts = MandatoryParts("", "",
                                 "<agentManagedContentCacheSettings maxCacheSizeMB=\"4294967295\" "
                                 "minimumPercentDiskFree=\"255\"/>");
    // Takes the place of the information part that MandatoryParts made, to get the all-zero id and
    // the highest version.
    parts["policyInformation.xml"] = BytesOf(
        "<policy id=\"00000000-0000-0000-0000-000000000000\" ver=\"4294967295\" "
        "name=\"Edge\"/>");
    // Two sources of one id: the first in policy order answers.
    parts["agentManagedContentSources/1.xml"] =
        BytesOf(Source("Http", kFirst, "https://c.example.com/one", "timeToLive=\"PT1H\" timeToDelete=\"P1D\"",
                       "<header>Authorization:Bearer t</header>"));
    parts["agentManagedContentSources/2.xml"] =
        BytesOf(Source("AzureBlob", kFirst, "https://c.example.com/two", "timeToLive=\"PT2H\" timeToDelete=\"P2D\""));
    parts["agentManagedContentSources/3.xml"] = BytesOf(
        Source("AzureBlob", kOther, "https://sas.example.com/blob", "timeToLive=\"PT0S\" timeToDelete=\"PT0S\""));
    Commit(parts);
    // An all-zero policy id is no id.
    EXPECT_EQ(Result("settings"), "SETTINGS - 4294967295 4294967295 255");
    // PT1H is 3600 seconds of 10,000,000 ticks, 36000000000; P1D is 86400 seconds, 864000000000.
    // The final 1 counts the headers. The second source of this id would have shown
    // AzureBlobStorage and twice the times.
    EXPECT_EQ(Result(std::string("source\t") + kFirst),
              "SOURCE HttpServer https://c.example.com/one 36000000000 864000000000 1");
    EXPECT_EQ(Result(std::string("source\t") + kOther), "SOURCE AzureBlobStorage https://sas.example.com/blob 0 0 0");
    EXPECT_EQ(Result(std::string("source\t") + kAbsent), "NONE");
    // The same two lifetimes as in the source line, but with the time to delete first.
    EXPECT_EQ(Result(std::string("details\t") + kFirst), "DETAILS 864000000000 36000000000");
    // The lower-case name finds the source committed in upper case, and its zero lifetimes are
    // details, not NONE.
    EXPECT_EQ(Result("details\t0a1b2c3d-0000-4000-8000-000000000001"), "DETAILS 0 0");
    EXPECT_EQ(Result(std::string("details\t") + kAbsent), "NONE");
    // Run instead of Result, because the check is on the logged lines.
    const auto lines = Run("details\tnot-a-guid");
    EXPECT_TRUE(Logged(lines, "Error getting details for item not-a-guid: "));
}

// The manager with the policy's own settings and token source: what it answers without a policy, without
// any token service, with one that cannot be reached, and for a source that wants no token.
TEST_F(PolicySettingsTest, TheManagerReadsThePolicyAndItsTokenServices) {
    const std::string folder = (m_root / "content").string();
    EXPECT_EQ(Result("authtoken"), "THROW 00000002 no policy");
    // Without a policy the item is unknown, so the request ends before any token is asked for: the
    // message is about the content, not the token.
    EXPECT_EQ(Result("request\t" + folder + "\t" + kFirst), "ERROR 1 00000002 content item not found");

    struct Case {
        std::string label;
        std::string transfer;  // the fileTransferSettings element
        std::string token;
        // The answers expected for the three sources below: one that needs a token, one with a
        // plain http address, and one whose header opts out of the token.
        std::string https, http, optedOut;
        std::string logged;
    };
    const std::string noToken = "ERROR 1000 c0000022 No auth token";
    const std::string refused = "ERROR 2 a00025c3 invalid protocol: Invalid URL scheme 'http'";
    // This code and message come from the client's own transport, which fails every download.
    // Seeing them proves that the request got past the token step.
    const std::string optedOut = "ERROR 3 80004005 no transport here";
    // Both cases end in the same answers, since a token that can't be fetched is reported like one
    // that was never configured. Only the log tells them apart.
    const std::vector<Case> cases = {
        {"no relying party", "", "THROW c0000022 No auth token", noToken, refused, optedOut, ""},
        {"unreachable token service",
         "<fileTransferSettings><uri sts=\"https://127.0.0.1:1/sts/token\" rp=\"https://127.0.0.1:1/\"/>"
         "</fileTransferSettings>",
         "THROW c0000022 No auth token", noToken, refused, optedOut,
         "Unable to get token from 'https://127.0.0.1:1/sts/token': "},
    };
    for (const Case& c : cases) {
        Parts parts = MandatoryParts("", "", c.transfer);
        parts["agentManagedContentSources/1.xml"] =
            BytesOf(Source("Http", kFirst, "https://c.example.com/one", "timeToLive=\"PT1H\" timeToDelete=\"P1D\""));
        // Refused for its scheme with an error of its own, not the token error, although no token
        // can be had in either case.
        parts["agentManagedContentSources/2.xml"] =
            BytesOf(Source("Http", kOther, "http://c.example.com/two", "timeToLive=\"PT1H\" timeToDelete=\"P1D\""));
        parts["agentManagedContentSources/3.xml"] =
            BytesOf(Source("Http", kThird, "https://c.example.com/three", "timeToLive=\"PT1H\" timeToDelete=\"P1D\"",
                           "<header>Authorization:none</header>"));
        Commit(parts);
        const auto lines = Run("authtoken");
        EXPECT_EQ(Result("authtoken"), c.token) << c.label;
        // An empty text means that the case has no log line to look for.
        if (!c.logged.empty()) {
            EXPECT_TRUE(Logged(lines, c.logged)) << c.label;
        }
        EXPECT_EQ(Result("request\t" + folder + "\t" + kFirst), c.https) << c.label;
        EXPECT_EQ(Result("request\t" + folder + "\t" + kOther), c.http) << c.label;
        // No token is asked for: the request reaches the transport.
        EXPECT_EQ(Result("request\t" + folder + "\t" + kThird), c.optedOut) << c.label;
        // With a policy in place an unknown id gets the same answer as with none.
        EXPECT_EQ(Result("request\t" + folder + "\t" + kAbsent), "ERROR 1 00000002 content item not found") << c.label;
    }
}

}  // namespace
}  // namespace policy_settings_tests
