// The HTTP import client against the local console: the default route's request and the console's reading
// of the document, failover between relying parties, token failures, custom routes with and without an
// instance id, and what the client refuses to send.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Common/AgentKit/results/ResultHeader.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Guid.h"
#include "tests/support/AgentBundle.h"

namespace agenttest {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Reads the console's certificate for Document. A path that cannot be opened gives an empty
// string, not an error.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives the client commands through Run and judges it by two sources: the lines it prints
// (outcome, token requests, identity reads, logs) and the requests the console recorded. "default"
// or "custom" sets up a client that serves the following sends, so what it remembers, such as the
// preferred party and its tokens, carries over until the next such command.
class ResultImportClientHttpTest : public AgentBundleTest {
protected:
    ResultImportClientHttpTest() : AgentBundleTest(RESULT_IMPORT_TEST_CLIENT) {}
    void SetUp() override {
        AgentBundleTest::SetUp();
        StartConsole();
        ProvisionAgent();
        m_port = m_consoleBase.substr(m_consoleBase.rfind(':') + 1);
        // Drops what the set-up itself caused, so that the tests can count uploads from zero.
        Control("DELETE", "/requests");
    }

    // The requests that reached the result service or the sink, in order.
    std::vector<json> Uploads() {
        std::vector<json> uploads;
        for (const auto& record : json::parse(Control("GET", "/requests")))
            if (record["path"].get<std::string>().find("/sts/") == std::string::npos) uploads.push_back(record);
        return uploads;
    }
    // The recorded body: text as it is, other bytes as Base64.
    static Bytes Body(const json& record) {
        // Bytes that are not text, such as an encrypted document, come in their own member. The
        // '?' returned for a failed decoding or a missing body keeps either from passing as an
        // empty body.
        if (record.contains("bodyBase64")) {
            const auto bytes = pk::CConvert::FromBase64StringStrict(record["bodyBase64"].get<std::string>());
            return bytes ? Bytes(bytes->begin(), bytes->end()) : Bytes{'?'};
        }
        const std::string text = record.value("body", std::string("?"));
        return Bytes(text.begin(), text.end());
    }
    static std::string Header(const json& record, const std::string& name) {
        for (const auto& header : record["headers"])
            if (header[0] == name) return header[1];
        return "<none>";
    }
    // The console id as the client puts it in the path.
    std::string ConsoleIdD() const { return pk::CGuid(m_consoleId).ToString('D'); }
    std::string ResultPath(const std::string& base) const {
        // ResultPath("/api") gives "/api/agentsupport/results/<console id>/<agent id>".
        return base + "/agentsupport/results/" + ConsoleIdD() + "/" + m_agentId;
    }
    void QueueAnswer(const std::string& path, int status) {
        // The next request to exactly this path gets the status instead of the console's own
        // handling; several for one path are used up in the order they were queued.
        Control("POST", "/queue", json{{"path", path}, {"status", status}}.dump());
    }
    std::string File(const std::string& name, const Bytes& bytes) {
        const fs::path path = m_root / name;
        // Written by length, so that zero bytes inside the content are kept; the temporary stream
        // closes the file before the path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path.string();
    }
    // The agent's upload document of the result, to this console's certificate.
    Bytes Document(const Bytes& result, const std::string& instanceId) {
        // The ids are fixed, so that a test can look for them in what the console read: the first
        // GUID below comes back as the result's "engineId".
        ak::results::CResultSender sender;
        sender.consoleCertificate = pk::crypto::CCertificate(ReadText(m_consoleState / "console.pem"));
        sender.consoleId = pk::CGuid(m_consoleId);
        sender.agentId = "5C0FFEE01D2E4F308A41B2C3D4E5F607";
        sender.hostName = "mac";
        sender.platform.version = "14.2.1";
        return ak::results::CResultHeader::AddHeaderForUpload(
            sender, ak::results::CUploadSeam::System(), pk::CGuid("00112233-4455-6677-8899-AABBCCDDEEFF"),
            pk::CGuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"), instanceId, result);
    }
    // "rp sts" of a relying party.
    std::string Party(const std::string& host, const std::string& path, const std::string& tokenQuery = "") const {
        return "https://" + host + ":" + m_port + path + " " + m_tokenUrl + tokenQuery;
    }
    // The outcome of one upload: "SENT <preferred party>" or "THROW <kind> <message>".
    std::string Send(const std::string& arguments) {
        // Returns the first outcome line with its tag still on. A test that also needs the token
        // or log lines calls Run itself and picks them out with Tagged.
        for (const auto& line : Run("send\t" + arguments))
            if (line.rfind("SENT ", 0) == 0 || line.rfind("THROW ", 0) == 0) return line;
        return "<no outcome>";
    }
    // Keeps the order and cuts the tag off: "SENT 1" with the tag "SENT " gives "1".
    static std::vector<std::string> Tagged(const std::vector<std::string>& lines, const std::string& tag) {
        std::vector<std::string> found;
        for (const auto& line : lines)
            if (line.rfind(tag, 0) == 0) found.push_back(line.substr(tag.size()));
        return found;
    }
    // "secret" is the value the custom route's test puts into its query; the other two searches
    // find a bearer token by its scheme or by its first characters.
    static void ExpectNoSecretIn(const std::vector<std::string>& lines) {
        for (const auto& line : LogLines(lines)) {
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
            EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
            EXPECT_EQ(line.find("eyJ"), std::string::npos) << line;  // a token's header
        }
    }

    std::string m_port;
    // Used with its tag against Send and as substr(6), without "THROW ", against Tagged.
    const std::string kFailed = "THROW Transient Failed to send result in SendResult";
};

// One document all the way: posted by the client, opened by the console and found again in its
// results, followed by the answers that do and do not count as taken.
TEST_F(ResultImportClientHttpTest, DefaultRoutePostsTheDocumentWhichTheConsoleOpens) {
    const Bytes result{'<', 'r', 'e', 's', 'u', 'l', 't', '/', '>'};
    const Bytes document = Document(result, "inst-1");
    const std::string file = File("queued.bin", document);
    Run("default\t" + Party("localhost", "/api"));
    // The number is the index of the party now preferred; 0 is the first in the list.
    EXPECT_EQ(Send(file + "\tinst-1"), "SENT 0");

    auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["method"], "POST");
    EXPECT_EQ(uploads[0]["path"], ResultPath("/api"));
    EXPECT_EQ(uploads[0]["status"], 200);
    EXPECT_EQ(Header(uploads[0], "Host"), "localhost:" + m_port);
    EXPECT_EQ(Header(uploads[0], "Content-Type"), "application/octet-stream");
    EXPECT_EQ(Header(uploads[0], "Authorization").rfind("Bearer ey", 0), 0u);
    // The body is the queued file byte for byte; the client adds nothing around it.
    EXPECT_EQ(Body(uploads[0]), document);

    json kept = json::parse(Control("GET", "/results"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["agent"], m_agentId);
    // The plain result comes back, so the console really opened the document and did not just
    // store it.
    EXPECT_EQ(kept[0]["result"], pk::CConvert::ToBase64String(result));
    EXPECT_EQ(kept[0]["instanceId"], "inst-1");
    EXPECT_EQ(kept[0]["engineId"], "00112233-4455-6677-8899-AABBCCDDEEFF");

    // Any 2xx is taken; a document the console cannot read is refused, and the client keeps the file.
    QueueAnswer(ResultPath("/api"), 204);
    EXPECT_EQ(Send(file + "\t"), "SENT 0");
    // Two bytes that are no document. No answer is queued for them, so the 400 below is the
    // console's own.
    const std::string garbage = File("garbage.bin", Bytes{'Q', 'V'});
    const auto lines = Run("send\t" + garbage + "\t");
    EXPECT_EQ(Tagged(lines, "THROW ").size(), 1u);
    EXPECT_EQ(Tagged(lines, "THROW ")[0], kFailed.substr(6));
    uploads = Uploads();
    // The good document, the one answered with 204, and the garbage: a refused file is sent once
    // and not repeated to the same party.
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[1]["status"], 204);
    EXPECT_EQ(uploads[2]["status"], 400);
    // Still the first result only: the queued 204 took the place of the console's own handling,
    // and the garbage was refused.
    EXPECT_EQ(json::parse(Control("GET", "/results")).size(), 1u);
    // An unreadable file sends nothing.
    EXPECT_EQ(Send((m_root / "missing.bin").string() + "\t"), kFailed);
    // The missing file added no request, so it is found unreadable before the upload starts.
    EXPECT_EQ(Uploads().size(), 3u);
}

// Follows the preferred party over two sends, from A to B to C, with the parties told apart by the
// "?p=" of their token URLs.
TEST_F(ResultImportClientHttpTest, FailoverStartsAtThePreferredPartyThenListOrder) {
    const std::string file = File("queued.bin", Document({1, 2, 3}, ""));
    Run("default\t" + Party("localhost", "/a", "?p=a") + "|" + Party("127.0.0.1", "/b", "?p=b") + "|" +
        Party("localhost", "/c", "?p=c"));
    // Only A's first request fails, so the send goes on to B, whose success makes it the preferred
    // one.
    QueueAnswer(ResultPath("/a"), 500);
    auto lines = Run("send\t" + file + "\t");
    EXPECT_EQ(Tagged(lines, "SENT "), std::vector<std::string>{"1"});
    EXPECT_EQ(Tagged(lines, "TOKEN-FOR "), (std::vector<std::string>{m_tokenUrl + "?p=a", m_tokenUrl + "?p=b"}));

    // B is preferred now; the path stays the preferred party's, only host, port and token change.
    QueueAnswer(ResultPath("/b"), 500);
    // Both answers are queued under B's path because the whole second send uses it: the 500 meets
    // B, the 503 meets A, which comes next in list order, and C gets the console's own 200.
    QueueAnswer(ResultPath("/b"), 503);
    lines = Run("send\t" + file + "\t");
    EXPECT_EQ(Tagged(lines, "SENT "), std::vector<std::string>{"2"});
    // B's token of the first file serves again; A's was forgotten when A refused.
    EXPECT_EQ(Tagged(lines, "TOKEN-FOR "), (std::vector<std::string>{m_tokenUrl + "?p=a", m_tokenUrl + "?p=c"}));
    auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 5u);
    // The first two rows are the first send, the other three the second: B, A and C. A and C share
    // the host name, so it is their order and status that set them apart.
    const std::vector<std::pair<std::string, int>> expected{
        {"localhost", 500}, {"127.0.0.1", 200}, {"127.0.0.1", 500}, {"localhost", 503}, {"localhost", 200}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(Header(uploads[i], "Host"), expected[i].first + ":" + m_port) << i;
        EXPECT_EQ(uploads[i]["status"], expected[i].second) << i;
        // Rows 0 and 1 carry A's path, rows 2 to 4 carry B's, whichever party the request went to.
        EXPECT_EQ(uploads[i]["path"], ResultPath(i < 2 ? "/a" : "/b")) << i;
    }
    // The line must name the host that failed together with the path used.
    bool traced = false;
    for (const auto& line : LogLines(lines))
        traced |= line.find("Unable to send results to host 'https://127.0.0.1:" + m_port + ResultPath("/b") + "': ") !=
                  std::string::npos;
    EXPECT_TRUE(traced);
    ExpectNoSecretIn(lines);
}

// The secure store is asked once a pass for the identity, and a token serves the pass's next files until a
// transfer with it fails.
TEST_F(ResultImportClientHttpTest, APassReadsItsIdentityOnceAndKeepsATokenUntilATransferFails) {
    // Any document will do, as the test counts only what is asked for around the transfers.
    const std::string file = File("queued.bin", Document({4}, ""));
    Run("default\t" + Party("localhost", "/a"));
    std::vector<std::string> tokens, identities, sent;
    // Adds one send's output to the three lists, so the expectations below are running totals over
    // the whole test.
    const auto send = [&] {
        const auto lines = Run("send\t" + file + "\t");
        for (const auto& line : Tagged(lines, "TOKEN-FOR ")) tokens.push_back(line);
        for (const auto& line : lines)
            if (line == "IDENTITY") identities.push_back(line);
        for (const auto& line : Tagged(lines, "SENT ")) sent.push_back(line);
        if (!Tagged(lines, "THROW ").empty()) sent.push_back("THROW");
    };
    for (int i = 0; i < 3; ++i) send();
    // Three files, but one identity read and one token, both on the first of them.
    EXPECT_EQ(identities.size(), 1u);
    EXPECT_EQ(tokens, std::vector<std::string>{m_tokenUrl});
    EXPECT_EQ(sent, (std::vector<std::string>{"0", "0", "0"}));

    // A refused transfer forgets the token: the next file asks the token service again.
    QueueAnswer(ResultPath("/a"), 401);
    // Meets the 401. With a single party there is nowhere to go on to, so this send fails; it does
    // not fetch a new token and try again itself.
    send();
    // This one has to ask for a token again and then succeeds.
    send();
    EXPECT_EQ(tokens, (std::vector<std::string>{m_tokenUrl, m_tokenUrl}));
    EXPECT_EQ(sent, (std::vector<std::string>{"0", "0", "0", "THROW", "0"}));

    // The next pass's client reads both again.
    Run("default\t" + Party("localhost", "/a"));
    // The new client remembers nothing of the last one, so the identity count goes to 2 and the
    // token count to 3.
    send();
    EXPECT_EQ(identities.size(), 2u);
    EXPECT_EQ(tokens.size(), 3u);
    const auto uploads = Uploads();
    // Three sends, then the refused one and the one after it, then one from the new client.
    ASSERT_EQ(uploads.size(), 6u);
    for (const auto& upload : uploads) {
        EXPECT_EQ(upload["path"], ResultPath("/a"));
        // The token service gives out the same token again here, so a renewal shows in the number
        // of token requests and not in this field.
        EXPECT_EQ(Header(upload, "Authorization"), Header(uploads[0], "Authorization"));
    }
}

// Both ways of finding no taker: all parties refuse, or there are none.
TEST_F(ResultImportClientHttpTest, NoPartyTakesIt) {
    const std::string file = File("queued.bin", Document({1}, ""));
    Run("default\t" + Party("localhost", "/a") + "|" + Party("127.0.0.1", "/b"));
    // Both answers wait under A's path, since B is also asked with the path of A, the preferred
    // party.
    QueueAnswer(ResultPath("/a"), 500);
    QueueAnswer(ResultPath("/a"), 401);  // the console may refuse while a token is renewed: passing too
    EXPECT_EQ(Send(file + "\t"), kFailed);
    // One request per party, and no second round.
    EXPECT_EQ(Uploads().size(), 2u);

    // An empty party list gives the same transient failure, but before any token is asked for.
    Run("default\t");
    const auto lines = Run("send\t" + file + "\t");
    EXPECT_EQ(Tagged(lines, "THROW "), std::vector<std::string>{kFailed.substr(6)});
    EXPECT_TRUE(Tagged(lines, "TOKEN-FOR ").empty());
    // The count from before, so the client without parties sent nothing.
    EXPECT_EQ(Uploads().size(), 2u);
}

// A party whose token service refuses is left out without a request, and the next in the list
// takes the file.
TEST_F(ResultImportClientHttpTest, ARefusingTokenServiceSkipsItsParty) {
    const std::string file = File("queued.bin", Document({1}, ""));
    Run("default\t" + Party("localhost", "/a", "?refuse") + "|" + Party("127.0.0.1", "/a"));
    const auto lines = Run("send\t" + file + "\t");
    // The party that took the file becomes the preferred one, just as after a failed transfer.
    EXPECT_EQ(Tagged(lines, "SENT "), std::vector<std::string>{"1"});
    auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(Header(uploads[0], "Host"), "127.0.0.1:" + m_port);
    bool warned = false;
    // The party and the reason must stand in the same line, so that the log tells which token
    // service refused.
    for (const auto& line : LogLines(lines))
        warned |= line.find("Failed to retrieve a token for 'https://localhost:" + m_port + "/a'. Error: ") !=
                      std::string::npos &&
                  line.find("the token service refused") != std::string::npos;
    EXPECT_TRUE(warned);
    ExpectNoSecretIn(lines);
}

// Covers what a custom route may set (verb, URL, headers) and how the instance id is put in:
// percent-encoded in the URL, as it is in a header.
TEST_F(ResultImportClientHttpTest, CustomRouteVerbHeadersAndInstanceId) {
    const Bytes body{'p', 'l', 'a', 'i', 'n', 0, 1};
    const std::string file = File("custom.bin", body);
    // In the URL the placeholder [instanceId] is written with encoded brackets, once in the path
    // and once in the query.
    const std::string url = m_consoleBase + "/sink/r/%5BinstanceId%5D/x?sig=secret&b=%5BinstanceId%5D";
    Run("custom\tPUT\t" + url + " " + m_tokenUrl + "\tX-Id: [instanceId]|X-Fixed: v [instanceId] w");
    // An empty id leaves the placeholder standing. A GUID needs no encoding. In the last row the
    // space becomes %20, and '/', '?', '&' and '=' are encoded too, so the id cannot start a new
    // segment or parameter; the two UTF-8 bytes of the accented letter become %C3%A9.
    const struct {
        std::string instanceId;
        std::string encoded;
    } cases[] = {
        {"", "%5BinstanceId%5D"},
        {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
        {"a b/c?d&e=\xc3\xa9", "a%20b%2Fc%3Fd%26e%3D%C3%A9"},
    };
    for (const auto& c : cases) {
        Control("DELETE", "/requests");
        ASSERT_EQ(Send(file + "\t" + c.instanceId), "SENT 0") << c.instanceId;
        auto uploads = Uploads();
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0]["method"], "PUT");
        EXPECT_EQ(uploads[0]["target"], "/sink/r/" + c.encoded + "/x?sig=secret&b=" + c.encoded);
        // The header fields take the unencoded id, or keep the plain placeholder when there is
        // none.
        const std::string id = c.instanceId.empty() ? "[instanceId]" : c.instanceId;
        EXPECT_EQ(Header(uploads[0], "X-Id"), id);
        EXPECT_EQ(Header(uploads[0], "X-Fixed"), "v " + id + " w");
        EXPECT_EQ(Header(uploads[0], "Content-Type"), "application/octet-stream");
        EXPECT_EQ(Header(uploads[0], "Authorization").rfind("Bearer ", 0), 0u);
        // The body ends in a zero byte and a 1, so this also shows that the content is not cut off
        // at the zero.
        EXPECT_EQ(Body(uploads[0]), body);
    }

    // A header of the route sets the content type; the route's own Authorization gives way to the token.
    Run("custom\tPOST\t" + m_consoleBase + "/sink/t " + m_tokenUrl +
        "\tContent-Type: text/plain|authorization: Basic eA==");
    Control("DELETE", "/requests");
    ASSERT_EQ(Send(file + "\tz"), "SENT 0");
    auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(Header(uploads[0], "Content-Type"), "text/plain");
    // The route wrote the name in lower case, so replacing its field must not depend on case; the
    // first field found has to be the bearer token.
    EXPECT_EQ(Header(uploads[0], "Authorization").rfind("Bearer ", 0), 0u);

    // An id that would end the header field is refused before anything is sent.
    Run("custom\tPUT\t" + url + " " + m_tokenUrl + "\tX-Id: [instanceId]");
    Control("DELETE", "/requests");
    // The line break is written as escapes, since a real one would end the command itself.
    auto lines = Run("send\t" + file + "\tevil\\x0d\\x0aX-Injected: 1");
    EXPECT_EQ(Tagged(lines, "THROW "), std::vector<std::string>{kFailed.substr(6)});
    // The id is checked before the token service is asked, so a refused id causes no traffic at
    // all.
    EXPECT_TRUE(Tagged(lines, "TOKEN-FOR ").empty());
    EXPECT_TRUE(Uploads().empty());

    // A refused upload's line shows the URL with its query values redacted.
    QueueAnswer("/sink/r/q/x", 500);
    // The id "q" gives the path "/sink/r/q/x" for which the 500 is queued; the query plays no part
    // in that match.
    lines = Run("send\t" + file + "\tq");
    EXPECT_EQ(Tagged(lines, "THROW "), std::vector<std::string>{kFailed.substr(6)});
    bool traced = false;
    // The text looked for stops right after "sig=". That the value behind it is hidden is shown by
    // ExpectNoSecretIn, which finds no "secret" in the same lines.
    for (const auto& line : LogLines(lines))
        traced |= line.find("Unable to send results to host 'https://localhost:" + m_port + "/sink/r/q/x?sig=") !=
                  std::string::npos;
    EXPECT_TRUE(traced);
    ExpectNoSecretIn(lines);
}

}  // namespace
}  // namespace agenttest
