// The managed content transport in a test bundle: the real REST service beside the client, the local HTTPS
// server for plain downloads, the local console's signature and file services and the blob storage emulator
// for blobs, every authority trusted through the agent-trusted folder only. Each outcome: its result, what
// is at the target, an empty service folder, and no signature or token in any log line.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tests/support/AgentBundle.h"
#include "tests/support/Azurite.h"
#include "tests/support/TestHttpsServer.h"

namespace content_transport_tests {
namespace {

namespace fs = std::filesystem;

// Sends http and blob download commands to a test client and checks its result line, its log
// lines, the target file and what the servers received. TransportTest points the log store into
// the bundle and sorts the client's output into an Outcome. HttpTransportTest adds a local HTTPS
// server that answers by path; BlobTransportTest adds the console, which plays the signature
// service, and a blob emulator shared by its suite. A blob download takes two requests: one to the
// signature service for address and credentials, one to that address for the bytes.
const std::string kPayload = [] {
    std::string text;
    // Numbered lines until at least 200000 bytes are reached. No two lines are alike, so a lost or
    // swapped piece of a download shows in the comparison.
    for (int i = 0; text.size() < 200000; ++i) text += "content " + std::to_string(i) + "\n";
    return text;
}();

// A missing file reads as an empty string, so a test that expects empty content has to check
// separately that the file exists.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What one command printed: its result line, the lines after it and the log lines.
struct Outcome {
    std::string result;
    std::vector<std::string> more;
    std::vector<std::string> logs;

    // Counts lines, not occurrences: a line with the text twice adds 1.
    size_t Logged(const std::string& text) const {
        size_t n = 0;
        for (const auto& line : logs) n += line.find(text) != std::string::npos;
        return n;
    }
    // Wants the whole line to match, unlike Logged, which looks for a part.
    bool Has(const std::string& line) const { return std::find(more.begin(), more.end(), line) != more.end(); }
};

class TransportTest : public agenttest::AgentBundleTest {
protected:
    TransportTest() : AgentBundleTest(CONTENT_TRANSPORT_TEST_CLIENT) {}

    void SetUp() override {
        const char* store = std::getenv("BX_LOG_STORE");
        // An unset variable is remembered as an empty string, and TearDown then unsets it again.
        m_previousLogStore = store ? store : "";
        // The client and the service log into the test's own store, which the test reads back.
        ::setenv("BX_LOG_STORE", (m_bundle.root() / "logs").c_str(), 1);
        // Runs after the variable is set, so whatever the base set-up starts inherits the test's
        // log store.
        AgentBundleTest::SetUp();
        m_target = m_root / "target";
        fs::create_directories(m_target);
    }

    void TearDown() override {
        // The base goes first, so the store is still in place while it shuts things down; after
        // that the old value returns.
        AgentBundleTest::TearDown();
        if (m_previousLogStore.empty())
            ::unsetenv("BX_LOG_STORE");
        else
            ::setenv("BX_LOG_STORE", m_previousLogStore.c_str(), 1);
    }

    // The first line without the LOG prefix is the result and later ones go to more, wherever log
    // lines fall between them. "LOG a", "HTTP OK 200", "HEADER ETag: x" fills each of the three
    // parts once.
    Outcome Command(const std::string& line) {
        Outcome outcome;
        for (const auto& out : Run(line)) {
            if (out.rfind("LOG ", 0) == 0)
                outcome.logs.push_back(out);
            else if (outcome.result.empty())
                outcome.result = out;
            else
                outcome.more.push_back(out);
        }
        return outcome;
    }

    static std::string Joined(const std::vector<std::string>& headers) {
        std::string text;
        // Each header brings its own tab in front, so an empty list adds nothing to the command.
        for (const auto& header : headers) text += "\t" + header;
        return text;
    }

    Outcome Http(const std::string& url, const fs::path& target, const std::vector<std::string>& headers = {}) {
        return Command("http\t" + url + "\t" + target.string() + Joined(headers));
    }
    Outcome Blob(const std::string& url, const fs::path& target, const std::string& tag,
                 const std::vector<std::string>& headers) {
        // A "-" holds the place of a missing tag; without it the first header would be read as the
        // tag. The client's BLOB result lines use the same sign.
        return Command("blob\t" + url + "\t" + target.string() + "\t" + (tag.empty() ? "-" : tag) + Joined(headers));
    }

    // The service makes its folder on its first download.
    bool ServiceFolderEmpty() { return !fs::exists(m_root / "downloads") || fs::is_empty(m_root / "downloads"); }

    // Every line the store holds that has the text (the service's lines; the client's come as LOG lines).
    size_t InLogStore(const std::string& text) {
        size_t n = 0;
        for (const auto& entry : fs::recursive_directory_iterator(m_root / "logs")) {
            // The walk goes through subfolders too, and these cannot be read as files.
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            // Adds 1 for each line with the text, over all files of the store.
            for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        }
        return n;
    }

    std::string m_previousLogStore;
    fs::path m_target;
};

// ---- HTTP(S) servers -----------------------------------------------------------------------------------

class HttpTransportTest : public TransportTest {
protected:
    // The route must be registered before the server starts, and the root placed in the trusted
    // folder before the client makes its first request.
    void SetUp() override {
        TransportTest::SetUp();
        m_pki.trustRootIn(m_root / "trusted");
        // One handler for every GET. The match covers the path without its query, so "/file?sig=x"
        // still arrives as "file".
        m_server.http().Get("/(.*)", [this](const bxtest::http::Request& req, bxtest::http::Response& res) {
            {
                // The handler runs on a thread of the server while Received reads on the test's
                // thread. The inner block releases the lock before the answer is built.
                std::lock_guard lock(m_mutex);
                // Each request overwrites the one before, so Received speaks of the latest.
                m_headers = req.headers;
            }
            const std::string path = req.matches[1];
            if (path == "file") {
                res.set_header("ETag", "\"v1\"");
                res.set_content(kPayload, "application/octet-stream");
            } else if (path == "304") {
                res.status = 304;
            } else if (path == "404") {
                res.status = 404;
                res.set_content("no such page", "text/plain");
            } else if (path == "401") {
                res.status = 401;
                res.set_content("who are you", "text/plain");
            } else {
                // Any other path ends here, with an empty body; the tests use "500".
                res.status = 500;
            }
        });
        m_server.start();
    }

    void TearDown() override {
        // The client side is shut down before the server it talks to.
        TransportTest::TearDown();
        m_server.stop();
    }

    // The values the last request carried under the name (compared without case), in order.
    std::vector<std::string> Received(const std::string& name) {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> values;
        for (const auto& [n, v] : m_headers)
            if (::strcasecmp(n.c_str(), name.c_str()) == 0) values.push_back(v);
        return values;
    }

    httpstest::Pki m_pki;
    // Built from m_pki, which must therefore be declared above it. The handler uses the mutex and
    // the headers declared below, and these are destroyed before the server; stopping it in
    // TearDown keeps the handler from running by then.
    httpstest::Server m_server{m_pki};
    std::mutex m_mutex;
    bxtest::http::Headers m_headers;
};

// A plain download passes 404 and 500 on as "OK" with the status and the body at the target. 401
// alone becomes an error and leaves no file.
TEST_F(HttpTransportTest, EveryAnswerButUnauthorizedIsTheCallersToJudge) {
    struct Case {
        std::string path;
        int status;
        std::string result;
        bool fileAfter;
        std::string content;
    };
    // An answer without a body, as for 304 and 500, still puts a file at the target, an empty one.
    for (const Case& c :
         {Case{"file", 200, "HTTP OK 200", true, kPayload}, Case{"304", 304, "HTTP OK 304", true, ""},
          Case{"404", 404, "HTTP OK 404", true, "no such page"},
          Case{"401", 401, "HTTP ERROR c0000022 Not authorized to download managed content.", false, ""},
          Case{"500", 500, "HTTP OK 500", true, ""}}) {
        // A target of its own per case, so a file from an earlier case cannot stand in for the one
        // expected, nor spoil the check that 401 leaves none.
        const fs::path target = m_target / ("item-" + c.path);
        const Outcome outcome = Http(m_server.url("/" + c.path + "?sig=s3cret"), target);
        EXPECT_EQ(outcome.result, c.result) << c.path;
        EXPECT_EQ(fs::exists(target), c.fileAfter) << c.path;
        if (c.fileAfter) {
            EXPECT_EQ(ReadText(target), c.content) << c.path;
        }
        EXPECT_TRUE(ServiceFolderEmpty()) << c.path;
        EXPECT_EQ(outcome.Logged("response status code = " + std::to_string(c.status)), 1u) << c.path;
        // Entry, reply and exit name the URL with its query values redacted.
        EXPECT_EQ(outcome.Logged(m_server.url("/" + c.path + "?sig=<redacted>")), 3u) << c.path;
        // Covers the client's log lines; the service's are searched in the store at the end of the
        // test.
        EXPECT_EQ(outcome.Logged("s3cret"), 0u) << c.path;
    }
    const Outcome ok = Http(m_server.url("/file"), m_target / "again");
    // The spelling of the header name may change on its way, so three forms are accepted. The
    // value with its quotes must be exact.
    EXPECT_TRUE(ok.Has("HEADER ETag: \"v1\"") || ok.Has("HEADER Etag: \"v1\"") || ok.Has("HEADER etag: \"v1\""))
        << ok.result;
    // The exit line names the outcome after the URL. This URL has no query, so it appears
    // unchanged.
    EXPECT_EQ(ok.Logged(m_server.url("/file") + " -> Success"), 1u);
    EXPECT_EQ(Http(m_server.url("/401"), m_target / "no").Logged(m_server.url("/401") + " -> Error"), 1u);
    EXPECT_EQ(InLogStore("s3cret"), 0u);
}

TEST_F(HttpTransportTest, EveryGivenHeaderIsSentAndATargetIsReplaced) {
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the download starts.
    std::ofstream(m_target / "item") << "old content";
    // Cache-Control is given twice, with another header in between, to show that a repeated name
    // does not overwrite the first value.
    const Outcome outcome = Http(m_server.url("/file"), m_target / "item",
                                 {"Cache-Control: no-cache", "X-Policy: p1", "Cache-Control: max-age=0",
                                  "Authorization: Bearer t0ken-value", "If-None-Match: \"v0\""});
    ASSERT_EQ(outcome.result, "HTTP OK 200");
    EXPECT_EQ(ReadText(m_target / "item"), kPayload);
    // The two values arrive as one header, joined by a comma in the order given.
    EXPECT_EQ(Received("Cache-Control"), std::vector<std::string>{"no-cache, max-age=0"});
    EXPECT_EQ(Received("X-Policy"), std::vector<std::string>{"p1"});
    EXPECT_EQ(Received("Authorization"), std::vector<std::string>{"Bearer t0ken-value"});
    EXPECT_EQ(Received("If-None-Match"), std::vector<std::string>{"\"v0\""});
    EXPECT_EQ(outcome.Logged("t0ken-value"), 0u);
    // The client and the service are separate processes with separate log lines, so a secret has
    // to be looked for in both places.
    EXPECT_EQ(InLogStore("t0ken-value"), 0u);
}

TEST_F(HttpTransportTest, NoAnswerAndNoMoveAreErrors) {
    // Nothing listens on port 1.
    const Outcome refused = Http("https://127.0.0.1:1/file", m_target / "item");
    // Compares just the beginning, because the text after the colon is the system's own
    // description of the failure.
    EXPECT_EQ(refused.result.rfind("HTTP ERROR 80004005 Failed to download managed content: ", 0), 0u)
        << refused.result;
    EXPECT_NE(refused.result.find(". Check the log category FetchlingProtocol."), std::string::npos);
    EXPECT_EQ(refused.Logged("Failed to download managed content: "), 1u);
    // A folder in the target's place is never replaced by a file: the delivered file stays behind.
    fs::create_directories(m_target / "folder" / "inner");
    const Outcome folder = Http(m_server.url("/file"), m_target / "folder");
    // Another code than for a server that does not answer: here the download worked and handling
    // its result failed.
    EXPECT_EQ(folder.result.rfind("HTTP ERROR 8000ffff Exception while handling download response: ", 0), 0u)
        << folder.result;
    // The inner folder would be gone if the target had been cleared to make room for the file.
    EXPECT_TRUE(fs::is_directory(m_target / "folder" / "inner"));
}

TEST_F(HttpTransportTest, WithoutTheServiceTheConnectionErrorIsTheResult) {
    // The service's program is taken out of the bundle before the first download, so there is
    // nothing to start when the client connects.
    fs::remove(m_bundle.bundle() /
               "Contents/XPCServices/com.brellix.Fetchling.xpc/Contents/MacOS/com.brellix.Fetchling");
    const Outcome outcome = Http(m_server.url("/file"), m_target / "item");
    EXPECT_EQ(outcome.result.rfind("HTTP ERROR 80004005 XPC error while downloading file: ", 0), 0u) << outcome.result;
    EXPECT_EQ(outcome.Logged("XPC error while downloading file: "), 1u);
    EXPECT_FALSE(fs::exists(m_target / "item"));
}

// ---- Settings ------------------------------------------------------------------------------------------

TEST_F(HttpTransportTest, SettingsAreReadAtEveryCall) {
    // The result gives the trace switch as 0 or 1 and then the timeout, here with nothing set.
    EXPECT_EQ(Command("settings").result, "SETTINGS 0 6000000000 default");
    struct Case {
        // The kind is the type under which the value is stored, or "remove" to delete the key;
        // settings is the line expected afterwards.
        std::string key, kind, value, settings;
    };
    const std::string timeout = "ManagedDownloadCacheRequestTimeout", trace = "TraceManagedDownloadCacheAccess";
    // The timeout is multiplied by 10,000,000: 30 gives 300000000, and the largest integer stays
    // at its limit instead of wrapping round. Text that is no number counts as 0, but a value of
    // the wrong type, the date, counts as not set. The cases follow one another in one client, and
    // the timeout is removed before the trace cases, which therefore show the default again.
    for (const Case& c :
         {Case{timeout, "string", "30", "SETTINGS 0 300000000 default"},
          Case{timeout, "int", "45", "SETTINGS 0 450000000 default"}, Case{timeout, "int", "0", "SETTINGS 0 0 default"},
          Case{timeout, "string", "-5", "SETTINGS 0 -50000000 default"},
          Case{timeout, "string", "later", "SETTINGS 0 0 default"},
          Case{timeout, "int", "9223372036854775807", "SETTINGS 0 9223372036854775807 default"},
          Case{timeout, "date", "", "SETTINGS 0 6000000000 default"},
          Case{timeout, "remove", "", "SETTINGS 0 6000000000 default"},
          Case{trace, "string", "YES", "SETTINGS 1 6000000000 default"},
          Case{trace, "string", "no", "SETTINGS 0 6000000000 default"},
          Case{trace, "bool", "1", "SETTINGS 1 6000000000 default"},
          Case{trace, "int", "2", "SETTINGS 1 6000000000 default"},
          Case{trace, "date", "", "SETTINGS 0 6000000000 default"}}) {
        // The write must succeed before the settings are read, or the line would still show the
        // previous case.
        ASSERT_EQ(Command("default\t" + c.key + "\t" + c.kind + "\t" + c.value).result, "OK") << c.key << c.value;
        EXPECT_EQ(Command("settings").result, c.settings) << c.key << " " << c.kind << " " << c.value;
    }
}

// ---- Blob storage --------------------------------------------------------------------------------------

constexpr const char* kContainer = "content";

class BlobTransportTest : public TransportTest {
protected:
    // One emulator for the program: it takes seconds to start.
    static void SetUpTestSuite() {
        // The authority comes first because the emulator is built from it. A failure is kept in
        // s_error and leaves s_azurite null for SetUp to report.
        s_pki = std::make_unique<httpstest::Pki>();
        try {
            s_azurite = std::make_unique<bxtest::Azurite>(*s_pki);
        } catch (const std::exception& e) {
            s_error = e.what();
            return;
        }
        if (!s_azurite->createContainer(kContainer, &s_error)) s_azurite.reset();
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the emulator goes before the authority it was built from.
        s_azurite.reset();
        s_pki.reset();
    }

    void SetUp() override {
        TransportTest::SetUp();
        // Never skipped: without the emulator every case fails with the reason (the setup hint included).
        ASSERT_TRUE(s_azurite) << s_error;
        s_pki->trustRootIn(m_root / "trusted");
        StartConsole();
        m_token = nlohmann::json::parse(
                      Control("POST", "/tokens", nlohmann::json{{"agentId", m_agentId}, {"scope", "content"}}.dump()))
                      .at("token");
        // X-Source carries no meaning to the servers; it marks the source's headers, so a test can
        // see which request they reached.
        m_source = {"Authorization: Bearer " + m_token, "X-Source: one"};
    }

    std::string PutBlob(const std::string& blob, const std::string& bytes) {
        std::string error;
        const std::string tag = s_azurite->putBlob(kContainer, blob, bytes, &error);
        // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The caller gets the empty tag.
        EXPECT_FALSE(tag.empty()) << error;
        return tag;
    }

    // The signature service's answer for `name`: the fields given.
    void SetBlob(const std::string& name, const nlohmann::json& fields) {
        // Works on a copy, so the caller's fields stay without the name.
        nlohmann::json body = fields;
        body["name"] = name;
        Control("POST", "/blobs", body.dump());
    }
    void SetSignedBlob(const std::string& name, const std::string& blob) {
        // With container and blob named, the console makes the signature itself. Tests that need a
        // certain signature, or none, call SetBlob with their own fields.
        SetBlob(name, {{"blobUri", s_azurite->blobUrl(kContainer, blob)}, {"container", kContainer}, {"blob", blob}});
    }
    // The answer names its path; the next request to that path gets it instead of the console's
    // usual reply.
    void Queue(const nlohmann::json& answer) { Control("POST", "/queue", answer.dump()); }
    std::string SasUrl(const std::string& name) { return m_consoleBase + "/sas/" + name; }

    // The console's records of the path.
    std::vector<nlohmann::json> Requests(const std::string& path) {
        std::vector<nlohmann::json> found;
        // The record covers the whole test and is read anew at each call, so a count has to be
        // taken before the next request to the same path.
        for (const auto& record : nlohmann::json::parse(Control("GET", "/requests")))
            if (record.at("path") == path) found.push_back(record);
        return found;
    }
    static std::vector<std::string> HeaderValues(const nlohmann::json& record, const std::string& name) {
        std::vector<std::string> values;
        for (const auto& pair : record.at("headers"))
            if (::strcasecmp(pair.at(0).get<std::string>().c_str(), name.c_str()) == 0)
                values.push_back(pair.at(1).get<std::string>());
        return values;
    }

    // No line names a signature value or the token.
    void ExpectNoSecretLogged(const Outcome& outcome) {
        // A "sig=" not followed by "<redacted>".
        const auto signature = [](const std::string& text) {
            // Goes through every "sig=" in the text. Four characters are skipped for the name and
            // ten compared for "<redacted>", so one bare value after several redacted ones is
            // still found, and so is a "sig=" at the very end.
            for (size_t at = text.find("sig="); at != std::string::npos; at = text.find("sig=", at + 1))
                if (text.compare(at + 4, 10, "<redacted>") != 0) return true;
            return false;
        };
        for (const auto& line : outcome.logs) {
            EXPECT_FALSE(signature(line)) << line;
            EXPECT_EQ(line.find(m_token), std::string::npos) << line;
        }
        EXPECT_EQ(InLogStore(m_token), 0u);
        for (const auto& entry : fs::recursive_directory_iterator(m_root / "logs")) {
            if (!entry.is_regular_file()) continue;
            // Reads each file as one text, so a signature is found whatever the line breaks in the
            // store.
            const std::string text = ReadText(entry.path());
            EXPECT_FALSE(signature(text)) << entry.path();
        }
    }

    static std::unique_ptr<httpstest::Pki> s_pki;
    static std::unique_ptr<bxtest::Azurite> s_azurite;
    static std::string s_error;
    std::string m_token;
    std::vector<std::string> m_source;
};

std::unique_ptr<httpstest::Pki> BlobTransportTest::s_pki;
std::unique_ptr<bxtest::Azurite> BlobTransportTest::s_azurite;
std::string BlobTransportTest::s_error;

TEST_F(BlobTransportTest, ABlobIsFetchedRevalidatedAndFetchedAgainWhenChanged) {
    const std::string first = PutBlob("item1", kPayload);
    SetSignedBlob("one", "item1");
    const fs::path target = m_target / "item1";

    // No tag is given, so the blob is fetched without a condition and the result carries its
    // current tag for the next call.
    const Outcome fetched = Blob(SasUrl("one"), target, "", m_source);
    EXPECT_EQ(fetched.result, "BLOB OK 200 " + first);
    EXPECT_EQ(ReadText(target), kPayload);
    EXPECT_TRUE(ServiceFolderEmpty());
    EXPECT_EQ(fetched.Logged("Requesting SAS token from server '" + SasUrl("one") + "'."), 1u);
    ExpectNoSecretLogged(fetched);
    // The signature request: a POST without body carrying the source's headers.
    const auto sas = Requests("/sas/one");
    // Fatal, because the following lines use the first record. It must stand before the next
    // download of "one", which adds a second request.
    ASSERT_EQ(sas.size(), 1u);
    EXPECT_EQ(sas[0].at("method"), "POST");
    EXPECT_EQ(sas[0].at("body"), "");
    EXPECT_EQ(sas[0].at("status"), 200);
    EXPECT_EQ(HeaderValues(sas[0], "Authorization"), std::vector<std::string>{"Bearer " + m_token});
    EXPECT_EQ(HeaderValues(sas[0], "X-Source"), std::vector<std::string>{"one"});

    // The cached copy's tag: not modified, and what the service delivered is gone.
    const Outcome same = Blob(SasUrl("one"), target, first, m_source);
    // On 304 no new tag is reported, and the file at the target stays as the first download left
    // it.
    EXPECT_EQ(same.result, "BLOB OK 304 -");
    EXPECT_EQ(same.Logged("Content was not modified compared to the cached version"), 1u);
    EXPECT_EQ(ReadText(target), kPayload);
    EXPECT_TRUE(ServiceFolderEmpty());

    const std::string second = PutBlob("item1", "changed");
    // With equal tags a 304 would be the right answer below, and the test would prove nothing.
    ASSERT_NE(second, first);
    // Sends the tag of the old content on purpose: it no longer matches, so the new bytes replace
    // the file and the new tag comes back.
    const Outcome changed = Blob(SasUrl("one"), target, first, m_source);
    EXPECT_EQ(changed.result, "BLOB OK 200 " + second);
    EXPECT_EQ(ReadText(target), "changed");
    ExpectNoSecretLogged(changed);
}

TEST_F(BlobTransportTest, TheSignatureIsAppendedWithOneQuestionMark) {
    const std::string tag = PutBlob("item2", "two");
    // The signature comes without a question mark; the "question" case puts one in front to show
    // that both forms lead to the same address.
    const std::string sas = bxtest::Azurite::readSas(kContainer, "item2");
    const std::string uri = s_azurite->blobUrl(kContainer, "item2");
    // For a blob a status such as 403 is an error of the transport itself, while a plain download
    // would hand it to the caller as "OK".
    const std::string forbidden =
        "BLOB ERROR 80004005 Failed to download managed content. HTTP status: 403. Check the log category "
        "FetchlingProtocol.";
    struct Case {
        std::string name;
        nlohmann::json fields;
        std::string result;
    };
    for (const Case& c : {Case{"plain", {{"blobUri", uri}, {"credentials", sas}}, "BLOB OK 200 " + tag},
                          Case{"question", {{"blobUri", uri}, {"credentials", "?" + sas}}, "BLOB OK 200 " + tag},
                          // Without a signature the emulator refuses the read.
                          Case{"empty", {{"blobUri", uri}, {"credentials", ""}}, forbidden},
                          Case{"missing", {{"blobUri", uri}}, forbidden},
                          // A bad signature.
                          Case{"forged", {{"blobUri", uri}, {"credentials", sas + "x"}}, forbidden}}) {
        SetBlob(c.name, c.fields);
        const fs::path target = m_target / c.name;
        const Outcome outcome = Blob(SasUrl(c.name), target, "", m_source);
        EXPECT_EQ(outcome.result, c.result) << c.name;
        // On a refusal the emulator's error page must not end up at the target as if it were the
        // blob.
        EXPECT_EQ(fs::exists(target), c.result == "BLOB OK 200 " + tag) << c.name;
        EXPECT_TRUE(ServiceFolderEmpty()) << c.name;
        ExpectNoSecretLogged(outcome);
    }
}

// Three kinds of failure: a 401 gives c0000022, other error statuses give 80004005, and an answer
// that succeeds but holds no usable address gives 8000ffff.
TEST_F(BlobTransportTest, ASignatureAnswerThatIsNoneIsAFailure) {
    const std::string unexpected = "BLOB ERROR 8000ffff Unexpected failure";
    const std::string uri = s_azurite->blobUrl(kContainer, "item3");
    const std::string sas = bxtest::Azurite::readSas(kContainer, "item3");
    struct Case {
        std::string name;
        nlohmann::json answer;  // queued for the signature request
        std::string result;
    };
    // A 204 belongs to the unusable answers: its status is a success, but there is no body to
    // read. Wrong types count too, a number as blobUri or as credentials.
    const std::vector<Case> cases = {
        {"no blobUri", {{"body", nlohmann::json{{"credentials", sas}}.dump()}}, unexpected},
        {"204", {{"status", 204}}, unexpected},
        {"401", {{"status", 401}}, "BLOB ERROR c0000022 Failed to download: unauthorized"},
        {"500", {{"status", 500}, {"body", "{}"}}, "BLOB ERROR 80004005 Failed to download"},
        {"429", {{"status", 429}}, "BLOB ERROR 80004005 Failed to download"},
        {"no JSON", {{"body", "blobUri=" + uri}}, unexpected},
        {"an array", {{"body", "[1]"}}, unexpected},
        {"a number", {{"body", nlohmann::json{{"blobUri", 7}}.dump()}}, unexpected},
        {"empty", {{"body", nlohmann::json{{"blobUri", ""}}.dump()}}, unexpected},
        {"credentials number", {{"body", nlohmann::json{{"blobUri", uri}, {"credentials", 1}}.dump()}}, unexpected},
        // Plain http would show the signature and the bytes to the network.
        {"http",
         {{"body", nlohmann::json{{"blobUri", "http://127.0.0.1:" + std::to_string(s_azurite->port()) +
                                                  bxtest::Azurite::blobPath(kContainer, "item3")},
                                  {"credentials", sas}}
                       .dump()}},
         unexpected},
    };
    for (const Case& c : cases) {
        // The case is constant, so the path is added to a copy.
        nlohmann::json answer = c.answer;
        answer["path"] = "/sas/queued";
        Queue(answer);
        const Outcome outcome = Blob(SasUrl("queued"), m_target / "item3", "", m_source);
        EXPECT_EQ(outcome.result, c.result) << c.name;
        // The cases share one target. It must be missing after each of them, since a file left by
        // one would make the later checks fail as well.
        EXPECT_FALSE(fs::exists(m_target / "item3")) << c.name;
        ExpectNoSecretLogged(outcome);
    }
    // The console's own refusal of a request without its token.
    SetSignedBlob("three", "item3");
    // No queued answer this time: the request lacks the Authorization header, and the 401 recorded
    // below shows that the console itself refused it.
    EXPECT_EQ(Blob(SasUrl("three"), m_target / "item3", "", {"X-Source: one"}).result,
              "BLOB ERROR c0000022 Failed to download: unauthorized");
    EXPECT_EQ(Requests("/sas/three").at(0).at("status"), 401);
}

TEST_F(BlobTransportTest, TheSourceHeadersNeverReachTheBlob) {
    // The console takes the part of the blob server here, because its record shows which headers
    // and query the blob request carried.
    Control("POST", "/files",
            nlohmann::json{{"name", "tagged"}, {"content", "from files"}, {"headers", {{"ETag", "\"f1\""}}}}.dump());
    Control("POST", "/files", nlohmann::json{{"name", "untagged"}, {"content", "no tag"}}.dump());
    SetBlob("tagged", {{"blobUri", m_consoleBase + "/files/tagged"}, {"credentials", "v=1&sig=filesig"}});
    SetBlob("untagged", {{"blobUri", m_consoleBase + "/files/untagged"}});
    // This file is not registered with the console, so the signature step succeeds and the
    // download after it meets a 404.
    SetBlob("absent", {{"blobUri", m_consoleBase + "/files/absent"}});

    const Outcome tagged = Blob(SasUrl("tagged"), m_target / "tagged", "", m_source);
    EXPECT_EQ(tagged.result, "BLOB OK 200 \"f1\"");
    EXPECT_EQ(ReadText(m_target / "tagged"), "from files");
    ExpectNoSecretLogged(tagged);
    // The check before looks for "sig=" patterns; this one finds the bare value in any other form.
    EXPECT_EQ(InLogStore("filesig"), 0u);
    const auto fetched = Requests("/files/tagged");
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].at("method"), "GET");
    // The console lists the query as sorted pairs, so sig stands before v although it was sent
    // after it.
    EXPECT_EQ(fetched[0].at("query"), nlohmann::json::parse(R"([["sig","filesig"],["v","1"]])"));
    EXPECT_TRUE(HeaderValues(fetched[0], "Authorization").empty());
    EXPECT_TRUE(HeaderValues(fetched[0], "X-Source").empty());
    // No tag was given to this download, so no condition may be sent.
    EXPECT_TRUE(HeaderValues(fetched[0], "If-None-Match").empty());

    // The server ignores the condition and sends no tag: the result is a 200 with "-", not an
    // error.
    EXPECT_EQ(Blob(SasUrl("untagged"), m_target / "untagged", "\"old\"", m_source).result, "BLOB OK 200 -");
    // The tag of the cached copy is the one thing from the call that does reach the blob, quotes
    // included.
    EXPECT_EQ(HeaderValues(Requests("/files/untagged").at(0), "If-None-Match"), std::vector<std::string>{"\"old\""});

    // A page that is not the blob: the delivered file is deleted.
    EXPECT_EQ(Blob(SasUrl("absent"), m_target / "absent", "", m_source).result,
              "BLOB ERROR 80004005 Failed to download managed content. HTTP status: 404. Check the log category "
              "FetchlingProtocol.");
    EXPECT_FALSE(fs::exists(m_target / "absent"));
    EXPECT_TRUE(ServiceFolderEmpty());
}

}  // namespace
}  // namespace content_transport_tests
