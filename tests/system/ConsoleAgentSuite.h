// One local console and one complete installed agent shared by a suite of system tests: the console on
// loopback, the agent laid out with the console as its cloud and the console's CA trusted, and the daemon
// bootstrapped under the job supervisor by `agent --init`. The test program defines CONSOLE_PROGRAM and
// LAUNCHD_PROGRAM.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/HttpServer.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace systest {

class ConsoleAgent {
public:
    // `consoleArguments` follow the state folder on the console's command line; with "--telemetry" the
    // agent's namespace resolves the telemetry hosts to the console.
    explicit ConsoleAgent(const std::string& folderName, std::vector<std::string> consoleArguments = {})
        : m_folder(folderName, 0700), m_consoleArguments(std::move(consoleArguments)) {}
    ~ConsoleAgent() {
        m_agent.reset();
        stopConsole();
    }

    // Ends the console (SIGTERM); the agent stays.
    void stopConsole() {
        if (!m_console) return;
        m_console->signal(SIGTERM);
        m_console->wait();
        m_console.reset();
    }
    ConsoleAgent(const ConsoleAgent&) = delete;
    ConsoleAgent& operator=(const ConsoleAgent&) = delete;

    // An engine package folder the agent is laid out with (Engines/<its name>); before start().
    void addEnginePackage(std::filesystem::path package) { m_engines.push_back(std::move(package)); }
    // Another authority the agent trusts beside the console's (PEM); before start().
    void addTrusted(std::filesystem::path certificate) { m_trusted.push_back(std::move(certificate)); }

    // Starts the console and lays out the agent, its daemon not yet started: an empty text, or what
    // failed. skip() is set instead when this machine cannot hold an installed agent.
    std::string start() {
        if (::geteuid() != 0) {
            m_skip = "an installed agent needs root";
            return {};
        }
        std::vector<std::string> command{CONSOLE_PROGRAM, consoleState().string()};
        command.insert(command.end(), m_consoleArguments.begin(), m_consoleArguments.end());
        m_console = std::make_unique<bxtest::Child>(command);
        const std::string ready = m_console->readLine();
        if (ready.rfind("listening ", 0) != 0) return "the console did not start: '" + ready + "'";
        m_port = ready.substr(10);
        bxtest::InstalledAgent::Installation installation{cloudURI(), {consoleState() / "ca.pem"}};
        installation.engines = m_engines;
        installation.trustedCertificates.insert(installation.trustedCertificates.end(), m_trusted.begin(),
                                                m_trusted.end());
        const auto identity = nlohmann::json::parse(consoleControl("GET", "/identity").body, nullptr, false);
        if (identity.is_object() && identity.contains("telemetry"))
            for (const auto& host : identity["telemetry"]["hosts"])
                installation.hosts.emplace_back(host.get<std::string>(),
                                                identity["telemetry"]["address"].get<std::string>());
        m_agent = std::make_unique<bxtest::InstalledAgent>(
            "com.brellix", bxtest::InstalledAgent::Supervisor{LAUNCHD_PROGRAM, {}}, installation);
        if (!m_agent->available()) {
            // Only a machine that cannot hold one skips; an agent that did not come up fails.
            if (!m_agent->lacking()) return m_agent->whyNot();
            m_skip = m_agent->whyNot();
            return {};
        }
        m_agent->keepDebugLines();
        // Every user's records reach the store, as on the platform.
        std::filesystem::permissions(m_agent->outside("/var/log/unifiedlog"),
                                     std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
        return {};
    }

    // `agent --init`, then the wait for the daemon's control service and for the end of its start-up: an
    // empty text, or what failed. A test that takes a service away while the daemon still starts would
    // see it end and restart (its start-up's failures end it).
    std::string startDaemon() {
        const size_t started = m_agent->countLogLines(kStartupEnd);
        const auto init =
            bxtest::run(m_agent->inside(bxtest::Launch::program(daemonPath().string(), {"agent", "--init"})));
        if (init.status != 0) return "agent --init failed: " + init.out + init.err;
        if (!bxtest::waitUntil([&] { return std::filesystem::exists(m_agent->outside(controlService())); },
                               std::chrono::seconds(180)))
            return "the daemon never published its control service";
        if (!bxtest::waitUntil([&] { return m_agent->countLogLines(kStartupEnd) > started; },
                               std::chrono::seconds(180)))
            return "the daemon never finished its start-up";
        return {};
    }

    // The control tool inside the namespace, run as its administrator (five minutes at most).
    bxtest::Launch controlTool(std::vector<std::string> arguments) const {
        return m_agent->inside(
            bxtest::Launch::program((m_agent->agentFolder() / "bin/qvagentctl").string(), std::move(arguments)),
            m_agent->adminUid());
    }
    bxtest::Result control(std::vector<std::string> arguments) const {
        return bxtest::run(controlTool(std::move(arguments)), {}, std::chrono::seconds(300));
    }

    // `qvagentctl register` with the enrolment key on its standard input: an empty text, or what failed.
    std::string registerAgent(const std::string& enrolmentKey) const {
        bxtest::Child tool(controlTool({"register", "--enrollmentkey", "-"}));
        tool.writeLine(enrolmentKey);
        tool.closeInput();
        const std::string registered = tool.readAll();
        return tool.wait() == 0 ? std::string() : "the registration failed: " + registered;
    }

    // A check-in, then the wait until the agent runs the policy of that name: an empty text, or what failed.
    std::string checkInUntilPolicy(const std::string& name) const {
        if (const auto checkedIn = control({"update", "--checkin"}); checkedIn.status != 0)
            return "the check-in failed: " + checkedIn.out + checkedIn.err;
        if (!bxtest::waitUntilPaced(
                [&] { return control({"status"}).out.find("Policy name:        " + name) != std::string::npos; },
                std::chrono::seconds(120)))
            return "the agent never took the policy: " + control({"status"}).out;
        return {};
    }

    const std::string& skip() const { return m_skip; }
    bxtest::InstalledAgent& agent() const { return *m_agent; }
    std::filesystem::path consoleState() const { return m_folder.path() / "console"; }
    const std::string& port() const { return m_port; }
    std::string cloudURI() const { return "https://localhost:" + m_port; }
    std::filesystem::path daemonPath() const {
        return m_agent->agentFolder() / "bin/qvagentd.app/Contents/MacOS/qvagentd";
    }
    static std::filesystem::path controlService() {
        return std::filesystem::weakly_canonical("/var/run") /
               "xpc/system/com.brellix.qvagentd.361F9E6E-E597-42D8-9D18-778CEFD9DBFA";
    }

    // A request to the console's control socket.
    bxtest::http::Reply consoleControl(const std::string& method, const std::string& path,
                                       const std::string& body = {}) const {
        return bxtest::http::requestOverUnixSocket((consoleState() / "control.sock").string(), method, path, body);
    }

private:
    static constexpr const char* kStartupEnd = "Startup took ";

    bxtest::TempDir m_folder;
    std::vector<std::string> m_consoleArguments;
    std::vector<std::filesystem::path> m_engines;
    std::vector<std::filesystem::path> m_trusted;
    std::unique_ptr<bxtest::Child> m_console;
    std::unique_ptr<bxtest::InstalledAgent> m_agent;
    std::string m_port;
    std::string m_skip;
};

// The fixture of a suite sharing one `State` (with its ConsoleAgent `suite` and the set-up's `failure`),
// made by the derived fixture's SetUpTestSuite.
template <class State>
class SuiteTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete state_;
        state_ = nullptr;
    }

    void SetUp() override {
        if (!state_->suite.skip().empty()) GTEST_SKIP() << state_->suite.skip();
        ASSERT_TRUE(state_->failure.empty()) << state_->failure;
    }

    static const bxtest::InstalledAgent& agent() { return state_->suite.agent(); }

    static inline State* state_ = nullptr;
};

}  // namespace systest
