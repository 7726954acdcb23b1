// The agent installed from its platform package by the installer stand-in under the supervisor: the
// layout, the configuration, the receipts, the daemon its postinstall starts; and the receipts gone after an
// uninstallation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"
#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/PlatformPackage.h"
#include "tests/support/Required.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test installs a fresh agent from a platform package, then looks at what the installation
// left on disk and in the receipts. The fixture's setup builds the package and the agent, and its
// helpers run programs inside that installation and turn its paths into ones the test can open. A
// test that uninstalls first waits for the daemon's control service, then runs one uninstall route
// and hands over to the shared check that folder, receipts and processes are gone. Since
// uninstalling destroys the agent, no installation is shared between tests.
constexpr char kService[] = "xpc/system/com.brellix.qvagentd.361F9E6E-E597-42D8-9D18-778CEFD9DBFA";

class PlatformPackageTest : public ::testing::Test {
protected:
    // The package and the installation both get version 1.0.0; the first test expects that number
    // again in Config.plist and in the receipt's PackageVersion, so the literals change together.
    void SetUp() override {
        bxtest::InstalledAgent::Installation installation;
        installation.platformVersion = "1.0.0";
        installation.platformPackage = bxtest::platformPackage({"1.0.0"});
        agent_ = std::make_unique<bxtest::InstalledAgent>(
            "com.brellix", bxtest::InstalledAgent::Supervisor{LAUNCHD_PROGRAM, {}}, installation);
        BX_REQUIRE(*agent_);
    }

    fs::path bin() const { return agent_->agentFolder() / "bin"; }
    // Runs as root unless a uid is given, which the administrator's uninstall relies on to act as
    // another account.
    bxtest::Result tool(const fs::path& program, std::vector<std::string> arguments, uid_t uid = 0) {
        return bxtest::run(agent_->inside(bxtest::Launch::program(program.string(), std::move(arguments)), uid), {},
                           120s);
    }
    // The postinstall's `agent --init` started the daemon's job, which publishes the control service.
    bool daemonAnswers() {
        // Links in the machine's own /var/run are resolved before the path is mapped: where it is
        // a link to /run, the service is looked for below /run in the installation.
        const fs::path service = agent_->outside(fs::weakly_canonical("/var/run") / kService);
        return bxtest::waitUntil([&] { return fs::exists(service); }, 120s);
    }
    std::string receipts() { return tool(PKGUTIL_PROGRAM, {"--pkgs"}).out; }
    void expectReceiptsGone() {
        // The folder's disappearance is the signal that the uninstallation got through, so this
        // wait comes first; receipts read earlier could still be there.
        ASSERT_TRUE(bxtest::waitUntil([&] { return !fs::exists(agent_->outside(agent_->agentFolder())); }, 120s));
        EXPECT_EQ(receipts(), "");
        EXPECT_TRUE(fs::is_empty(agent_->outside("/var/db/receipts")));
        // No program of the installation is left (the services the daemon started on demand among them),
        // so none holds a connection: the daemon's own end follows its answer at once.
        std::vector<std::string> left;
        // The last list seen stays in `left`, so a timeout names the programs still running.
        EXPECT_TRUE(bxtest::waitUntilPaced(
            [&] {
                left = agent_->programsIn(agent_->agentFolder());
                return left.empty();
            },
            60s))
            << ::testing::PrintToString(left);
    }

    std::unique_ptr<bxtest::InstalledAgent> agent_;
};

TEST_F(PlatformPackageTest, InstallsTheAgentWithItsReceiptsAndStartsTheDaemon) {
    const fs::path agent = agent_->outside(agent_->agentFolder());
    for (const char* program : {"bin/qvagentd.app/Contents/MacOS/qvagentd", "bin/qvagentctl", "bin/tools/installer",
                                "bin/tools/pkgutil", "bin/tools/hdiutil", "Engines/AGENTMAC64/qvagentupdater"}) {
        struct stat info {};
        ASSERT_EQ(::stat((agent / program).c_str(), &info), 0) << program;
        // The mask drops the file type bits that stat puts in the same field.
        EXPECT_EQ(info.st_mode & 0777, 0755u) << program;
        EXPECT_EQ(info.st_uid, 0u) << program;
        EXPECT_EQ(info.st_gid, 0u) << program;
    }
    const auto config = ns::dictionaryWithContentsOfFile(agent / "Config.plist");
    ASSERT_TRUE(config);
    EXPECT_EQ(*config->at("PlatformVersion").string(), "1.0.0");
    EXPECT_EQ(*config->at("manufacturerID").string(), "com.brellix");
    EXPECT_EQ(*config->at("PlatformManifestKey").string(), "AGENTMAC64");
    // The whole output is compared, so a third receipt or another order fails too.
    EXPECT_EQ(receipts(), "com.brellix.branding\ncom.brellix.brellixagent.pkg\n");
    const auto receipt =
        ns::dictionaryWithContentsOfFile(agent_->outside("/var/db/receipts/com.brellix.brellixagent.pkg.plist"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(*receipt->at("PackageVersion").string(), "1.0.0");
    EXPECT_EQ(*receipt->at("InstallPrefixPath").string(), "usr/local/com.brellix/BrellixAgent");
    const auto files = tool(bin() / "tools/pkgutil", {"--files", "com.brellix.brellixagent.pkg"});
    EXPECT_EQ(files.status, 0);
    // The newlines on both sides make this a whole-line match: a longer path that merely ends in
    // bin/qvagentctl does not pass.
    EXPECT_NE(files.out.find("\nbin/qvagentctl\n"), std::string::npos);
    EXPECT_NE(files.out.find("\nEngines/AGENTMAC64/qvagentupdater\n"), std::string::npos);
    ASSERT_TRUE(daemonAnswers());
    const auto job = tool(bin() / "tools/launchctl", {"print", "system/com.brellix.qvagentd"});
    EXPECT_NE(job.out.find("\tpid = "), std::string::npos) << job.out << job.err;
}

// The uninstallation forgets the package receipts before the agent's folder goes.
TEST_F(PlatformPackageTest, AnAdministratorsUninstallLeavesNoReceipt) {
    ASSERT_TRUE(daemonAnswers());
    const auto done = tool(bin() / "qvagentctl", {"uninstall"}, agent_->adminUid());
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(done.out, "Uninstall complete.\n");
    expectReceiptsGone();
}

TEST_F(PlatformPackageTest, RootsUninstallFlagLeavesNoReceipt) {
    ASSERT_TRUE(daemonAnswers());
    // No uid is passed, so this route runs as root and calls the daemon's program directly instead
    // of the control tool.
    const auto flagged = tool(bin() / "qvagentd.app/Contents/MacOS/qvagentd", {"agent", "--uninstall"});
    EXPECT_EQ(flagged.status, 0) << flagged.err;
    expectReceiptsGone();
}

}  // namespace
