// The test installation's exception, in the variant of the library built with it: in a private /usr/local
// whose installation has the test manufacturer id, the test tool skips the area and allow-list steps but
// must still be a valid agent program; any other program is judged as always.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/SignatureValidation/AgentTeamIdentifier.h"
#include "qvagentd/Publication/XPCSecurity.h"
#include "qvagentd/Publication/XPCSecuritySigningCache.h"
#include "tests/support/Child.h"
#include "tests/support/CodeSigningPki.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBundle.h"
#include "tools/codesign/CodeSigner.h"

namespace {

namespace fs = std::filesystem;

void writePlist(const fs::path& file, const ns::Dictionary& values) {
    std::ofstream out(file);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    for (const auto& [key, value] : values) out << "<key>" << key << "</key><string>" << *value.string() << "</string>";
    out << "</dict></plist>\n";
}

}  // namespace

// Arguments: the folder outside the agent's areas, the signing key, its chain, the anchors folder. Prints
// "<program> ACCEPTED|REFUSED" per program and "ALLOWED <program>" per log line of the exception.
BX_TEST_CHILD(JudgeTestTools) {
    const fs::path outside = arguments.at(0);
    const fs::path agent = "/usr/local/com.brellix.testing/BrellixAgent";
    fs::create_directories(agent);
    writePlist(agent / "Config.plist", {{"manufacturerID", "com.brellix.testing"}, {"manufacturer", "Brellix"}});
    // The program this child plays; lives until the child's program ends.
    static AgentContext played({.programPath = (agent / "bin/qvagentd.app/Contents/MacOS/qvagentd").string()});
    ::setenv("BX_CODESIGN_ANCHORS_DIR", arguments.at(3).c_str(), 1);
    std::mutex lock;
    std::vector<std::string> allowed;
    XPCSecuritySigningCache cache;
    const auto installation = XPCSecurity::Installation::of(played);
    bxtest::programContext().log().setCustomLoggingFacility(
        [&](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view message) {
            const std::lock_guard hold(lock);
            if (const size_t at = message.find("Allowing the test tool at "); at != std::string_view::npos)
                allowed.emplace_back(message.substr(at + 26));
        });

    struct Program {
        const char* name;
        bool sign;
    };
    for (const Program program : {Program{"qvagentd-testtool", true}, Program{"other-tool", true}}) {
        const fs::path folder = outside / program.name;
        fs::create_directories(folder);
        const fs::path path = folder / program.name;
        bxtest::copyProgram(PEER_TEST_CALLER, path);
        writePlist(folder / "Info.plist",
                   {{"CFBundleIdentifier", "com.brellix.qvagentctl"}, {"CFBundleExecutable", program.name}});
        if (program.sign) codesign::signFile(path.string(), "com.brellix.qvagentctl", arguments.at(1), arguments.at(2));
        bxtest::Child peer(bxtest::Launch::program(path.string(), {"--wait"}));
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, peer.pid(), 0));
        const XPCSecurity record(XPCSecurity::Peer{peer.pid(), 0, path.string(), pidfd}, "XPCUpdater", ".S", false,
                                 installation);
        std::cout << program.name << (record.shouldRefuseConnection(cache) ? " REFUSED" : " ACCEPTED") << std::endl;
        ::close(pidfd);
        peer.closeInput();
        peer.wait();
    }
    // The tool in a folder without a valid signature: the exception waives no signature check.
    const fs::path unsigned_ = outside / "unsigned" / "qvagentd-testtool";
    fs::create_directories(unsigned_.parent_path());
    bxtest::copyProgram(PEER_TEST_CALLER, unsigned_);
    writePlist(unsigned_.parent_path() / "Info.plist",
               {{"CFBundleIdentifier", "com.brellix.qvagentctl"}, {"CFBundleExecutable", "qvagentd-testtool"}});
    {
        bxtest::Child peer(bxtest::Launch::program(unsigned_.string(), {"--wait"}));
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, peer.pid(), 0));
        const XPCSecurity record(XPCSecurity::Peer{peer.pid(), 0, unsigned_.string(), pidfd}, "XPCUpdater", ".S", false,
                                 installation);
        std::cout << "unsigned" << (record.shouldRefuseConnection(cache) ? " REFUSED" : " ACCEPTED") << std::endl;
        ::close(pidfd);
        peer.closeInput();
        peer.wait();
    }
    const std::lock_guard hold(lock);
    for (const auto& path : allowed) std::cout << "ALLOWED " << path << std::endl;
    return 0;
}

namespace {

TEST(TestInstallation, OnlyTheTestToolOfTheTestManufacturerSkipsTheAreaAndAllowListSteps) {
    const bxtest::TestCertificate root({"Maker Test Root", "Brellix", "", ""}, nullptr, true);
    const bxtest::TestCertificate leaf(
        {"Maker Test Developer", "Brellix", std::string(kAgentTeamIdentifier), std::string(kAgentTeamIdentifier)},
        &root, false);
    bxtest::TempDir dir("testinstall", 0755);
    bxtest::writeAnchors(dir.path() / "anchors", {&root});
    const auto maker = bxtest::writeSigningFiles(dir.path(), "maker", leaf, {&root});
    auto launch = bxtest::Launch::self("JudgeTestTools", {(dir.path() / "outside").string(), maker.key, maker.chain,
                                                          (dir.path() / "anchors").string()});
    launch.installedAgent = true;
    // Signing and judging several programs under the sanitizers outlasts the default minute on a busy machine.
    const auto result = bxtest::run(launch, {}, std::chrono::seconds(110));
    if (result.status == bxtest::kCannotIsolate) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string tool = (dir.path() / "outside/qvagentd-testtool/qvagentd-testtool").string();
    const std::string unsignedTool = (dir.path() / "outside/unsigned/qvagentd-testtool").string();
    EXPECT_EQ(result.out, "qvagentd-testtool ACCEPTED\nother-tool REFUSED\nunsigned REFUSED\nALLOWED " + tool +
                              "\nALLOWED " + unsignedTool + "\n");
}

}  // namespace
