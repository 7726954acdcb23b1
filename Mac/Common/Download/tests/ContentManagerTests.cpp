// The managed content manager in a test bundle: its real cache, the platform's transport through the real
// REST service, the local console's file, signature and token services and the blob storage emulator. Each
// step: the answer, the bytes, and what the server saw.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/AgentBundle.h"
#include "tests/support/Azurite.h"
#include "tests/support/TestHttpsServer.h"

namespace content_manager_tests {
namespace {

namespace fs = std::filesystem;

// Checks a content manager from outside: a test client takes tab-separated commands and prints
// result lines, while the console records the HTTP requests it gets. The fixture shares one blob
// emulator across the suite; for each test it starts the console, gets a token from it and sends
// the token and start commands. Tests then describe an item with source and fetch it with get or
// parallel. Answer drops the log lines, and Kind, Bytes and Field cut out the parts to compare.
// Steps inside a test build on the cache left by earlier steps, so their order matters.
const std::string kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kC = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr const char* kContainer = "managed";

// The console's strong tag of a content: the first 8 bytes of its HMAC-SHA256 under "etag", in hex.
std::string StrongTag(const std::string& content) {
    // HMAC-SHA256 fills 32 bytes and the loop uses 8 of them, so the tag is 16 hex digits between
    // double quotes. The quotes belong to the value, because the result is compared with a raw
    // If-None-Match header.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), "etag", 4, reinterpret_cast<const unsigned char*>(content.data()), content.size(), out, &size);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag = "\"";
    for (unsigned i = 0; i < 8; ++i) {
        // High half first: a byte 0x3f becomes "3" and then "f".
        tag += kHex[out[i] >> 4];
        tag += kHex[out[i] & 0x0F];
    }
    return tag + "\"";
}

// A content id of its own for the n-th case.
std::string IdOf(size_t n) {
    // Pads the last group to 12 digits: 7 gives 00000000-0000-4000-8000-000000000007. The number
    // must have at most 12 digits, since the padding length is an unsigned subtraction.
    std::string digits = std::to_string(n);
    return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

class ManagerBundleTest : public agenttest::AgentBundleTest {
protected:
    ManagerBundleTest() : AgentBundleTest(CONTENT_MANAGER_TEST_CLIENT) {}

    // Keeps a failure instead of raising it: s_azurite stays null and s_error holds the reason,
    // which SetUp then reports for each test. The Pki comes first because the emulator is built
    // from it.
    static void SetUpTestSuite() {
        s_pki = std::make_unique<httpstest::Pki>();
        try {
            s_azurite = std::make_unique<bxtest::Azurite>(*s_pki);
        } catch (const std::exception& e) {
            s_error = e.what();
            return;
        }
        // Without its container the emulator is of no use, so it is dropped and a null pointer
        // remains the one sign of a failed set-up.
        if (!s_azurite->createContainer(kContainer, &s_error)) s_azurite.reset();
    }
    static void TearDownTestSuite() {
        s_azurite.reset();
        s_pki.reset();
    }

    // The emulator check comes before the console is started, so a failed suite set-up ends here
    // and the test body does not run. The console must be up before the token can be asked for,
    // and the token before the client is told of it.
    void SetUp() override {
        AgentBundleTest::SetUp();
        ASSERT_TRUE(s_azurite) << s_error;
        s_pki->trustRootIn(m_root / "trusted");
        StartConsole();
        m_token =
            nlohmann::json::parse(
                Control("POST", "/tokens", nlohmann::json{{"agentId", m_agentId}, {"scope", "agent_support"}}.dump()))
                .at("token");
        m_cache = m_root / "cache";
        ASSERT_EQ(Result("token\t" + m_token), "OK");
        ASSERT_EQ(Result("start\t" + m_cache.string()), "OK");
    }

    // The answer's lines without log lines.
    std::vector<std::string> Answer(const std::string& command) {
        std::vector<std::string> lines;
        // The lines may be moved out because the vector returned by Run lives until the loop ends
        // and belongs to nobody else.
        for (auto& line : Run(command))
            if (line.rfind("LOG ", 0) != 0) lines.push_back(std::move(line));
        return lines;
    }
    void Source(const std::string& id, const std::string& kind, const std::string& url, int ttl, int ttd,
                const std::vector<std::string>& headers = {}) {
        // Builds "source, id, kind, url, ttl, ttd" and then one more field per header, with tabs
        // between them. In these tests a ttl of 0 makes the next get ask the server again, and a
        // ttd of 0 gives an unmanaged copy.
        std::string line =
            "source\t" + id + "\t" + kind + "\t" + url + "\t" + std::to_string(ttl) + "\t" + std::to_string(ttd);
        for (const auto& header : headers) line += "\t" + header;
        // A fatal assertion leaves just this helper; the calling test goes on and fails at its
        // next check.
        ASSERT_EQ(Result(line), "OK");
    }
    // Posting a name again replaces its content, which is how a test changes a file between two
    // gets. With bearer set, the console wants a token for the file.
    void File(const std::string& name, const std::string& content, bool strongTag, bool bearer) {
        Control(
            "POST", "/files",
            nlohmann::json{{"name", name}, {"content", content}, {"strongTag", strongTag}, {"bearer", bearer}}.dump());
    }
    std::string FileUrl(const std::string& name) { return m_consoleBase + "/files/" + name; }
    // The address of the signature service for a name registered through /blobs, not the address
    // of the blob itself.
    std::string SasUrl(const std::string& name) { return m_consoleBase + "/sas/" + name; }

    // Reads the console's whole record anew, so counts add up over a test. The order of the record
    // is kept, and callers take the last element as the latest request.
    std::vector<nlohmann::json> Requests(const std::string& path) {
        std::vector<nlohmann::json> found;
        for (const auto& record : nlohmann::json::parse(Control("GET", "/requests")))
            if (record.at("path") == path) found.push_back(record);
        return found;
    }
    // Gives one element per header line, so comparing with a one-element vector also proves that
    // the header was not sent twice.
    static std::vector<std::string> HeaderValues(const nlohmann::json& record, const std::string& name) {
        std::vector<std::string> values;
        for (const auto& pair : record.at("headers"))
            if (::strcasecmp(pair.at(0).get<std::string>().c_str(), name.c_str()) == 0)
                values.push_back(pair.at(1).get<std::string>());
        return values;
    }

    // "<state> <managed|unmanaged>" of a result line, or the whole error line.
    static std::string Kind(const std::vector<std::string>& answer) {
        if (answer.empty()) return "(nothing)";
        // An error line is passed on whole, so a test compares its code and text in one go.
        if (answer[0].rfind("RESULT ", 0) != 0) return answer[0];
        // Skips the seven characters of "RESULT " and keeps two words: "RESULT 0 managed /x ..."
        // gives "0 managed". State 1 is what the tests expect for a stale copy.
        std::istringstream in(answer[0].substr(7));
        std::string state, managed;
        in >> state >> managed;
        return state + " " + managed;
    }
    static std::string Bytes(const std::vector<std::string>& answer) {
        // The bytes stand on the second line. Empty content gives an empty string, which differs
        // from "(none)" for an answer without bytes.
        return answer.size() > 1 && answer[1].rfind("BYTES ", 0) == 0 ? answer[1].substr(6) : "(none)";
    }
    // Counts blank-separated words from 0, so index 3 reads four words: RESULT, the state, the
    // kind and the path. A path with a blank would be cut there, and a shorter line gives its last
    // word.
    static std::string Field(const std::vector<std::string>& answer, size_t index) {
        std::istringstream in(answer.empty() ? std::string() : answer[0]);
        std::string field;
        for (size_t i = 0; i <= index && in >> field;) ++i;
        return field;
    }

    static std::unique_ptr<httpstest::Pki> s_pki;
    static std::unique_ptr<bxtest::Azurite> s_azurite;
    static std::string s_error;
    std::string m_token;
    fs::path m_cache;
};

std::unique_ptr<httpstest::Pki> ManagerBundleTest::s_pki;
std::unique_ptr<bxtest::Azurite> ManagerBundleTest::s_azurite;
std::string ManagerBundleTest::s_error;

// Content of the console's file service (strong tag, 304, bearer token required), step by step.
TEST_F(ManagerBundleTest, ContentFromAnHttpsServer) {
    File("a", "first version", true, true);
    // A ttl of 0 sends every get that has a token to the server, while the ttd of 3600 keeps the
    // copy in the cache for the following steps.
    Source(kA, "http", FileUrl("a"), 0, 3600);
    // One get and what must hold after it. The change in before runs first, and requests counts
    // from the start of the test, not from the previous step.
    struct Step {
        std::string label;
        std::function<void()> before;
        std::string kind, bytes;
        size_t requests;            // of /files/a, in all
        std::string taggedContent;  // whose strong tag the last one carried ("" none)
        int status;                 // what the server answered to the last one
    };
    // The tag sent is that of the copy held before the get. The third step therefore still carries
    // the tag of "first version" and is answered 200, and the fourth request is the first to carry
    // the tag of "second version".
    const std::vector<Step> steps = {
        {"first", [] {}, "0 managed", "first version", 1, "", 200},
        {"unchanged: 304", [] {}, "0 managed", "first version", 2, "first version", 304},
        {"changed", [&] { File("a", "second version", true, true); }, "0 managed", "second version", 3, "first version",
         200},
        // No request: the last one seen is still the one before.
        {"no token: stale copy", [&] { ASSERT_EQ(Result("token\t-"), "OK"); }, "1 managed", "second version", 3,
         "first version", 200},
        {"server fails: stale copy",
         [&] {
             // The token must be back first. Without it the get would end before any request, the
             // count would stay at 3 and the queued 503 would not be met.
             ASSERT_EQ(Result("token\t" + m_token), "OK");
             Control("POST", "/queue", nlohmann::json{{"path", "/files/a"}, {"status", 503}}.dump());
         },
         "1 managed", "second version", 4, "second version", 503},
    };
    for (const Step& step : steps) {
        step.before();
        const auto answer = Answer("get\t" + kA);
        EXPECT_EQ(Kind(answer), step.kind) << step.label;
        EXPECT_EQ(Bytes(answer), step.bytes) << step.label;
        // A stale answer points to the same file as a fresh one: the item's id under the cache's
        // data folder.
        EXPECT_EQ(Field(answer, 3), (m_cache / "data" / kA).string()) << step.label;
        const auto seen = Requests("/files/a");
        // Fatal on purpose: the next line takes the last element, which does not exist in an empty
        // vector.
        ASSERT_EQ(seen.size(), step.requests) << step.label;
        const auto& last = seen.back();
        EXPECT_EQ(last.at("status"), step.status) << step.label;
        EXPECT_EQ(HeaderValues(last, "Authorization"), std::vector<std::string>{"Bearer " + m_token}) << step.label;
        // The source gave no such header, so the manager adds it itself, as one line with both
        // directives.
        EXPECT_EQ(HeaderValues(last, "Cache-Control"), std::vector<std::string>{"no-cache, no-store"}) << step.label;
        const auto sentTag = HeaderValues(last, "If-None-Match");
        EXPECT_EQ(sentTag, step.taggedContent.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{StrongTag(step.taggedContent)})
            << step.label;
    }
}

// The bearer token from the console's token service with the agent's own credential (scope "agent_support").
TEST_F(ManagerBundleTest, TheTokenServiceGivesTheBearerToken) {
    ProvisionAgent();
    File("a", "guarded bytes", true, true);
    Source(kA, "http", FileUrl("a"), 3600, 3600);
    // The fixture has already handed the client a fixed token; this command makes it ask the
    // service instead. The last check of the test proves it by wanting a token other than m_token.
    ASSERT_EQ(Result("tokenservice\t" + m_tokenUrl), "OK");
    const auto answer = Answer("get\t" + kA);
    EXPECT_EQ(Kind(answer), "0 managed");
    EXPECT_EQ(Bytes(answer), "guarded bytes");
    const auto tokens = Requests("/sts/token");
    ASSERT_EQ(tokens.size(), 1u);
    // Looks for the scope anywhere in the body, so the order and encoding of the other fields do
    // not matter.
    EXPECT_NE(tokens[0].at("body").get<std::string>().find("agent_support"), std::string::npos);
    const auto fetched = Requests("/files/a");
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].at("status"), 200);
    const auto authorization = HeaderValues(fetched[0], "Authorization");
    ASSERT_EQ(authorization.size(), 1u);
    EXPECT_EQ(authorization[0].rfind("Bearer ", 0), 0u);
    EXPECT_NE(authorization[0], "Bearer " + m_token);
}

// One request per case on a fresh item: what the manager answers for each refusal and failure.
TEST_F(ManagerBundleTest, RefusalsAndFailuresOfHttpsSources) {
    File("open", "for everyone", false, false);
    File("guarded", "for token holders", true, true);
    // One item, one get. A ttd of 0 asks for an uncached copy.
    struct Case {
        std::string label;
        std::string url;
        int ttd;
        std::vector<std::string> headers;
        // Empty stands for the fixture's valid token, "-" takes the token away, and "t" is a token
        // the console did not issue.
        std::string token;
        std::string answer;  // Kind()
        std::string bytes;
        // Just empty or not empty counts: "(bearer)" is a marker that the loop turns into "Bearer
        // " and m_token.
        std::vector<std::string> authorization;  // what the server saw, when it saw a request
    };
    // Two pairs to read together: the same 404 gives a different code and text with ttd 3600 and
    // with ttd 0, and "Authorization: none" opts out of the token while "None", with a capital, is
    // replaced by it.
    const std::vector<Case> cases = {
        {"http",
         "http://127.0.0.1:1/x",
         3600,
         {},
         "t",
         "ERROR 2 a00025c3 invalid protocol: Invalid URL scheme 'http'",
         "(none)",
         {}},
        {"404 new item", FileUrl("missing"), 3600, {}, "t", "ERROR 3 80004005 Http status 404", "(none)", {}},
        {"404 not cached", FileUrl("missing"), 0, {}, "t", "ERROR 3 8000ffff no file downloaded", "(none)", {}},
        {"no token", FileUrl("guarded"), 3600, {}, "-", "ERROR 1000 c0000022 No auth token", "(none)", {}},
        {"no token, opted out", FileUrl("open"), 3600, {"Authorization: none"}, "-", "0 managed", "for everyone", {}},
        {"None is replaced",
         FileUrl("guarded"),
         3600,
         {"Authorization: None"},
         "",
         "0 managed",
         "for token holders",
         {"(bearer)"}},
        {"not cached", FileUrl("guarded"), 0, {}, "", "0 unmanaged", "for token holders", {"(bearer)"}},
    };
    for (const Case& c : cases) {
        // The position in the vector makes the id, which works because c is a reference into it. A
        // fresh id means no older copy can turn a failure into a stale success.
        const std::string id = IdOf(&c - cases.data());
        ASSERT_EQ(Result("token\t" + (c.token.empty() ? m_token : c.token)), "OK");
        Source(id, "http", c.url, 3600, c.ttd, c.headers);
        const auto answer = Answer("get\t" + id);
        EXPECT_EQ(Kind(answer), c.answer) << c.label;
        EXPECT_EQ(Bytes(answer), c.bytes) << c.label;
        if (c.answer == "0 unmanaged") {
            EXPECT_EQ(fs::path(Field(answer, 3)).parent_path(), m_cache / "tmp") << c.label;
        }
        // Rebuilds the console's path from the last part of the URL: ".../files/open" gives
        // "/files/open".
        const std::string path = "/files/" + c.url.substr(c.url.rfind('/') + 1);
        if (c.answer.rfind("0 ", 0) == 0) {
            const auto seen = Requests(path);
            ASSERT_FALSE(seen.empty()) << c.label;
            EXPECT_EQ(HeaderValues(seen.back(), "Authorization"), c.authorization.empty()
                                                                      ? std::vector<std::string>{}
                                                                      : std::vector<std::string>{"Bearer " + m_token})
                << c.label;
        }
    }
    // Nothing a failure left behind in the cache's temporary folder: only the caller's uncached copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_cache / "tmp"), fs::directory_iterator()), 1);
}

// A blob: its signature from the console, its bytes from the emulator.
TEST_F(ManagerBundleTest, ContentFromBlobStorage) {
    std::string error;
    // The emulator hands back the blob's tag; an empty one means the upload failed and error says
    // why.
    const std::string first = s_azurite->putBlob(kContainer, "b1", "blob one", &error);
    ASSERT_FALSE(first.empty()) << error;
    Control(
        "POST", "/blobs",
        nlohmann::json{
            {"name", "b"}, {"blobUri", s_azurite->blobUrl(kContainer, "b1")}, {"container", kContainer}, {"blob", "b1"}}
            .dump());
    Source(kB, "blob", SasUrl("b"), 0, 3600);

    auto answer = Answer("get\t" + kB);
    EXPECT_EQ(Kind(answer), "0 managed");
    EXPECT_EQ(Bytes(answer), "blob one");
    ASSERT_EQ(Requests("/sas/b").size(), 1u);
    EXPECT_EQ(HeaderValues(Requests("/sas/b")[0], "Authorization"), std::vector<std::string>{"Bearer " + m_token});

    // Time to live 0: asked again, not modified.
    const std::string before = Field(answer, 4);
    answer = Answer("get\t" + kB);
    EXPECT_EQ(Kind(answer), "0 managed");
    EXPECT_EQ(Bytes(answer), "blob one");
    EXPECT_GT(Field(answer, 4), before);

    // Changed.
    ASSERT_FALSE(s_azurite->putBlob(kContainer, "b1", "blob two", &error).empty()) << error;
    answer = Answer("get\t" + kB);
    EXPECT_EQ(Kind(answer), "0 managed");
    EXPECT_EQ(Bytes(answer), "blob two");

    // The signature service refuses: the cached copy, stale.
    Control("POST", "/queue", nlohmann::json{{"path", "/sas/b"}, {"status", 500}}.dump());
    answer = Answer("get\t" + kB);
    EXPECT_EQ(Kind(answer), "1 managed");
    EXPECT_EQ(Bytes(answer), "blob two");

    // A signature service over http is refused before it is asked.
    Source(kC, "blob", "http://127.0.0.1:1/sas/b", 0, 3600);
    // The wanted text is that of the refused scheme; a connection attempt to this port would fail
    // with another message.
    EXPECT_EQ(Kind(Answer("get\t" + kC)), "ERROR 2 a00025c3 invalid protocol: Invalid URL scheme 'http'");

    // The console as the blob server, answering without a tag: still new content.
    File("untagged", "no tag here", false, false);
    Control("POST", "/blobs", nlohmann::json{{"name", "u"}, {"blobUri", FileUrl("untagged")}}.dump());
    // Describes kC a second time. The new source takes the place of the refused one, or the get
    // below would fail as before.
    Source(kC, "blob", SasUrl("u"), 3600, 3600);
    answer = Answer("get\t" + kC);
    EXPECT_EQ(Kind(answer), "0 managed");
    EXPECT_EQ(Bytes(answer), "no tag here");
}

// Eight requests at once for one item: one download; three items at once: each downloaded once.
TEST_F(ManagerBundleTest, ConcurrentRequests) {
    File("shared", "shared bytes", true, true);
    File("x", "x bytes", true, true);
    // The long ttl lets the second round use the copy of the first without a new request.
    Source(kA, "http", FileUrl("shared"), 3600, 3600);
    Source(kB, "http", FileUrl("x"), 3600, 3600);
    // Same URL as kB but another id and a ttd of 0, so one file is wanted once for the cache and
    // once as an unmanaged copy.
    Source(kC, "http", FileUrl("x"), 3600, 0);
    std::string line = "parallel";
    for (int i = 0; i < 8; ++i) line += "\t" + kA;
    const auto same = Answer(line);
    // parallel prints one result line per id and no bytes, in the order of the ids given.
    ASSERT_EQ(same.size(), 8u);
    for (const auto& result : same) EXPECT_EQ(Kind({result}), "0 managed") << result;
    EXPECT_EQ(Requests("/files/shared").size(), 1u);

    const auto different = Answer("parallel\t" + kB + "\t" + kC + "\t" + kA);
    ASSERT_EQ(different.size(), 3u);
    EXPECT_EQ(Kind({different[0]}), "0 managed");
    EXPECT_EQ(Kind({different[1]}), "0 unmanaged");
    EXPECT_EQ(Kind({different[2]}), "0 managed");
    // Two requests for one URL: downloads are shared by item, not by address.
    EXPECT_EQ(Requests("/files/x").size(), 2u);
    EXPECT_EQ(Requests("/files/shared").size(), 1u);
}

}  // namespace
}  // namespace content_manager_tests
