// The web client through the REST service program, started from a bundle, against a local HTTPS server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "Common/PlatformKit/core/Convert.h"
#include "Fetchling/Protocol/FetchlingProtocol.h"
#include "Fetchling/Service/tests/TestHttpsServer.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "tests/support/Processes.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

// A child with a pipe to its stdin and one from its stdout.
class Child {
 public:
  explicit Child(const std::string& program) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, bxtest::SpawnAttributes().get(), argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  std::string ask(const std::string& command) {
    std::string line = command + "\n";
    if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    std::string answer;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

void placeProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);  // the same file, so its path lies inside the bundle
  if (ec) std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

class WebClientEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BX_XPC_ROOT", xpcRoot_.path().c_str(), 1);
    ::setenv("BX_XPC_SERVICE_IDLE_EXIT", "2", 1);
    ::setenv("BX_ADMIN_TRUST_DIR", (temp_.path() / "trusted").c_str(), 1);
    ::setenv("BX_FETCHLING_TEMP_DIR", (temp_.path() / "downloads").c_str(), 1);
    pki_.trustRootIn(temp_.path() / "trusted");
    // The bundle lies beside the test programs, so that the programs can be linked into it.
    const char* binary = std::getenv("BX_TEST_BINARY_DIR");
    std::filesystem::path base = binary ? std::filesystem::path(binary) : std::filesystem::temp_directory_path();
    std::string pattern = (base / "webbundle-XXXXXX").string();
    bundleRoot_ = ::mkdtemp(pattern.data());
    bundle_ = bundleRoot_ / "Agent.app";
    placeProgram(WEB_TEST_CLIENT, bundle_ / "Contents/MacOS/client");
    placeProgram(FETCHLING_PROGRAM, bundle_ / "Contents/XPCServices/com.brellix.Fetchling.xpc/Contents/MacOS/com.brellix.Fetchling");
  }
  void TearDown() override {
    bxtest::stopProgramsUnder(bundleRoot_);  // the service the client started
    std::error_code ignored;
    std::filesystem::remove_all(bundleRoot_, ignored);
  }

  testpki::TempFolder temp_, xpcRoot_;
  testpki::Pki pki_;
  std::filesystem::path bundleRoot_, bundle_;
};

TEST_F(WebClientEndToEndTest, StatusesFailuresAndDownloadsThroughTheService) {
  testpki::Server server(pki_);
  server.http().Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("hello " + req.get_header_value("Authorization"), "text/plain");
  });
  server.http().Get("/401", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  server.http().Get("/429s", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "120");
  });
  server.http().Get("/429d", [](const httplib::Request&, httplib::Response& res) {
    char text[64];
    std::time_t when = std::time(nullptr) + 30;
    std::tm tm {};
    ::gmtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    res.status = 429;
    res.set_header("Retry-After", text);
  });
  server.http().Get("/400", [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content("{\"error\":\"invalid_client\"}", "application/json");
  });
  server.http().Get("/500", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server.http().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'f'), "application/octet-stream");
  });
  server.http().Get("/404", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("gone", "text/plain");
  });
  server.start();

  Child client((bundle_ / "Contents/MacOS/client").string());
  EXPECT_EQ(client.ask("send " + server.url("/ok") + " t0ken"), "OK 200 hello Bearer t0ken");
  EXPECT_EQ(client.ask("send " + server.url("/401")), "EXC unauthorized |REST call Failed with error 'Unauthorized'");
  EXPECT_EQ(client.ask("send " + server.url("/429s")), "EXC toomany 120|Too Many Requests");
  std::string dated = client.ask("send " + server.url("/429d"));
  EXPECT_TRUE(dated == "EXC toomany 29|Too Many Requests" || dated == "EXC toomany 30|Too Many Requests" ||
              dated == "EXC toomany 28|Too Many Requests")
      << dated;
  EXPECT_EQ(client.ask("send " + server.url("/400")), "EXC unauthorized |REST call Failed with error 'Unauthorized'");
  EXPECT_EQ(client.ask("send " + server.url("/500")),
            "EXC rest |REST call Failed with status '500' and message 'Unknown error'");
  std::string refusedRequest = client.ask("send https://127.0.0.1:1/x");
  EXPECT_EQ(refusedRequest.rfind("EXC rest |[0xC00D0006] REST call connection error: Could not connect to the server.", 0),
            0u)
      << refusedRequest;

  std::string file = client.ask("download " + server.url("/file"));
  ASSERT_EQ(file.rfind("FILE ", 0), 0u) << file;
  const std::filesystem::path path = file.substr(5);
  EXPECT_EQ(std::filesystem::file_size(path), 100000u);
  EXPECT_EQ(path.parent_path(), temp_.path() / "downloads");
  std::filesystem::remove(path);
  EXPECT_EQ(client.ask("download " + server.url("/404")),
            "EXC rest |REST call Failed with status '404' and message 'Unknown error'");
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path() / "downloads"));  // the failed download's file is gone
  std::string refused = client.ask("download https://127.0.0.1:1/x");
  EXPECT_EQ(refused.rfind("EXC download " + std::to_string(static_cast<int32_t>(0xC00D0006u)) + "|", 0), 0u) << refused;
}

TEST_F(WebClientEndToEndTest, UntrustedServerGivesItsCertificate) {
  std::filesystem::remove(temp_.path() / "trusted/root.pem");
  testpki::Server server(pki_);
  server.http().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server.start();
  Child client((bundle_ / "Contents/MacOS/client").string());
  std::string answer = client.ask("send " + server.url("/"));
  EXPECT_EQ(answer, "EXC untrusted " + pk::CConvert::ToBase64String(pki_.intermediate->der()) + "|Untrusted certificate");
}

TEST_F(WebClientEndToEndTest, ServiceServesOnlyItsBundle) {
  testpki::Server server(pki_);
  server.http().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("in", "text/plain"); });
  server.start();
  Child client((bundle_ / "Contents/MacOS/client").string());
  ASSERT_EQ(client.ask("send " + server.url("/")), "OK 200 in");

  std::string socket;
  for (auto& entry : std::filesystem::recursive_directory_iterator(xpcRoot_.path()))
    if (entry.path().filename() == "com.brellix.Fetchling" && entry.is_socket()) socket = entry.path();
  ASSERT_FALSE(socket.empty());
  auto outsider =
      ns::NSXPCConnection::connectionWithListenerEndpoint(std::make_shared<ns::NSXPCListenerEndpoint>(socket));
  outsider->setRemoteObjectInterface(FetchlingProtocolInterface());
  outsider->resume();
  ns::ErrorPtr failure;
  bool replied = false;
  auto proxy = outsider->synchronousRemoteObjectProxyWithErrorHandler<FetchlingProtocol>([&](ns::ErrorPtr e) { failure = e; });
  proxy->sendRequest(ns::NSURLRequest(ns::URL::URLWithString(server.url("/"))), std::nullopt, {},
                     [&](std::optional<ns::Data>, std::optional<ns::NSHTTPURLResponse>, ns::ErrorPtr) { replied = true; });
  EXPECT_FALSE(replied);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), ns::NSXPCConnectionInvalid);
  outsider->invalidate();

  // The client outside a bundle cannot reach the service at all.
  Child stray(WEB_TEST_CLIENT);
  EXPECT_EQ(stray.ask("send " + server.url("/")), "EXC rest |REST call Failed with status '0' and message 'Unknown error'");
}

}  // namespace
