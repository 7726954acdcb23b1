/*
 * Exercises CCurlFileDownloader against a local HTTP or TLS server and the real file system. A
 * test builds a request, hands it to Run, then looks at the error code, the target file or the
 * temporaries beside it. Failures are expected to leave an older target untouched and no temporary
 * file of their own. The fixture's handlers run on the server's threads, so what they record is
 * shared under a mutex. Tests that change the umask, the file-size limit, the file-system user or
 * the log facility put it back before they check results.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "Common/PlatformKit/net/CurlFileDownloader.h"
#include "Frameworks/Foundation/AtomicFile.h"
#include "Mac/Common/Logging/BXLog.h"
#include "TestServer.h"
#include "tests/support/Child.h"
#include "tests/support/FixedLog.h"

using namespace pk;
using nettest::TempFolder;
using nettest::TestServer;

namespace {

// 7919 is odd, so every run of 2048 bytes holds each of the 256 byte values eight times, NUL
// included, and text handling of the data would show. The bytes begin 0, 221, 187.
std::string Payload(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    return data;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path) {
    struct stat info {};
    // lstat looks at the name itself, so a link counts as existing even when it points nowhere.
    return ::lstat(path.c_str(), &info) == 0;
}

// The names beside a target that the download's temporary files take (hidden siblings).
std::vector<std::string> TemporariesOf(const std::string& target) {
    std::vector<std::string> names;
    const std::filesystem::path path(target);
    const std::string prefix = ns::AtomicFile::temporaryPrefix(path);
    std::error_code error;
    // With the error argument a missing folder gives an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

pk::crypto::CDigest DigestOf(const std::string& data, crypto::SignatureHashAlgorithm algorithm) {
    std::istringstream stream(data);
    const std::vector<unsigned char> bytes = crypto::Hash::Compute(stream, algorithm);
    return pk::crypto::CDigest(algorithm, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

class CurlFileDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 307,217 bytes: an odd size, so the last block of any even block size is partial, and
        // well beyond the 64 KiB limit that FailedWriteIsAFailedDownload sets.
        m_payload = Payload(300 * 1024 + 17);
        auto& s = m_server.server();
        s.Get("/files/payload.bin", [this](const bxtest::http::Request&, bxtest::http::Response& res) {
            res.set_content(m_payload, "application/octet-stream");
        });
        s.Get("/partial", [](const bxtest::http::Request&, bxtest::http::Response& res) {
            res.status = 206;
            res.set_content("part", "application/octet-stream");
        });
        s.Get("/notmodified", [](const bxtest::http::Request&, bxtest::http::Response& res) { res.status = 304; });
        s.Get("/missing", [](const bxtest::http::Request&, bxtest::http::Response& res) { res.status = 404; });
        s.Get("/redirect", [this](const bxtest::http::Request&, bxtest::http::Response& res) {
            res.set_redirect(m_server.url("/files/payload.bin"));
        });
        // Asks for Digest authentication and keeps the answer it gets.
        s.Get("/auth", [this](const bxtest::http::Request& req, bxtest::http::Response& res) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!req.has_header("Authorization")) {
                ++m_challenges;
                res.status = 401;
                res.set_header("WWW-Authenticate", "Digest realm=\"test\", nonce=\"0123456789abcdef\", qop=\"auth\"");
                return;
            }
            m_authorization = req.get_header_value("Authorization");
            res.set_content("secret file", "application/octet-stream");
        });
        m_server.start();
        // Only named, not created: the downloader makes the folder when it is missing, and tests
        // that need it to exist beforehand create it themselves.
        m_folder = m_temp.path().string() + "/downloads";
    }

    CDownloadRequest Request(const std::string& url, const std::string& name = "payload.bin",
                             qvstd::optional<pk::crypto::CDigest> digest = {}, const char* user = "",
                             const char* password = "") {
        return CDownloadRequest(name, CUrl(url), m_folder, std::move(digest), user, password);
    }

    // The constructor already creates the temporary file and Download does the transfer. The
    // downloader is gone on return, so the checks that follow see what its clean-up left.
    CDownloadResult Run(const CDownloadRequest& request) {
        CCurlFileDownloader downloader(request);
        return downloader.Download();
    }

    std::string Target(const std::string& name = "payload.bin") const { return m_folder + "/" + name; }

    TempFolder m_temp;
    TestServer m_server;
    std::string m_folder;
    std::string m_payload;
    std::mutex m_mutex;
    std::string m_authorization;
    int m_challenges = 0;
};

}  // namespace

// The folder does not exist yet here, so a success also shows that it gets created.
TEST_F(CurlFileDownloaderTest, DownloadsWithoutDigest) {
    const std::string url = m_server.url("/files/payload.bin");
    const CDownloadResult result = Run(Request(url));
    EXPECT_EQ(result.errorCode, 0u);
    EXPECT_EQ(result.requestedFilename, "payload.bin");
    EXPECT_EQ(result.requestedDownloadUrl.ToString(), url);
    EXPECT_EQ(result.downloadedFile, Target());
    EXPECT_EQ(result.downloadSourceIndex, 0u);
    EXPECT_EQ(ReadFile(Target()), m_payload);
    EXPECT_TRUE(TemporariesOf(Target()).empty());
}

TEST_F(CurlFileDownloaderTest, DownloadsWithMatchingDigestOverAnOlderFile) {
    ::mkdir(m_folder.c_str(), 0755);
    std::ofstream(Target()) << "older version";
    for (auto algorithm : {crypto::SHA1, crypto::SHA256, crypto::SHA512}) {
        const CDownloadResult result =
            Run(Request(m_server.url("/files/payload.bin"), "payload.bin", DigestOf(m_payload, algorithm)));
        EXPECT_EQ(result.errorCode, 0u) << algorithm;
        EXPECT_EQ(ReadFile(Target()), m_payload);
        EXPECT_TRUE(TemporariesOf(Target()).empty());
    }
}

// The three digests fail for different reasons: one flipped bit at the right length; the first 31
// of 32 correct bytes, which a comparison over the shorter length would accept; and 20 SHA-1 bytes
// labelled SHA-256.
TEST_F(CurlFileDownloaderTest, DigestMismatchLeavesTheTargetAndNoTemporaryFile) {
    ::mkdir(m_folder.c_str(), 0755);
    std::ofstream(Target()) << "older version";
    pk::crypto::CDigest wrong = DigestOf(m_payload, crypto::SHA256);
    wrong.value[5] ^= 1;
    pk::crypto::CDigest shortDigest = DigestOf(m_payload, crypto::SHA256);
    shortDigest.value.pop_back();
    // The digest of another algorithm has another length.
    pk::crypto::CDigest otherLength = DigestOf(m_payload, crypto::SHA1);
    otherLength.algorithm = crypto::SHA256;
    for (const auto& digest : {wrong, shortDigest, otherLength}) {
        const CDownloadResult result = Run(Request(m_server.url("/files/payload.bin"), "payload.bin", digest));
        EXPECT_EQ(result.errorCode, 0xE1640003u);
        EXPECT_EQ(result.downloadedFile, Target());
        EXPECT_EQ(ReadFile(Target()), "older version");
        EXPECT_TRUE(TemporariesOf(Target()).empty());
    }
}

// A check for errors from 400 up would catch only /missing. /partial brings a body that could pass
// for a file, and /redirect points at a good one, so following it would end in success and a
// stored payload.
TEST_F(CurlFileDownloaderTest, OnlyStatus200Passes) {
    for (const char* path : {"/partial", "/notmodified", "/missing", "/redirect"}) {
        const CDownloadResult result = Run(Request(m_server.url(path)));
        EXPECT_EQ(result.errorCode, 0x80004005u) << path;
        EXPECT_FALSE(Exists(Target())) << path;
        EXPECT_TRUE(TemporariesOf(Target()).empty()) << path;
    }
}

TEST_F(CurlFileDownloaderTest, CredentialsAreSentOnlyWithAUserName) {
    CDownloadResult result = Run(Request(m_server.url("/auth"), "payload.bin", {}, "agent", "pa55"));
    EXPECT_EQ(result.errorCode, 0u);
    EXPECT_EQ(ReadFile(Target()), "secret file");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(m_authorization.rfind("Digest ", 0), 0u) << m_authorization;
        EXPECT_NE(m_authorization.find("username=\"agent\""), std::string::npos) << m_authorization;
        // Basic is never offered: the password itself does not travel.
        EXPECT_EQ(m_authorization.find("pa55"), std::string::npos);
        // Cleared so that the second request below is counted on its own.
        m_authorization.clear();
        m_challenges = 0;
    }
    // A password without a user name is not used: the one challenge is not answered, and the
    // transfer ends with the 401.
    result = Run(Request(m_server.url("/auth"), "other.bin", {}, "", "pa55"));
    EXPECT_EQ(result.errorCode, 0x80004005u);
    std::lock_guard<std::mutex> lock(m_mutex);
    EXPECT_EQ(m_challenges, 1);
    EXPECT_TRUE(m_authorization.empty());
}

TEST_F(CurlFileDownloaderTest, RefusesSchemesOtherThanWebAndSmb) {
    // The port is that of the running web server, so a refusal cannot come from nobody listening
    // there.
    const std::string hostPort = "127.0.0.1:" + std::to_string(m_server.port());
    for (const std::string& url : std::vector<std::string>{
             "ftp://" + hostPort + "/payload.bin", "FILE://" + hostPort + "/etc/passwd", "gopher://" + hostPort + "/x",
             "dict://" + hostPort + "/x", "scp://" + hostPort + "/x"}) {
        const CDownloadResult result = Run(Request(url));
        EXPECT_EQ(result.errorCode, 0x80004005u) << url;
        EXPECT_FALSE(Exists(Target())) << url;
        EXPECT_TRUE(TemporariesOf(Target()).empty()) << url;
    }
    // Upper-case web schemes are still web schemes.
    EXPECT_EQ(Run(Request("HTTP://" + hostPort + "/files/payload.bin")).errorCode, 0u);
}

// The result reports the rewritten URL, not the one asked for, so a caller matches results by file
// name rather than by URL.
TEST_F(CurlFileDownloaderTest, FileUrlsAreFetchedAsSmb) {
    const CDownloadResult result = Run(Request("file://127.0.0.1:1/share/payload.bin"));
    EXPECT_EQ(result.requestedDownloadUrl.GetScheme(), "smb");
    EXPECT_EQ(result.requestedDownloadUrl.GetHostName(), "127.0.0.1");
    EXPECT_EQ(result.requestedDownloadUrl.GetPath(), "/share/payload.bin");
    EXPECT_EQ(result.errorCode, 0x80004005u);  // nothing listens there
}

TEST_F(CurlFileDownloaderTest, RefusesFileNamesThatLeaveTheFolder) {
    // The last name is built with its length, 3, because the NUL would otherwise cut it to "a", a
    // valid name.
    for (const std::string& name : std::vector<std::string>{"../escape.bin", "a/b.bin", "/etc/passwd", "..", ".", "",
                                                            "a\\b", std::string("a\0b", 3)}) {
        EXPECT_THROW(Run(Request(m_server.url("/files/payload.bin"), name)), CArgumentException) << name;
    }
    // Not even the folder was made: a bad name is refused before anything is created.
    // "../escape.bin" would have landed beside the folder, hence the second check.
    EXPECT_FALSE(Exists(m_folder));
    EXPECT_FALSE(Exists(m_temp.path().string() + "/escape.bin"));
}

TEST_F(CurlFileDownloaderTest, PlantedFilesAtTemporaryNamesAreNeitherFollowedNorTaken) {
    ::mkdir(m_folder.c_str(), 01777);  // a shared folder: anyone may plant names in it
    ::chmod(m_folder.c_str(), 01777);
    const std::string victim = m_temp.path().string() + "/victim";
    std::ofstream(victim) << "keep me";
    const std::string prefix = ns::AtomicFile::temporaryPrefix(Target());
    // Links at the old fixed name and at names of the temporary file's form, and another user's stale
    // temporary file; the other user exists only when the test runs as root.
    const std::string linkAtFixedName = Target() + ".tmp";
    const std::string linkAtTemporaryName = m_folder + "/" + prefix + "AAAAAAAAAAAA";
    const std::string othersFile = m_folder + "/" + prefix + "BBBBBBBBBBBB";
    ASSERT_EQ(::symlink(victim.c_str(), linkAtFixedName.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), linkAtTemporaryName.c_str()), 0);
    std::ofstream(othersFile) << "another user's";
    // Both get a time far in the past, so that age alone would mark them as stale.
    const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ::utimensat(AT_FDCWD, othersFile.c_str(), past, 0);
    ::utimensat(AT_FDCWD, linkAtTemporaryName.c_str(), past, AT_SYMLINK_NOFOLLOW);
    const bool root = ::geteuid() == 0;
    if (root) {
        // lchown changes the link itself; chown would follow it and give away the victim file.
        ASSERT_EQ(::lchown(linkAtTemporaryName.c_str(), 54321, 54321), 0);
        ASSERT_EQ(::chown(othersFile.c_str(), 54321, 54321), 0);
    }

    EXPECT_EQ(Run(Request(m_server.url("/files/payload.bin"))).errorCode, 0u);
    EXPECT_EQ(ReadFile(victim), "keep me");
    EXPECT_EQ(ReadFile(Target()), m_payload);
    struct stat target {};
    // lstat, because a target that had become a link to the right content would pass the
    // comparison above.
    ASSERT_EQ(::lstat(Target().c_str(), &target), 0);
    EXPECT_TRUE(S_ISREG(target.st_mode));
    EXPECT_TRUE(Exists(linkAtFixedName));
    EXPECT_TRUE(Exists(linkAtTemporaryName));  // a link is not a stale temporary file
    // Without root the file is the runner's own stale temporary and may rightly be removed, so its
    // survival is checked as root only.
    if (root) {
        EXPECT_EQ(ReadFile(othersFile), "another user's");  // nor is another user's file
    }
}

TEST_F(CurlFileDownloaderTest, OwnStaleTemporaryFilesAreRemovedByTheNextDownload) {
    ::mkdir(m_folder.c_str(), 0755);
    // A crash of an earlier run left a half-written file (its time is before this run).
    const std::string target = Target("stale.bin");
    // The prefix depends on the target, so the leftover is one of stale.bin's and a download of
    // that same name must clean it up.
    const std::string stale = m_folder + "/" + ns::AtomicFile::temporaryPrefix(target) + "CCCCCCCCCCCC";
    std::ofstream(stale) << "half written";
    const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), past, 0), 0);
    EXPECT_EQ(Run(Request(m_server.url("/files/payload.bin"), "stale.bin")).errorCode, 0u);
    EXPECT_EQ(ReadFile(target), m_payload);
    EXPECT_TRUE(TemporariesOf(target).empty());
}

TEST_F(CurlFileDownloaderTest, TemporaryFileHasItsFinalModeFromTheStart) {
    ::mkdir(m_folder.c_str(), 0755);
    // A private target stays private: its replacement is created with the target's mode, not widened
    // by the umask's default and narrowed later.
    const std::string target = Target();
    std::ofstream(target) << "older";
    ::chmod(target.c_str(), 0600);
    // With no umask, a file created with a wide default mode would show every bit of it. The mask
    // is process-wide, so it is restored right after the constructor.
    const mode_t savedMask = ::umask(0);
    // Not through Run: the temporary file has to be looked at between construction and Download.
    CCurlFileDownloader downloader(Request(m_server.url("/files/payload.bin")));
    ::umask(savedMask);
    const std::vector<std::string> temporaries = TemporariesOf(target);
    ASSERT_EQ(temporaries.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::lstat((m_folder + "/" + temporaries[0]).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(downloader.Download().errorCode, 0u);
    EXPECT_EQ(ReadFile(target), m_payload);
    ASSERT_EQ(::lstat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(CurlFileDownloaderTest, OutputFileThatCannotBeCreatedThrows) {
    ::mkdir(m_folder.c_str(), 0555);
    ::chmod(m_folder.c_str(), 0555);
    // Root writes anywhere: this thread's file-system user becomes another one for the attempt (who may
    // pass through the test's folder but not write in the downloads folder).
    const bool root = ::geteuid() == 0;
    ::chmod(m_temp.path().c_str(), 0711);
    // Leaving file-system user 0 also drops the thread's power to override file permissions, so
    // the 0555 folder refuses it.
    if (root) ::setfsuid(54321);
    std::string message;
    try {
        Run(Request(m_server.url("/files/payload.bin")));
    } catch (const CInvalidOperationException& e) {
        message = e.GetMessage();
    }
    if (root) ::setfsuid(0);
    // The message stays empty when nothing is thrown, so this also checks that the exception came.
    EXPECT_EQ(message, "Failed to create output file '" + Target() + "'");
    EXPECT_TRUE(TemporariesOf(Target()).empty());
}

TEST_F(CurlFileDownloaderTest, FailedWriteIsAFailedDownload) {
    ::mkdir(m_folder.c_str(), 0755);
    std::ofstream(Target()) << "older version";
    // A file-size limit stands for a full disk: writes past 64 KiB fail (with EFBIG instead of a signal).
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ would end the test program; with the signal ignored, the write
    // returns an error.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops; with the hard limit kept, the old value can be set again. The
    // payload crosses 65,536 bytes well before its end.
    rlimit limit{64 * 1024, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Only the code is kept here: the limit applies to every file the process writes, so it is
    // lifted before anything is checked or reported.
    const uint32_t code = Run(Request(m_server.url("/files/payload.bin"))).errorCode;
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(code, 0x80004005u);
    EXPECT_EQ(ReadFile(Target()), "older version");
    EXPECT_TRUE(TemporariesOf(Target()).empty());
}

TEST_F(CurlFileDownloaderTest, HttpsNeedsATrustedServer) {
    const std::string cert = m_temp.path().string() + "/cert.pem";
    const std::string key = m_temp.path().string() + "/key.pem";
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(bxtest::shell(command), 0);
    TestServer tls(cert, key);
    tls.server().Get(
        "/x", [](const bxtest::http::Request&, bxtest::http::Response& res) { res.set_content("x", "text/plain"); });
    tls.start();
    // Verification stays on: a certificate nobody vouches for fails the transfer.
    const CDownloadResult result = Run(Request(tls.url("/x", "https")));
    EXPECT_EQ(result.errorCode, 0x80004005u);
    EXPECT_FALSE(Exists(Target()));
}

TEST_F(CurlFileDownloaderTest, ErrorLinesRedactQueryValues) {
    std::mutex linesMutex;
    std::vector<std::string> lines;
    bxtest::useFixedLog(std::string("com.example.tests"), 3, false);
    bxtest::programContext().log().setCustomLoggingFacility(
        [&](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view message) {
            std::lock_guard lock(linesMutex);
            lines.emplace_back(message);
        });
    // A signed URL: its query values are credentials.
    Run(Request(m_server.url("/missing?sig=S3CR3T-SIGNATURE&se=2030-01-01")));
    // The first request fails on its status, this one on the connection, so both ways to the error
    // line are covered.
    Run(Request("http://127.0.0.1:1/files/payload.bin?token=S3CR3T-TOKEN"));
    // The facility refers to local variables, so it is removed before they go out of scope.
    bxtest::programContext().log().setCustomLoggingFacility(nullptr);
    std::lock_guard lock(linesMutex);
    int failures = 0;
    for (const std::string& line : lines) {
        // This holds for each line logged, since both secret values start with S3CR3T; the lines
        // about failed downloads must also show the redacted form.
        EXPECT_EQ(line.find("S3CR3T"), std::string::npos) << line;
        if (line.find("Unable to download file") != std::string::npos) {
            ++failures;
            EXPECT_NE(line.find("=<redacted>"), std::string::npos) << line;
        }
    }
    // One per request. Without the count the loop would pass when nothing was logged.
    EXPECT_EQ(failures, 2);
}

namespace {

// Every TLS transfer trusts the agent's trust store: a root added to the agent-trusted folder is trusted
// at once, and is not once it is taken out again.
TEST_F(CurlFileDownloaderTest, HttpsTrustsTheAgentTrustedRootsAndOnlyWhileTrusted) {
    nettest::TestCa ca(m_temp.path().string());
    ASSERT_TRUE(ca.ok());
    TestServer tls(ca.cert, ca.key);
    tls.server().Get("/x", [](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.set_content("trusted", "text/plain");
    });
    tls.start();

    // The same server and certificate serve all three requests, so only the trust folder decides
    // the outcome. Separate file names keep the successful download from being taken for a file
    // left by the last one.
    EXPECT_EQ(Run(Request(tls.url("/x", "https"), "before.bin")).errorCode, 0x80004005u);
    ASSERT_TRUE(ca.trust());
    EXPECT_EQ(Run(Request(tls.url("/x", "https"), "trusted.bin")).errorCode, 0u);
    EXPECT_EQ(ReadFile(Target("trusted.bin")), "trusted");
    ASSERT_TRUE(ca.untrust());
    EXPECT_EQ(Run(Request(tls.url("/x", "https"), "after.bin")).errorCode, 0x80004005u);
    EXPECT_FALSE(Exists(Target("after.bin")));
}

}  // namespace
