// The daemon's launch of the safe-reboot tool in the installed agent's namespace: the tool stand-in lies in
// the installed engines folder, the engine check is the daemon's own and the prompt files go to the
// namespace's /private/tmp. The launch runs in an entry point of this program started inside.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/AgentKit/policy/EngineSignerInfo.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/Impls/RebootControlImpl.h"
#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Required.h"
#include "tests/support/TempDir.h"

namespace rebootnamespacetest {

namespace fs = std::filesystem;
using ak::RebootControl::RebootLocksImpl;

constexpr const char* kEngineKey = "AGENTMAC64";
const std::map<std::string, std::string> kParts = {{"reboot/strings.json", "{\"title\":\"Restart\"}"},
                                                   {"reboot/icon.png", "PNG"}};

}  // namespace rebootnamespacetest

// arguments: the daemon's program path to play, the tool folder. Prints the launch status and the code.
BX_TEST_CHILD(RebootToolInside) {
    using namespace rebootnamespacetest;
    // The program this child plays; lives until the child's program ends.
    static AgentContext played({.programPath = arguments.at(0)});
    // The engine's signers as the updater registers them while no policy names the engine.
    ak::policy::CSignerInfo anySigner;
    ak::policy::EngineSignerInfo::RegisterTemporarySignerInfos({{kEngineKey, anySigner}});
    pk::CJsonObject configuration;
    configuration.Add("TidewakeAppFolder", arguments.at(1));
    RebootLocksImpl::Seams seams =
        RebootLocksImpl::DaemonSeams(played.configuration().manufacturerID().value_or(std::string()));
    seams.readPolicyPart = [](const std::string& part) {
        const std::string& bytes = kParts.at(part);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    RebootLocksImpl impl(RebootLocksImpl::DaemonPlaces(played.configuration(), configuration), seams);
    std::promise<int> reported;
    const ak::reboot::RebootOptions options(true, pk::CUtcDateTime::Now(), "Update", false,
                                            ak::reboot::Options::allowPostpone, 60, 1, 0, "Brellix Agent", "", 60, true,
                                            false, false, "reboot/strings.json", "reboot/icon.png");
    const int32_t status =
        impl.LaunchTidewake(options, [&](ak::reboot::TidewakeExitCode code) { reported.set_value(code); });
    std::cout << "STATUS " << status << std::endl;
    if (status != 0) return 0;
    auto code = reported.get_future();
    if (code.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return 70;
    std::cout << "CODE " << code.get() << std::endl;
    return 0;
}

namespace rebootnamespacetest {
namespace {

class RebootControlInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        agent_ = std::make_unique<bxtest::InstalledAgent>("com.brellix");
        BX_REQUIRE(*agent_);
        tools_ = agent_->agentFolder() / "Engines" / kEngineKey;
        const fs::path bundle = agent_->outside(tools_ / "Tidewake.app");
        fs::create_directories(bundle / "Contents/MacOS");
        fs::copy_file(BX_REBOOT_TEST_TOOL, bundle / "Contents/MacOS/Tidewake");
        ASSERT_TRUE(
            ns::writePropertyListToFile(ns::Dictionary{{"CFBundleExecutable", ns::Value("Tidewake")},
                                                       {"CFBundleIdentifier", ns::Value("com.brellix.Tidewake")}},
                                        bundle / "Contents/Info.plist", nullptr, 0644));
    }

    bxtest::Result launch(const std::string& behaviour) {
        std::ofstream(agent_->outside(tools_ / "behaviour")) << behaviour << "\n";
        return bxtest::run(
            agent_->inside(bxtest::Launch::self(
                "RebootToolInside",
                {(agent_->agentFolder() / "bin/qvagentd.app/Contents/MacOS/qvagentd").string(), tools_.string()})),
            {}, std::chrono::seconds(120));
    }

    std::unique_ptr<bxtest::InstalledAgent> agent_;
    fs::path tools_;
};

TEST_F(RebootControlInNamespace, TheInstalledToolRunsWithItsFilesInTheSharedTemporaryFolder) {
    struct stat info {};
    ASSERT_EQ(::stat(agent_->outside("/private/tmp").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 01777u);
    EXPECT_EQ(info.st_uid, 0u);

    const auto run = launch("exit 4");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("STATUS 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("CODE 4\n"), std::string::npos) << run.out;

    std::ifstream record(agent_->outside(tools_ / "record"));
    std::vector<std::string> files;
    for (std::string line; std::getline(record, line);)
        if (line.rfind("file ", 0) == 0) files.push_back(line);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].rfind("file /private/tmp/com.brellix.reboot.strings_", 0), 0u) << files[0];
    EXPECT_NE(files[0].find(".json 644 0 7b22"), std::string::npos) << files[0];
    EXPECT_EQ(files[1].rfind("file /private/tmp/com.brellix.reboot.icon_", 0), 0u) << files[1];
    EXPECT_NE(files[1].find(".png 644 0 504e47"), std::string::npos) << files[1];
    EXPECT_TRUE(fs::is_empty(agent_->outside("/private/tmp")));
}

TEST_F(RebootControlInNamespace, AToolOutsideTheInstalledEnginesIsRefused) {
    // The same signed bundle in a folder of its own: no engine manifest key, so the daemon's check fails.
    const fs::path elsewhere = agent_->agentFolder() / "Tools";
    fs::create_directories(agent_->outside(elsewhere));
    fs::copy(agent_->outside(tools_ / "Tidewake.app"), agent_->outside(elsewhere / "Tidewake.app"),
             fs::copy_options::recursive);
    tools_ = elsewhere;
    const auto run = launch("exit 0");
    EXPECT_NE(run.out.find("STATUS -54\n"), std::string::npos) << run.out << run.err;
    EXPECT_FALSE(fs::exists(agent_->outside(tools_ / "record")));
    EXPECT_TRUE(fs::is_empty(agent_->outside("/private/tmp")));
}

}  // namespace
}  // namespace rebootnamespacetest
