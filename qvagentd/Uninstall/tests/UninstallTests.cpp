#include "qvagentd/Uninstall/Uninstall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Frameworks/Dispatch/RunLoop.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceLines.h"
#include "tests/support/Wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A policy the doubles pass along by identity and never read (only the store builds real ones).
std::shared_ptr<const ak::policy::CPolicy> somePolicy() {
    // The aliasing constructor with an empty owner gives a pointer that is non-null but owns
    // nothing: it tests as true and no deleter ever runs on this byte. Being static, the byte
    // keeps one address for the whole process. Dereferencing the result as a policy would be
    // undefined.
    static const char stands = 0;
    return std::shared_ptr<const ak::policy::CPolicy>(std::shared_ptr<void>(),
                                                      reinterpret_cast<const ak::policy::CPolicy*>(&stands));
}

// The parts capture this fixture and read `admin_`, `agentMode_`, `policy_` and `agent_` when they
// are called, so a test may change those after `Parts()`, but an `Uninstall` must not outlive the
// fixture.
class UninstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        bxtest::useFixedLog(std::string("test.uninstall"), 5, true);
        bxtest::programContext().log().setTraceLoggingEnabled(true);
        agent_ = dir_.path() / "agent";
        // A nested folder with a file in it, so that the removal has to be recursive to succeed.
        fs::create_directories(agent_ / "Engines/ENGINE1");
        std::ofstream(agent_ / "Engines/ENGINE1/program") << "x";
    }

    // Every part records its call; the policy is there unless a test takes it away.
    qvagentd::UninstallParts Parts() {
        qvagentd::UninstallParts parts;
        parts.confirmAdminUser = [this] { return admin_; };
        parts.informEngines = [this](int32_t mode) { Record("informEngines " + std::to_string(mode)); };
        parts.validPolicy = [this] { return policy_; };
        // The policy is compared by pointer: "current" means the very object `validPolicy` gave
        // was handed on.
        parts.cancelRunningJobs = [this](const std::shared_ptr<const ak::policy::CPolicy>& policy, bool forUninstall) {
            Record(std::string("cancelRunningJobs ") + (policy == policy_ ? "current " : "other ") +
                   (forUninstall ? "YES" : "NO"));
        };
        parts.reconcileServices = [this](const ns::URL& folder, bool bootout) {
            Record("reconcileServices " + folder.path() + (bootout ? " YES" : " NO"));
        };
        // Fails on purpose. The expected sequence goes on after this call and `uninstall` still
        // answers 0, which pins that a failed certificate removal does not stop the steps behind
        // it.
        parts.removeSystemCertificates = [this]() -> std::pair<bool, ns::ErrorPtr> {
            Record("removeSystemCertificates");
            return {false, ns::Error::make("com.brellix.security", 7, "no keychain here")};
        };
        // One entry per argument list, in list order, so a single call with two receipts shows as
        // two `pkgutil` lines.
        parts.runPkgutil = [this](const std::vector<std::vector<std::string>>& runs) {
            for (const auto& arguments : runs) {
                std::string line = "pkgutil";
                for (const auto& argument : arguments) line += " " + argument;
                Record(line);
            }
        };
        parts.removeLaunchDaemonFile = [this] {
            Record("removeLaunchDaemonFile");
            return true;
        };
        parts.endAgentPrograms = [this](const fs::path& folder) {
            // The programs end before the folder goes, and once more after it went.
            Record(std::string("endAgentPrograms ") + (fs::exists(folder) ? "before" : "after"));
        };
        // Two stages, recorded apart: preparing notes itself at once, the function it returns only
        // when it is called. The sequence can thus require the preparation before the folder goes
        // and the bootout after it.
        parts.prepareBootout = [this] {
            Record("prepareBootout");
            return std::function<void(const std::string&)>(
                [this](const std::string& target) { Record("bootout " + target); });
        };
        parts.mainQueueServed = [this] { return agentMode_; };
        // Records before it stops the loop, as `RunMainUntilStopped` recognises the end by this
        // entry.
        parts.stopDaemon = [this] {
            Record("stopDaemon");
            dispatch::RunLoop::main().stop();
        };
        parts.agentFolder = [this]() -> std::optional<fs::path> { return agent_; };
        parts.enginesFolder = [this]() -> std::optional<fs::path> { return agent_ / "Engines"; };
        // The source of two expected strings: the receipt `com.example.branding` and the job
        // target `system/com.example.qvagentd`. The second receipt does not depend on it.
        parts.manufacturerId = [] { return std::string("com.example"); };
        return parts;
    }
    // Locked because the parts may run on a requesting thread while the test's own thread reads
    // the list.
    void Record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Twelve calls with a policy, eleven without: only the cancelling of jobs depends on it.
    std::vector<std::string> Expected(bool withPolicy) const {
        std::vector<std::string> calls{"informEngines 1",
                                       "reconcileServices " + (agent_ / "Engines").string() + " YES"};
        if (withPolicy) calls.push_back("cancelRunningJobs current YES");
        for (const char* call :
             {"removeSystemCertificates", "pkgutil --forget com.example.branding",
              "pkgutil --forget com.brellix.brellixagent.pkg", "prepareBootout", "removeLaunchDaemonFile",
              "endAgentPrograms before", "endAgentPrograms after", "bootout system/com.example.qvagentd", "stopDaemon"})
            calls.emplace_back(call);
        return calls;
    }
    // Runs the main queue (as agent mode does) until the daemon is stopped and `answered` holds, or the time
    // is up.
    bool RunMainUntilStopped(std::chrono::seconds limit, const std::function<bool()>& answered) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            // Runs in short slices because `answered` can turn true on another thread after the
            // stop, with nothing left to wake the loop.
            dispatch::RunLoop::main().runFor(100ms);
            const auto calls = Calls();
            // The stop has to be the last entry: a call recorded after it keeps this false until
            // the time is up.
            if (!calls.empty() && calls.back() == "stopDaemon" && answered()) return true;
        }
        return false;
    }

    bxtest::TempDir dir_{"uninstall"};
    bxtest::TraceLines lines_;
    fs::path agent_;
    bool admin_ = true;
    bool agentMode_ = false;
    std::shared_ptr<const ak::policy::CPolicy> policy_ = somePolicy();
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace

// The pass with a policy comes first, since the second clears `policy_` and nothing restores it.
TEST_F(UninstallTest, EveryStepRunsInOrderAndTheLastBeforeTheAnswerOutsideAgentMode) {
    for (const bool withPolicy : {true, false}) {
        SCOPED_TRACE(withPolicy);
        calls_.clear();
        // Drops the lines of the previous pass; otherwise the counts of exactly one below would
        // fail on the second.
        lines_.Take();
        if (!withPolicy) policy_ = nullptr;
        // The first pass deleted the folder, and the "before" entry needs it to exist again.
        fs::create_directories(agent_);
        // A new object for each pass: the marker for a started uninstallation belongs to the
        // object and is never reset, so reusing it would answer 2.
        auto uninstall = std::make_shared<qvagentd::Uninstall>(Parts());
        EXPECT_EQ(uninstall->uninstall(), 0);
        // No loop would run a queued stop: it ran before the answer.
        EXPECT_EQ(Calls(), Expected(withPolicy));
        EXPECT_FALSE(fs::exists(agent_));
        std::vector<std::string> steps{"\"Notify Updaters\"",
                                       "\"Unload Engines\"",
                                       "\"Cancel running jobs\"",
                                       "\"Remove Certificates\"",
                                       "\"Forgetting package receipts\"",
                                       "\"Remove Agent files\"",
                                       "\"Set exit flag\""};
        // Index 2 is the title "Cancel running jobs", the one step skipped without a policy.
        if (!withPolicy) steps.erase(steps.begin() + 2);
        size_t previous = 0;
        for (const auto& step : steps) {
            // Each title's position may not lie before that of the preceding one, which checks the
            // order in the log independently of the recorded calls.
            const size_t at = lines_.IndexOf(step);
            ASSERT_NE(at, std::string::npos) << step;
            EXPECT_GE(at, previous) << step;
            previous = at;
        }
        EXPECT_EQ(lines_.CountContaining("\"Cancel running jobs\""), withPolicy ? 1u : 0u);
        EXPECT_EQ(lines_.CountContaining("Results of attempted certificate removal: Failed  Error "
                                         "Domain=com.brellix.security Code=7 \"no keychain here\""),
                  1u);
        EXPECT_EQ(lines_.CountContaining("Trying to remove system/com.example.qvagentd"), 1u);
        // Once per process: a second request finds one in progress.
        EXPECT_EQ(uninstall->uninstall(), 2);
        EXPECT_EQ(Calls().size(), Expected(withPolicy).size());
    }
}

TEST_F(UninstallTest, RepliesToTheProtocolsAndRefusalsChangeNothing) {
    // Both refusals answer status 1, so only the description tells them apart.
    const struct {
        const char* name;
        bool callerIsAdministrator;
        bool daemonAdmin;
        int64_t status;
        std::string description;
        bool ran;
    } cases[] = {
        {"caller not an administrator", false, true, 1,
         "Uninstall failed: Calling application does not have admin privileges", false},
        {"daemon refused", true, false, 1, "Uninstall failed: Agent is not running as root.", false},
        {"done", true, true, 0, "Uninstall complete.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.clear();
        lines_.Take();
        admin_ = c.daemonAdmin;
        fs::create_directories(agent_);
        auto uninstall = std::make_shared<qvagentd::Uninstall>(Parts());
        const auto reply = uninstall->xpcUninstall(c.callerIsAdministrator);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (ns::Dictionary{{"status", ns::Value(c.status)}, {"description", ns::Value(c.description)}}));
        EXPECT_EQ(fs::exists(agent_), !c.ran);
        EXPECT_EQ(Calls().empty(), !c.ran);
        // Logged only when the caller is refused; the daemon's own refusal must not produce this
        // line.
        EXPECT_EQ(lines_.Count("Uninstall failed: Calling application does not have admin privileges"),
                  c.callerIsAdministrator ? 0u : 1u);
    }
}

TEST_F(UninstallTest, TwoRequestsAtOnceInAgentModeOneRunsOneIsInProgressAndTheStopRunsOnTheMainQueue) {
    agentMode_ = true;
    auto uninstall = std::make_shared<qvagentd::Uninstall>(Parts());
    // Sized before the threads start: each thread writes through a reference to its element, which
    // growth of the vector would invalidate.
    std::vector<ns::Dictionary> replies(2);
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (auto& reply : replies)
        callers.emplace_back([&] {
            reply = uninstall->xpcUninstall(true).value();
            // Counted after the reply is stored, so a count of 2 means both replies are there.
            ++answered;
        });
    // The callers meet on the main thread, which this test runs as agent mode's loop does: the one that
    // finds the uninstallation in progress may come to it only after the other's stop ran there.
    ASSERT_TRUE(RunMainUntilStopped(60s, [&] { return answered == 2; }));
    // Joined only after the loop has run: the callers need the main thread, and joining first
    // would block it.
    for (auto& caller : callers) caller.join();
    std::vector<std::string> descriptions;
    for (const auto& reply : replies) descriptions.push_back(*reply.at("description").string());
    // Either thread may win, so the replies are sorted: "complete" comes before "in progress"
    // whichever was first.
    std::sort(descriptions.begin(), descriptions.end());
    EXPECT_EQ(descriptions, (std::vector<std::string>{"Uninstall complete.", "Uninstall in progress."}));
    // One full sequence and nothing more: the request that found the other in progress called no
    // step.
    EXPECT_EQ(Calls(), Expected(true));
}

TEST_F(UninstallTest, TheAgentFolderGoesWithoutFollowingALinkOutOfIt) {
    const fs::path outside = dir_.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep") << "kept";
    // One link to a folder and one to a file, at different depths; following either could reach
    // `keep`.
    fs::create_directory_symlink(outside, agent_ / "link");
    fs::create_symlink(outside / "keep", agent_ / "Engines/keep-link");
    auto uninstall = std::make_shared<qvagentd::Uninstall>(Parts());
    EXPECT_TRUE(uninstall->agentRemove());
    EXPECT_FALSE(fs::exists(agent_));
    EXPECT_TRUE(fs::exists(outside / "keep"));

    // A folder that cannot be removed (here: none configured) is logged and answered NO; the job file went.
    calls_.clear();
    auto parts = Parts();
    // The function is set but answers no folder, so construction succeeds and the failure appears
    // only in `agentRemove`. With no folder, the ending of programs is not called either.
    parts.agentFolder = []() -> std::optional<fs::path> { return std::nullopt; };
    EXPECT_FALSE(std::make_shared<qvagentd::Uninstall>(std::move(parts))->agentRemove());
    EXPECT_EQ(Calls(), std::vector<std::string>{"removeLaunchDaemonFile"});
    EXPECT_EQ(lines_.CountContaining("Failed to uninstall agent. Error: "), 1u);
}

// The package tool's runs go side by side: each run of this stand-in waits (bounded) until both have
// started, then notes whether it saw the other one.
TEST(UninstallDefaults, ThePackageToolsRunsGoSideBySide) {
    bxtest::TempDir tools("uninstall-tools");
    const fs::path tool = tools.path() / "pkgutil";
    // `$0` is the script's path and `$2` the receipt, so the first run creates
    // `pkgutil.one.started`. The wait gives up after 1000 rounds of 0.01 s, at least ten seconds.
    // Were the runs one after the other, the first would time out and note "alone" while the
    // second found both files and noted "together"; hence both notes are checked.
    std::ofstream(tool) << "#!/bin/sh\n"
                           ": > \"$0.$2.started\"\n"
                           "i=0\n"
                           "until [ -e \"$0.one.started\" ] && [ -e \"$0.two.started\" ] || [ $i -ge 1000 ]; do\n"
                           "  sleep 0.01; i=$((i + 1))\n"
                           "done\n"
                           "if [ -e \"$0.one.started\" ] && [ -e \"$0.two.started\" ]; then echo together; "
                           "else echo alone; fi > \"$0.$2.seen\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    ::setenv("BX_TOOLS_DIR", tools.path().c_str(), 1);
    // Returns once both runs have ended, so their notes can be read straight away.
    qvagentd::platformUninstallParts().runPkgutil({{"--forget", "one"}, {"--forget", "two"}});
    ::unsetenv("BX_TOOLS_DIR");
    for (const char* id : {"one", "two"}) {
        std::ifstream seen(tools.path() / (std::string("pkgutil.") + id + ".seen"));
        std::string text;
        seen >> text;
        EXPECT_EQ(text, "together") << id;
    }
}

TEST_F(UninstallTest, WithoutTheInstallationOrItsJobsItRemovesNothingAndRefusesToBeMade) {
    // Eleven of the fifteen members. The other four, `informEngines`, `cancelRunningJobs`,
    // `mainQueueServed` and `stopDaemon`, may be empty and then do nothing.
    const struct {
        const char* missing;
        void (*drop)(qvagentd::UninstallParts&);
    } cases[] = {
        {"service engines' jobs", [](qvagentd::UninstallParts& p) { p.reconcileServices = nullptr; }},
        {"daemon's job file", [](qvagentd::UninstallParts& p) { p.removeLaunchDaemonFile = nullptr; }},
        {"daemon's bootout", [](qvagentd::UninstallParts& p) { p.prepareBootout = nullptr; }},
        {"agent folder", [](qvagentd::UninstallParts& p) { p.agentFolder = nullptr; }},
        {"engines folder", [](qvagentd::UninstallParts& p) { p.enginesFolder = nullptr; }},
        {"manufacturer id", [](qvagentd::UninstallParts& p) { p.manufacturerId = nullptr; }},
        {"administrator check", [](qvagentd::UninstallParts& p) { p.confirmAdminUser = nullptr; }},
        {"policy", [](qvagentd::UninstallParts& p) { p.validPolicy = nullptr; }},
        {"certificate removal", [](qvagentd::UninstallParts& p) { p.removeSystemCertificates = nullptr; }},
        {"package tool", [](qvagentd::UninstallParts& p) { p.runPkgutil = nullptr; }},
        {"end of the programs", [](qvagentd::UninstallParts& p) { p.endAgentPrograms = nullptr; }},
    };
    for (const auto& c : cases) {
        // A full set for each case, so exactly one member is missing when the constructor throws.
        auto parts = Parts();
        c.drop(parts);
        EXPECT_THROW(qvagentd::Uninstall(std::move(parts)), std::invalid_argument) << c.missing;
    }
    // The constructor refuses without having called any of the recording parts.
    EXPECT_TRUE(Calls().empty());
}
