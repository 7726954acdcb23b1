// The console's published downloads: what a GET of a path answers for each way a file was published, and
// the manifests it builds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tools/console/core/ConsolePki.h"
#include "tools/console/core/DownloadPublisher.h"
#include "tools/console/core/StateFolder.h"
#include "tools/console/core/TokenRequest.h"

namespace console {
namespace {

// Builds the Authorization value for HTTP Basic: the whole "user:password" pair is encoded as
// bytes, so a space in a password such as "p w" needs no escaping.
std::string Basic(const std::string& pair) {
    return "Basic " + EncodeBase64(std::vector<uint8_t>(pair.begin(), pair.end()));
}

class DownloadPublisherTest : public ::testing::Test {
protected:
    // Folds both outcomes into one string, so a test can tell them apart by the first character:
    // an entity tag starts with a double quote, a refusal with "ERROR " and its reason.
    std::string Publish(const nlohmann::json& spec) {
        nlohmann::json result;
        const std::string error = publisher.publish(spec.dump(), result);
        return error.empty() ? result.value("etag", std::string()) : "ERROR " + error;
    }
    // The lambda stands for the token check and gives bearerValid for whatever token it is handed,
    // so a case chooses the verdict without issuing a real token.
    DownloadPublisher::Answer Get(const std::string& path, const std::string& authorization = "",
                                  const std::string& ifNoneMatch = "", bool bearerValid = false) {
        return publisher.get(path, authorization, ifNoneMatch,
                             [bearerValid](const std::string&) { return bearerValid; });
    }

    // Members are built in this order and each takes the one before it, so the order must stay:
    // the folder needs the temporary path, the PKI the folder, the publisher the PKI.
    bxtest::TempDir temp;
    StateFolder folder{temp.path() / "state"};
    ConsolePki pki{folder};
    DownloadPublisher publisher{pki};
};

TEST_F(DownloadPublisherTest, EveryGetIsAnsweredAsTheFileWasPublished) {
    const std::string plain = Publish({{"path", "pkg/a.bin"}, {"content", "alpha"}});
    // The base64 text stands for the bytes 0, 1 and 2. The expected body below is built with an
    // explicit length of 3, because a plain literal would end at its leading zero byte.
    const std::string basic = Publish({{"path", "ds/b.bin"}, {"base64", "AAEC"}, {"user", "u"}, {"password", "p w"}});
    const std::string bearer = Publish({{"path", "c.bin"}, {"content", "gamma"}, {"bearer", true}});
    // Fatal on failure, because the tag is sent back as If-None-Match in the cases below.
    ASSERT_EQ(plain.front(), '"') << plain;
    // Both contents are five characters long, so a tag made from the length alone would fail here.
    EXPECT_NE(plain, Publish({{"path", "other"}, {"content", "alphb"}})) << "the tag follows the content";
    struct Case {
        const char* what;
        std::string path, authorization, ifNoneMatch;
        bool bearerValid;
        int status;
        std::string body;
    };
    // The last case sets bearerValid to true and still expects 401: a willing token check is not
    // enough when the request carries no Authorization at all. The 304 cases expect an empty body,
    // and the protected one sends its credentials along with the tag.
    const std::vector<Case> cases = {
        {"plain", "pkg/a.bin", "", "", false, 200, "alpha"},
        {"its tag", "pkg/a.bin", "", plain, false, 304, ""},
        {"another tag", "pkg/a.bin", "", "\"x\"", false, 200, "alpha"},
        {"not published", "pkg/none", "", "", false, 404, ""},
        {"credentials", "ds/b.bin", Basic("u:p w"), "", false, 200, std::string("\0\1\2", 3)},
        {"wrong password", "ds/b.bin", Basic("u:p"), "", false, 401, ""},
        {"no credentials", "ds/b.bin", "", "", false, 401, ""},
        {"credentials and its tag", "ds/b.bin", Basic("u:p w"), basic, false, 304, ""},
        {"a valid token", "c.bin", "Bearer t", "", true, 200, "gamma"},
        {"an invalid token", "c.bin", "Bearer t", "", false, 401, ""},
        {"no token", "c.bin", "", "", true, 401, ""},
    };
    for (const Case& c : cases) {
        const auto answer = Get(c.path, c.authorization, c.ifNoneMatch, c.bearerValid);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.body(), c.body) << c.what;
        // The outcome text must not repeat the password, whether the request was accepted or
        // refused.
        EXPECT_EQ(answer.outcome.find("p w"), std::string::npos) << c.what;
    }
    // A 401 for a file with user and password has to name the scheme to the client, and the test
    // expects that header first.
    EXPECT_EQ(Get("ds/b.bin").headers.front().first, "WWW-Authenticate");
    EXPECT_EQ(bearer.front(), '"');
}

TEST_F(DownloadPublisherTest, AnAnswerKeepsTheBytesOfItsTimeWhileThePathIsPublishedAgain) {
    ASSERT_EQ(Publish({{"path", "a.bin"}, {"content", "first"}}).front(), '"');
    // This answer is held across the second publish and its body is read only afterwards, so it
    // must not depend on what the path holds by then.
    const auto before = Get("a.bin");
    ASSERT_EQ(Publish({{"path", "a.bin"}, {"content", "second, and longer"}}).front(), '"');
    EXPECT_EQ(before.body(), "first");
    EXPECT_EQ(Get("a.bin").body(), "second, and longer");
    // An answer for an unknown path still has a callable body(), which is empty.
    EXPECT_EQ(Get("none").body(), "");
}

TEST_F(DownloadPublisherTest, RefusesWhatCannotBePublished) {
    // Among the specs are one with no path, one that climbs out with "..", and one whose base64
    // cannot be decoded. The loop asks for some refusal, not for a particular reason.
    for (const nlohmann::json& spec :
         {nlohmann::json{{"content", "x"}}, nlohmann::json{{"path", "../x"}, {"content", "x"}},
          nlohmann::json{{"path", "a//b"}}, nlohmann::json{{"path", "/a"}}, nlohmann::json{{"path", "a/."}},
          nlohmann::json{{"path", "a"}, {"base64", "!!"}}, nlohmann::json{{"path", "a"}, {"user", "u"}}}) {
        // rfind with position 0 can match only at the start, so this is a prefix test that does
        // not search the rest of the text.
        EXPECT_EQ(Publish(spec).rfind("ERROR ", 0), 0u) << spec.dump();
    }
    nlohmann::json result;
    // A manifest item must name a file that is already published; the error repeats the name that
    // was not found.
    EXPECT_EQ(publisher.publishManifest(R"({"path":"m.zip","items":[{"key":"k","file":"missing"}]})", result),
              "no published file missing");
}

TEST_F(DownloadPublisherTest, AManifestIsPublishedAsASignedContainerWithItsPart) {
    ASSERT_EQ(Publish({{"path", "pkg/a.bin"}, {"content", "alpha"}}).front(), '"');
    // Both signing authorities go through the same path, so the second round also publishes over
    // the first manifest.
    for (const bool other : {false, true}) {
        nlohmann::json result;
        ASSERT_EQ(publisher.publishManifest(
                      nlohmann::json{{"path", "m/agent.manifest.zip"},
                                     {"otherAuthority", other},
                                     {"commonName", "Agent Signing"},
                                     {"items", {{{"key", "k"}, {"name", "a.bin"}, {"file", "pkg/a.bin"}}}}}
                          .dump(),
                      result),
                  "");
        // The part is named after the last piece of the path: "m/agent.manifest.zip" loses its
        // folder and ends in xml instead of zip.
        EXPECT_EQ(result["part"], "agent.manifest.xml");
        const auto answer = Get("m/agent.manifest.zip");
        ASSERT_EQ(answer.status, 200);
        // A zip archive whose entries name the part and the signature.
        EXPECT_EQ(answer.body().rfind("PK", 0), 0u);
        // A zip archive stores entry names uncompressed, so the name can be found in the raw bytes
        // without unpacking.
        EXPECT_NE(answer.body().find("agent.manifest.xml"), std::string::npos);
    }
}

}  // namespace
}  // namespace console
