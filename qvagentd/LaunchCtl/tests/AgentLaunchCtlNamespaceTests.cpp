// AgentLaunchCtl against the job supervisor, in the installed agent's namespace: the calls run in an entry
// point of this program started inside, playing a daemon installed there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/LaunchCtl/AgentLaunchCtl.h"
#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Required.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceLines.h"
#include "tests/support/Wait.h"

// arguments: the daemon's program path to play, the call, its path.
BX_TEST_CHILD(AgentLaunchCtlInside) {
    // The program this child plays; lives until the child's program ends.
    static AgentContext played({.programPath = arguments.at(0)});
    // Built from the played program's configuration and path, so the calls act for the daemon
    // installed in the namespace and not for the test program.
    const AgentLaunchCtl jobs(AgentLaunchCtl::Installation::of(played.configuration(), played.programPath()));
    // Declared ahead of the call, so that what the call logs can be taken from it afterwards.
    bxtest::TraceLines lines;
    const std::string& call = arguments.at(1);
    // Kept as a lambda because bootstrapAgent and bootoutAgent come without a path, and at(2)
    // would throw for them.
    const auto url = [&] { return ns::URL::fileURLWithPath(arguments.at(2)); };
    // Stays as the answer of the calls that return nothing.
    std::string result = "done";
    if (call == "bootstrapAgent")
        result = jobs.bootstrapAgent() ? "YES" : "NO";
    else if (call == "bootoutAgent")
        jobs.bootoutAgent();
    else if (call == "bootstrapService")
        result = jobs.bootstrapService(url()) ? "YES" : "NO";
    else if (call == "bootoutService")
        result = jobs.bootoutService(url()) ? "YES" : "NO";
    else if (call == "reconcileIn")
        jobs.reconcileServices(url(), false);
    else if (call == "reconcileOut")
        jobs.reconcileServices(url(), true);
    else if (call == "label")
        result = jobs.helperFormServiceName(arguments.at(2));
    else
        return 64;
    // The parent's call() looks for this marker and reads up to the line's end; the LOG lines
    // after it are matched as plain text.
    std::cout << "RESULT " << result << "\n";
    for (const auto& line : lines.Take()) std::cout << "LOG " << line << "\n";
    return 0;
}

// The daemon's job itself: writes whether launchd runs this process as that job.
BX_TEST_CHILD(AgentLaunchCtlJobAnswer) {
    // The program this child plays; lives until the child's program ends.
    static AgentContext played({.programPath = arguments.at(0)});
    // Written under a temporary name first. The stream is a temporary object, so it is flushed and
    // closed at the end of this statement, before the rename.
    std::ofstream(arguments.at(1) + ".tmp")
        << (AgentLaunchCtl::agentJobRunsThisProcess(played.configuration().manufacturerID()) ? "YES" : "NO");
    // The waiting test polls for the final name. As the rename happens within one folder, that
    // name appears with the complete answer in it, never half written.
    std::filesystem::rename(arguments.at(1) + ".tmp", arguments.at(1));
    return 0;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test an installed agent with a running job supervisor in a namespace. Tests create
// files from the outside through outside(), and run AgentLaunchCtl inside through call(), naming
// paths as the inside sees them. print() and jobFiles() then check the effect independently,
// through launchctl itself and the job folder.
class AgentLaunchCtlInNamespace : public ::testing::Test {
protected:
    // `result` is the text after "RESULT "; `output` is everything the child printed, including
    // its log lines.
    struct Answer {
        std::string result;
        std::string output;
    };

    void SetUp() override {
        agent_ = std::make_unique<bxtest::InstalledAgent>("com.brellix",
                                                          bxtest::InstalledAgent::Supervisor{LAUNCHD_PROGRAM, {}});
        BX_REQUIRE(*agent_);
        // The child finds launchctl in the folder named by BX_TOOLS_DIR. A link in a folder of its
        // own lets a test swap in another launchctl without touching the installation.
        fs::create_symlink(LAUNCHCTL_PROGRAM, tools_ / "launchctl");
        fs::create_directories(agent_->outside("/usr/local/jobs"));
        daemon_ = agent_->agentFolder() / "bin/fakeagent";
        engines_ = agent_->agentFolder() / "Engines";
        fs::create_directories(agent_->outside(engines_));
        // launchd starts this script as the daemon. The `exec` matters: the test program takes
        // over the shell's process, so the pid launchd knows is the one that asks whether it is
        // the job. The script does not pass on the job's own "agent" argument.
        script(daemon_, "BX_TOOLS_DIR=" + tools_.path().string() + " exec " + bxtest::testProgram() +
                            " --bx-child AgentLaunchCtlJobAnswer " + daemon_.string() + " /usr/local/jobs/answer");
    }

    // An executable shell script inside the namespace.
    void script(const fs::path& inside, const std::string& body) {
        // Paths are given as seen inside; the file itself is made at the matching outside path.
        fs::create_directories(agent_->outside(inside.parent_path()));
        std::ofstream(agent_->outside(inside)) << "#!/bin/sh\n" << body << "\n";
        ::chmod(agent_->outside(inside).c_str(), 0755);
    }

    // Runs one AgentLaunchCtl call in a new child inside the namespace. The daemon's path goes in
    // front as argument 0, followed by the call name and, where needed, its path. `tools` replaces
    // the folder with the real launchctl link.
    Answer call(std::vector<std::string> arguments, const fs::path& tools = {}) {
        arguments.insert(arguments.begin(), daemon_.string());
        auto launch = bxtest::Launch::self("AgentLaunchCtlInside", std::move(arguments));
        launch.set("BX_TOOLS_DIR", (tools.empty() ? tools_.path() : tools).string());
        const auto run = bxtest::run(agent_->inside(launch));
        EXPECT_EQ(run.status, 0) << run.err;
        Answer answer{"", run.out};
        const auto at = run.out.find("RESULT ");
        // 7 is the length of "RESULT ". For "RESULT YES" at 0 the line ends at 10, so 10 - 0 - 7 =
        // 3 characters are taken. Without the marker the result stays empty and comparisons with
        // "YES" or "NO" fail.
        if (at != std::string::npos) answer.result = run.out.substr(at + 7, run.out.find('\n', at) - at - 7);
        return answer;
    }

    // Starts the real launchctl directly, so a replaced tools folder has no influence here. The
    // tests take status 0 as loaded and 3 as not loaded.
    bxtest::Result print(const std::string& label) {
        return bxtest::run(agent_->inside(bxtest::Launch::program(LAUNCHCTL_PROGRAM, {"print", "system/" + label})));
    }

    // The order of a directory listing is unspecified, so callers may rely on the number of files
    // but not on their positions.
    std::vector<fs::path> jobFiles() {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(agent_->outside("/Library/LaunchDaemons")))
            files.push_back(entry.path());
        return files;
    }

    // An engine bundle whose executable sleeps.
    fs::path bundle(const fs::path& inside, ns::Dictionary info) {
        // Set here so that the Info.plist names the script made below, whatever the caller passed.
        // `info` is a copy, and the shared constant stays as it is.
        info["CFBundleExecutable"] = ns::Value("svc");
        fs::create_directories(agent_->outside(inside / "Contents"));
        EXPECT_TRUE(ns::writePropertyListToFile(info, agent_->outside(inside / "Contents/Info.plist"), nullptr, 0644));
        script(inside / "Contents/MacOS/svc", "exec /bin/sleep 1000");
        // The inside path is returned because that is the form call() hands to the child.
        return inside;
    }

    // Created in SetUp, once the supervisor to run is given; a pointer allows that late
    // construction.
    std::unique_ptr<bxtest::InstalledAgent> agent_;
    bxtest::TempDir tools_{"launchctl-tools", 0755};
    fs::path daemon_;
    fs::path engines_;
};

// The engine type is what marks a bundle as a service; the tree test also makes a bundle without
// it, which gets no job.
const ns::Dictionary kLaunchCtlServiceInfo{{"BrellixEngineType", ns::Value("Service")}};

}  // namespace

// Loads the daemon's own job, checks the written file key by key, and then lets the started job
// confirm from inside that launchd runs it.
TEST_F(AgentLaunchCtlInNamespace, TheDaemonsJobHasItsSevenKeysAndRunsAsThatJob) {
    EXPECT_EQ(call({"bootstrapAgent"}).result, "YES");
    const fs::path file = agent_->outside("/Library/LaunchDaemons/com.brellix.qvagentd.plist");
    const auto job = ns::dictionaryWithContentsOfFile(file);
    ASSERT_TRUE(job);
    // The exact count makes an added or lost key fail here, also one whose value is not compared
    // below.
    EXPECT_EQ(job->size(), 7u);
    EXPECT_EQ(job->at("Label"), ns::Value("com.brellix.qvagentd"));
    EXPECT_EQ(job->at("ProgramArguments"), ns::Value(ns::Array{ns::Value(daemon_.string()), ns::Value("agent")}));
    EXPECT_EQ(job->at("ExitTimeOut"), ns::Value(30));
    EXPECT_EQ(job->at("ProcessType"), ns::Value("Adaptive"));
    ASSERT_TRUE(job->at("MachServices").dictionary());
    EXPECT_EQ(job->at("MachServices").dictionary()->size(), 12u);
    for (const auto& [name, value] : *job->at("MachServices").dictionary()) {
        EXPECT_EQ(name.rfind("com.brellix.qvagentd.", 0), 0u) << name;
        EXPECT_EQ(value, ns::Value(true));
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask includes the set-id and sticky bits, so those must be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_uid, 0u);
    // The job asks launchd whether it is that job; a process of another pid is not.
    const fs::path answer = agent_->outside("/usr/local/jobs/answer");
    // launchd starts the job on its own time after bootstrapAgent returns, hence the wait for the
    // answer file.
    ASSERT_TRUE(bxtest::waitUntil([&] { return fs::exists(answer); }, 60s));
    std::string text;
    std::getline(std::ifstream(answer), text);
    EXPECT_EQ(text, "YES");
    call({"bootoutAgent"});
    // The job must be gone from launchd while its file remains, so both are checked.
    EXPECT_EQ(print("com.brellix.qvagentd").status, 3);
    EXPECT_TRUE(fs::exists(file));  // bootoutAgent leaves the file
}

TEST_F(AgentLaunchCtlInNamespace, AServiceIsLoadedOnceAndUnloadedWithItsFile) {
    const auto engine = bundle(engines_ / "Pkg/Svc.app", kLaunchCtlServiceInfo);
    // Asked from the code under test, because an engine's label contains a digest of its path.
    const std::string label = call({"label", engine.string()}).result;
    const fs::path file = agent_->outside("/Library/LaunchDaemons/" + label + ".plist");
    // A file another user owns is replaced by root's own.
    std::ofstream(file) << "planted";
    // Giving the file to another user needs root, so the test stops here without it. The owner and
    // mode checks below would prove nothing if the file were root's from the start.
    ASSERT_EQ(::chown(file.c_str(), 1000, 1000), 0);
    ::chmod(file.c_str(), 0666);

    EXPECT_EQ(call({"bootstrapService", engine.string()}).result, "YES");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    const auto printed = print(label);
    EXPECT_EQ(printed.status, 0);
    // A pid line shows that the engine's process was started, not just that the label was
    // registered.
    EXPECT_NE(printed.out.find("\tpid = "), std::string::npos) << printed.out;
    EXPECT_NE(printed.out.find("--rpc_endpoint"), std::string::npos) << printed.out;

    // Loading again is refused by launchctl, and its message has to reach the log word for word.
    const auto again = call({"bootstrapService", engine.string()});
    EXPECT_EQ(again.result, "NO");
    EXPECT_NE(again.output.find("Failed to bootstrap service '" + label + "' because launchctl: " + label +
                                ": already loaded"),
              std::string::npos)
        << again.output;

    EXPECT_EQ(call({"bootoutService", engine.string()}).result, "YES");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(print(label).status, 3);
    // Unloading a service that is no longer loaded and has no file still succeeds, so a repeated
    // call does no harm.
    EXPECT_EQ(call({"bootoutService", engine.string()}).result, "YES");
}

// Two of the engines below should get jobs: the bundle in Pkg1 and the flat program in Pkg4. The
// others lack the service type, lie in a hidden folder, are plain programs or lie outside the
// engines folder.
TEST_F(AgentLaunchCtlInNamespace, ReconcilesATreeOfEngines) {
    bundle(engines_ / "Pkg1/Svc.app", kLaunchCtlServiceInfo);
    bundle(engines_ / "Pkg2/Other.app", {});
    bundle(engines_ / "Pkg3/.hidden/Svc.app", kLaunchCtlServiceInfo);
    const fs::path flat = engines_ / "Pkg4/flat";
    // A flat engine has its program and Info.plist side by side, with no "Contents" folder.
    script(flat / "tool", "exec /bin/sleep 1000");
    ASSERT_TRUE(ns::writePropertyListToFile(
        ns::Dictionary{{"CFBundleExecutable", ns::Value("tool")}, {"BrellixEngineType", ns::Value("Service")}},
        agent_->outside(flat / "Info.plist"), nullptr, 0644));
    script(engines_ / "Pkg5/plain", "exit 0");
    // Service engines outside the engines folder: reached through a link, by "..", or in a sibling folder.
    const auto outside = bundle("/usr/local/elsewhere/Out.app", kLaunchCtlServiceInfo);
    fs::create_directory_symlink(outside, agent_->outside(engines_ / "Pkg6"));
    // "EnginesX" begins with the same text as "Engines", so comparing paths as bare strings would
    // wrongly count it as inside.
    bundle(agent_->agentFolder() / "EnginesX/Sib.app", kLaunchCtlServiceInfo);

    auto answer = call({"reconcileIn", engines_.string()});
    EXPECT_EQ(jobFiles().size(), 2u) << answer.output;
    std::vector<std::string> labels;
    for (const auto& file : jobFiles()) {
        const auto job = ns::dictionaryWithContentsOfFile(file);
        ASSERT_TRUE(job);
        // Remembered now, since reconcileOut deletes the files the labels are read from.
        labels.push_back(*job->at("Label").string());
        const auto printed = print(labels.back());
        EXPECT_NE(printed.out.find("state = running"), std::string::npos) << printed.out;
    }
    EXPECT_NE(answer.output.find("Request to add service outside sandbox"), std::string::npos) << answer.output;
    EXPECT_NE(answer.output.find("File " + (engines_ / "Pkg5/plain").string() + " is not a service engine."),
              std::string::npos)
        << answer.output;
    // The same rule has to hold when the outside path is the start of the walk: spelled with "..",
    // given plainly, or reached through the link. The number of job files must stay at 2.
    for (const auto& path : {engines_.string() + "/../EnginesX/Sib.app",
                             (agent_->agentFolder() / "EnginesX/Sib.app").string(), engines_.string() + "/Pkg6"}) {
        answer = call({"reconcileIn", path});
        EXPECT_NE(answer.output.find("Request to add service outside sandbox"), std::string::npos) << path;
        EXPECT_EQ(jobFiles().size(), 2u) << path;
    }

    call({"reconcileOut", engines_.string()});
    EXPECT_TRUE(jobFiles().empty());
    // Missing files alone would not show that the jobs were unloaded, so launchd is asked about
    // each label as well.
    for (const auto& label : labels) EXPECT_EQ(print(label).status, 3) << label;
}

TEST_F(AgentLaunchCtlInNamespace, JudgesLaunchctlsEnd) {
    bxtest::TempDir killed("launchctl-killed", 0755), silent("launchctl-silent", 0755);
    for (const auto& [folder, body] : {std::pair{killed.path(), "kill -9 $$"}, std::pair{silent.path(), "exit 1"}}) {
        std::ofstream(folder / "launchctl") << "#!/bin/sh\n" << body << "\n";
        ::chmod((folder / "launchctl").c_str(), 0755);
    }
    auto answer = call({"bootstrapAgent"}, killed.path());
    EXPECT_EQ(answer.result, "NO");
    EXPECT_NE(answer.output.find("Failed to bootstrap the agent service with error:launchctl was ended by signal 9"),
              std::string::npos)
        << answer.output;
    // A silent failure loads the daemon's job as far as the caller can tell, but not an engine's.
    EXPECT_EQ(call({"bootstrapAgent"}, silent.path()).result, "YES");
    const auto engine = bundle(engines_ / "Pkg/Svc.app", kLaunchCtlServiceInfo);
    answer = call({"bootstrapService", engine.string()}, silent.path());
    EXPECT_EQ(answer.result, "NO");
    // With no message from launchctl to quote, the log gives "Unknown" as the reason.
    EXPECT_NE(answer.output.find("because Unknown"), std::string::npos) << answer.output;
    // A failed unload still deletes the file.
    const std::string label = call({"label", engine.string()}).result;
    // The result reports the failed unload, while the file check below shows that deleting did not
    // depend on it.
    EXPECT_EQ(call({"bootoutService", engine.string()}, silent.path()).result, "NO");
    EXPECT_FALSE(fs::exists(agent_->outside("/Library/LaunchDaemons/" + label + ".plist")));
}
