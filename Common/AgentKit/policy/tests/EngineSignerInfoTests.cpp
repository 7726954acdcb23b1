// Engine signer information from the committed policy and from the temporary entries of installs.
#include <gtest/gtest.h>

#include <map>

#include "tests/support/PolicyTestBundle.h"
#include "tools/bxpackage/SigningIdentity.h"
#include "tools/bxpackage/SvcWriter.h"

namespace {

using namespace policytest;
using Parts = std::map<std::string, Bytes>;

// Asks the client's "signer" command which signers it accepts for an engine key, with temporary
// entries from "register", a committed policy, or both. The policy answers first, and the
// temporary entries serve only the keys it does not know or the time when no policy can be built.
// SetUp makes the console's certificate known to the client, and Commit then signs its containers
// with that same console, so the order matters. The small builders put together the engines part
// from keys and signer rules.
std::string Engine(const std::string& id, const std::string& key, const std::string& signers) {
    return "<engine id=\"" + id + "\"><packages><package platformId=\"Mac64\" tag=\"" + key + "\"/></packages>" +
           signers + "</engine>";
}

std::string Signers(const std::string& subjects) {
    return "<signerInfo trustAnySigner=\"false\">" + subjects + "</signerInfo>";
}

// "alpha" twice (the first one's signers count), "gamma" without a signer rule (any signer).
const std::string kEngines =
    "<?xml version=\"1.0\"?><engines>" +
    Engine("11111111-2222-3333-4444-555555555555", "alpha",
           Signers("<signer subject=\"CN=One\"/><signer subject=\"CN=Two\"/>")) +
    Engine("22222222-2222-3333-4444-555555555555", "alpha", "<signerInfo trustAnySigner=\"true\"/>") +
    Engine("33333333-2222-3333-4444-555555555555", "gamma", "") + "</engines>";

// A minimal set from which a policy can be built; tests remove a part or swap the engines to get a
// container without one.
Parts PolicyParts(const std::string& engines) {
    return {{"policyInformation.xml", BytesOf("<policyInformation version=\"1\"/>")},
            {"agentSettings.xml", BytesOf("<agentSettings/>")},
            {"engines.xml", BytesOf(engines)}};
}

class EngineSignerInfoTest : public PolicyBundleTest {
protected:
    EngineSignerInfoTest() : PolicyBundleTest(SIGNER_INFO_TEST_CLIENT) {}

    // The base class supplies m_root and Result, so its SetUp runs before either is used.
    void SetUp() override {
        PolicyBundleTest::SetUp();
        m_console = MakeSigner(m_root, "6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", 50, {0x41});
        ASSERT_EQ(Result("setconsole\t" + Base64Of(m_console.certificate)), "");
    }

    // Numbers the files, so a second commit in a test writes container-2.zip and leaves the first
    // alone. YES is expected even for containers from which no policy can be built, as committing
    // does not depend on that.
    void Commit(const Parts& parts) {
        const bxpackage::SigningIdentity identity(m_console.keyPath, m_console.chainPath);
        const std::string path = (m_root / ("container-" + std::to_string(++m_containers) + ".zip")).string();
        bxpackage::WriteZip(path, bxpackage::BuildSvcEntries(parts, identity, bxpackage::SvcOptions{}));
        ASSERT_EQ(Result("setpolicy\t" + path), "YES");
    }

    std::string SignerOf(const std::string& key) { return Result("signer\t" + key); }

    Signer m_console;
    int m_containers = 0;
};

TEST_F(EngineSignerInfoTest, WithoutAPolicyTheTemporaryEntriesAnswer) {
    EXPECT_EQ(SignerOf("alpha"), "NONE");
    // One command can carry several entries, split by "|": a key, then "any", or "list" with its
    // subjects.
    EXPECT_EQ(Result("register\talpha\tlist\tCN=Temp\tCN=Other\t|\tbeta\tany"), "");
    EXPECT_EQ(SignerOf("alpha"), "SIGNER list CN=Temp CN=Other");
    EXPECT_EQ(SignerOf("beta"), "SIGNER any");
    // The key is compared exactly.
    EXPECT_EQ(SignerOf("Alpha"), "NONE");
    EXPECT_EQ(SignerOf("alpha "), "NONE");

    // A second registration keeps the first value; one removal removes it; unknown keys are ignored.
    EXPECT_EQ(Result("register\talpha\tany"), "");
    EXPECT_EQ(SignerOf("alpha"), "SIGNER list CN=Temp CN=Other");
    EXPECT_EQ(Result("unregister\talpha\tnever-registered"), "");
    EXPECT_EQ(SignerOf("alpha"), "NONE");
    EXPECT_EQ(SignerOf("beta"), "SIGNER any");
    // After the removal the key is free again, so the "any" that was ignored before now takes
    // effect.
    EXPECT_EQ(Result("register\talpha\tany"), "");
    EXPECT_EQ(SignerOf("alpha"), "SIGNER any");
}

TEST_F(EngineSignerInfoTest, ThePolicysFirstEngineOfTheKeyWinsOverATemporaryEntry) {
    Commit(PolicyParts(kEngines));
    EXPECT_EQ(Result("register\talpha\tlist\tCN=Temp\t|\tbeta\tlist\tCN=Beta\t|\tgamma\tlist\tCN=Temp"), "");

    // Neither the second "alpha" engine, which trusts any signer, nor the temporary CN=Temp
    // changes the answer.
    EXPECT_EQ(SignerOf("alpha"), "SIGNER list CN=One CN=Two");
    // An engine without a signer rule still counts as known to the policy, so "any" wins over the
    // temporary list.
    EXPECT_EQ(SignerOf("gamma"), "SIGNER any");
    // Keys the policy does not know fall back to the temporary entries.
    EXPECT_EQ(SignerOf("beta"), "SIGNER list CN=Beta");
    EXPECT_EQ(SignerOf("delta"), "NONE");
    // Removes only temporary entries: "beta" is gone, while "alpha" is still answered by the
    // policy.
    EXPECT_EQ(Result("unregister\tbeta\talpha"), "");
    EXPECT_EQ(SignerOf("beta"), "NONE");
    EXPECT_EQ(SignerOf("alpha"), "SIGNER list CN=One CN=Two");
}

// A committed container from which no policy can be built counts as no policy.
TEST_F(EngineSignerInfoTest, AContainerWithoutAPolicyLeavesTheTemporaryEntries) {
    struct Case {
        const char* name;
        Parts parts;
    };
    // Starts from the good parts and takes away one, so nothing else can cause the result.
    Parts noEngines = PolicyParts(kEngines);
    noEngines.erase("engines.xml");
    Parts noInformation = PolicyParts(kEngines);
    noInformation.erase("policyInformation.xml");
    const Case cases[] = {
        {"engines.xml missing", noEngines},
        {"policyInformation.xml missing", noInformation},
        {"engines.xml malformed", PolicyParts("<engines><engine id=\"not a guid\"/></engines>")},
        {"engines.xml not XML", PolicyParts("engines")},
    };
    // Registered once before the loop, so the entry also has to survive the commits.
    EXPECT_EQ(Result("register\talpha\tlist\tCN=Temp"), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Commit(c.parts);
        EXPECT_EQ(SignerOf("alpha"), "SIGNER list CN=Temp");
        // In the second case engines.xml is intact and lists "gamma", so NONE shows that it is not
        // used without the policy information.
        EXPECT_EQ(SignerOf("gamma"), "NONE");
    }
    // The policy answers again once a good container is committed.
    Commit(PolicyParts(kEngines));
    EXPECT_EQ(SignerOf("alpha"), "SIGNER list CN=One CN=Two");
}

}  // namespace
