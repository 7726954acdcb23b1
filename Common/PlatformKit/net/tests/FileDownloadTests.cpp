// The routing of in-process downloads: which downloader each scheme reaches, what it receives, the order of
// the results, and that schemes libcurl must not speak never open a connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/net/FileDownload.h"
#include "TestServer.h"

using namespace pk;

namespace {

// Keeps the URL as text, after any rewriting done on the way to the downloader.
struct Recorded {
    FileDownloaderKind kind;
    std::string url;
};

// Doubles for the three downloaders: each records what it received; a file name starting with "fail" fails.
class CountingDownloaders {
public:
    // The returned functions capture this object, so it must outlive them. They all append to the
    // one calls list, which therefore shows the order across the three kinds.
    CFileDownloaders Downloaders() {
        return CFileDownloaders{Recorder(FileDownloaderKind::Url), Recorder(FileDownloaderKind::Smb),
                                Recorder(FileDownloaderKind::Curl)};
    }
    std::vector<Recorded> calls;

private:
    CFileDownloaders::Downloader Recorder(FileDownloaderKind kind) {
        return [this, kind](const CDownloadRequest& request) {
            calls.push_back({kind, request.downloadUrl.ToString()});
            // Only the start of the name counts: "fail-b.bin" gives the error code, "b-fail.bin"
            // would give 0.
            const uint32_t code = request.filename.rfind("fail", 0) == 0 ? 0x80004005u : 0u;
            return CDownloadResult(request.filename, request.downloadUrl,
                                   request.downloadLocation + "/" + request.filename, code, 0);
        };
    }
};

// The default folder is never written to, because the doubles only build a path from it. Tests
// that use a real downloader pass their own folder.
CDownloadRequest RoutedRequest(const std::string& url, const std::string& name = "f.bin",
                               const std::string& folder = "/tmp/unused") {
    return CDownloadRequest(name, CUrl(url), folder, {}, qvstd::zeromemory_string("user"),
                            qvstd::zeromemory_string("secret"));
}

TEST(FileDownload, EachSchemeReachesItsDownloader) {
    struct Case {
        const char* url;
        FileDownloaderKind kind;
        // nullptr means the URL arrives unrewritten; it is then compared with CUrl's own text
        // form, so any normalising of the scheme's case by CUrl does not matter here.
        const char* received;  // the URL the downloader gets
    };
    const Case cases[] = {
        {"urn:share:f", FileDownloaderKind::Curl, nullptr},  // no "://": an empty scheme
        {"ftp://host/f", FileDownloaderKind::Curl, nullptr},
        {"gopher://host/f", FileDownloaderKind::Curl, nullptr},
        {"file://server/share/f", FileDownloaderKind::Smb, "smb://server/share/f"},
        {"FILE://server/share/f", FileDownloaderKind::Smb, "smb://server/share/f"},
        {"smb://server/share/f", FileDownloaderKind::Smb, nullptr},
        {"SMB://server/share/f", FileDownloaderKind::Smb, nullptr},
        {"Smb://server/share/f", FileDownloaderKind::Smb, nullptr},
        {"http://host/f", FileDownloaderKind::Url, nullptr},
        {"HTTPS://host/f", FileDownloaderKind::Url, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Only the urn row gets here, as the other Curl rows contain "://". It confirms that the
        // row really exercises an empty scheme.
        if (c.kind == FileDownloaderKind::Curl && std::string(c.url).find("://") == std::string::npos) {
            EXPECT_EQ(CUrl(c.url).GetScheme(), "");
        }
        EXPECT_EQ(ChooseFileDownloader(CUrl(c.url)), c.kind);
        // Fresh doubles for each row keep calls[0] tied to the URL under test.
        CountingDownloaders doubles;
        const std::vector<CDownloadResult> results =
            CFileDownload::GetFiles({RoutedRequest(c.url)}, doubles.Downloaders());
        ASSERT_EQ(doubles.calls.size(), 1u);
        EXPECT_EQ(doubles.calls[0].kind, c.kind);
        EXPECT_EQ(doubles.calls[0].url, c.received ? std::string(c.received) : CUrl(c.url).ToString());
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].requestedFilename, "f.bin");
    }
}

TEST(FileDownload, AnEmptyBatchReachesNoDownloader) {
    CountingDownloaders doubles;
    EXPECT_TRUE(CFileDownload::GetFiles({}, doubles.Downloaders()).empty());
    EXPECT_TRUE(doubles.calls.empty());
}

TEST(FileDownload, ResultsKeepRequestOrderWhenSomeFail) {
    CountingDownloaders doubles;
    const std::vector<CDownloadRequest> requests = {
        RoutedRequest("https://host/a", "a.bin"), RoutedRequest("smb://host/share/b", "fail-b.bin"),
        RoutedRequest("ftp://host/c", "fail-c.bin"), RoutedRequest("http://host/d", "d.bin"),
        RoutedRequest("file://host/share/e", "e.bin")};
    const std::vector<CDownloadResult> results = CFileDownload::GetFiles(requests, doubles.Downloaders());
    ASSERT_EQ(results.size(), requests.size());
    // Matches the requests by index: the two names starting with "fail" sit at 1 and 2, and the
    // successes after them show that a failed result does not stop the batch.
    const uint32_t codes[] = {0, 0x80004005u, 0x80004005u, 0, 0};
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(results[i].requestedFilename, requests[i].filename);
        EXPECT_EQ(results[i].errorCode, codes[i]) << i;
    }
    const std::vector<FileDownloaderKind> kinds = {FileDownloaderKind::Url, FileDownloaderKind::Smb,
                                                   FileDownloaderKind::Curl, FileDownloaderKind::Url,
                                                   FileDownloaderKind::Smb};
    // The calls are made in request order as well, not grouped by downloader.
    ASSERT_EQ(doubles.calls.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(doubles.calls[i].kind, kinds[i]) << i;
}

TEST(FileDownload, ADownloaderExceptionEndsTheBatch) {
    CountingDownloaders doubles;
    CFileDownloaders downloaders = doubles.Downloaders();
    // Replaces just the curl entry; the http requests around the gopher one still go to the
    // recording double.
    downloaders.curl = [](const CDownloadRequest&) -> CDownloadResult {
        throw CInvalidOperationException("Failed to create download handle", __func__, __FILE__, __LINE__);
    };
    EXPECT_THROW(CFileDownload::GetFiles(
                     {RoutedRequest("http://host/a"), RoutedRequest("gopher://host/b"), RoutedRequest("http://host/c")},
                     downloaders),
                 CInvalidOperationException);
    // Only the first http request was recorded: the exception leaves GetFiles before the third
    // request is tried. An error code in a result, by contrast, lets the batch go on.
    EXPECT_EQ(doubles.calls.size(), 1u);
}

// A listener nothing should ever reach: a connection would wait in its backlog.
class Listener {
public:
    Listener() {
        // Non-blocking mode is what lets Accepts() finish: with an empty backlog accept4 returns
        // -1 at once instead of waiting.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Port 0 in the address asks the kernel for a free port, and getsockname then overwrites
        // the address with the one chosen. listen makes the kernel complete connections without an
        // accept call, so even an attempt nobody handled can be counted later.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no listener";
        m_port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    int Port() const { return m_port; }
    // Drains the backlog and closes each connection, so a second call counts only those that
    // arrived since the first.
    int Accepts() {
        int count = 0;
        for (int fd; (fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) ::close(fd);
        return count;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST(FileDownload, SchemesLibcurlMustNotSpeakFailWithoutAConnection) {
    Listener listener;
    bxtest::TempDir temp;
    const std::string folder = (temp.path() / "out").string();
    const std::string hostPort = "127.0.0.1:" + std::to_string(listener.Port());
    CountingDownloaders doubles;
    CFileDownloaders downloaders = doubles.Downloaders();
    // The real curl downloader is put to the test while the other two stay doubles, so a request
    // routed wrongly would show up in doubles.calls.
    downloaders.curl = CFileDownloaders::Curl;
    // The explicit std::string type turns each literal into a string, which the concatenation
    // below needs.
    for (const std::string scheme : {"ftp", "gopher", "dict", "ldap"}) {
        const auto results =
            CFileDownload::GetFiles({RoutedRequest(scheme + "://" + hostPort + "/x", "x.bin", folder)}, downloaders);
        ASSERT_EQ(results.size(), 1u);
        // The refusal comes back as an error code in the result, not as an exception, and leaves
        // no file behind.
        EXPECT_EQ(results[0].errorCode, 0x80004005u) << scheme;
        EXPECT_FALSE(std::filesystem::exists(folder + "/x.bin")) << scheme;
    }
    // One check after the loop covers all four schemes, because connections from any of them would
    // still be waiting in the backlog.
    EXPECT_EQ(listener.Accepts(), 0);
    EXPECT_TRUE(doubles.calls.empty());
}

}  // namespace
