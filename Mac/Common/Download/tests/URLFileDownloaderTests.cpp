// The URL downloader in a test bundle: the real REST service beside the client, the local HTTPS server's
// authority trusted through the agent-trusted folder only. Each outcome: its code, its log lines, what is
// at the destination, and an empty service folder.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "Common/PlatformKit/core/Convert.h"
#include "tests/support/AgentBundle.h"
#include "tests/support/TestHttpsServer.h"

namespace {

namespace fs = std::filesystem;

// Each pass appends a whole line after the length check, so the text ends on a complete line just
// past the limit: 25926 lines, the last "block 25925", 300002 bytes in all. The content is the
// same on every run, so digests and file comparisons can be computed from it directly.
const std::string kPayload = [] {
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "block " + std::to_string(i) + "\n";
    return text;
}();

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return pk::CConvert::ToHexString(digest, sizeof digest);
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with kPayload fails instead of throwing.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One fixture per test: its own HTTPS server, target folder, request counters and log store. The
// handler runs on the server's threads while the test body runs on its own, so what both touch is
// either guarded by m_mutex or atomic.
class URLFileDownloaderTest : public agenttest::AgentBundleTest {
protected:
    URLFileDownloaderTest() : AgentBundleTest(DOWNLOAD_TEST_CLIENT) {}

    void SetUp() override {
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // getenv returned. Unset and empty are both kept as "", and TearDown unsets the variable
        // for both.
        const char* store = std::getenv("BX_LOG_STORE");
        m_previousLogStore = store ? store : "";
        // The client and the service log into the test's own store, which the test reads back.
        ::setenv("BX_LOG_STORE", (m_bundle.root() / "logs").c_str(), 1);
        // Runs after the variable is set, because a process inherits the environment as it stands
        // when it is started.
        AgentBundleTest::SetUp();
        m_pki.trustRootIn(m_root / "trusted");
        m_target = m_root / "target";
        fs::create_directories(m_target);
        // One catch-all route serves every test; the captured path picks the answer. The capture
        // leaves the query out, so "/file?sig=s3cret" is still answered and counted as "file".
        m_server.http().Get("/(.*)", [this](const bxtest::http::Request& req, bxtest::http::Response& res) {
            {
                // The lock covers only the bookkeeping block. Held any longer, a stalled request
                // would keep the mutex for its whole wait and block Requests() and the other
                // handlers.
                std::lock_guard lock(m_mutex);
                ++m_requests[req.matches[1]];
                // One entry per request, in order of arrival. A request without the header adds an
                // empty string, which is what the credentials test compares with.
                m_authorizations.push_back(req.get_header_value("Authorization"));
            }
            const std::string& path = req.matches[1];
            if (path == "file") {
                res.set_content(kPayload, "application/octet-stream");
            } else if (path == "401") {
                res.status = 401;
            } else if (path == "429") {
                res.status = 429;
            } else if (path == "stall") {
                // Silent until the test ends (at most 30 s): only the service's time-out ends the wait.
                for (int i = 0; i < 600 && !m_release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                res.set_content(kPayload, "application/octet-stream");
            } else if (path == "auth") {
                // Basic authentication sends the Base64 form of "user:password", so the expected
                // header is built from m_basic and compared whole. A missing header is an empty
                // string and falls to the 401 branch.
                if (req.get_header_value("Authorization") ==
                    "Basic " + pk::CConvert::ToBase64String(std::vector<uint8_t>(m_basic.begin(), m_basic.end()))) {
                    res.set_content(kPayload, "application/octet-stream");
                } else {
                    res.status = 401;
                    // The challenge names the scheme the server wants. The plain "401" path sends
                    // none, so the two refusals differ on the wire although both end in the same
                    // code.
                    res.set_header("WWW-Authenticate", "Basic realm=\"files\"");
                }
            } else {
                // Any path without a branch of its own ends here; "/500" is simply one of them.
                res.status = 500;
            }
        });
        // Started only once the route is registered, so no request can arrive before its handler
        // exists.
        m_server.start();
    }

    void TearDown() override {
        // Set before anything is stopped: a handler still in the stall loop notices within about
        // 50 ms instead of sitting out its 30 s while the server shuts down.
        m_release = true;
        AgentBundleTest::TearDown();
        m_server.stop();
        if (m_previousLogStore.empty())
            ::unsetenv("BX_LOG_STORE");
        else
            ::setenv("BX_LOG_STORE", m_previousLogStore.c_str(), 1);
    }

    // What one download printed, split into its result and its log lines. The result reads "RESULT
    // <8 hex digits>|<downloaded file>|<name>|<url>".
    struct Outcome {
        std::string result;  // "RESULT ..." line
        std::vector<std::string> logs;
        // "RESULT " takes 7 characters and the code 8, hence 15: "RESULT c0000022|..." gives
        // "c0000022". A shorter line, an empty one included, comes back whole, so substr cannot
        // throw and the failed comparison shows what was printed.
        std::string code() const { return result.size() >= 15 ? result.substr(7, 8) : result; }
        // Takes the text between the first two bars; "RESULT 80004005||../x|..." gives "". With no
        // bar at all, the npos arithmetic wraps round and the whole line is returned.
        std::string downloadedFile() const {
            const auto first = result.find('|');
            return result.substr(first + 1, result.find('|', first + 1) - first - 1);
        }
        // Counts lines, not occurrences: a line holding the text twice still adds one.
        size_t Count(const std::string& text) const {
            size_t n = 0;
            for (const auto& line : logs) n += line.find(text) != std::string::npos;
            return n;
        }
    };

    // Sends one tab-separated command and sorts the reply. Empty arguments still take up their
    // field between two tabs, so the later ones keep their positions. Only the first line that is
    // not a log line becomes the result; further ones are dropped.
    Outcome Download(const std::string& url, const fs::path& folder, const std::string& name,
                     const std::string& algorithm = "-", const std::string& digest = "", const std::string& user = "",
                     const std::string& password = "") {
        Outcome outcome;
        for (const auto& line : Run("download\t" + url + "\t" + folder.string() + "\t" + name + "\t" + algorithm +
                                    "\t" + digest + "\t" + user + "\t" + password)) {
            if (line.rfind("LOG ", 0) == 0)
                outcome.logs.push_back(line);
            else if (outcome.result.empty())
                outcome.result = line;
        }
        return outcome;
    }

    // Needs the lock because handlers update the map on other threads. Looking up a path that was
    // never requested inserts a zero, so the answer is then 0.
    size_t Requests(const std::string& path) {
        std::lock_guard lock(m_mutex);
        return m_requests[path];
    }

    // The service makes its folder on its first download.
    bool ServiceFolderEmpty() { return !fs::exists(m_root / "downloads") || fs::is_empty(m_root / "downloads"); }

    std::string m_previousLogStore;
    httpstest::Pki m_pki;
    // Built from m_pki, so it must stay declared after it: members are initialised in declaration
    // order.
    httpstest::Server m_server{m_pki};
    fs::path m_target;
    // This and the members below are destroyed before m_server, yet the handler uses them. That
    // holds only because TearDown has stopped the server by then.
    std::mutex m_mutex;
    // Atomic because the stall loop polls it without taking m_mutex.
    std::atomic<bool> m_release{false};
    std::map<std::string, size_t> m_requests;
    std::vector<std::string> m_authorizations;
    std::string m_basic = "reader:pa55word";
};

// The file backend's synchronous batch: every request through the REST service, the results in request
// order whatever each outcome.
TEST_F(URLFileDownloaderTest, TheFileBackendReturnsABatchInRequestOrder) {
    std::string upper = m_server.url("/file");
    upper.replace(0, 5, "HTTPS");
    std::vector<std::string> results;
    // After the folder come pairs of name and URL. The outcomes alternate between success and
    // failure, so a result out of place shows up in both its code and its name.
    for (const auto& line : Run("backend\t" + m_target.string() + "\tb.bin\t" + m_server.url("/file") + "\ta.bin\t" +
                                m_server.url("/401") + "\tc.bin\t" + upper + "\td.bin\t" + m_server.url("/500")))
        if (line.rfind("RESULT ", 0) == 0) results.push_back(line);
    // Fatal on a mismatch, since the lines below index four elements.
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].substr(0, 15), "RESULT 00000000");
    EXPECT_NE(results[0].find("|b.bin|"), std::string::npos) << results[0];
    EXPECT_EQ(results[1].substr(0, 15), "RESULT c0000022");
    EXPECT_NE(results[1].find("|a.bin|"), std::string::npos) << results[1];
    EXPECT_EQ(results[2].substr(0, 15), "RESULT 00000000");
    EXPECT_NE(results[2].find("|c.bin|"), std::string::npos) << results[2];
    EXPECT_EQ(results[3].substr(0, 15), "RESULT 80004005");
    EXPECT_NE(results[3].find("|d.bin|"), std::string::npos) << results[3];
    EXPECT_EQ(ReadText(m_target / "b.bin"), kPayload);
    EXPECT_EQ(ReadText(m_target / "c.bin"), kPayload);
    EXPECT_FALSE(fs::exists(m_target / "a.bin"));
    // Two, for b.bin and c.bin: the request with the upper-case scheme reached the server as well.
    EXPECT_EQ(Requests("file"), 2u);
}

TEST_F(URLFileDownloaderTest, EachOutcomeHasItsCodeLinesAndFile) {
    const std::string right = Sha256Hex(kPayload);
    std::string wrong = right;
    // Changes one hex digit to another, so the digest keeps its length and form and differs only
    // in value.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    // Serves two purposes: the start of a full message in the case table, and on its own the
    // pattern for counting failure lines.
    const std::string failureLine = "Unable to download file 'f.bin' from '";
    struct Case {
        const char* name;
        std::string url;
        std::string algorithm;
        std::string digest;
        std::string code;
        std::vector<std::string> lines;  // each logged exactly once
        bool fileAfter;
    };
    // URLs carrying "sig=s3cret" check that the log shows "sig=<redacted>" instead. The shorter
    // digest is the right one cut from 64 to 62 hex digits, so a comparison that stopped at the
    // shorter length would wrongly accept it.
    const std::vector<Case> cases = {
        {"right SHA-256", m_server.url("/file"), "1", right, "00000000", {}, true},
        {"no digest",
         m_server.url("/file"),
         "-",
         "",
         "00000000",
         {"Skipping digest verification for file 'f.bin'. Digest not supplied."},
         true},
        {"zero-byte digest", m_server.url("/file"), "1", "", "00000000", {"Digest not supplied."}, true},
        {"wrong digest",
         m_server.url("/file?sig=s3cret"),
         "1",
         wrong,
         "e1640003",
         {"Downloaded file 'f.bin' failed digest verification.", "Digest validation failed",
          failureLine + m_server.url("/file?sig=<redacted>") + "', due to an error (0xe1640003)"},
         false},
        {"shorter digest",
         m_server.url("/file"),
         "1",
         right.substr(0, 62),
         "e1640003",
         {"Digest validation failed"},
         false},
        {"401",
         m_server.url("/401?sig=s3cret"),
         "-",
         "",
         "c0000022",
         {"Authorization exception", m_server.url("/401?sig=<redacted>") + "', due to an error (0xc0000022)"},
         false},
        {"429",
         m_server.url("/429"),
         "-",
         "",
         "8dead01e",
         {"Too many requests (retry later): Too Many Requests", "due to an error (0x8dead01e)"},
         false},
        {"500",
         m_server.url("/500?sig=s3cret"),
         "-",
         "",
         "80004005",
         {"Download exception: REST call Failed with status '500' and message 'Unknown error'",
          m_server.url("/500?sig=<redacted>") + "', due to an error (0x80004005)"},
         false},
        {"closed port",
         "https://127.0.0.1:1/f.bin",
         "-",
         "",
         "c00d0006",
         {"Download exception: File download connection error:", "due to an error (0xc00d0006)"},
         false},
        {"algorithm 7",
         m_server.url("/file"),
         "7",
         right,
         "80004005",
         {"Download exception: ", "due to an error (0x80004005)"},
         false},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left, so the file's presence afterwards is down to this
        // case alone.
        fs::remove_all(m_target / "f.bin");
        const Outcome outcome = Download(c.url, m_target, "f.bin", c.algorithm, c.digest);
        EXPECT_EQ(outcome.code(), c.code) << c.name << ": " << outcome.result;
        // The intended destination is reported on failure too, even when no file is there.
        EXPECT_EQ(outcome.downloadedFile(), (m_target / "f.bin").string()) << c.name;
        // The result line carries the URL unredacted; only the log lines must hide the signature,
        // as the count of "s3cret" below checks.
        EXPECT_NE(outcome.result.find("|f.bin|" + c.url), std::string::npos) << c.name << ": " << outcome.result;
        for (const auto& line : c.lines) EXPECT_EQ(outcome.Count(line), 1u) << c.name << ": " << line;
        EXPECT_EQ(outcome.Count(failureLine), c.code == "00000000" ? 0u : 1u) << c.name;
        EXPECT_EQ(outcome.Count("s3cret"), 0u) << c.name;
        EXPECT_EQ(fs::exists(m_target / "f.bin"), c.fileAfter) << c.name;
        if (c.fileAfter) {
            EXPECT_EQ(ReadText(m_target / "f.bin"), kPayload) << c.name;
        }
        EXPECT_TRUE(ServiceFolderEmpty()) << c.name;
    }
}

TEST_F(URLFileDownloaderTest, TheDestinationDecidesWhatHappensToTheFile) {
    // A missing folder: the move fails with "no such file".
    Outcome missing = Download(m_server.url("/file"), m_target / "absent", "f.bin");
    EXPECT_EQ(missing.code(), "00000002") << missing.result;
    EXPECT_EQ(missing.Count("Error saving downloaded file as '" + (m_target / "absent/f.bin").string() + "'"), 1u);
    // The downloader must not create the missing folder itself.
    EXPECT_FALSE(fs::exists(m_target / "absent"));
    EXPECT_TRUE(ServiceFolderEmpty());

    // An existing file is replaced.
    std::ofstream(m_target / "f.bin") << "old";
    Outcome replaced = Download(m_server.url("/file"), m_target, "f.bin");
    EXPECT_EQ(replaced.code(), "00000000") << replaced.result;
    EXPECT_EQ(ReadText(m_target / "f.bin"), kPayload);

    // A folder with something in it is never removed to make room.
    fs::create_directories(m_target / "dir.bin" / "inner");
    Outcome folder = Download(m_server.url("/file"), m_target, "dir.bin");
    EXPECT_EQ(folder.code(), "80004005") << folder.result;
    EXPECT_EQ(folder.Count("Error replacing existing file at '" + (m_target / "dir.bin").string() + "'"), 1u);
    EXPECT_TRUE(fs::is_directory(m_target / "dir.bin" / "inner"));
    EXPECT_TRUE(ServiceFolderEmpty());

    // The platform binding reaches the same downloader.
    fs::remove(m_target / "f.bin");
    const std::string through = Result("platform\t" + m_server.url("/file") + "\t" + m_target.string() + "\tf.bin");
    // rfind from position 0 is a prefix test: the code, path and name must open the line in this
    // order.
    EXPECT_EQ(through.rfind("RESULT 00000000|" + (m_target / "f.bin").string() + "|f.bin|", 0), 0u) << through;
    EXPECT_EQ(ReadText(m_target / "f.bin"), kPayload);
}

TEST_F(URLFileDownloaderTest, NamesThatAreNotPlainAreRefusedBeforeAnyRequest) {
    const size_t before = Requests("file");
    // "../x" would land beside the target folder, as m_root / "x", which is checked for at the
    // end.
    for (const std::string name : {"../x", "a/b", ".", "..", ""}) {
        const Outcome outcome = Download(m_server.url("/file"), m_target, name);
        EXPECT_EQ(outcome.code(), "80004005") << name;
        EXPECT_EQ(outcome.downloadedFile(), "") << name;
        EXPECT_EQ(outcome.Count("LOG Download "), 1u) << name;  // no further line
        EXPECT_EQ(outcome.Count("Invalid download location"), 1u) << name;
    }
    // No location is no path either.
    EXPECT_EQ(Download(m_server.url("/file"), "", "f.bin").code(), "80004005");
    // An unchanged count shows that the names and the empty location were refused without
    // contacting the server.
    EXPECT_EQ(Requests("file"), before);
    EXPECT_FALSE(fs::exists(m_root / "x"));
    EXPECT_TRUE(fs::is_empty(m_target));
}

TEST_F(URLFileDownloaderTest, AStalledServerTimesOut) {
    // Fatal if refused: without the 1 s limit the download would hang on the stalled handler.
    ASSERT_EQ(Result("timeout\t1"), "OK");
    const Outcome outcome = Download(m_server.url("/stall"), m_target, "f.bin");
    EXPECT_EQ(outcome.code(), "000005b4") << outcome.result;
    EXPECT_EQ(outcome.Count("Download timeout: "), 1u);
    EXPECT_EQ(outcome.Count("due to an error (0x000005b4)"), 1u);
    EXPECT_FALSE(fs::exists(m_target / "f.bin"));
    EXPECT_TRUE(ServiceFolderEmpty());
}

TEST_F(URLFileDownloaderTest, CredentialsGoOnTheWireOnlyAsAPair) {
    // A user without a password, or a password without a user: no credential at all.
    for (const auto& [user, password] :
         std::vector<std::pair<std::string, std::string>>{{"reader", ""}, {"", "pa55word"}}) {
        const Outcome outcome = Download(m_server.url("/auth"), m_target, "f.bin", "-", "", user, password);
        // With no Authorization header the server answers 401, which the downloader reports as
        // this code.
        EXPECT_EQ(outcome.code(), "c0000022") << user << "/" << password;
    }
    {
        // Released before the next download, whose handler needs the same mutex; holding it across
        // that call would block the request.
        std::lock_guard lock(m_mutex);
        for (const auto& authorization : m_authorizations) EXPECT_EQ(authorization, "");
    }
    const Outcome both = Download(m_server.url("/auth"), m_target, "f.bin", "-", "", "reader", "pa55word");
    EXPECT_EQ(both.code(), "00000000") << both.result;
    EXPECT_EQ(ReadText(m_target / "f.bin"), kPayload);
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_authorizations.back().rfind("Basic ", 0), 0u);
    }
    EXPECT_TRUE(ServiceFolderEmpty());
    RestartClient();  // the client's lines are in the store once it ended
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(m_root / "logs")) {
        if (!entry.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(ReadText(entry.path()).find("pa55word"), std::string::npos) << entry.path();
    }
    // Without this, an empty log folder would let the password search pass with nothing searched.
    EXPECT_GT(files, 0u);
    for (const auto& line : both.logs) EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
}

}  // namespace
