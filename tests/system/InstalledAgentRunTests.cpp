// The flow scripts/run shows, on the sanitizer build: the local console, a complete installed agent under
// the job supervisor with the console as its cloud and the console's authority as a trusted root, and the
// host that holds it ending everything in order on Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "Frameworks/Foundation/PropertyList.h"
#include "tests/support/Child.h"
#include "tests/support/FileText.h"
#include "tests/support/HttpServer.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Required.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;

// Runs an installed agent, or the host program that holds one, against a console started afresh
// for the test, and checks what is laid out, how the daemon starts and how everything ends. SetUp
// starts the console, takes its port from the ready line and only then offers it a registration.
// The test bodies pass that port's URI and the console's ca.pem to the agent or host they create.
// Those are locals of the test bodies, so they are destroyed before TearDown ends the console with
// SIGTERM.
class InstalledAgentRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "an installed agent needs root";
        console_ = std::make_unique<bxtest::Child>(
            std::vector<std::string>{CONSOLE_PROGRAM, (consoleFolder_.path() / "console").string()});
        const std::string ready = console_->readLine();
        ASSERT_EQ(ready.rfind("listening ", 0), 0u) << "the console did not start: '" << ready << "'";
        // "listening " is ten characters long, so "listening 8443" gives "8443"; the prefix check
        // above also keeps substr from throwing on a shorter line.
        port_ = ready.substr(10);
        const auto reply = bxtest::http::requestOverUnixSocket((consoleState() / "control.sock").string(), "POST",
                                                               "/registration", R"({"cookies":["run-test-key"]})");
        ASSERT_EQ(reply.status, 200) << reply.error << reply.body;
    }

    void TearDown() override {
        // GoogleTest calls TearDown after a skipped SetUp too, and the skip leaves console_ null.
        if (!console_) return;
        console_->signal(SIGTERM);
        // 143 (128 + 15) is the shell's status for an end by SIGTERM, so a console that had
        // already exited with another status fails the test here.
        EXPECT_EQ(console_->wait(), 128 + SIGTERM);
    }

    fs::path consoleState() const { return consoleFolder_.path() / "console"; }
    std::string cloudURI() const { return "https://localhost:" + port_; }

    // Declared before console_ and so destroyed after it: the folder holding the console's state
    // must outlast the Child that uses it.
    bxtest::TempDir consoleFolder_{"run-console", 0700};
    std::unique_ptr<bxtest::Child> console_;
    std::string port_;
};

TEST_F(InstalledAgentRunTest, LaysOutTheToolsCloudAndTrustAndIsolatesTheSupervisor) {
    bxtest::InstalledAgent agent("com.brellix", bxtest::InstalledAgent::Supervisor{LAUNCHD_PROGRAM, {}},
                                 bxtest::InstalledAgent::Installation{cloudURI(), {consoleState() / "ca.pem"}});
    BX_REQUIRE(agent);
    // agentFolder() is a path as the agent sees it; outside() turns it into one this process can
    // open, which the plain file reads and stat calls below need.
    const fs::path folder = agent.outside(agent.agentFolder());

    const auto config = ns::dictionaryWithContentsOfFile(folder / "Config.plist");
    ASSERT_TRUE(config);
    // A missing key and a value that is not a string both give "<absent>", so the comparison fails
    // with a readable text instead of dereferencing a null pointer.
    const auto text = [&](const char* key) {
        const auto member = config->find(key);
        return member != config->end() && member->second.string() ? *member->second.string() : "<absent>";
    };
    EXPECT_EQ(text("DefaultCloudURI"), cloudURI());
    EXPECT_EQ(text("PlatformManifestKey"), "AGENTMAC64");
    EXPECT_EQ(text("manufacturerID"), "com.brellix");
    EXPECT_EQ(bxtest::fileText(agent.outside("/Library/Keychains/AdminTrust/ca.pem")),
              bxtest::fileText(consoleState() / "ca.pem"));
    for (const char* program : {"bin/qvagentctl", "Engines/AGENTMAC64/qvagentupdater", "bin/tools/launchctl",
                                "bin/tools/log", "bin/tools/open", "bin/qvagentd.app/Contents/MacOS/qvagentd"}) {
        struct stat info {};
        // An assertion, because info says nothing about the file unless stat succeeds. stat
        // follows links, so a link to an executable regular file passes as well.
        ASSERT_EQ(::stat((folder / program).c_str(), &info), 0) << program;
        EXPECT_TRUE(S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR)) << program;
    }

    // The tools run from their installed place; a call that needs no daemon answers on its own.
    const auto help = bxtest::run(agent.inside(
        bxtest::Launch::program((agent.agentFolder() / "bin/qvagentctl").string(), {"help", "--command", "status"})));
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("status"), std::string::npos) << help.out;

    // The supervisor (and so its jobs) uses the namespace's folders, not the test run's.
    const std::string environment = bxtest::fileText("/proc/" + std::to_string(agent.firstProcess()) + "/environ");
    // /proc gives the environment as entries separated by NUL bytes; std::string's find searches
    // across them, so one search covers the whole block.
    for (const char* variable : {"BX_XPC_ROOT=", "BX_ADMIN_TRUST_DIR=", "BX_LOG_STORE=", "BX_PREFERENCES_DIR="})
        EXPECT_EQ(environment.find(variable), std::string::npos) << variable;
}

TEST_F(InstalledAgentRunTest, TheHostEndsTheSupervisorAndTheNamespaceOnInterrupt) {
    bxtest::Child host(bxtest::Launch::program(
        INSTALLED_AGENT_HOST,
        {"--cloud-uri", cloudURI(), "--trust", (consoleState() / "ca.pem").string(), "--", LAUNCHD_PROGRAM}));
    const std::string ready = host.readLine();
    // An empty line means the host ended without reporting. Only then is wait() called, as a
    // running host would block it. Any status but kCannotIsolate falls through to the assertion
    // below, which fails on the empty line.
    if (ready.empty() && host.wait() == bxtest::kCannotIsolate) GTEST_SKIP() << "namespaces are refused here";
    ASSERT_EQ(ready.rfind("READY ", 0), 0u) << ready;
    // "READY 4321" gives 4321, the pid as this process sees it, which is why it can be looked up
    // in /proc here.
    const pid_t first = static_cast<pid_t>(std::stol(ready.substr(6)));
    EXPECT_EQ(host.readLine(), "AGENT /usr/local/com.brellix/BrellixAgent");
    // /proc/<pid>/root shows the file system as that process sees it. It exists only while the
    // process lives, so this check comes before the interrupt.
    const std::string root = "/proc/" + std::to_string(first) + "/root";
    EXPECT_TRUE(fs::exists(root + "/usr/local/com.brellix/BrellixAgent/bin/qvagentctl"));

    host.signal(SIGINT);
    // Zero rather than 130 (128 + 2) shows that the host handled SIGINT and exited by itself.
    EXPECT_EQ(host.wait(), 0);
    // The namespace's first process was the supervisor: with it gone, nothing of the namespace is left.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first)));
}

// scripts/run's first step against the daemon: `agent --init` bootstraps it as the supervisor's job, which
// publishes the control service.
TEST_F(InstalledAgentRunTest, AgentInitBootstrapsTheDaemonUnderTheSupervisor) {
    bxtest::InstalledAgent agent("com.brellix", bxtest::InstalledAgent::Supervisor{LAUNCHD_PROGRAM, {}},
                                 bxtest::InstalledAgent::Installation{cloudURI(), {consoleState() / "ca.pem"}});
    BX_REQUIRE(agent);
    const fs::path bin = agent.agentFolder() / "bin";
    const auto init = bxtest::run(agent.inside(
        bxtest::Launch::program((bin / "qvagentd.app/Contents/MacOS/qvagentd").string(), {"agent", "--init"})));
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    // /var/run is often a link to /run. Resolving it first keeps the outside path from crossing an
    // absolute link, which would lead back to this process's own root.
    const fs::path service = agent.outside(fs::weakly_canonical("/var/run") /
                                           "xpc/system/com.brellix.qvagentd.361F9E6E-E597-42D8-9D18-778CEFD9DBFA");
    // A successful --init does not yet mean the service is published, so its path is polled for up
    // to two minutes before the job is printed.
    ASSERT_TRUE(bxtest::waitUntil([&] { return fs::exists(service); }, std::chrono::seconds(120)));
    const auto job = bxtest::run(agent.inside(
        bxtest::Launch::program((bin / "tools/launchctl").string(), {"print", "system/com.brellix.qvagentd"})));
    EXPECT_NE(job.out.find("\tpid = "), std::string::npos) << job.out << job.err;
}

TEST_F(InstalledAgentRunTest, TheHostRefusesAWrongCall) {
    // Only the first entry names its type: nested brace lists do not help deduce the element type,
    // they are converted to it.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{},
                                                      {"--"},
                                                      {"--bogus", "x", "--", LAUNCHD_PROGRAM},
                                                      {"--", "launchd"},
                                                      {"--cloud-uri"}}) {
        const auto result = bxtest::run(bxtest::Launch::program(INSTALLED_AGENT_HOST, arguments));
        // 64 is EX_USAGE of sysexits.h.
        EXPECT_EQ(result.status, 64) << ::testing::PrintToString(arguments);
        EXPECT_NE(result.err.find("usage: installed_agent_host"), std::string::npos) << result.err;
    }
}

}  // namespace
