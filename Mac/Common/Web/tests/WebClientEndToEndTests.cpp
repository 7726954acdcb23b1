// The web client through the REST service program, started from a bundle, against a local HTTPS server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include "tests/support/TempDir.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "Common/PlatformKit/core/Convert.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/IPC/FetchlingProtocol.h"
#include "tests/support/Child.h"
#include "tests/support/Processes.h"
#include "tests/support/TestHttpsServer.h"

using namespace std::chrono_literals;

namespace {

// The client program, asked one line at a time.
class Child : public bxtest::Child {
public:
    // Only a program path is passed on, so the launched program gets its settings from the
    // environment that SetUp prepares, not from arguments.
    explicit Child(const std::string& program) : bxtest::Child(bxtest::Launch::program(program)) {}
    // A reply is matched to its command by order alone. The client must therefore answer each
    // command with exactly one line, or every later answer would be compared with the wrong
    // expectation.
    std::string ask(const std::string& command) {
        writeLine(command);
        return readLine();
    }
};

// Puts a program at its place inside the bundle, creating the directories on the way. A hard link
// fails across file systems or when the target already exists, and then the file is copied
// instead. A failing copy throws and so stops the set-up.
void placeProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);  // the same file, so its path lies inside the bundle
    if (ec) std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

class WebClientEndToEndTest : public ::testing::Test {
protected:
    // Prepares the environment, the trusted root and the bundle, in each case before a test starts
    // its client, because a process takes over its environment when it is launched.
    void SetUp() override {
        ::setenv("BX_XPC_ROOT", xpcRoot_.path().c_str(), 1);
        ::setenv("BX_XPC_SERVICE_IDLE_EXIT", "2", 1);
        ::setenv("BX_ADMIN_TRUST_DIR", (temp_.path() / "trusted").c_str(), 1);
        ::setenv("BX_FETCHLING_TEMP_DIR", (temp_.path() / "downloads").c_str(), 1);
        pki_.trustRootIn(temp_.path() / "trusted");
        // The bundle lies beside the test programs, so that the programs can be linked into it.
        const char* binary = std::getenv("BX_TEST_BINARY_DIR");
        // Held by pointer because the location depends on the environment and because TearDown
        // must delete the directory at a chosen moment.
        bundleRoot_ = std::make_unique<bxtest::TempDir>(
            "webbundle", 0700, binary ? std::filesystem::path(binary) : std::filesystem::temp_directory_path());
        bundle_ = bundleRoot_->path() / "Agent.app";
        placeProgram(WEB_TEST_CLIENT, bundle_ / "Contents/MacOS/client");
        // The program bears the same name as its service directory, and ServiceServesOnlyItsBundle
        // later looks for a socket of that name.
        placeProgram(FETCHLING_PROGRAM,
                     bundle_ / "Contents/XPCServices/com.brellix.Fetchling.xpc/Contents/MacOS/com.brellix.Fetchling");
    }
    // The order matters: programs are found by their path below the bundle, so they are stopped
    // while that directory still exists.
    void TearDown() override {
        bxtest::stopProgramsUnder(bundleRoot_->path());  // the service the client started
        bundleRoot_.reset();
    }

    // These folders outlive TearDown, since members are destroyed after it, so the service has
    // been stopped before its socket and download directories vanish.
    httpstest::TempFolder temp_, xpcRoot_;
    httpstest::Pki pki_;
    std::unique_ptr<bxtest::TempDir> bundleRoot_;
    std::filesystem::path bundle_;
};

// One client process serves all the requests in turn, which also shows that a failed request
// leaves it able to handle the next one.
TEST_F(WebClientEndToEndTest, StatusesFailuresAndDownloadsThroughTheService) {
    httpstest::Server server(pki_);
    // Echoes the Authorization header, so that the answer reveals how the token given to the
    // client was sent.
    server.http().Get("/ok", [](const bxtest::http::Request& req, bxtest::http::Response& res) {
        res.set_content("hello " + req.get_header_value("Authorization"), "text/plain");
    });
    server.http().Get("/401", [](const bxtest::http::Request&, bxtest::http::Response& res) { res.status = 401; });
    server.http().Get("/429s", [](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.status = 429;
        res.set_header("Retry-After", "120");
    });
    // Gives the wait as a date 30 seconds ahead, written in GMT as the header demands, where the
    // handler above gives a plain number.
    server.http().Get("/429d", [](const bxtest::http::Request&, bxtest::http::Response& res) {
        char text[64];
        std::time_t when = std::time(nullptr) + 30;
        std::tm tm{};
        ::gmtime_r(&when, &tm);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        res.status = 429;
        res.set_header("Retry-After", text);
    });
    // A 400 whose JSON body names invalid_client is expected to surface as unauthorized, just like
    // a 401.
    server.http().Get("/400", [](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.status = 400;
        res.set_content("{\"error\":\"invalid_client\"}", "application/json");
    });
    server.http().Get("/500", [](const bxtest::http::Request&, bxtest::http::Response& res) { res.status = 500; });
    server.http().Get("/file", [](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.set_content(std::string(100000, 'f'), "application/octet-stream");
    });
    server.http().Get("/404", [](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.status = 404;
        res.set_content("gone", "text/plain");
    });
    server.start();

    Child client((bundle_ / "Contents/MacOS/client").string());
    // The word after the URL is the token: t0ken arrives at the server as "Bearer t0ken" and comes
    // back behind "hello ".
    EXPECT_EQ(client.ask("send " + server.url("/ok") + " t0ken"), "OK 200 hello Bearer t0ken");
    // A failure reads "EXC", the kind, a detail and, after the bar, the message. This kind has no
    // detail, hence the blank right before the bar.
    EXPECT_EQ(client.ask("send " + server.url("/401")), "EXC unauthorized |REST call Failed with error 'Unauthorized'");
    EXPECT_EQ(client.ask("send " + server.url("/429s")), "EXC toomany 120|Too Many Requests");
    // The date has whole seconds and time passes before it is read, so a wait of 30 may already
    // have shrunk to 29 or 28.
    std::string dated = client.ask("send " + server.url("/429d"));
    EXPECT_TRUE(dated == "EXC toomany 29|Too Many Requests" || dated == "EXC toomany 30|Too Many Requests" ||
                dated == "EXC toomany 28|Too Many Requests")
        << dated;
    EXPECT_EQ(client.ask("send " + server.url("/400")), "EXC unauthorized |REST call Failed with error 'Unauthorized'");
    EXPECT_EQ(client.ask("send " + server.url("/500")),
              "EXC rest |REST call Failed with status '500' and message 'Unknown error'");
    // Relies on nothing listening on port 1. Only the start of the answer is compared, as rfind
    // with position 0 matches at the beginning or not at all.
    std::string refusedRequest = client.ask("send https://127.0.0.1:1/x");
    EXPECT_EQ(
        refusedRequest.rfind("EXC rest |[0xC00D0006] REST call connection error: Could not connect to the server.", 0),
        0u)
        << refusedRequest;

    std::string file = client.ask("download " + server.url("/file"));
    // Stops the test here on failure, because the path is cut out behind the five characters of
    // "FILE " and then used on the file system.
    ASSERT_EQ(file.rfind("FILE ", 0), 0u) << file;
    const std::filesystem::path path = file.substr(5);
    EXPECT_EQ(std::filesystem::file_size(path), 100000u);
    EXPECT_EQ(path.parent_path(), temp_.path() / "downloads");
    // The finished download belongs to the caller. Unless it is removed here, the emptiness check
    // below would find this file and not just leftovers of the failed download.
    std::filesystem::remove(path);
    // The server's body "gone" does not show up in the message: a failed download reports its
    // status with the default text.
    EXPECT_EQ(client.ask("download " + server.url("/404")),
              "EXC rest |REST call Failed with status '404' and message 'Unknown error'");
    EXPECT_TRUE(std::filesystem::is_empty(temp_.path() / "downloads"));  // the failed download's file is gone
    // The code 0xC00D0006 is printed here as a signed 32-bit decimal, -1072889850, whereas the
    // send above shows it in hexadecimal within the message.
    std::string refused = client.ask("download https://127.0.0.1:1/x");
    EXPECT_EQ(refused.rfind("EXC download " + std::to_string(static_cast<int32_t>(0xC00D0006u)) + "|", 0), 0u)
        << refused;
}

TEST_F(WebClientEndToEndTest, UntrustedServerGivesItsCertificate) {
    // Takes back the root that SetUp installed. This must come before the client starts, so that
    // no process of this test ever sees it.
    std::filesystem::remove(temp_.path() / "trusted/root.pem");
    httpstest::Server server(pki_);
    server.http().Get(
        "/", [](const bxtest::http::Request&, bxtest::http::Response& res) { res.set_content("x", "text/plain"); });
    server.start();
    Child client((bundle_ / "Contents/MacOS/client").string());
    // The detail of the failure is the intermediate certificate, DER bytes in Base64, and not the
    // root or the server's own certificate.
    std::string answer = client.ask("send " + server.url("/"));
    EXPECT_EQ(answer,
              "EXC untrusted " + pk::CConvert::ToBase64String(pki_.intermediate->der()) + "|Untrusted certificate");
}

TEST_F(WebClientEndToEndTest, ServiceServesOnlyItsBundle) {
    httpstest::Server server(pki_);
    server.http().Get(
        "/", [](const bxtest::http::Request&, bxtest::http::Response& res) { res.set_content("in", "text/plain"); });
    server.start();
    Child client((bundle_ / "Contents/MacOS/client").string());
    // Besides proving that a client inside the bundle is served, this request gets the service
    // running, so that its socket exists for the search below.
    ASSERT_EQ(client.ask("send " + server.url("/")), "OK 200 in");

    std::string socket;
    // Searches the whole tree by file name and type, so the test does not depend on the directory
    // layout below the root.
    for (auto& entry : std::filesystem::recursive_directory_iterator(xpcRoot_.path()))
        if (entry.path().filename() == "com.brellix.Fetchling" && entry.is_socket()) socket = entry.path();
    ASSERT_FALSE(socket.empty());
    // The test program itself lies outside the bundle, so connecting straight to the socket makes
    // it a foreign caller.
    auto outsider =
        ns::NSXPCConnection::connectionWithListenerEndpoint(std::make_shared<ns::NSXPCListenerEndpoint>(socket));
    outsider->setRemoteObjectInterface(FetchlingProtocolInterface());
    outsider->resume();
    ns::ErrorPtr failure;
    bool replied = false;
    // With a synchronous proxy the call returns only after the reply or the error handler has run.
    // The locals captured by reference are thus still alive, and can be checked directly
    // afterwards.
    auto proxy =
        outsider->synchronousRemoteObjectProxyWithErrorHandler<FetchlingProtocol>([&](ns::ErrorPtr e) { failure = e; });
    proxy->sendRequest(
        ns::NSURLRequest(ns::URL::URLWithString(server.url("/"))), std::nullopt, {},
        [&](std::optional<ns::Data>, std::optional<ns::NSHTTPURLResponse>, ns::ErrorPtr) { replied = true; });
    // The refusal shows as an invalid connection reported to the error handler, with the reply
    // block never run.
    EXPECT_FALSE(replied);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ns::NSXPCConnectionInvalid);
    outsider->invalidate();

    // The client outside a bundle cannot reach the service at all.
    Child stray(WEB_TEST_CLIENT);
    // Status 0 stands for having no HTTP response at all, the same text that
    // validateNativeResponse gives for an absent response.
    EXPECT_EQ(stray.ask("send " + server.url("/")),
              "EXC rest |REST call Failed with status '0' and message 'Unknown error'");
}

}  // namespace
