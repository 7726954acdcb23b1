// The installed tool end to end, started as the daemon's reboot control starts it: as root, with the command
// line of the daemon's record, in an installed agent's namespace with a user at the console.
#include <gtest/gtest.h>

#include <fstream>

#include "Common/AgentKit/reboot/RebootOptions.h"
#include "tests/support/InstalledAgent.h"

namespace {

namespace fs = std::filesystem;

TEST(TidewakeInstalled, PromptConfirmsAndTheRestartIsOnlyLogged) {
    if (::geteuid() != 0) GTEST_SKIP() << "the installed agent needs root";
    bxtest::InstalledAgent agent("com.brellix", bxtest::InstalledAgent::Supervisor{},
                                 bxtest::InstalledAgent::Installation{});
    if (!agent.available()) GTEST_SKIP() << agent.whyNot();
    const fs::path bundle =
        agent.agentFolder() / "Engines" / bxtest::InstalledAgent::kPlatformManifestKey / "Tidewake.app";
    ASSERT_TRUE(fs::is_regular_file(agent.outside(bundle / "Contents/MacOS/Tidewake")));
    ASSERT_TRUE(fs::is_regular_file(agent.outside(bundle / "Contents/MacOS/Nudgebox.app/Contents/MacOS/Nudgebox")));
    // logind names the namespace's plain user as the one at the console.
    std::ofstream(agent.outside("/run/systemd/seats/seat0"))
        << "ACTIVE_UID=" << agent.userUid() << "\nCAN_GRAPHICAL=1\n";

    ak::reboot::RebootOptions request;
    request.reason = "installed test";
    std::vector<std::string> arguments = request.BuildTidewakeCommandLineParameters();
    const bxtest::Result result =
        bxtest::run(agent.inside(bxtest::Launch::program((bundle / "Contents/MacOS/Tidewake").string(), arguments)), {},
                    std::chrono::seconds(90));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The stand-in prompt answered "confirmed"; no Finder here, so the restart was enforced at once, and the
    // shutdown tool only filed it.
    EXPECT_EQ(agent.countLogLines("Prompting user "), 1u);
    EXPECT_EQ(agent.countLogLines("reboot confirmed by user"), 1u);
    EXPECT_EQ(agent.countLogLines("Finder is not available"), 1u);
    EXPECT_EQ(agent.countLogLines("restart requested by Tidewake"), 1u);
}

}  // namespace
