// The blob storage import client against the local console's signature service and the blob storage
// emulator, alone and under a result queue: what reaches the blob, how the SAS answer is read, which
// relying party is asked, which upload failures keep the file, and that no signature or token is logged.
#include <gtest/gtest.h>

#include <strings.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/AgentBundle.h"
#include "tests/support/Azurite.h"
#include "tests/support/HttpServer.h"
#include "tests/support/TestHttpsServer.h"
#include "tests/support/TextShape.h"
#include "tools/console/core/BlobSas.h"

namespace agenttest {
// Its own namespace: the test files of this folder are compiled together.
namespace blob_client_test {
namespace {

using nlohmann::json;

// Closes the signature URL built by SasUrl and names the container in BlobBytes' read signature,
// so both must stay on the same value.
constexpr const char* kContainer = "results";
// What Send returns when no signature could be had. It is compared whole, so the kind, the message
// and the throwing function are all pinned.
const std::string kNoSas = "Transient Failed to retrieve SaS - cannot upload file. in SendResult";

// Binary mode keeps the bytes as they are. A path that cannot be opened gives an empty string, not
// an error.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Drives the import client by tab-separated command lines through Run and steers the console
// through Control: a test queues answers or sets the write mode, sends a file, then reads back the
// console's request records, the blob and the log lines. The certificates and the emulator are
// shared by the suite, so a test that stops the emulator must start it again. The collected log
// lines and token requests belong to one test.
class AzureBlobClientTest : public AgentBundleTest {
protected:
    AzureBlobClientTest() : AgentBundleTest(RESULT_IMPORT_AZURE_TEST_CLIENT) {}

    // One emulator for the program: it takes seconds to start.
    static void SetUpTestSuite() {
        // Made first, as the emulator is built from it.
        s_pki = std::make_unique<httpstest::Pki>();
        // A failed start is kept as text instead of thrown, so that SetUp can show the reason in
        // the test that needs the emulator.
        try {
            s_azurite = std::make_unique<bxtest::Azurite>(*s_pki);
        } catch (const std::exception& e) {
            s_error = e.what();
        }
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the emulator goes before the certificates it was built from.
        s_azurite.reset();
        s_pki.reset();
    }

    void SetUp() override {
        // The old value is kept for TearDown. An unset variable and an empty one both become ""
        // here, and both end up unset afterwards.
        const char* store = std::getenv("BX_LOG_STORE");
        m_previousLogStore = store ? store : "";
        // The client and the service log into the test's own store, which the test reads back.
        ::setenv("BX_LOG_STORE", (m_bundle.root() / "logs").c_str(), 1);
        // Runs after the variable is set, so that a process started from here on inherits the
        // test's log store.
        AgentBundleTest::SetUp();
        // Never skipped: without the emulator every case fails with the reason (the setup hint included).
        ASSERT_TRUE(s_azurite) << s_error;
        s_pki->trustRootIn(m_root / "trusted");
        StartConsole();
        ProvisionAgent();
        m_port = m_consoleBase.substr(m_consoleBase.rfind(':') + 1);
        // Starts from the plain write mode; a test that wants the sink or a bad signature sets it
        // itself.
        SetWrites({});
        // Last step: requests recorded during the set-up must not count in a test's exact request
        // numbers.
        Control("DELETE", "/requests");
    }

    void TearDown() override {
        // The base class cleans up while the variable still points at the test's store; only then
        // is the old value put back.
        AgentBundleTest::TearDown();
        if (m_previousLogStore.empty())
            ::unsetenv("BX_LOG_STORE");
        else
            ::setenv("BX_LOG_STORE", m_previousLogStore.c_str(), 1);
    }

    // The write mode's settings, the emulator as the storage.
    void SetWrites(json settings) {
        // Storage and CA file are added to whatever the test passes. With {} the argument is a
        // null json, which this first subscript turns into an object.
        settings["storage"] = "https://127.0.0.1:" + std::to_string(s_azurite->port());
        settings["caFile"] = s_azurite->caFile();
        Control("POST", "/settings/blob-writes", settings.dump());
    }
    std::string SasUrl(const std::string& base, const std::string& container = kContainer) const {
        // SasUrl("/rs") gives "<console>/rs/sas/results", SasUrl("") gives
        // "<console>/sas/results". A different base lets a test tell the relying parties apart by
        // request path.
        return m_consoleBase + base + "/sas/" + container;
    }
    std::string Party(const std::string& rp, const std::string& tokenQuery = "") const {
        // A relying party and its token service, parted by one space; the tests join several
        // parties with '|'. The query steers the token service, as with "?empty" and "?refuse".
        return rp + " " + m_tokenUrl + tokenQuery;
    }
    std::string File(const std::string& name, const std::string& bytes) {
        const fs::path path = m_root / name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the client is told to read it.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    // "SENT" or "THROW <kind> <message> in <function>"; log lines are kept in m_logs.
    std::string Send(const std::string& file) {
        // Stays in place when the client prints neither outcome, so a silent client fails the
        // comparison instead of passing as sent.
        std::string outcome = "<no outcome>";
        // Sorts the output by tag. "SENT" is returned as it is, while a throw loses its tag:
        // "THROW Final x in f" comes back as "Final x in f". Logs and token requests pile up over
        // several sends until a test clears them.
        for (const auto& line : Run("send\t" + file)) {
            if (line.rfind("LOG ", 0) == 0)
                m_logs.push_back(line);
            else if (line.rfind("TOKEN-FOR ", 0) == 0)
                m_tokensAsked.push_back(line.substr(10));
            else if (line == "SENT" || line.rfind("THROW ", 0) == 0)
                outcome = line == "SENT" ? line : line.substr(6);
        }
        return outcome;
    }
    // For the commands other than send: log lines go to m_logs and the rest is returned in order,
    // so a test can compare the whole answer. Polling with it also gathers the log lines printed
    // meanwhile.
    std::vector<std::string> Lines(const std::string& command) {
        std::vector<std::string> lines;
        for (const auto& line : Run(command)) {
            if (line.rfind("LOG ", 0) == 0)
                m_logs.push_back(line);
            else
                lines.push_back(line);
        }
        return lines;
    }
    void QueueSas(const std::string& path, int status, const std::string& body) {
        // Puts a prepared answer, body included, in place of the console's own for this path. The
        // tests queue one for each request they want answered that way.
        Control("POST", "/queue", json{{"path", path}, {"status", status}, {"body", body}}.dump());
    }
    void QueueStatus(const std::string& path, int status) {
        // The same queue without a body, for answers of which only the status matters.
        Control("POST", "/queue", json{{"path", path}, {"status", status}}.dump());
    }
    // The console's records whose path starts with the prefix.
    std::vector<json> Requests(const std::string& prefix) {
        std::vector<json> found;
        // The match is on the start of the path, so "/rs/sas/" takes in any container under it and
        // "/" takes any absolute path.
        for (const auto& record : json::parse(Control("GET", "/requests")))
            if (record["path"].get<std::string>().rfind(prefix, 0) == 0) found.push_back(record);
        return found;
    }
    // Returns the values of a repeated field in the order they were sent, and ignores case in the
    // name. An absent field gives an empty list, which lets a test prove that it was not sent.
    static std::vector<std::string> HeaderValues(const json& record, const std::string& name) {
        std::vector<std::string> values;
        for (const auto& pair : record.at("headers"))
            if (::strcasecmp(pair.at(0).get<std::string>().c_str(), name.c_str()) == 0)
                values.push_back(pair.at(1).get<std::string>());
        return values;
    }
    std::vector<std::string> Issued() {
        std::vector<std::string> uris;
        // The blob URIs the write mode has handed out, as the console lists them. The tests take
        // the last entry as the newest.
        const json answer = json::parse(Control("GET", "/blob-writes"));
        for (const auto& uri : answer["issued"]) uris.push_back(uri);
        return uris;
    }
    // The blob's bytes, read back with a read signature; "<status>" when it cannot be read.
    std::string BlobBytes(const std::string& blobUri) {
        const std::string path = blobUri.substr(blobUri.find('/', std::string("https://").size()));
        // The last segment, here "kept", is the name the read signature is made for; a blob name
        // with a slash in it would not work.
        const std::string blob = path.substr(path.rfind('/') + 1);
        const auto reply = s_azurite->request("GET", path + "?" + bxtest::Azurite::readSas(kContainer, blob));
        // The angle brackets keep a failed read apart from content: a missing blob shows up as
        // "<404>" in the failed comparison.
        return reply.status == 200 ? reply.body : "<" + std::to_string(reply.status) + ">";
    }
    size_t Logged(const std::string& text) const {
        size_t n = 0;
        // Counts lines, not occurrences: the comparison adds 0 or 1, so a line holding the text
        // twice still counts once.
        for (const auto& line : m_logs) n += line.find(text) != std::string::npos;
        return n;
    }
    // Every line of the log store and every log line the client printed: none holds the texts.
    void ExpectNeverLogged(const std::vector<std::string>& secrets) {
        for (const auto& secret : secrets) {
            // A short fragment could turn up in a log by chance. The assertion leaves this
            // function at once, so the remaining texts are then not searched for.
            ASSERT_GE(secret.size(), 16u) << "too short to look for: " << secret;
            EXPECT_EQ(Logged(secret), 0u) << secret;
            // The lines the client printed were checked above; without a log folder there are no
            // stored files to search.
            if (!fs::exists(m_root / "logs")) continue;
            for (const auto& entry : fs::recursive_directory_iterator(m_root / "logs")) {
                if (!entry.is_regular_file()) continue;
                EXPECT_EQ(ReadText(entry.path()).find(secret), std::string::npos) << entry.path() << " " << secret;
            }
        }
    }

    static std::unique_ptr<httpstest::Pki> s_pki;
    static std::unique_ptr<bxtest::Azurite> s_azurite;
    // Why the emulator did not start; empty when it did.
    static std::string s_error;
    std::string m_previousLogStore;
    std::string m_port;
    // Filled by Send and Lines and searched by Logged. Clear it before counting the lines of a
    // single step.
    std::vector<std::string> m_logs;
    // The token service URLs the client asked, in order, as noted by Send only.
    std::vector<std::string> m_tokensAsked;
};

std::unique_ptr<httpstest::Pki> AzureBlobClientTest::s_pki;
std::unique_ptr<bxtest::Azurite> AzureBlobClientTest::s_azurite;
std::string AzureBlobClientTest::s_error;

// The whole way under a queue: put a file, let the queue upload it, read the blob back, then check
// the one signature request and the logs.
TEST_F(AzureBlobClientTest, AQueuedFileBecomesABlobOfTheSameBytes) {
    // Printable, so that the command line carries it as it is; 3 KB, more than one read of the uploader.
    std::string bytes = "result ";
    // 7 has no common factor with 90, so all 90 characters from '!' to 'z' occur before the
    // pattern repeats. None of them is a tab or a line break, which would split the command. With
    // the prefix the result is 3007 bytes long.
    for (int i = 0; i < 3000; ++i) bytes += static_cast<char>('!' + (i * 7) % 90);
    // The fields are the queue folder, the signature URL, the party and the route's headers, here
    // none. The relying party is the "/rs" base, not the signature URL itself.
    const auto queued = Lines("queue\t" + (m_root / "ftq").string() + "\t" + SasUrl("/rs") + "\t" +
                              Party(m_consoleBase + "/rs") + "\t");
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_EQ(queued[0].rfind("QUEUED ", 0), 0u) << queued[0];
    // Cuts off "QUEUED " and leaves the route's own folder, where the waiting files lie.
    const fs::path folder = queued[0].substr(7);
    ASSERT_EQ(Lines("put\t" + bytes), std::vector<std::string>{"PUT"});
    // Waits for one upload and no dropped file. In the answer the second number counts the
    // uploads, the third the dropped files and the fourth those still waiting.
    EXPECT_EQ(Lines("wait\t1\t0"), std::vector<std::string>{"STATS AzureBlob 1 1 0 0 /rs"});
    EXPECT_TRUE(fs::is_empty(folder));

    const auto issued = Issued();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(BlobBytes(issued[0]), bytes);
    const auto sas = Requests("/rs/sas/");
    // One file costs exactly one signature request.
    ASSERT_EQ(sas.size(), 1u);
    EXPECT_EQ(sas[0]["method"], "POST");
    EXPECT_EQ(sas[0]["path"], "/rs/sas/results");
    EXPECT_EQ(sas[0]["status"], 200);
    EXPECT_EQ(sas[0]["body"], "");
    const auto authorization = HeaderValues(sas[0], "Authorization");
    ASSERT_EQ(authorization.size(), 1u);
    // "ey" is how Base64 renders the opening {" of a JSON token header, so a real token was sent
    // and not an empty one.
    ASSERT_EQ(authorization[0].rfind("Bearer ey", 0), 0u);
    // Stopped before the log files are read, so that the queue is no longer writing to them.
    EXPECT_EQ(Lines("stop"), std::vector<std::string>{"STOPPED"});
    // Searched without "Bearer ", so that a token logged on its own is found too.
    ExpectNeverLogged({authorization[0].substr(7)});
}

// Covers how the blob URL and the credentials are put together, whether or not the credentials
// bring their own question mark.
TEST_F(AzureBlobClientTest, CredentialsJoinTheBlobUrlWithOneQuestionMark) {
    const std::string file = File("r.dat", "abc");
    Lines("client\t" + Party(SasUrl("")) + "\t");
    const std::string sink = m_consoleBase + "/sink/up/blob";
    // The target is compared with its raw query. "a%2Bb" must arrive as it was given: decoding it
    // or encoding it again to "a%252Bb" would spoil a signature. Empty or missing credentials must
    // not leave a bare '?' behind.
    const struct {
        std::string name;
        json answer;
        std::string target;
    } cases[] = {
        {"plain", {{"blobUri", sink}, {"credentials", "sv=1&sig=a%2Bb"}}, "/sink/up/blob?sv=1&sig=a%2Bb"},
        {"leading ?", {{"blobUri", sink}, {"credentials", "?sv=1&sig=a%2Bb"}}, "/sink/up/blob?sv=1&sig=a%2Bb"},
        {"empty", {{"blobUri", sink}, {"credentials", ""}}, "/sink/up/blob"},
        {"missing", {{"blobUri", sink}}, "/sink/up/blob"},
        {"other members", {{"blobUri", sink}, {"credentials", "a=b"}, {"expiry", 5}}, "/sink/up/blob?a=b"},
    };
    for (const auto& c : cases) {
        // Cleared in each round, so that the single upload counted below is the one of this case.
        Control("DELETE", "/requests");
        QueueSas("/sas/results", 200, c.answer.dump());
        EXPECT_EQ(Send(file), "SENT") << c.name;
        const auto uploads = Requests("/sink/");
        ASSERT_EQ(uploads.size(), 1u) << c.name;
        EXPECT_EQ(uploads[0]["method"], "PUT") << c.name;
        EXPECT_EQ(uploads[0]["target"], c.target) << c.name;
        EXPECT_EQ(uploads[0]["body"], "abc") << c.name;
    }
}

// Follows the route's header fields through both requests, the one for the signature and the
// upload, and checks which credential goes where.
TEST_F(AzureBlobClientTest, UploadHeadersFollowTheRoutesOwn) {
    // The write mode's real signature, its blob URL on the sink (the emulator records no header fields).
    SetWrites({{"sink", true}});
    const std::string file = File("r.dat", "payload");
    // The last field lists the route's headers as "Name: value", parted by '|'.
    Lines("client\t" + Party(SasUrl("/rs")) + "\tx-ms-version: 2021-08-06|X-Route: r");
    ASSERT_EQ(Send(file), "SENT");
    const auto sas = Requests("/rs/sas/");
    ASSERT_EQ(sas.size(), 1u);
    EXPECT_EQ(HeaderValues(sas[0], "x-ms-version"), std::vector<std::string>{"2021-08-06"});
    EXPECT_EQ(HeaderValues(sas[0], "X-Route"), std::vector<std::string>{"r"});
    const auto uploads = Requests("/sink/");
    ASSERT_EQ(uploads.size(), 1u);
    const json& upload = uploads[0];
    EXPECT_EQ(upload["method"], "PUT");
    // The field arrives twice, the route's value before the uploader's own. HeaderValues keeps
    // that order, so a change of order fails here.
    EXPECT_EQ(HeaderValues(upload, "x-ms-version"), (std::vector<std::string>{"2021-08-06", "2022-11-02"}));
    EXPECT_EQ(HeaderValues(upload, "X-Route"), std::vector<std::string>{"r"});
    EXPECT_EQ(HeaderValues(upload, "x-ms-blob-type"), std::vector<std::string>{"BlockBlob"});
    // The bearer token is for the signature service only; at the storage the signature in the
    // query does the authorizing.
    EXPECT_TRUE(HeaderValues(upload, "Authorization").empty());
    const auto date = HeaderValues(upload, "x-ms-date");
    ASSERT_EQ(date.size(), 1u);
    // The time of the upload cannot be known beforehand, so only its form is compared.
    EXPECT_TRUE(bxtest::hasShape(date[0], "9999-99-99T99:99:99.9999999Z")) << date[0];
    EXPECT_EQ(upload["body"], "payload");
    // The service signature: a blob, create and write, https only.
    std::map<std::string, std::string> query;
    // A parameter that is absent reads as an empty string below and so fails its comparison.
    for (const auto& pair : upload["query"]) query[pair[0]] = pair[1];
    EXPECT_EQ(query["sr"], "b");
    EXPECT_EQ(query["sp"], "cw");
    EXPECT_EQ(query["spr"], "https");
    // A Base64 HMAC-SHA256 has 44 characters. Asserted, because the search below needs a prefix
    // long enough for ExpectNeverLogged.
    ASSERT_GE(query["sig"].size(), 40u);

    // Neither the signature nor the bearer token is logged, in its plain or its URL form.
    const std::string token = HeaderValues(sas[0], "Authorization").at(0).substr(7);
    std::string encoded;
    // Apart from letters and digits, Base64 uses only these three characters, so no others need
    // encoding: '+' is 0x2B and becomes "%2B", '=' is 0x3D and becomes "%3D".
    for (const char c : query["sig"]) {
        if (c == '+' || c == '/' || c == '=') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            encoded += '%';
            encoded += kHex[static_cast<unsigned char>(c) >> 4];
            encoded += kHex[c & 15];
        } else {
            encoded += c;
        }
    }
    // Shows that the upload's log lines were captured at all; with an empty log the search below
    // would prove nothing.
    EXPECT_GT(Logged("Uploading result to '"), 0u);
    // Twenty characters are over the minimum of 16 and also find a signature that was logged cut
    // short.
    ExpectNeverLogged({token, query["sig"].substr(0, 20), encoded.substr(0, 20)});
}

// Goes through answers that must not lead to an upload. The outcome must be the same transient one
// throughout, whatever is wrong with the answer.
TEST_F(AzureBlobClientTest, NoUsableSasAnswerKeepsTheFileAndUploadsNothing) {
    const std::string file = File("r.dat", "abc");
    Lines("client\t" + Party(SasUrl("")) + "\t");
    // A plain HTTP server: an http blob URL must never reach it.
    bxtest::http::Server plain;
    int plainRequests = 0;
    plain.http().Put(".*", [&](const bxtest::http::Request&, bxtest::http::Response& res) {
        ++plainRequests;
        res.status = 201;
    });
    plain.start();
    const std::string sink = m_consoleBase + "/sink/x";
    // The rows "201", "500" and "over 64 KiB" carry a usable blobUri, so status or size alone must
    // refuse them: the pad is already 65536 characters, and the JSON around it takes the answer
    // over the limit. The "http" and "file" rows are well formed but have the wrong scheme.
    const struct {
        std::string name;
        int status;
        std::string body;
    } cases[] = {
        {"201", 201, json{{"blobUri", sink}, {"credentials", "a=b"}}.dump()},
        {"500", 500, json{{"blobUri", sink}}.dump()},
        {"no blobUri", 200, json{{"credentials", "a=b"}}.dump()},
        {"blobUri number", 200, json{{"blobUri", 7}}.dump()},
        {"blobUri empty", 200, json{{"blobUri", ""}}.dump()},
        {"credentials number", 200, json{{"blobUri", sink}, {"credentials", 1}}.dump()},
        {"http", 200, json{{"blobUri", "http://127.0.0.1:" + std::to_string(plain.port()) + "/a/b"}}.dump()},
        {"file", 200, json{{"blobUri", "file://" + (m_root / "written").string()}}.dump()},
        {"no JSON", 200, "blobUri=" + sink},
        {"an array", 200, "[1]"},
        {"over 64 KiB", 200, json{{"blobUri", sink}, {"pad", std::string(64 * 1024, 'p')}}.dump()},
    };
    for (const auto& c : cases) {
        QueueSas("/sas/results", c.status, c.body);
        EXPECT_EQ(Send(file), kNoSas) << c.name;
    }
    EXPECT_TRUE(Requests("/sink/").empty());
    // One request per row: the client does not ask again within the same send.
    EXPECT_EQ(Requests("/sas/").size(), std::size(cases));
    // Stopped before the counter is read, as the handler changes it while the server is running.
    plain.stop();
    EXPECT_EQ(plainRequests, 0);
    // An uploader that followed the file URL would have created this path.
    EXPECT_FALSE(fs::exists(m_root / "written"));
    EXPECT_TRUE(fs::exists(file));
    // Each failure leaves one line, which names the signature URL that was asked.
    EXPECT_EQ(Logged("Failed to retrieve SAS token from server 'https://localhost:" + m_port + "/sas/results': "),
              std::size(cases));
}

// Separates two kinds of failure: a party without a token is passed over, but once a token is had
// the choice stands, even if the signature request then fails.
TEST_F(AzureBlobClientTest, TheFirstRelyingPartyWithATokenIsTheOnlyOneAsked) {
    const std::string file = File("r.dat", "abc");
    SetWrites({{"sink", true}});
    // The first party gets an empty token, the second a real one; the third is there to show that
    // it is left alone.
    Lines("client\t" + Party(SasUrl("/one"), "?empty") + "|" + Party(SasUrl("/two")) + "|" + Party(SasUrl("/three")) +
          "\t");
    ASSERT_EQ(Send(file), "SENT");
    // The two entries belong to the first and the second party; a third entry would mean that the
    // search went on after a token was had.
    EXPECT_EQ(m_tokensAsked, (std::vector<std::string>{m_tokenUrl + "?empty", m_tokenUrl}));
    EXPECT_EQ(Logged("Ignoring empty token for '" + SasUrl("/one") + "'"), 1u);
    EXPECT_EQ(Requests("/one/").size(), 0u);
    ASSERT_EQ(Requests("/two/").size(), 1u);
    EXPECT_EQ(HeaderValues(Requests("/two/")[0], "Authorization").at(0).rfind("Bearer ey", 0), 0u);

    // The chosen party's SAS request fails: no other party is asked.
    Control("DELETE", "/requests");
    // Cleared so that the next check sees the second send alone. It asks both token services
    // again, so the choice made for the first file is not carried over.
    m_tokensAsked.clear();
    QueueStatus("/two/sas/results", 503);
    EXPECT_EQ(Send(file), kNoSas);
    EXPECT_EQ(m_tokensAsked, (std::vector<std::string>{m_tokenUrl + "?empty", m_tokenUrl}));
    EXPECT_TRUE(Requests("/three/").empty());

    // No token anywhere (empty, refused): no request at all.
    Lines("client\t" + Party(SasUrl("/one"), "?empty") + "|" + Party(SasUrl("/two"), "?refuse") + "\t");
    Control("DELETE", "/requests");
    // The empty token of the sends above was logged too; from here on only the lines of the last
    // send count.
    m_logs.clear();
    EXPECT_EQ(Send(file), kNoSas);
    EXPECT_EQ(Logged("Failed to retrieve a token for '" + SasUrl("/two") + "': "), 1u);
    EXPECT_EQ(Logged("the token service refused"), 1u);
    EXPECT_EQ(Logged("Failed to retrieve a token from any server."), 1u);
    EXPECT_TRUE(Requests("/").empty());
}

// The kind decides what a queue does with the file: Transient keeps it for another try, Final
// gives it up.
TEST_F(AzureBlobClientTest, UploadFailuresAreFinalUnlessARetryCanMendThem) {
    const std::string file = File("r.dat", "abc");
    Lines("client\t" + Party(SasUrl("")) + "\t");
    const std::string sink = m_consoleBase + "/sink/fail";
    const auto upload = "Failed to upload azure blob result: UploadFile failed with status ";
    // The server errors, the timeout 408 and the throttling 429 may pass with time. The other 4xx
    // answers here would be the same for the same request, so they are final.
    const struct {
        int status;
        std::string kind;
    } cases[] = {{503, "Transient"}, {500, "Transient"}, {408, "Transient"}, {429, "Transient"},
                 {403, "Final"},     {404, "Final"},     {413, "Final"},     {409, "Final"}};
    for (const auto& c : cases) {
        // The signature is answered well in each round, so the outcome can come only from the
        // upload's status.
        QueueSas("/sas/results", 200, json{{"blobUri", sink}, {"credentials", "sig=s"}}.dump());
        QueueStatus("/sink/fail", c.status);
        EXPECT_EQ(Send(file), c.kind + " " + upload + std::to_string(c.status) + " in AzureBlobUpload") << c.status;
    }
    // One line per failed upload, counted over all the rows.
    EXPECT_EQ(Logged(upload), std::size(cases));

    // No answer at all: the connection refused.
    const int port = s_azurite->port();
    s_azurite->stop();
    // The blob URL points at the port the emulator has just left, so the signature is had but the
    // upload finds nobody listening.
    QueueSas("/sas/results", 200,
             json{{"blobUri", "https://127.0.0.1:" + std::to_string(port) + "/devstoreaccount1/results/x"}}.dump());
    const std::string refused = Send(file);
    // Started again right after the send, as the other tests of the suite use the same emulator.
    s_azurite->restart();
    // Only the start is compared; the error text behind it is left open.
    EXPECT_EQ(refused.rfind("Transient Failed to upload azure blob result: UploadFile error 7: ", 0), 0u) << refused;

    // A file that cannot be read is final.
    QueueSas("/sas/results", 200, json{{"blobUri", sink}}.dump());
    // The path is in the message, and the function named is the upload's, not SendResult as in the
    // cases without a signature.
    EXPECT_EQ(Send((m_root / "missing.dat").string()),
              "Final Failed to upload azure blob result: Failed to upload file " + (m_root / "missing.dat").string() +
                  " in AzureBlobUpload");
}

// The same two kinds of failure seen from the queue: a refused file leaves the folder, while a
// file the storage could not take waits and is sent later.
TEST_F(AzureBlobClientTest, TheQueueDropsARefusedUploadAndKeepsOneTheStorageMissed) {
    const std::string folder = (m_root / "ftq").string();
    const auto queued = Lines("queue\t" + folder + "\t" + SasUrl("/rs") + "\t" + Party(m_consoleBase + "/rs") + "\t");
    ASSERT_EQ(queued.size(), 1u);
    const fs::path routeFolder = queued.at(0).substr(7);

    // A bad signature: the storage refuses it (403), the file is removed.
    SetWrites({{"badSignature", true}});
    Lines("put\tfirst");
    // Waits for no upload and one dropped file. The leading 1 shows that a refusal does not count
    // like a storage that is down, where this number is 0 further below.
    EXPECT_EQ(Lines("wait\t0\t1"), std::vector<std::string>{"STATS AzureBlob 1 0 1 0 /rs"});
    EXPECT_TRUE(fs::is_empty(routeFolder));
    // The client's line and the queue's.
    EXPECT_EQ(Logged("Failed to upload azure blob result: UploadFile failed with status 403"), 2u);
    // Of the two lines, the queue's is the one with "failed: " before the client's message and a
    // full stop behind it.
    EXPECT_EQ(Logged("failed: Failed to upload azure blob result: UploadFile failed with status 403."), 1u);

    // The storage down while the signature is had: the file stays and goes once the storage is back (its
    // container made again by the next signature).
    SetWrites({});
    const int port = s_azurite->port();
    const std::string blob = "kept";
    // Signed here with the emulator's development account: create and write on the blob "kept",
    // valid for ten minutes. The client thus gets a proper signature, and only the upload can
    // fail.
    const std::string credentials =
        console::BlobServiceSas(console::kBlobDevAccount, console::kBlobDevAccountKey, kContainer, blob, "cw",
                                console::SasTime(std::chrono::system_clock::now() + std::chrono::minutes(10)));
    // Serves the first attempt. A later one gets its answer from the write mode again, which is
    // why the bytes are looked up below under the last issued URI and not under "kept".
    QueueSas("/rs/sas/results", 200,
             json{{"blobUri", "https://127.0.0.1:" + std::to_string(port) + "/devstoreaccount1/results/kept"},
                  {"credentials", credentials}}
                 .dump());
    // Stopped before the file is put, so that the first attempt cannot slip through.
    s_azurite->stop();
    // The loop below waits for a log line and must not find an older one.
    m_logs.clear();
    Lines("put\tsecond");
    // The client logs the refused connection before its pass ends and the queue counts the file: wait for both.
    const std::vector<std::string> keptStats{"STATS AzureBlob 0 0 1 1 /rs"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Asking for the numbers also brings in the log lines printed since, so the loop needs no
    // other call to see the refused connection.
    std::vector<std::string> kept = Lines("stats");
    // Goes on until both signs are there or the minute is over; on a timeout the checks below fail
    // with the numbers last seen.
    while ((Logged("UploadFile error 7") == 0 || kept != keptStats) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kept = Lines("stats");
    }
    // At least one, as the queue may have tried again while the loop was waiting.
    EXPECT_GE(Logged("UploadFile error 7"), 1u);
    // Started before the numbers are compared, so that the shared emulator is running again
    // whatever the result.
    s_azurite->restart();
    EXPECT_EQ(kept, keptStats);
    // The counts run on from the first file: one upload now, the one dropped before, and nothing
    // left waiting.
    EXPECT_EQ(Lines("wait\t1\t1"), std::vector<std::string>{"STATS AzureBlob 1 1 1 0 /rs"});
    EXPECT_TRUE(fs::is_empty(routeFolder));
    const auto issued = Issued();
    ASSERT_FALSE(issued.empty());
    // The newest blob holds the second file's text, so the kept file was uploaded unchanged.
    EXPECT_EQ(BlobBytes(issued.back()), "second");
    Lines("stop");
}

}  // namespace
}  // namespace blob_client_test
}  // namespace agenttest
