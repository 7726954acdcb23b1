#include "tests/support/AgentBundle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "tests/support/HttpServer.h"

namespace agenttest {

namespace {

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The console's identity: its authority, TLS server and console certificates with their keys, its id and
// its token key. Making them (an RSA key among them) cost every case's console start 0.2-0.6 s of CPU: the
// first console of a test program makes them, and every later case's fresh state folder starts with a copy.
// No test needs an identity of its own: each case has its own agent, trust folder and console state.
const char* const kIdentityFiles[] = {"ca.pem",      "ca-key.pem",      "server.pem", "server-key.pem",
                                      "console.pem", "console-key.pem", "console-id", "token.key"};

std::vector<std::pair<std::string, std::string>>& keptIdentity() {
    static std::vector<std::pair<std::string, std::string>> files;
    return files;
}

// Private from the first byte, as the console makes them; never over a file that is already there.
bool writePrivate(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && whole;
}

}  // namespace

void AgentBundleTest::SetUp() {
    m_root = m_bundle.root();
    bxtest::copyProgram(FETCHLING_PROGRAM, m_bundle.bundle() /
                                               "Contents/XPCServices/com.brellix.Fetchling.xpc/Contents/MacOS/"
                                               "com.brellix.Fetchling");
    bxtest::copyProgram(CONSOLE_PROGRAM, m_root / "tools/console");
    ::setenv("BX_PREFERENCES_DIR", (m_root / "prefs").c_str(), 1);
    ::setenv("BX_FETCHLING_TEMP_DIR", (m_root / "downloads").c_str(), 1);
    // The agent trusts the console's authority through its trusted folder only, never the machine's anchors.
    fs::create_directories(m_root / "anchors");
    fs::create_directories(m_root / "trusted");
    fs::permissions(m_root / "trusted", fs::perms(0700));
    ::setenv("BX_SYSTEM_ANCHORS_DIR", (m_root / "anchors").c_str(), 1);
    ::setenv("BX_ADMIN_TRUST_DIR", (m_root / "trusted").c_str(), 1);
    m_consoleState = m_root / "console-state";
    m_client = std::make_unique<Child>(m_bundle.launch());
}

void AgentBundleTest::TearDown() {
    EXPECT_EQ(m_client->wait(), 0);
    StopConsole();
}

std::vector<std::string> AgentBundleTest::Run(const std::string& command) { return m_client->command(command); }

std::string AgentBundleTest::Result(const std::string& command) {
    for (const auto& line : Run(command))
        if (line.rfind("LOG ", 0) != 0) return line;
    return {};
}

std::vector<std::string> AgentBundleTest::LogLines(const std::vector<std::string>& lines) {
    std::vector<std::string> logs;
    for (const auto& line : lines)
        if (line.rfind("LOG ", 0) == 0) logs.push_back(line);
    return logs;
}

void AgentBundleTest::RestartClient() {
    ASSERT_EQ(m_client->wait(), 0);
    m_client = std::make_unique<Child>(m_bundle.launch());
}

void AgentBundleTest::StartConsole() {
    auto& kept = keptIdentity();
    if (!kept.empty() && !fs::exists(m_consoleState)) {
        ASSERT_EQ(::mkdir(m_consoleState.c_str(), 0700), 0) << m_consoleState << ": " << std::strerror(errno);
        for (const auto& [name, bytes] : kept) ASSERT_TRUE(writePrivate(m_consoleState / name, bytes)) << name;
    }
    m_console =
        std::make_unique<Child>(std::vector<std::string>{(m_root / "tools/console").string(), m_consoleState.string()});
    const std::string ready = m_console->readLine();
    ASSERT_EQ(ready.rfind("listening ", 0), 0u) << "the console did not start: '" << ready << "'";
    const std::string port = ready.substr(10);
    EXPECT_EQ(ReadText(m_consoleState / "port"), port + "\n");
    const auto identity = nlohmann::json::parse(Control("GET", "/identity"));
    m_consoleId = identity["consoleId"];
    m_tokenUrl = identity["tokenUrl"];
    EXPECT_EQ(m_tokenUrl, "https://localhost:" + port + "/sts/token");
    m_consoleBase = "https://localhost:" + port;
    fs::copy_file(m_consoleState / "ca.pem", m_root / "trusted/console-ca.pem", fs::copy_options::overwrite_existing);
    if (kept.empty()) {
        std::vector<std::pair<std::string, std::string>> files;
        for (const char* name : kIdentityFiles) {
            if (!fs::exists(m_consoleState / name)) return;  // a console that keeps less: nothing to share
            files.emplace_back(name, ReadText(m_consoleState / name));
        }
        kept = std::move(files);
    }
}

void AgentBundleTest::StopConsole() {
    if (!m_console) return;
    ::kill(m_console->pid(), SIGTERM);
    EXPECT_EQ(m_console->wait(), 128 + SIGTERM);
    m_console.reset();
}

std::string AgentBundleTest::Control(const std::string& method, const std::string& path, const std::string& body) {
    const auto reply =
        bxtest::http::requestOverUnixSocket((m_consoleState / "control.sock").string(), method, path, body);
    if (reply.status < 0) {
        ADD_FAILURE() << "control " << path << ": " << reply.error;
        return {};
    }
    EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
    return reply.body;
}

void AgentBundleTest::ProvisionAgent() {
    Run("setlow\tagentId\t" + m_agentId);
    Run("reset");
    const std::string request = Result("csr\t" + m_agentId);
    ASSERT_EQ(request.rfind("CSR ", 0), 0u) << request;
    Run("setnew\t");  // acknowledged, not issued yet: the request's certificate becomes the pending one
    const auto lines = Run("agentcert");
    std::string certificate, all;
    for (const auto& line : lines) {
        all += line + "\n";
        if (line.rfind("LOG ", 0) != 0 && certificate.empty()) certificate = line;
    }
    ASSERT_EQ(certificate.rfind("CERT ", 0), 0u) << all;
    m_agentCertificate = certificate.substr(5);
    ASSERT_FALSE(m_agentCertificate.empty()) << all;
    Control("POST", "/agents", nlohmann::json{{"agentId", m_agentId}, {"certificate", m_agentCertificate}}.dump());
    std::string pem = ReadText(m_consoleState / "console.pem");
    for (char& c : pem)
        if (c == '\n') c = '|';
    Run("setconsole\t" + pem);
}

}  // namespace agenttest
