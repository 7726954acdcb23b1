/*
 * Runs the curl file uploader against a local HTTP server and checks what the server received,
 * what the caller gets back and what must not happen along the way. The fixture starts the server
 * before each test; its PUT handler stores the last request under a mutex, and the tests read that
 * record back after the upload returns. Two entry points are covered: UploadFileOnce, which hands
 * back a numeric transfer code, and UploadFile, which turns failures into exceptions. Refused
 * uploads are proved by a request count of zero. The remaining tests cover TLS trust, standard
 * output and the moment libcurl is mapped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <mutex>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/net/CurlFileUploader.h"
#include "TestServer.h"

using namespace pk;
using nettest::TempFolder;
using nettest::TestServer;

namespace {

// The strings hold only the latest request, while count adds up over the whole test, so a test
// that uploads three times sees the third body and a count of 3.
struct Received {
    std::string method, body, header, contentLength;
    int count = 0;
};

class CurlFileUploaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // PUT /status/<code> answers with that status.
        m_server.server().Put(R"(/status/(\d+))",
                              [this](const bxtest::http::Request& req, bxtest::http::Response& res) {
                                  // The handler runs while the test thread is blocked in the
                                  // upload, so the record is shared between threads and needs the
                                  // lock that Got() also takes.
                                  std::lock_guard<std::mutex> lock(m_mutex);
                                  m_received.method = req.method;
                                  m_received.body = req.body;
                                  m_received.header = req.get_header_value("X-Test");
                                  m_received.contentLength = req.get_header_value("Content-Length");
                                  ++m_received.count;
                                  res.status = std::stoi(req.matches[1]);
                                  // Error statuses carry a body too, which gives
                                  // AnswerBodiesNeverReachStandardOutput something that could
                                  // leak.
                                  res.set_content("<answer body of " + std::string(req.matches[1]) + ">", "text/plain");
                              });
        m_server.start();
    }

    // Every call rewrites the same path, so a second call replaces the content of the first. The
    // temporary stream is destroyed at the end of its statement, which flushes and closes the file
    // before the path is handed out.
    std::string File(const std::string& content) {
        const std::string path = m_temp.path().string() + "/upload.dat";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    // Returns a copy made under the lock, so the caller can compare fields without holding it.
    Received Got() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    TempFolder m_temp;
    TestServer m_server;
    std::mutex m_mutex;
    Received m_received;
};

// A port of 127.0.0.1 on which nothing listens.
int ClosedPort() {
    // The address is left with port 0, so bind lets the kernel pick a free port and getsockname
    // reads it back. The socket never listens and is closed before returning, so connecting to
    // that port is refused as long as no other process takes it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

TEST_F(CurlFileUploaderTest, PutsTheFileWithTheHeaders) {
    // 200 * 1024 bytes plus the 3 of "end" make 204803, the Content-Length expected below. The
    // distinct tail makes a cut or reordered end of the body visible.
    std::string content(200 * 1024, 'q');
    content += "end";
    curl::CCurlFileUploader::UploadFile(m_server.url("/status/201"), {{"X-Test", "1"}, {"x-ms-blob-type", "BlockBlob"}},
                                        File(content));
    const Received got = Got();
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.header, "1");
    EXPECT_EQ(got.body, content);
    EXPECT_EQ(got.contentLength, std::to_string(content.size()));
}

TEST_F(CurlFileUploaderTest, EmptyFileDeclaresSizeZero) {
    EXPECT_EQ(curl::CCurlFileUploader::UploadFileOnce(m_server.url("/status/200"), {}, File("")), 0);
    EXPECT_EQ(Got().contentLength, "0");
    EXPECT_EQ(Got().body, "");
}

TEST_F(CurlFileUploaderTest, StatusOutside2xxThrows) {
    // 302 is in the list because a redirect answer also counts as a failed upload, not just 4xx
    // and 5xx.
    for (int status : {409, 500, 302}) {
        try {
            curl::CCurlFileUploader::UploadFile(m_server.url("/status/" + std::to_string(status)), {}, File("x"));
            ADD_FAILURE() << status << " accepted";
        } catch (const curl::CUploadFailedException& e) {
            EXPECT_EQ(e.GetMessage(), "UploadFile failed with status " + std::to_string(status));
            EXPECT_EQ(e.GetHttpStatus(), status);
        }
    }
    EXPECT_EQ(Got().count, 3);  // one attempt each
}

TEST_F(CurlFileUploaderTest, MissingFileThrowsBeforeAnyConnection) {
    const std::string path = m_temp.path().string() + "/none.dat";
    try {
        curl::CCurlFileUploader::UploadFile(m_server.url("/status/200"), {}, path);
        FAIL() << "no exception";
    } catch (const CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), "Failed to upload file " + path);
    }
    // The URL would have answered 200, so a count of zero shows that the file is opened before a
    // request goes out.
    EXPECT_EQ(Got().count, 0);
}

TEST_F(CurlFileUploaderTest, HeaderFieldsThatCouldInjectAnotherAreRefusedBeforeAnyConnection) {
    const std::string file = File("x");
    // The rows cover control characters in the value (CR LF, NUL, tab, DEL) and, in the name, a
    // space, a colon, emptiness, a line break and non-ASCII bytes. The NUL row passes the length 3
    // explicitly, since a plain literal would end at the NUL and become the valid value "1".
    const std::pair<std::string, std::string> refused[] = {{"X-Test", "1\r\nX-Injected: 1"},
                                                           {"X-Test", std::string("1\0X", 3)},
                                                           {"X-Test", "a\tb"},
                                                           {"X-Test", "a\x7f"},
                                                           {"X Test", "1"},
                                                           {"X-Test:", "1"},
                                                           {"", "1"},
                                                           {"X-Test\r\nX-Injected", "1"},
                                                           {"X\xc3\xa9", "1"}};
    for (const auto& [name, value] : refused) {
        try {
            // The bad field comes second, so checking only the first header would not be enough to
            // pass.
            curl::CCurlFileUploader::UploadFile(m_server.url("/status/200"), {{"X-Ok", "1"}, {name, value}}, file);
            ADD_FAILURE() << name << " accepted";
        } catch (const CArgumentException& e) {
            // The name is expected URL-encoded, which keeps a line break in it from splitting the
            // message.
            EXPECT_EQ(e.GetMessage(), "Invalid request header field '" + CUrl::UrlEncode(name) + "'");
        }
    }
    EXPECT_EQ(Got().count, 0);
    // Token punctuation in the name and any other text in the value pass.
    curl::CCurlFileUploader::UploadFile(m_server.url("/status/200"),
                                        {{"X-Test", "a: b, \"c\" \xc3\xa9"}, {"x!#$%&'*+.^_`|~", "2"}}, file);
    EXPECT_EQ(Got().header, "a: b, \"c\" \xc3\xa9");
}

TEST_F(CurlFileUploaderTest, TransferErrorsAfterTheLastAttemptThrow) {
    const std::string file = File("x");
    struct Case {
        std::string url;
        // The libcurl result code: 7 is a failed connection, 1 an unsupported protocol.
        int code;
    } cases[] = {{"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", 7},
                 // A server's URL may never make the uploader write a local file.
                 {"file://" + m_temp.path().string() + "/written.dat", 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(curl::CCurlFileUploader::UploadFileOnce(c.url, {}, file), c.code) << c.url;
        try {
            curl::CCurlFileUploader::UploadFile(c.url, {}, file);
            ADD_FAILURE() << c.url;
        } catch (const curl::CUploadFailedException& e) {
            // rfind with position 0 tests for a prefix only; the text after the colon is left
            // open.
            EXPECT_EQ(e.GetMessage().rfind("UploadFile error " + std::to_string(c.code) + ": ", 0), 0u)
                << e.GetMessage();
            EXPECT_EQ(e.GetHttpStatus(), 0) << "no HTTP answer: " << c.url;
        }
    }
    std::ifstream written(m_temp.path().string() + "/written.dat");
    EXPECT_FALSE(written.is_open());
}

namespace {

TEST_F(CurlFileUploaderTest, HttpsTrustsTheAgentTrustedRootsAndOnlyWhileTrusted) {
    nettest::TempFolder folder;
    nettest::TestCa ca(folder.path().string());
    ASSERT_TRUE(ca.ok());
    TestServer tls(ca.cert, ca.key);
    // The handler changes this plain int without a lock, so it is read only after tls.stop().
    int puts = 0;
    tls.server().Put("/up", [&](const bxtest::http::Request& req, bxtest::http::Response& res) {
        if (req.body == "payload") ++puts;
        res.status = 201;
    });
    tls.start();
    const std::string file = File("payload");

    EXPECT_NE(curl::CCurlFileUploader::UploadFileOnce(tls.url("/up", "https"), {}, file), 0);
    ASSERT_TRUE(ca.trust());
    EXPECT_EQ(curl::CCurlFileUploader::UploadFileOnce(tls.url("/up", "https"), {}, file), 0);
    ASSERT_TRUE(ca.untrust());
    // The last upload shows that the success before it is not remembered: once the root is
    // withdrawn, the same URL fails again. Only the middle upload may reach the handler, hence one
    // put.
    EXPECT_NE(curl::CCurlFileUploader::UploadFileOnce(tls.url("/up", "https"), {}, file), 0);
    tls.stop();
    EXPECT_EQ(puts, 1);
}

}  // namespace

// A daemon's standard output is no place for what a server answered (nor a line protocol's).
TEST_F(CurlFileUploaderTest, AnswerBodiesNeverReachStandardOutput) {
    const std::string captured = m_temp.path().string() + "/stdout.txt";
    // Text already buffered has to leave through the real standard output, or it would land in the
    // captured file and fail the test.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    // 201 returns normally while 403 and 500 throw, so both paths are captured. There are no
    // expectations inside the loop, because googletest would print their failures into the
    // captured file.
    for (const int status : {201, 403, 500}) {
        try {
            curl::CCurlFileUploader::UploadFile(m_server.url("/status/" + std::to_string(status)), {}, File("x"));
        } catch (const curl::CUploadFailedException&) {
        }
    }
    // Flushing before the descriptor is restored pushes anything still buffered into the captured
    // file, where the last check can see it.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(Got().count, 3);
    std::ifstream in(captured);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "");
}

namespace {

// Looks for the library's path among the mappings of this process, as Linux lists them;
// "/libcurl.so" also matches versioned names such as "/libcurl.so.4".
bool LibcurlMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libcurl.so") != std::string::npos) return true;
    return false;
}

}  // namespace

// In a process of its own: libcurl (and the libraries under it) is mapped by the first transfer, not by the
// start of a program that links the transfers, nor by an upload refused before it makes a handle.
TEST_F(CurlFileUploaderTest, LibcurlIsLoadedByTheFirstTransfer) {
    // This holds only if no earlier test in the same process has made a transfer, since the
    // library would then already be mapped.
    EXPECT_FALSE(LibcurlMapped());
    EXPECT_THROW(curl::CCurlFileUploader::UploadFile(m_server.url("/status/200"), {}, m_temp.path().string() + "/none"),
                 CInvalidOperationException);
    EXPECT_FALSE(LibcurlMapped());
    curl::CCurlFileUploader::UploadFile(m_server.url("/status/201"), {{"X-Test", "2"}}, File("loaded"));
    EXPECT_TRUE(LibcurlMapped());
    EXPECT_EQ(Got().body, "loaded");
    EXPECT_EQ(Got().header, "2");
}
