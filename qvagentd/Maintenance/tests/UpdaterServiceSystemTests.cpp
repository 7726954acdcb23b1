// The updater protocol end to end: the installed daemon runs as the supervisor's job and serves it; the
// updater tool, signed by the build, calls it from the agent's bin folder as an administrator and as a
// plain user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Required.h"
#include "tests/support/TestBundle.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These paths are the ones seen inside the agent's namespace. The test reaches the same files from
// its own side through outside().
const std::string kUpdaterSystemAgent = "/usr/local/com.brellix/BrellixAgent";
const std::string kUpdaterSystemDaemon = kUpdaterSystemAgent + "/bin/qvagentd.app/Contents/MacOS/qvagentd";
const std::string kUpdaterSystemTool = kUpdaterSystemAgent + "/bin/qvagentupdater";
// Names the service in two places that must agree: the tool's first argument and the socket file
// the test waits for.
const std::string kUpdaterSystemService = "com.brellix.qvagentd.6B37D7E5-4504-47B1-9DBD-50185CC6FDBE";

class UpdaterServiceSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown still runs after a skip; it then finds no agent and no saved variables.
        if (::geteuid() != 0) GTEST_SKIP() << "the installed agent needs root";
        // Everything inside uses the namespace's own folders, as on an installed machine.
        for (const char* name : {"BX_LOG_STORE", "BX_PREFERENCES_DIR", "BX_NOTIFICATION_DIR", "BX_XPC_ROOT",
                                 "BX_SYSTEM_KEYCHAIN_DIR", "BX_ADMIN_TRUST_DIR", "BX_TEST_CONFIGURATION_HOME"}) {
            // The value is copied before unsetenv, which may invalidate the pointer getenv
            // returned.
            if (const char* value = std::getenv(name)) m_saved.emplace_back(name, value);
            ::unsetenv(name);
        }
        m_agent = std::make_unique<bxtest::InstalledAgent>(
            "com.brellix", bxtest::InstalledAgent::Supervisor{LAUNCHD_PROGRAM, {"--job-output", "/usr/local/jobs"}});
        BX_REQUIRE(*m_agent);
        // Mode 01777: processes of any user may create files here but not remove those of others.
        fs::permissions(m_agent->outside("/var/log/unifiedlog"), fs::perms::all | fs::perms::sticky_bit);
        // The folder given to the supervisor as --job-output above.
        fs::create_directories(m_agent->outside("/usr/local/jobs"));
        const fs::path tools = m_agent->outside(m_agent->agentFolder() / "bin/tools");
        fs::create_directories(tools);
        fs::create_symlink(LAUNCHCTL_PROGRAM, tools / "launchctl");

        // The tool as installed: its program and the flat Info.plist that names it.
        const fs::path tool = m_agent->outside(kUpdaterSystemTool);
        bxtest::copyProgram(INSTALLED_UPDATER_CALLER, tool);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the tool is started.
        std::ofstream(tool.parent_path() / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleIdentifier</key><string>com.brellix.qvagentupdater</string>"
            << "<key>CFBundleExecutable</key><string>qvagentupdater</string></dict></plist>\n";
    }

    void TearDown() override {
        // The agent goes first, while the variables are still cleared; restoring them comes after.
        // Variables that were unset before the test stay unset.
        m_agent.reset();
        for (const auto& [name, value] : m_saved) ::setenv(name.c_str(), value.c_str(), 1);
    }

    std::string Call(const std::string& method, uid_t uid) {
        const auto result = bxtest::run(
            m_agent->inside(bxtest::Launch::program(kUpdaterSystemTool, {kUpdaterSystemService, method}), uid), {},
            120s);
        // A refusal counts as a normal run: the tool exits with 0 and the refusal is in the line
        // it prints.
        EXPECT_EQ(result.status, 0) << result.err;
        std::string line;
        // Skips leading blank lines, then takes the first line of the output.
        std::getline(std::istringstream(result.out) >> std::ws, line);
        return line;
    }

    std::vector<std::pair<std::string, std::string>> m_saved;
    std::unique_ptr<bxtest::InstalledAgent> m_agent;
};

TEST_F(UpdaterServiceSystemTest, TheInstalledDaemonSweepsTheCacheOnlyForAnAdministrator) {
    const auto install =
        bxtest::run(m_agent->inside(bxtest::Launch::program(kUpdaterSystemDaemon, {"agent", "--init"})), {}, 60s);
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    // If /var/run is a link to /run, the path becomes /run/xpc/system/... before outside() maps
    // it. An unresolved absolute link could lead out of the mapped tree.
    const fs::path socket = m_agent->outside(fs::weakly_canonical("/var/run") / "xpc/system" / kUpdaterSystemService);
    // The socket appears once the service is published; a call made earlier would race with the
    // daemon's start.
    ASSERT_TRUE(bxtest::waitUntil([&] { return fs::exists(socket); }, 60s)) << socket;

    EXPECT_EQ(Call("cleanDownloadCache", m_agent->adminUid()), "REPLY 0|Cache sweep done.|");
    EXPECT_EQ(Call("cleanDownloadCache", m_agent->userUid()),
              "REPLY 1|Cache cleaning failed: calling application does not have admin privileges|");
    // This text comes from the uninstall component, as XPCUpdater passes a plain user's request on
    // to it.
    EXPECT_EQ(Call("uninstall", m_agent->userUid()),
              "REPLY 1|Uninstall failed: Calling application does not have admin privileges|");
}

}  // namespace
