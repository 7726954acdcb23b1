// The installed tool end to end, started as the daemon's reboot control starts it: as root, with the command
// line of the daemon's record, in an installed agent's namespace with a user at the console.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Common/AgentKit/reboot/RebootOptions.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Required.h"

namespace {

namespace fs = std::filesystem;

TEST(TidewakeInstalled, PromptWithoutADisplayStillRestartsAndTheRestartIsOnlyLogged) {
    if (::geteuid() != 0) GTEST_SKIP() << "the installed agent needs root";
    bxtest::InstalledAgent agent("com.brellix", bxtest::InstalledAgent::Supervisor{},
                                 bxtest::InstalledAgent::Installation{});
    BX_REQUIRE(agent);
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
    // The user's session has no display here: the prompt cannot ask and answers with its error (3), which the
    // tool takes as leave to go on. No Finder either, so the restart was enforced at once, and the shutdown
    // tool only filed it.
    EXPECT_EQ(agent.countLogLines("Prompting user "), 1u);
    // The prompt's reason, in its own log (it runs as the user) and in the tool's report of its answer.
    EXPECT_EQ(agent.countLogLines("Error returned from reboot prompt: No display to show the prompt on\n"), 1u);
    EXPECT_EQ(agent.countLogLines("No display to show the prompt on"), 2u);
    EXPECT_EQ(agent.countLogLines("reboot prompt got an error -> still continuing as if confirmed"), 1u);
    EXPECT_EQ(agent.countLogLines("Finder is not available"), 1u);
    EXPECT_EQ(agent.countLogLines("restart requested by Tidewake"), 1u);
}

// A double-click: a plain user starts the tool without arguments and launchd (pid 1) is its parent. The
// tool only opens the prompt's about window and ends with 0.
TEST(TidewakeInstalled, DoubleClickOpensThePromptsAbout) {
    if (::geteuid() != 0) GTEST_SKIP() << "the installed agent needs root";
    bxtest::InstalledAgent agent("com.brellix", bxtest::InstalledAgent::Supervisor{LAUNCHD_PROGRAM, {}},
                                 bxtest::InstalledAgent::Installation{});
    BX_REQUIRE(agent);
    const fs::path bundle =
        agent.agentFolder() / "Engines" / bxtest::InstalledAgent::kPlatformManifestKey / "Tidewake.app";
    // The prompt records its arguments and its parent in the sticky temporary folder.
    const fs::path prompt = agent.outside(bundle / "Contents/MacOS/Nudgebox.app/Contents/MacOS/Nudgebox");
    std::ofstream(prompt, std::ios::trunc) << "#!/bin/sh\necho \"$*\" > /private/tmp/about\n";
    ::chmod(prompt.c_str(), 0755);
    // The supervisor runs jobs as root: setpriv becomes the plain user in place, so launchd stays the parent.
    const std::string uid = std::to_string(agent.userUid());
    const ns::Array arguments{ns::Value("/usr/bin/setpriv"), ns::Value("--reuid=" + uid), ns::Value("--regid=" + uid),
                              ns::Value("--clear-groups"), ns::Value((bundle / "Contents/MacOS/Tidewake").string())};
    const fs::path job = "/Library/LaunchDaemons/com.brellix.test.doubleclick.plist";
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Dictionary{{"Label", ns::Value("com.brellix.test.doubleclick")},
                                                           {"ProgramArguments", ns::Value(arguments)},
                                                           {"RunAtLoad", ns::Value(true)}},
                                            agent.outside(job), nullptr, 0644));
    const bxtest::Result loaded =
        bxtest::run(agent.inside(bxtest::Launch::program(LAUNCHCTL_PROGRAM, {"bootstrap", "system", job.string()})));
    ASSERT_EQ(loaded.status, 0) << loaded.err;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string printed;
    while (std::chrono::steady_clock::now() < deadline) {
        printed = bxtest::run(agent.inside(bxtest::Launch::program(LAUNCHCTL_PROGRAM,
                                                                   {"print", "system/com.brellix.test.doubleclick"})))
                      .out;
        if (fs::exists(agent.outside("/private/tmp/about")) && printed.find("last exit code = ") != std::string::npos &&
            printed.find("\tpid = ") == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream about(agent.outside("/private/tmp/about"));
    std::string line;
    std::getline(about, line);
    EXPECT_EQ(line, "--about");
    EXPECT_NE(printed.find("last exit code = 0"), std::string::npos) << printed;
}

}  // namespace
