// The signature service's write mode without its server: who gets a signature, what it grants, and the
// answers the settings script.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "tests/support/TempDir.h"
#include "tools/console/core/BlobSas.h"
#include "tools/console/core/BlobWrites.h"
#include "tools/console/core/ConsolePki.h"
#include "tools/console/core/StateFolder.h"
#include "tools/console/core/TokenService.h"

namespace console {
// Its own namespace: the test files of this folder are compiled together.
namespace blob_writes_test {
namespace {

constexpr int64_t kNow = 1'800'000'000;
const char* kConsoleBase = "https://127.0.0.1:4443";
const char* kStorage = "https://127.0.0.1:10000";

// The query's values, percent-decoding "%2B", "%2F", "%3D" and "%3A" (all a signature or time holds).
std::map<std::string, std::string> QueryOf(std::string query) {
    // The leading question mark is optional, so that both forms of the credentials give the same
    // keys.
    if (!query.empty() && query[0] == '?') query.erase(0, 1);
    std::map<std::string, std::string> values;
    size_t start = 0;
    // With "a=1" the size is 3: the pair ends at 3, start becomes 4 and the loop stops. The "<="
    // also lets an empty last pair through, which ends up under the empty key.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        // For a pair without "=", equals is npos and npos + 1 wraps to 0, so the whole pair
        // becomes both key and value.
        std::string value = pair.substr(equals + 1);
        // Each escape is searched again from the front of the value after a replacement. This ends
        // because no replacement character can form a new escape.
        for (const auto& [from, to] :
             std::map<std::string, std::string>{{"%2B", "+"}, {"%2F", "/"}, {"%3D", "="}, {"%3A", ":"}})
            for (size_t at; (at = value.find(from)) != std::string::npos;) value.replace(at, from.size(), to);
        values[pair.substr(0, equals)] = value;
        start = end + 1;
    }
    return values;
}

class ConsoleBlobWritesTest : public ::testing::Test {
protected:
    // The service gets a callback in place of a real storage call: it notes storage, CA file and
    // container in made and returns containerError, where an empty text means the container is
    // there. The callback reads the members at call time, so a test can set containerError after
    // construction.
    ConsoleBlobWritesTest()
        : folder(temp.path() / "state"),
          pki(folder),
          tokens(pki.consoleIdN(), pki.tokenKey()),
          service(tokens, [this](const BlobWriteSettings& settings, const std::string& container) {
              made.push_back(settings.storage + " " + settings.caFile + " " + container);
              return containerError;
          }) {}

    std::string Bearer(const std::string& scope = "agent_support") {
        return "Bearer " + tokens.issueFor("5c0ffee0-1d2e-4f30-8a41-b2c3d4e5f607", scope, kNow);
    }
    // A failed ASSERT here returns from this helper alone; the test itself goes on and then fails
    // at its own checks.
    void Configure(nlohmann::json settings) {
        nlohmann::json result;
        ASSERT_EQ(service.configure(settings.dump(), result), "");
    }
    BlobWriteAnswer Write(const std::string& container = "results") {
        return service.handle(container, Bearer(), kConsoleBase, kNow);
    }

    bxtest::TempDir temp;
    StateFolder folder;
    ConsolePki pki;
    TokenService tokens;
    std::vector<std::string> made;
    std::string containerError;
    BlobWriteService service;
};

TEST_F(ConsoleBlobWritesTest, OnlyAResultTokenBuysASignature) {
    Configure({{"storage", kStorage}});
    // Five cases fail on the authorization (401), seven on the container name (400) and two
    // succeed. The names show the rule's edges: 63 characters pass and 64 do not, two are too few,
    // and a hyphen may stand neither at an end nor next to another.
    const struct {
        std::string authorization;
        std::string container;
        int status;
    } cases[] = {
        {"", "results", 401},
        {"Basic eA==", "results", 401},
        {"Bearer nonsense", "results", 401},
        {"Bearer " + tokens.issueFor("a", "agent_support", kNow - 7200), "results", 401},  // expired
        {Bearer("content"), "results", 401},
        {Bearer(), "Results", 400},
        {Bearer(), "ab", 400},
        {Bearer(), "a--b", 400},
        {Bearer(), "-ab", 400},
        {Bearer(), "ab-", 400},
        {Bearer(), "a/b", 400},
        {Bearer(), std::string(64, 'a'), 400},
        {Bearer(), std::string(63, 'a'), 200},
        {Bearer(), "r3-su-lts", 200},
    };
    for (const auto& c : cases) {
        const auto answer = service.handle(c.container, c.authorization, kConsoleBase, kNow);
        EXPECT_EQ(answer.status, c.status) << c.authorization << " " << c.container;
        EXPECT_EQ(answer.body.contains("credentials"), c.status == 200) << c.container;
    }
    // The two cases answered 200 are the ones that reached the container callback and the issued
    // list; a refusal leaves no trace in either.
    EXPECT_EQ(made.size(), 2u);
    EXPECT_EQ(service.issued().size(), 2u);
    // Without a storage there is nothing to sign for.
    Configure(nlohmann::json::object());
    EXPECT_EQ(Write().status, 503);
}

TEST_F(ConsoleBlobWritesTest, TheSignatureGrantsCreateAndWriteOfOneNewBlob) {
    Configure({{"storage", kStorage}, {"caFile", "/ca.pem"}});
    // Two writes to one container must give two different blob names, while the container callback
    // runs for both.
    const auto first = Write(), second = Write();
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(made, (std::vector<std::string>{std::string(kStorage) + " /ca.pem results",
                                              std::string(kStorage) + " /ca.pem results"}));
    const std::string uri = first.body.at("blobUri");
    const std::string prefix = std::string(kStorage) + "/devstoreaccount1/results/";
    ASSERT_EQ(uri.rfind(prefix, 0), 0u) << uri;
    const std::string blob = uri.substr(prefix.size());
    EXPECT_NE(second.body.at("blobUri"), uri);
    EXPECT_EQ(service.issued(), nlohmann::json({uri, second.body.at("blobUri")}));

    const std::string credentials = first.body.at("credentials");
    // An empty credentials text would make front() undefined, but a query with its signature is
    // expected here; the question mark appears when a setting asks for it.
    ASSERT_NE(credentials.front(), '?');
    auto query = QueryOf(credentials);
    EXPECT_EQ(query["sr"], "b");
    EXPECT_EQ(query["sp"], "cw");
    EXPECT_EQ(query["spr"], "https");
    // Signed with the account key over this blob: the same query as the library makes for that expiry.
    EXPECT_EQ(credentials, BlobServiceSas(kBlobDevAccount, kBlobDevAccountKey, "results", blob, "cw", query["se"]));
    EXPECT_NE(credentials,
              BlobServiceSas(kBlobDevAccount, kBlobDevAccountKey, "results", blob + "x", "cw", query["se"]));
    // The outcome goes to the log, so the signature must not appear in it. An empty sig would fail
    // here as well, because finding an empty text gives 0 and not npos.
    EXPECT_EQ(first.outcome.find(query["sig"]), std::string::npos);

    // A failed container costs the answer.
    containerError = "status 500";
    const auto failed = Write();
    EXPECT_EQ(failed.status, 502);
    EXPECT_FALSE(failed.body.contains("blobUri"));
    EXPECT_EQ(service.issued().size(), 2u);
}

TEST_F(ConsoleBlobWritesTest, SettingsScriptTheAnswersAClientMustSurvive) {
    // Each case holds one setting and the effects it may have. The wrong signature leaves the URI
    // as it was, http changes the scheme alone, and the sink moves the URI to the console's own
    // address, where no container has to be made.
    const struct {
        nlohmann::json settings;
        std::string uriPrefix;
        bool questionMark;
        bool goodSignature;
        bool containerMade;
    } cases[] = {
        {{{"storage", kStorage}, {"leadingQuestionMark", true}},
         std::string(kStorage) + "/devstoreaccount1/results/",
         true,
         true,
         true},
        {{{"storage", kStorage}, {"badSignature", true}},
         std::string(kStorage) + "/devstoreaccount1/results/",
         false,
         false,
         true},
        {{{"storage", kStorage}, {"http", true}},
         "http://127.0.0.1:10000/devstoreaccount1/results/",
         false,
         true,
         true},
        {{{"sink", true}}, std::string(kConsoleBase) + "/sink/devstoreaccount1/results/", false, true, false},
    };
    for (const auto& c : cases) {
        Configure(c.settings);
        // The list is emptied for each case so that its size counts this write alone.
        made.clear();
        const auto answer = Write();
        ASSERT_EQ(answer.status, 200) << c.settings;
        const std::string uri = answer.body.at("blobUri");
        ASSERT_EQ(uri.rfind(c.uriPrefix, 0), 0u) << uri;
        const std::string blob = uri.substr(c.uriPrefix.size());
        std::string credentials = answer.body.at("credentials");
        EXPECT_EQ(credentials.front() == '?', c.questionMark) << c.settings;
        // The rebuilt query has no question mark, so it has to go before the two are compared;
        // otherwise the leadingQuestionMark case would look like a wrong signature.
        if (c.questionMark) credentials.erase(0, 1);
        const std::string expected =
            BlobServiceSas(kBlobDevAccount, kBlobDevAccountKey, "results", blob, "cw", QueryOf(credentials)["se"]);
        // For badSignature the texts must differ, and for the other settings they must match to
        // the last character.
        EXPECT_EQ(credentials == expected, c.goodSignature) << c.settings;
        EXPECT_EQ(made.size(), c.containerMade ? 1u : 0u) << c.settings;
    }
    // A storage without https, a sink that is not a boolean and a body that is not an object are
    // each refused with a text.
    nlohmann::json result;
    EXPECT_EQ(service.configure(R"({"storage": "http://127.0.0.1:1"})", result), "storage must be an https URL");
    EXPECT_NE(service.configure(R"({"sink": "yes"})", result), "");
    EXPECT_NE(service.configure("[]", result), "");
}

}  // namespace
}  // namespace blob_writes_test
}  // namespace console
