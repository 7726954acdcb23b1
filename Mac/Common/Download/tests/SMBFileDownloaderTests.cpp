// SMB downloads against a real Samba server in this program's own network namespace (smbd listens on
// 127.0.0.1:445 there; nothing answers on 127.0.0.2): the URL's parts, the mount point, every outcome of a
// download with its result code, lines and files, the temporary copy's handling and a server that never
// answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Common/PlatformKit/net/FileDownload.h"
#include "Mac/Common/Download/SMBDownload.h"
#include "Mac/Common/Download/SMBDownloader.h"
#include "Mac/Common/Download/SMBFileDownloader.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/SambaServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceLines.h"

namespace {

namespace fs = std::filesystem;
using bxtest::SambaServer;

// Before the program's first thread: a network namespace belongs to a thread, and smbd listens in this one.
const bool kPrivateNetwork = SambaServer::enterPrivateNetworkAsRoot();

const std::string kPackage = "the package's bytes\n";

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<uint8_t> sha256(const std::string& bytes) {
    std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

std::shared_ptr<DownloadFileRequest> fileRequest(const std::string& url, const fs::path& mountPoint,
                                                 const fs::path& destination, const std::string& name = "f.pkg") {
    auto request = std::make_shared<DownloadFileRequest>();
    request->url = ns::URL::URLWithString(url);
    request->mountPoint = mountPoint.string();
    request->destination = destination.string();
    request->localFileName = name;
    request->username = qvstd::zeromemory_string(SambaServer::kUser);
    request->password = qvstd::zeromemory_string(SambaServer::kPassword);
    return request;
}

TEST(SMBDownload, TakesTheShareAndThePathFromTheURLOrRefusesIt) {
    struct Case {
        const char* url;
        const char* share;  // nullptr: refused
        const char* relative;
        const char* shareURL;
    };
    const Case cases[] = {
        {"smb://host/share/file.pkg", "share", "file.pkg", "smb://host/share"},
        {"smb://host/share/a/b/c.pkg", "share", "a/b/c.pkg", "smb://host/share"},
        {"smb://user:pw@host:1445/share//a/./b/c.pkg?x=1", nullptr, nullptr, nullptr},
        {"smb://user:pw@host:1445/share//a/b/c.pkg?x=1#f", "share", "a/b/c.pkg", "smb://host/share"},
        {"smb://host/sh%61re/a%20b.pkg", "share", "a b.pkg", "smb://host/share"},
        {"smb://host/share", "share", "", "smb://host/share"},
        {"smb://host/", nullptr, nullptr, nullptr},
        {"smb://host", nullptr, nullptr, nullptr},
        {"SMB://host/share/file.pkg", nullptr, nullptr, nullptr},
        {"Smb://host/share/file.pkg", nullptr, nullptr, nullptr},
        {"smbs://host/share/file.pkg", nullptr, nullptr, nullptr},
        {"smb:///share/file.pkg", nullptr, nullptr, nullptr},
        {"smb://host/share/../other/file.pkg", nullptr, nullptr, nullptr},
        {"smb://host/share/%2E%2E/file.pkg", nullptr, nullptr, nullptr},
        {"smb://host/../file.pkg", nullptr, nullptr, nullptr},
        {"smb://host/share/a%2Fb.pkg", nullptr, nullptr, nullptr},
        {"smb://host/share/a%00b.pkg", nullptr, nullptr, nullptr},
        {"smb://host/share/a%zzb.pkg", nullptr, nullptr, nullptr},
        {"smb://host/sh%20are/file.pkg", nullptr, nullptr, nullptr},  // the share's URL would hold a space
    };
    bxtest::TempDir dir;
    for (const auto& c : cases) {
        // A text that is no URL at all leaves the request without one, which is refused too.
        auto request = fileRequest(c.url, dir / "M", dir / "D");
        const auto download = SMBDownload::create(request);
        EXPECT_EQ(static_cast<bool>(download), c.share != nullptr) << c.url;
        if (download) {
            EXPECT_EQ(download->shareName(), c.share) << c.url;
            EXPECT_EQ(download->relDownloadPath(), c.relative) << c.url;
            EXPECT_EQ(download->shareURL().absoluteString(), c.shareURL) << c.url;
            EXPECT_EQ(download->mountPoint(), (dir / "M").string()) << c.url;
            EXPECT_FALSE(download->shareIsMounted()) << c.url;
        }
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));  // parsing makes nothing, and a release without a connect removes nothing
}

class SMBTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!kPrivateNetwork) GTEST_SKIP() << "smbd needs root and a network namespace of this program's own";
        bxtest::useFixedLog(std::string("com.example.smb"), 4, false);
        s_server = std::make_unique<SambaServer>();
        s_server->writeFile("file.pkg", kPackage);
        s_server->writeFile("a/b/c.pkg", "deep " + kPackage);
    }
    static void TearDownTestSuite() { s_server.reset(); }

    void SetUp() override {
        if (!s_server) GTEST_SKIP();
        m_destination = m_dir / "dest";
    }

    // Nothing left under the agent folder, and the password in no line and no file of the log store.
    void expectClean(const std::string& name, const std::vector<std::string>& lines) {
        EXPECT_TRUE(fs::is_empty(m_agent.path())) << name;
        for (const auto& line : lines) EXPECT_EQ(line.find(SambaServer::kPassword), std::string::npos) << name << line;
        if (const char* store = std::getenv("BX_LOG_STORE"); store && fs::is_directory(store)) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->is_regular_file(ec)) {
                    EXPECT_EQ(readAll(it->path()).find(SambaServer::kPassword), std::string::npos)
                        << name << ": " << it->path();
                }
        }
    }

    pk::CDownloadRequest request(const std::string& url, const std::string& password = SambaServer::kPassword,
                                 qvstd::optional<pk::crypto::CDigest> digest = {}) const {
        return pk::CDownloadRequest("f.pkg", pk::CUrl(url), m_destination.string(), std::move(digest),
                                    qvstd::zeromemory_string(SambaServer::kUser), qvstd::zeromemory_string(password));
    }

    static std::unique_ptr<SambaServer> s_server;
    bxtest::TempDir m_agent;
    bxtest::TempDir m_dir;
    fs::path m_destination;
};

std::unique_ptr<SambaServer> SMBTest::s_server;

TEST_F(SMBTest, EveryOutcomeHasItsCodeLinesAndFiles) {
    const fs::path target = m_destination / "f.pkg";
    const fs::path temporary = m_destination / "f.pkg.temp";
    struct Case {
        const char* name;
        std::string url;
        std::string password;
        std::function<void()> before;
        uint32_t code;
        std::string content;  // of D/N afterwards; empty: no file there
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"at the share's root",
         "smb://127.0.0.1/share/file.pkg",
         SambaServer::kPassword,
         [] {},
         0,
         kPackage,
         {"Connect status smb request '0'."}},
        {"down folders", "smb://127.0.0.1/share/a/b/c.pkg", SambaServer::kPassword, [] {}, 0, "deep " + kPackage, {}},
        {"an existing file replaced",
         "smb://127.0.0.1/share/file.pkg",
         SambaServer::kPassword,
         [&] {
             fs::create_directories(m_destination);
             std::ofstream(target) << "old";
         },
         0,
         kPackage,
         {}},
        {"a stale temporary copy removed first",
         "smb://127.0.0.1/share/file.pkg",
         SambaServer::kPassword,
         [&] {
             fs::create_directories(m_destination);
             std::ofstream(temporary) << "half";
         },
         0,
         kPackage,
         {}},
        {"no share",
         "smb://127.0.0.1/",
         SambaServer::kPassword,
         [] {},
         0x80004005u,
         "",
         {"Download of file smb://127.0.0.1/ failed: Download failed. Unable to create the SMBDownload object"}},
        {"scheme in capitals",
         "SMB://127.0.0.1/share/file.pkg",
         SambaServer::kPassword,
         [] {},
         0x80004005u,
         "",
         {"failed: Download failed. Unable to create the SMBDownload object"}},
        {"a climb out of the share",
         "smb://127.0.0.1/share/../file.pkg",
         SambaServer::kPassword,
         [] {},
         0x80004005u,
         "",
         {"failed: Download failed. Unable to create the SMBDownload object"}},
        {"wrong password",
         "smb://127.0.0.1/share/file.pkg",
         "not-it",
         [] {},
         0xC0000022u,
         "",
         {"Failed to mount smb://127.0.0.1/share because: 80", "Connect status smb request '80'.",
          "Download of file smb://127.0.0.1/share/file.pkg failed: Download failed (Access denied)."}},
        {"no server",
         "smb://127.0.0.2/share/file.pkg",
         SambaServer::kPassword,
         [] {},
         0x80004005u,
         "",
         {"Failed to mount smb://127.0.0.2/share because: 111", "Connect status smb request '111'.",
          "failed: Download failed. Unable to create the SMBDownload object"}},
        {"unknown share",
         "smb://127.0.0.1/nosuch/file.pkg",
         SambaServer::kPassword,
         [] {},
         0x80004005u,
         "",
         {"because: 2", "failed: Download failed. Unable to create the SMBDownload object"}},
        {"a missing file",
         "smb://127.0.0.1/share/missing.pkg",
         SambaServer::kPassword,
         [] {},
         0x80004005u,
         "",
         {"Download of file smb://127.0.0.1/share/missing.pkg failed: Error Domain=NSCocoaErrorDomain Code=260"}},
        {"a user's password in the URL stays out of lines",
         "smb://nobody:url-secret@127.0.0.2/share/file.pkg",
         SambaServer::kPassword,
         [] {},
         0x80004005u,
         "",
         {"failed: Download failed. Unable to create the SMBDownload object"}},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove_all(m_destination, ec);
        c.before();
        bxtest::TraceLines lines;
        SMBFileDownloader downloader(request(c.url, c.password), m_agent.path().string());
        const pk::CDownloadResult result = downloader.download();
        const auto taken = lines.Take();
        EXPECT_EQ(result.errorCode, c.code) << c.name;
        EXPECT_EQ(result.requestedFilename, "f.pkg") << c.name;
        EXPECT_EQ(result.downloadedFile, target.string()) << c.name;
        EXPECT_EQ(result.downloadSourceIndex, 0u) << c.name;
        if (c.content.empty())
            EXPECT_FALSE(fs::exists(target)) << c.name;
        else
            EXPECT_EQ(readAll(target), c.content) << c.name;
        EXPECT_FALSE(fs::exists(temporary) || fs::is_symlink(temporary)) << c.name;
        for (const auto& expected : c.lines) {
            bool found = false;
            for (const auto& line : taken) found = found || line.find(expected) != std::string::npos;
            EXPECT_TRUE(found) << c.name << ": no line with \"" << expected << "\"";
        }
        for (const auto& line : taken) EXPECT_EQ(line.find("url-secret"), std::string::npos) << c.name << line;
        // Only the path, as a URL without a host.
        EXPECT_EQ(result.requestedDownloadUrl.GetHostName(), "") << c.name;
        expectClean(c.name, taken);
    }
}

TEST_F(SMBTest, TheDriverReportsTheTransferAndTimesTheCopyAlone) {
    struct Case {
        const char* name;
        std::string url;
        std::string password;
        int32_t errorCode;
        std::string errorMsg;  // the start of it
        std::string source;    // under the mount point; empty: the result names the request's URL
    };
    const Case cases[] = {
        {"copied", "smb://127.0.0.1/share/a/b/c.pkg", SambaServer::kPassword, 0, "Success", "share/a/b/c.pkg"},
        {"refused credentials", "smb://127.0.0.1/share/file.pkg", "not-it", 80, "Download failed (Access denied).", ""},
        {"no object", "smb://127.0.0.1", SambaServer::kPassword, 1,
         "Download failed. Unable to create the SMBDownload object", ""},
        {"missing file", "smb://127.0.0.1/share/missing.pkg", SambaServer::kPassword, 260,
         "Error Domain=NSCocoaErrorDomain Code=260", "share/missing.pkg"},
    };
    for (const auto& c : cases) {
        const fs::path mountPoint = m_agent / "M";
        auto request = fileRequest(c.url, mountPoint, m_destination);
        request->password = qvstd::zeromemory_string(c.password);
        const DownloadFileResult result = SMBDownloader(request).download();
        EXPECT_EQ(result.errorCode, c.errorCode) << c.name;
        EXPECT_EQ(result.errorMsg.rfind(c.errorMsg, 0), 0u) << c.name << ": " << result.errorMsg;
        const std::string file =
            c.source.empty() ? c.url
                             : mountPoint.string() + "/" + c.source + " -> " + m_destination.string() + "/f.pkg.temp";
        EXPECT_EQ(result.file, file) << c.name;
        EXPECT_EQ(result.elapsed > 0, c.errorCode == 0) << c.name;
        EXPECT_EQ(request->localFileName, c.errorCode == 0 ? "f.pkg" : "f.pkg.temp") << c.name;
        expectClean(c.name, {});
    }
}

TEST_F(SMBTest, TheMountPointIsPrivateAndGoesWithTheDownloadObject) {
    const fs::path mountPoint = m_agent / "M";
    auto request = fileRequest("smb://127.0.0.1/share/file.pkg", mountPoint, m_destination);
    request->password = qvstd::zeromemory_string("not-it");
    {
        auto download = SMBDownload::create(request);
        ASSERT_TRUE(download);
        EXPECT_EQ(download->connect(), 80);
        EXPECT_FALSE(download->shareIsMounted());
        struct stat st {};
        ASSERT_EQ(::stat(mountPoint.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(fs::is_empty(mountPoint));
    }
    EXPECT_FALSE(fs::exists(mountPoint));  // the release deletes what a failed connect left

    request->password = qvstd::zeromemory_string(SambaServer::kPassword);
    auto download = SMBDownload::create(request);
    ASSERT_TRUE(download);
    ASSERT_EQ(download->connect(), 0);
    EXPECT_TRUE(download->shareIsMounted());
    EXPECT_TRUE(fs::is_directory(mountPoint / "share"));
    const DownloadFileResult copied = download->download();
    EXPECT_EQ(copied.errorCode, 0);
    // A second copy onto the first is refused, as the platform's copy refuses it.
    const DownloadFileResult again = download->download();
    EXPECT_EQ(again.errorCode, 516) << again.errorMsg;
    EXPECT_EQ(again.elapsed, 0);
    download->disconnect();
    EXPECT_FALSE(download->shareIsMounted());
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_EQ(readAll(m_destination / "f.pkg"), kPackage);
}

TEST_F(SMBTest, ALinkAtTheTemporaryNameIsRemovedNeverFollowed) {
    bxtest::TempDir elsewhere;
    const fs::path victim = elsewhere / "victim";
    std::ofstream(victim) << "keep me";
    fs::create_directories(m_destination);
    fs::create_symlink(victim, m_destination / "f.pkg.temp");
    SMBFileDownloader downloader(request("smb://127.0.0.1/share/file.pkg"), m_agent.path().string());
    EXPECT_EQ(downloader.download().errorCode, 0u);
    EXPECT_EQ(readAll(victim), "keep me");
    EXPECT_EQ(readAll(m_destination / "f.pkg"), kPackage);
    EXPECT_FALSE(fs::is_symlink(m_destination / "f.pkg"));
    struct stat st {};
    ASSERT_EQ(::lstat((m_destination / "f.pkg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);  // made private to the agent
    expectClean("link", {});
}

TEST_F(SMBTest, TheDigestDecidesAndABadOneEndsOnlyItsOwnDownload) {
    std::vector<uint8_t> wrong = sha256(kPackage);
    wrong[0] ^= 1;
    struct Case {
        const char* name;
        pk::crypto::CDigest digest;
        uint32_t code;
        const char* line;
    };
    const Case cases[] = {
        {"matching", pk::crypto::CDigest(pk::crypto::SHA256, sha256(kPackage)), 0, nullptr},
        {"mismatch", pk::crypto::CDigest(pk::crypto::SHA256, wrong), 0xE1640003u,
         "Download of file smb://127.0.0.1/share/file.pkg failed: Digest validation failed"},
        {"algorithm 7", pk::crypto::CDigest(static_cast<pk::crypto::SignatureHashAlgorithm>(7), sha256(kPackage)),
         0x80004005u, "Download of file smb://127.0.0.1/share/file.pkg failed: "},
        {"served after the bad one", pk::crypto::CDigest(pk::crypto::SHA256, sha256(kPackage)), 0, nullptr},
    };
    for (const auto& c : cases) {
        bxtest::TraceLines lines;
        SMBFileDownloader downloader(request("smb://127.0.0.1/share/file.pkg", SambaServer::kPassword, c.digest),
                                     m_agent.path().string());
        pk::CDownloadResult result("", pk::CUrl(), "", 1, 0);
        EXPECT_NO_THROW(result = downloader.download()) << c.name;
        EXPECT_EQ(result.errorCode, c.code) << c.name;
        EXPECT_EQ(fs::exists(m_destination / "f.pkg"), c.code == 0) << c.name;
        EXPECT_FALSE(fs::exists(m_destination / "f.pkg.temp")) << c.name;
        if (c.line) {
            EXPECT_EQ(lines.CountContaining(c.line), 1u) << c.name;
        }
        expectClean(c.name, lines.Take());
    }
}

TEST_F(SMBTest, AServerThatNeverAnswersFailsInSeconds) {
    // The kernel completes the connection; nothing ever reads or answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(445);
    ::inet_pton(AF_INET, "127.0.0.3", &at.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << errno;
    ASSERT_EQ(::listen(listener, 8), 0);
    const auto start = std::chrono::steady_clock::now();
    SMBFileDownloader downloader(request("smb://127.0.0.3/share/file.pkg"), m_agent.path().string(), 1.0);
    EXPECT_EQ(downloader.download().errorCode, 0x80004005u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ::close(listener);
    expectClean("silent server", {});
}

TEST_F(SMBTest, NoPathToWriteToIsRefusedBeforeAnyMount) {
    for (const char* name : {"", "..", "a/b", "."}) {
        bxtest::TraceLines lines;
        pk::CDownloadRequest bad(name, pk::CUrl("smb://127.0.0.1/share/file.pkg"), m_destination.string(), {},
                                 qvstd::zeromemory_string(SambaServer::kUser),
                                 qvstd::zeromemory_string(SambaServer::kPassword));
        const auto result = SMBFileDownloader(bad, m_agent.path().string()).download();
        EXPECT_EQ(result.errorCode, 0x80004005u) << name;
        EXPECT_EQ(result.downloadedFile, "") << name;
        EXPECT_EQ(lines.CountContaining("Invalid download location"), 1u) << name;
        EXPECT_EQ(lines.CountContaining("Connect status"), 0u) << name;
        expectClean(name, lines.Take());
    }
}

// The routing of in-process downloads through the platform's binding: a "file" URL names a share and is
// fetched as smb; one without a host never becomes a copy of a local file.
TEST_F(SMBTest, FileRequestsAreRoutedToTheShareAndNeverCopyALocalFile) {
    const fs::path agentFolder = bxtest::programContext().configuration().agentFolder().value_or("");
    ASSERT_FALSE(agentFolder.empty());
    const auto entries = [&] {
        std::vector<fs::path> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(agentFolder, ec)) names.push_back(entry.path());
        return names;
    };
    const auto before = entries();
    const struct {
        const char* url;
        uint32_t code;
        std::optional<std::string> bytes;  // the stored file, if any
    } cases[] = {
        {"file://127.0.0.1/share/file.pkg", 0, kPackage},
        {"FILE://127.0.0.1/share/a/b/c.pkg", 0, "deep " + kPackage},
        {"file:///etc/hosts", 0x80004005u, std::nullopt},
        {"file://localhost/etc/hosts", 0x80004005u, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        fs::remove_all(m_destination);
        const auto results = pk::CFileDownload::GetFiles({request(c.url)});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].errorCode, c.code);
        EXPECT_EQ(fs::exists(m_destination / "f.pkg"), c.bytes.has_value());
        if (c.bytes) {
            EXPECT_EQ(readAll(m_destination / "f.pkg"), *c.bytes);
        }
        EXPECT_FALSE(fs::exists(m_destination / "hosts"));
        EXPECT_EQ(entries(), before);  // no mount point left behind
    }
}

}  // namespace
