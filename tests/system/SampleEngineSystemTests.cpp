// The sample engines end to end: an installed agent with the sample package in its engines folder, the
// console assigning the sample policy before the agent registers, and each sample task run through the
// control tool, the dispatcher and the engine framework.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/FileText.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/StoreRecords.h"
#include "tests/support/Wait.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kEnrolmentKey = "enrol-Sample-Engines-3Vd8Rk2Qm6";
const fs::path kPackage = BX_SAMPLE_PACKAGE;

// Managed content of the sample policy: one item on the console's file service, an hour's lifetime.
const char* const kSampleContentId = "6B1D4F2A-8C3E-4A57-9E60-1F2A3B4C5D6E";
const char* const kSampleContentFile = "sample-content";
// 84,000 bytes: more than one 64 KiB read of the sample.
std::string sampleContent() {
    std::string text;
    char line[40];
    for (int i = 0; i < 3000; ++i) {
        std::snprintf(line, sizeof line, "sample managed content %04d\n", i);
        text += line;
    }
    return text;
}
const char* const kSampleContentSha256 = "4b4e7798149b68cb2f3b7e7ef9656c31b194160ba5fd32058dec8454674ca60c";

std::vector<std::string> sampleLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct SampleState {
    systest::ConsoleAgent suite{"sample-engines-console"};
    std::string failure;
};

class SampleEngineTest : public systest::SuiteTest<SampleState> {
protected:
    static void SetUpTestSuite() {
        state_ = new SampleState;
        state_->suite.addEnginePackage(kPackage);
        state_->failure = startAndRegister();
    }

    static std::string startAndRegister() {
        if (auto error = state_->suite.start(); !error.empty() || !state_->suite.skip().empty()) return error;
        const auto offered =
            state_->suite.consoleControl("POST", "/registration", nlohmann::json{{"cookies", {kEnrolmentKey}}}.dump());
        if (offered.status != 200) return "the console refused its settings: " + offered.error + offered.body;
        if (auto error = offerSampleContent(); !error.empty()) return error;
        auto policy = nlohmann::json::parse(bxtest::fileText(BX_SAMPLE_POLICY));
        policy["parts"]["agentManagedContentSources/sample.xml"] =
            std::string("<sources><source type=\"Http\" contentId=\"") + kSampleContentId + "\" uri=\"" +
            state_->suite.cloudURI() + "/files/" + kSampleContentFile +
            "\" timeToLive=\"PT1H\" timeToDelete=\"P1D\"><header>Authorization:none</header></source></sources>";
        const auto assigned = state_->suite.consoleControl("POST", "/agentsupport/policy", policy.dump());
        if (assigned.status != 200) return "the console refused the sample policy: " + assigned.error + assigned.body;
        if (auto error = state_->suite.startDaemon(); !error.empty()) return error;
        if (auto error = state_->suite.registerAgent(kEnrolmentKey); !error.empty()) return error;
        if (const auto checkedIn = ctl({"update", "--checkin"}); checkedIn.status != 0)
            return "the check-in failed: " + checkedIn.out + checkedIn.err;
        if (!bxtest::waitUntilPaced(
                [] { return ctl({"available-tasks"}).out.find("Sample Report") != std::string::npos; }, 120s))
            return "the agent never took the sample policy: " + ctl({"available-tasks"}).out;
        return {};
    }

    // The sample content on the console's file service, with a strong entity tag.
    static std::string offerSampleContent() {
        const auto offered = state_->suite.consoleControl(
            "POST", "/files",
            nlohmann::json{{"name", kSampleContentFile}, {"content", sampleContent()}, {"strongTag", true}}.dump());
        return offered.status == 200 ? std::string() : "the console refused the sample content: " + offered.body;
    }

    // How many requests for the sample content the console has seen.
    static size_t sampleContentRequests() {
        const auto records =
            nlohmann::json::parse(state_->suite.consoleControl("GET", "/requests").body, nullptr, false);
        size_t count = 0;
        if (records.is_array())
            for (const auto& record : records)
                count += record.value("path", "") == std::string("/files/") + kSampleContentFile;
        return count;
    }

    static bxtest::Launch ctlLaunch(std::vector<std::string> arguments) {
        return agent().inside(
            bxtest::Launch::program((agent().agentFolder() / "bin/qvagentctl").string(), std::move(arguments)),
            agent().adminUid());
    }
    static bxtest::Result ctl(std::vector<std::string> arguments) {
        return bxtest::run(ctlLaunch(std::move(arguments)), {}, 300s);
    }

    // Dispatches an operation of an engine with a task data part; the job id, or empty.
    static std::string dispatch(const char* engine, const char* operation, const char* part) {
        const auto dispatched = ctl(
            {"dispatch", "--engine", engine, "--operation", operation, "--paramData", std::string("tasks/") + part});
        std::smatch match;
        if (!std::regex_match(dispatched.out, match, std::regex("^Dispatched job:([0-9A-F-]{36})\n$"))) {
            ADD_FAILURE() << dispatched.out << dispatched.err;
            return {};
        }
        return match[1].str();
    }

    // The job's status as task-status words it ("Running", "Succeeded", ...), empty while it has no row.
    static std::string status(const std::string& job) {
        for (const auto& line : sampleLines(ctl({"task-status", "--jobid", job}).out)) {
            if (line.rfind(job, 0) != 0) continue;
            for (const char* word : {"Not Runnable", "Succeeded", "Failed", "Cancelled", "Cancel Pending", "Running"})
                if (line.find(word) != std::string::npos) return word;
        }
        return {};
    }

    static std::string waitForEnd(const std::string& job) {
        std::string last;
        bxtest::waitUntilPaced(
            [&] {
                last = status(job);
                return last == "Succeeded" || last == "Failed" || last == "Cancelled" || last == "Not Runnable";
            },
            180s);
        return last;
    }

    // What the job's task left as its result description (the engine's output).
    static std::string resultDescription(const std::string& job, const char* engine) {
        const auto history = ctl({"task-history", "--detail", "--predicate", std::string("engineID=") + engine}).out;
        const auto records = nlohmann::json::parse(history, nullptr, false);
        if (!records.is_array()) return "<no history: " + history + ">";
        for (const auto& record : records)
            if (record.value("groupID", "") == job) return record.value("resultDescription", "");
        return "<no record of " + job + ">";
    }

    // Whether the service bundle's program runs in this agent's namespace (other runs may have their own).
    static bool serviceRunning() {
        return !agent().processesWith("SampleService.app/Contents/MacOS/sample_engine").empty();
    }

    // The sample program run by hand inside the agent's namespace, as root.
    static bxtest::Result runByHand(const fs::path& program, std::vector<std::string> arguments) {
        return bxtest::run(agent().inside(bxtest::Launch::program(program.string(), std::move(arguments))), {}, 120s);
    }
};

TEST_F(SampleEngineTest, TheRpcSamplesReportRegistersGetsItsJobPublishesAndSucceeds) {
    const std::string published = std::string("Publishing result with type ") + BX_SAMPLE_RESULT_TYPE + " for engine " +
                                  BX_SAMPLE_RPC_ENGINE_ID + ", operation " + BX_SAMPLE_REPORT_OPERATION + ", job ";
    const size_t before = agent().countLogLines(published);
    const std::string job = dispatch(BX_SAMPLE_RPC_ENGINE_ID, BX_SAMPLE_REPORT_OPERATION, "sample-report.txt");
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(waitForEnd(job), "Succeeded") << ctl({"task-history"}).out;
    const std::string output = resultDescription(job, BX_SAMPLE_RPC_ENGINE_ID);
    EXPECT_NE(output.find("registration: succeeded\n"), std::string::npos) << output;
    EXPECT_TRUE(std::regex_search(output, std::regex("report: job [0-9A-F-]{36}, registration answered 0x00000000, "
                                                     "publishing answered 0x[0-9A-F]{8}")))
        << output;
    EXPECT_TRUE(bxtest::waitUntil([&] { return agent().countLogLines(published) == before + 1; }, 30s))
        << agent().countLogLines(published);
    // The report was queued and uploaded: the console's result service opened it.
    const auto lower = [](std::string text) {
        for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::string kept;
    EXPECT_TRUE(bxtest::waitUntil(
        [&] {
            kept = state_->suite.consoleControl("GET", "/results").body;
            const auto results = nlohmann::json::parse(kept, nullptr, false);
            if (!results.is_array()) return false;
            for (const auto& result : results)
                if (lower(result.value("resultType", "")) == lower(BX_SAMPLE_RESULT_TYPE) &&
                    lower(result.value("engineId", "")) == lower(BX_SAMPLE_RPC_ENGINE_ID) &&
                    result.value("size", 0) > 0)
                    return true;
            return false;
        },
        60s))
        << kept;
}

TEST_F(SampleEngineTest, TheCommandLineSampleAnswersTheSdkVersion) {
    const std::string job =
        dispatch(BX_SAMPLE_COMMAND_LINE_ENGINE_ID, BX_SAMPLE_SDK_VERSION_OPERATION, "sample-sdk-version.txt");
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(waitForEnd(job), "Succeeded") << ctl({"task-history"}).out;
    EXPECT_EQ(resultDescription(job, BX_SAMPLE_COMMAND_LINE_ENGINE_ID), "supported SDK v1.7.0\n");
}

TEST_F(SampleEngineTest, ACancelledSlowTaskIsSeenByTheEngineWhichPublishesItsError) {
    const std::string job = dispatch(BX_SAMPLE_RPC_ENGINE_ID, BX_SAMPLE_SLOW_OPERATION, "sample-slow.txt");
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(bxtest::waitUntil([&] { return status(job) == "Running"; }, 120s)) << status(job);
    // The engine has its job once it registered; give it the time to get there.
    std::this_thread::sleep_for(3s);
    const auto cancelled = ctl({"cancel", "--id", job});
    EXPECT_EQ(cancelled.status, 0) << cancelled.out << cancelled.err;
    EXPECT_EQ(waitForEnd(job), "Cancelled") << ctl({"task-history"}).out;
    const std::string output = resultDescription(job, BX_SAMPLE_RPC_ENGINE_ID);
    EXPECT_TRUE(std::regex_search(output, std::regex("slow: job [0-9A-F-]{36} cancelled at step [0-9]+, publishing "
                                                     "the error answered 0x[0-9A-F]{8}")))
        << output;
}

TEST_F(SampleEngineTest, TheLoadedServiceSampleCompletesItsTaskAndEndsWhenUnloaded) {
    const fs::path bundle = agent().agentFolder() / "Engines/BXSAMPLE/SampleService.app";
    const auto loaded = ctl({"service", "--load", bundle.string()});
    ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;
    // The task fails as "not available" until the engine has registered: retry until it ran through it.
    std::string job, end;
    EXPECT_TRUE(bxtest::waitUntilPaced(
        [&] {
            job = dispatch(BX_SAMPLE_SERVICE_ENGINE_ID, BX_SAMPLE_REPORT_OPERATION, "sample-service-report.txt");
            end = job.empty() ? std::string() : waitForEnd(job);
            return end == "Succeeded";
        },
        180s))
        << end << "\n"
        << ctl({"task-history"}).out;
    EXPECT_TRUE(serviceRunning());
    const auto unloaded = ctl({"service", "--unload", bundle.string()});
    EXPECT_EQ(unloaded.status, 0) << unloaded.out << unloaded.err;
    EXPECT_TRUE(bxtest::waitUntil([] { return !serviceRunning(); }, 60s));
}

TEST_F(SampleEngineTest, ByHandTheSampleHearsTheDaemonsRefusalAndCopiesOutsideTheCheckAreNotServed) {
    const fs::path engines = agent().agentFolder() / "Engines/BXSAMPLE";
    const auto noTask =
        runByHand(engines / "sample_engine", {"--rpc_endpoint", "0B6D3F2A-1C4E-4A7B-9D8E-5F1A2B3C4D5E"});
    EXPECT_EQ(noTask.status, 1) << noTask.out << noTask.err;
    EXPECT_NE(noTask.out.find("Register engine failed with: No job found for Instance Id\n"), std::string::npos)
        << noTask.out;
    // The error output too, should the program end (status 1) before its own line.
    EXPECT_NE(noTask.out.find("registration: failed with 0xFFFFFFDE\n"), std::string::npos) << noTask.out << noTask.err;

    // An unsigned copy in the package, and a signed copy in the agent's folder outside the engines folder.
    const fs::path unsigned_ = engines / "unsigned_engine";
    const fs::path strayFolder = agent().agentFolder() / "Stray";
    fs::create_directories(agent().outside(strayFolder));
    for (const char* file : {"sample_engine", "libbxEngineSDK.so"})
        fs::copy_file(kPackage / file, agent().outside(strayFolder / file));
    {
        // The program up to its signature: the code without it.
        const std::string whole = bxtest::fileText(kPackage / "sample_engine");
        const std::string bare = bxtest::fileText(BX_SAMPLE_UNSIGNED);
        std::ofstream(agent().outside(unsigned_), std::ios::binary) << bare;
        fs::permissions(agent().outside(unsigned_), fs::perms(0755));
        ASSERT_NE(whole, bare);
    }
    for (const fs::path& program : {unsigned_, strayFolder / "sample_engine"}) {
        SCOPED_TRACE(program.string());
        const auto refused = runByHand(program, {"--rpc_endpoint", "Service"});
        EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
        EXPECT_NE(refused.out.find("Register engine failed with: Unable to connect to the agent.\n"), std::string::npos)
            << refused.out;
        EXPECT_NE(refused.out.find("registration: failed with 0x00000057\n"), std::string::npos) << refused.out;
    }
}

// The command-line sample's events query dispatches the RPC sample's report itself and lists what it hears
// of that job: its status events (started, then ended) and its result event of the sample's document type.
TEST_F(SampleEngineTest, TheEventsQueryHearsTheStatusAndResultEventsOfTheJobItDispatched) {
    const std::string job =
        dispatch(BX_SAMPLE_COMMAND_LINE_ENGINE_ID, BX_SAMPLE_SDK_VERSION_OPERATION, "sample-events.txt");
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(waitForEnd(job), "Succeeded") << ctl({"task-history"}).out;
    const std::string output = resultDescription(job, BX_SAMPLE_COMMAND_LINE_ENGINE_ID);
    EXPECT_NE(output.find("events: subscribing answered 0x00000000 and 0x00000000\n"), std::string::npos) << output;
    EXPECT_TRUE(std::regex_search(output, std::regex("events: dispatching the report answered 0x00000000, job "
                                                     "[0-9A-F-]{36}\n")))
        << output;
    const std::string started = std::string("job event: engine ") + BX_SAMPLE_RPC_ENGINE_ID + ", started 1\n";
    const std::string ended = std::string("job event: engine ") + BX_SAMPLE_RPC_ENGINE_ID + ", started 0\n";
    const size_t first = output.find(started), last = output.find(ended);
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_NE(last, std::string::npos) << output;
    EXPECT_LT(first, last) << output;
    EXPECT_TRUE(std::regex_search(
        output, std::regex(std::string("result event: type ") + BX_SAMPLE_RESULT_TYPE + ", [1-9][0-9]* bytes\n")))
        << output;
    EXPECT_NE(output.find("events: the job ended and published\n"), std::string::npos) << output;
    if (HasFailure()) {
        std::smatch dispatched;
        const std::string rpcJob =
            std::regex_search(output, dispatched, std::regex("job ([0-9A-F-]{36})\n")) ? dispatched[1].str() : "";
        std::printf("the report's job: %s\n", resultDescription(rpcJob, BX_SAMPLE_RPC_ENGINE_ID).c_str());
        // What the daemon did with the events and subscriptions of this run.
        for (const auto& record : bxtest::storeRecords(
                 [&](const oslog::Record& r) {
                     return r.message.find("Notification #") != std::string::npos ||
                            r.message.find("EventRequest") != std::string::npos ||
                            r.message.find("ublish") != std::string::npos ||
                            (!rpcJob.empty() && r.message.find(rpcJob) != std::string::npos);
                 },
                 agent().outside("/var/log/unifiedlog")))
            std::printf("log: %d %s\n", int(record.pid), record.message.c_str());
    }
}

// The telemetry query's event is stored with the agent's telemetry, as the control tool shows it.
TEST_F(SampleEngineTest, TheTelemetryQuerysEventIsShownByTheControlTool) {
    const std::string job =
        dispatch(BX_SAMPLE_COMMAND_LINE_ENGINE_ID, BX_SAMPLE_SDK_VERSION_OPERATION, "sample-telemetry.txt");
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(waitForEnd(job), "Succeeded") << ctl({"task-history"}).out;
    EXPECT_EQ(resultDescription(job, BX_SAMPLE_COMMAND_LINE_ENGINE_ID),
              "telemetry: \"Sample Engine Telemetry\" answered 0x00000000\n");
    const auto shown = ctl({"show-telemetry"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("Sample Engine Telemetry"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("telemetry query"), std::string::npos) << shown.out;
}

// The jobs and schedules queries answer from the agent's dispatcher and scheduler.
TEST_F(SampleEngineTest, TheJobsAndSchedulesQueriesAnswer) {
    const std::string jobs =
        dispatch(BX_SAMPLE_COMMAND_LINE_ENGINE_ID, BX_SAMPLE_SDK_VERSION_OPERATION, "sample-jobs.txt");
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(waitForEnd(jobs), "Succeeded") << ctl({"task-history"}).out;
    // At least the query's own task runs.
    const std::string listed = resultDescription(jobs, BX_SAMPLE_COMMAND_LINE_ENGINE_ID);
    EXPECT_TRUE(std::regex_search(listed, std::regex("^jobs: 0x00000000, [1-9][0-9]* running\n"))) << listed;
    EXPECT_NE(listed.find(std::string("job ") + jobs + ": engine " + BX_SAMPLE_COMMAND_LINE_ENGINE_ID),
              std::string::npos)
        << listed;

    const std::string schedules =
        dispatch(BX_SAMPLE_COMMAND_LINE_ENGINE_ID, BX_SAMPLE_SDK_VERSION_OPERATION, "sample-schedules.txt");
    ASSERT_FALSE(schedules.empty());
    EXPECT_EQ(waitForEnd(schedules), "Succeeded") << ctl({"task-history"}).out;
    const std::string answered = resultDescription(schedules, BX_SAMPLE_COMMAND_LINE_ENGINE_ID);
    EXPECT_NE(answered.find("schedules on demand: 0x00000000 "), std::string::npos) << answered;
    EXPECT_NE(answered.find("PostBootFWUpdate"), std::string::npos) << answered;
    EXPECT_TRUE(std::regex_search(answered, std::regex("next trigger of [^:]+: 0x00000000, type 0, ticks 0\n|"
                                                       "next trigger of [^:]+: 0xFFFFE787, type 0, ticks 0\n")))
        << answered;
    EXPECT_TRUE(std::regex_search(answered, std::regex("maintenance window: 0x0000000[02], [0-9]+ to [0-9]+\n")))
        << answered;
}

// The sample policy's on-demand schedule is listed among the on-demand ones, and enabling it runs its task
// (the RPC sample's report) once.
TEST_F(SampleEngineTest, EnablingThePolicysOnDemandScheduleRunsItsTaskOnce) {
    const std::string schedules =
        dispatch(BX_SAMPLE_COMMAND_LINE_ENGINE_ID, BX_SAMPLE_SDK_VERSION_OPERATION, "sample-schedules.txt");
    ASSERT_FALSE(schedules.empty());
    EXPECT_EQ(waitForEnd(schedules), "Succeeded") << ctl({"task-history"}).out;
    const std::string answered = resultDescription(schedules, BX_SAMPLE_COMMAND_LINE_ENGINE_ID);
    EXPECT_TRUE(std::regex_search(answered, std::regex("schedules on demand: 0x00000000 [^\n]*SampleOnDemand")))
        << answered;

    // The report tasks the history holds, by job.
    const auto reports = [] {
        std::set<std::string> jobs;
        const auto history = nlohmann::json::parse(
            ctl({"task-history", "--detail", "--predicate", std::string("engineID=") + BX_SAMPLE_RPC_ENGINE_ID}).out,
            nullptr, false);
        if (history.is_array())
            for (const auto& record : history) jobs.insert(record.value("groupID", ""));
        return jobs;
    };
    const std::set<std::string> before = reports();
    const std::string enabled =
        dispatch(BX_SAMPLE_COMMAND_LINE_ENGINE_ID, BX_SAMPLE_SDK_VERSION_OPERATION, "sample-enable-schedule.txt");
    ASSERT_FALSE(enabled.empty());
    EXPECT_EQ(waitForEnd(enabled), "Succeeded") << ctl({"task-history"}).out;
    EXPECT_EQ(resultDescription(enabled, BX_SAMPLE_COMMAND_LINE_ENGINE_ID),
              "enable schedule SampleOnDemand: 0x00000000\n");

    std::set<std::string> added;
    ASSERT_TRUE(bxtest::waitUntilPaced(
        [&] {
            added.clear();
            for (const auto& job : reports())
                if (!before.count(job)) added.insert(job);
            return !added.empty();
        },
        120s))
        << ctl({"task-history"}).out;
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(waitForEnd(*added.begin()), "Succeeded") << ctl({"task-history"}).out;
    // Once: the scheduler's next passes leave the item disabled again.
    std::this_thread::sleep_for(3s);
    size_t after = 0;
    for (const auto& job : reports()) after += !before.count(job);
    EXPECT_EQ(after, 1u) << ctl({"task-history"}).out;
}

// The service sample's pid inside the agent's namespace (its own pid namespace), or 0 while it does not run.
pid_t servicePidInside(const bxtest::InstalledAgent& agent) {
    for (const pid_t pid : agent.processesWith("SampleService.app/Contents/MacOS/sample_engine")) {
        // "NSpid:\t<outer>\t...\t<innermost>"
        for (const auto& line : sampleLines(bxtest::fileText("/proc/" + std::to_string(pid) + "/status")))
            if (line.rfind("NSpid:", 0) == 0) return pid_t(std::stol(line.substr(line.find_last_of('\t') + 1)));
    }
    return 0;
}

// A restarted daemon asks running engines to subscribe again: the service sample's job-event subscription
// reaches the new daemon, which logs it with the engine's pid.
TEST_F(SampleEngineTest, AfterADaemonRestartTheRunningServiceSampleSubscribesAgain) {
    const fs::path bundle = agent().agentFolder() / "Engines/BXSAMPLE/SampleService.app";
    ASSERT_EQ(ctl({"service", "--load", bundle.string()}).status, 0);
    pid_t pid = 0;
    std::string line;
    ASSERT_TRUE(bxtest::waitUntil(
        [&] {
            pid = servicePidInside(agent());
            line = "pid: " + std::to_string(pid) + ", subscription: ";
            return pid > 0 && agent().countLogLines("EventRequest subscribe - ") > 0 && agent().countLogLines(line) > 0;
        },
        180s))
        << pid;
    const size_t before = agent().countLogLines(line);
    const auto restarted =
        runByHand(agent().agentFolder() / "bin/tools/launchctl", {"kickstart", "-k", "system/com.brellix.qvagentd"});
    EXPECT_EQ(restarted.status, 0) << restarted.out << restarted.err;
    EXPECT_TRUE(bxtest::waitUntil([&] { return agent().countLogLines(line) > before; }, 180s))
        << agent().countLogLines(line);
    EXPECT_EQ(servicePidInside(agent()), pid);  // the same engine, not a new one
    // The restarted daemon serves the tasks that follow.
    EXPECT_TRUE(bxtest::waitUntilPaced(
        [] { return ctl({"available-tasks"}).out.find("Sample Report") != std::string::npos; }, 180s));
    EXPECT_EQ(ctl({"service", "--unload", bundle.string()}).status, 0);
    EXPECT_TRUE(bxtest::waitUntil([] { return !serviceRunning(); }, 60s));
}

// ---- the agent and the data store, asked by the sample run by hand (the engines folder's signed program) ----

// Helpers only: the tests stay in the sample suite, which shares one agent.
struct SampleStore : SampleEngineTest {
    using SampleEngineTest::ctl;
    static bxtest::Result query(std::vector<std::string> arguments) {
        return runByHand(agent().agentFolder() / "Engines/BXSAMPLE/sample_engine", std::move(arguments));
    }

    // The daemon of this agent's namespace, or -1.
    static pid_t daemonPid() {
        std::error_code ec;
        const auto own = fs::read_symlink("/proc/" + std::to_string(agent().firstProcess()) + "/ns/pid", ec);
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code error;
            const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
            if (error || exe.filename() != "qvagentd") continue;
            if (fs::read_symlink(entry.path() / "ns/pid", error) != own || error) continue;
            return pid_t(std::stol(name));
        }
        return -1;
    }
};

// The agent download of the sample policy: the vendor alone, no manifest. The sample's downloads reach the
// daemon and answer the agent download's codes; a target that climbs out of the sandbox is refused before
// anything is asked.
TEST_F(SampleEngineTest, DownloadsAnswerTheAgentDownloadsCodes) {
    const auto listed = SampleStore::query({"sources"});
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    EXPECT_EQ(listed.out, "source 1 type 0 vendor\n");

    // The vendor is the URL itself: a host that does not resolve is the connection's error.
    const auto byUrl = SampleStore::query({"download-url", "https://files.invalid/pkg/file.bin", "cache/file.bin"});
    EXPECT_EQ(byUrl.status, 1) << byUrl.out << byUrl.err;
    EXPECT_EQ(byUrl.out, "download-url: code 0xc00d0006 path \n");

    const auto byKey = SampleStore::query({"download-key", "NOSUCHKEY", "cache"});
    EXPECT_EQ(byKey.status, 1) << byKey.out << byKey.err;
    EXPECT_EQ(byKey.out, "download-key: code 0x2 path \n");

    const auto outside = SampleStore::query({"download-url", "https://files.invalid/pkg/x", "../x"});
    EXPECT_EQ(outside.status, 1) << outside.out << outside.err;
    EXPECT_EQ(outside.out, "download-url: code 0x57 path \n");
    EXPECT_FALSE(fs::exists(agent().outside(agent().agentFolder() / "Data/x")));
}

// A file from the console (its authority trusted by the agent) lands in the sample's sandbox when its SHA-256
// matches; with another digest the download fails with the digest's code and leaves no file.
TEST_F(SampleEngineTest, DownloadsOfAUrlAreCheckedAgainstTheirSha256) {
    const std::string content = "sample download bytes\n";
    const char* const sha256 = "4f969fbcfc52f3dff1f8666b163e697f985ea106eaf407d511ab31985d7d854c";
    const auto published = state_->suite.consoleControl(
        "POST", "/downloads/files", nlohmann::json{{"path", "pkg/sample.bin"}, {"content", content}}.dump());
    ASSERT_EQ(published.status, 200) << published.body;
    const std::string url = state_->suite.cloudURI() + "/downloads/pkg/sample.bin";

    const auto good = SampleStore::query({"download-url", url, "cache/sample.bin", sha256});
    ASSERT_EQ(good.status, 0) << good.out << good.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(good.out, match, std::regex("download-url: code 0x0 path (/.+/cache/sample\\.bin)\n")))
        << good.out;
    const fs::path landed = match[1].str();
    EXPECT_EQ(landed.parent_path().parent_path().parent_path(), agent().agentFolder() / "Data") << landed;
    std::ifstream in(agent().outside(landed), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);

    std::string wrong(sha256);
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const auto refused = SampleStore::query({"download-url", url, "cache/wrong.bin", wrong});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.out, "download-url: code 0xe1640003 path \n");
    EXPECT_FALSE(fs::exists(agent().outside(landed.parent_path() / "wrong.bin")));
}

TEST_F(SampleEngineTest, StoreTheAgentIdIsTheOneTheControlToolShows) {
    const auto answered = SampleStore::query({"agent-id", "folders"});
    ASSERT_EQ(answered.status, 0) << answered.out << answered.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(answered.out, match, std::regex("agent id ([0-9A-Za-z-]+)\n"))) << answered.out;
    const auto status = ctl({"status"}).out;
    EXPECT_NE(status.find(match[1].str()), std::string::npos) << status;
    EXPECT_NE(answered.out.find("data folder /"), std::string::npos) << answered.out;
    EXPECT_NE(answered.out.find("log folder /"), std::string::npos) << answered.out;
}

TEST_F(SampleEngineTest, StoreACredentialTheConsoleAssignsIsReadAfterTheNextCheckIn) {
    const auto assigned = state_->suite.consoleControl(
        "POST", "/agentsupport/credentials",
        nlohmann::json{
            {"entries", {{{"entityId", "sample-proxy"}, {"userName", "svc-sample"}, {"password", "S3cret!pw"}}}}}
            .dump());
    ASSERT_EQ(assigned.status, 200) << assigned.error << assigned.body;
    const auto checkedIn = ctl({"update", "--checkin"});
    ASSERT_EQ(checkedIn.status, 0) << checkedIn.out << checkedIn.err;
    bxtest::Result read;
    EXPECT_TRUE(bxtest::waitUntilPaced(
        [&] {
            read = SampleStore::query({"credential", "sample-proxy"});
            return read.status == 0;
        },
        120s))
        << read.out << read.err;
    EXPECT_EQ(read.out, "credential sample-proxy user svc-sample password 9 bytes\n");
    EXPECT_EQ(read.out.find("S3cret"), std::string::npos);
}

TEST_F(SampleEngineTest, StoreATokenComesFromTheConsolesTokenService) {
    const auto answered = SampleStore::query({"token"});
    ASSERT_EQ(answered.status, 0) << answered.out << answered.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(answered.out, match, std::regex("token ([1-9][0-9]*) bytes\n"))) << answered.out;
    // The agent asked the console's token service (now or for its check-in, whose token it may reuse), and
    // the token is the console's for this agent and scope: the sample shows only its length.
    const auto records = nlohmann::json::parse(state_->suite.consoleControl("GET", "/requests").body, nullptr, false);
    ASSERT_TRUE(records.is_array());
    bool asked = false;
    for (const auto& record : records)
        if (record.value("path", "") == "/sts/token" &&
            record.value("body", "").find("agent_support") != std::string::npos)
            asked = true;
    EXPECT_TRUE(asked) << records.dump();
    std::smatch id;
    const auto ids = SampleStore::query({"agent-id"});
    ASSERT_TRUE(std::regex_search(ids.out, id, std::regex("agent id ([0-9A-Za-z-]+)\n"))) << ids.out;
    const auto issued = nlohmann::json::parse(
        state_->suite
            .consoleControl("POST", "/tokens",
                            nlohmann::json{{"agentId", id[1].str()}, {"scope", "agent_support"}}.dump())
            .body,
        nullptr, false);
    ASSERT_TRUE(issued.is_object() && issued.contains("token")) << issued.dump();
    EXPECT_EQ(std::to_string(issued["token"].get<std::string>().size()), match[1].str());
}

TEST_F(SampleEngineTest, StoreAStoredValueOutlivesADaemonRestart) {
    const auto stored = SampleStore::query({"store-set", "sample-secret", "kept across restarts"});
    ASSERT_EQ(stored.status, 0) << stored.out << stored.err;
    EXPECT_EQ(stored.out, "stored sample-secret\n");

    const pid_t before = SampleStore::daemonPid();
    ASSERT_GT(before, 0);
    ASSERT_EQ(::kill(before, SIGTERM), 0);
    ASSERT_TRUE(bxtest::waitUntilPaced(
        [&] {
            const pid_t now = SampleStore::daemonPid();
            return now > 0 && now != before && ctl({"status"}).status == 0;
        },
        180s))
        << "the daemon did not come back";

    bxtest::Result read;
    // The restarted daemon publishes its engine services during its start-up.
    EXPECT_TRUE(bxtest::waitUntilPaced(
        [&] {
            read = SampleStore::query({"store-get", "sample-secret"});
            return read.status == 0;
        },
        120s))
        << read.out << read.err;
    EXPECT_EQ(read.out, "value sample-secret kept across restarts\n");
}

// ---- managed content, asked by the sample run by hand ----

// An id the policy does not name: the agent's managed content answers "not found" (2) through the daemon.
TEST_F(SampleEngineTest, ContentAnUnknownIdIsTheNotFoundError) {
    const auto answered = SampleStore::query({"content", "0A1B2C3D-0000-4000-8000-00000000C0DE"});
    EXPECT_EQ(answered.status, 1);
    EXPECT_EQ(answered.out, "content 0A1B2C3D-0000-4000-8000-00000000C0DE: error 0x00000002\n") << answered.err;
}

// The policy's content source on the console: the first request downloads it, a second within its lifetime
// is served from the cache without a request; both deliver the same bytes.
TEST_F(SampleEngineTest, ContentIsDownloadedOnceAndThenServedFromTheCache) {
    const std::string expected = std::string("content ") + kSampleContentId + ": status 0, content ticks ";
    const std::string delivered = "84000 bytes, sha256 " + std::string(kSampleContentSha256) + "\n";
    const size_t before = sampleContentRequests();
    const auto first = SampleStore::query({"content", kSampleContentId});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(first.out.rfind(expected, 0), 0u) << first.out;
    EXPECT_NE(first.out.find(delivered), std::string::npos) << first.out;
    EXPECT_EQ(sampleContentRequests(), before + 1);

    const auto second = SampleStore::query({"content", kSampleContentId});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(sampleContentRequests(), before + 1);
}

// ---- reboot locks and requests, against the agent's reboot control ----

// The sample policy defines no reboot levels, so every criticality may proceed with the default options, and
// the installed safe-reboot tool's stand-in prompt confirms at once: a prevent lock is granted, renewed and
// released; a control lock asks through the tool and is granted (0, held); a reboot request is scheduled (0,
// with its estimated time) and starts the tool, which restarts through our `shutdown` (it only logs); once
// the tool has ended nothing is pending and a new prevent lock is granted.
TEST_F(SampleEngineTest, RebootTheQueriesMeetTheAgentsRebootControl) {
    const size_t restartsBefore = agent().countLogLines("restart requested by");
    const auto answered = SampleStore::query({"prevent-lock", "60", "control-lock", "5", "reboot", "sample reboot"});
    EXPECT_EQ(answered.status, 0) << answered.out << answered.err;
    EXPECT_NE(answered.out.find("prevent-lock acquire: 0x00000000\n"), std::string::npos) << answered.out;
    EXPECT_NE(answered.out.find("prevent-lock extend: 0x00000000\nprevent-lock release: 0x00000000\n"),
              std::string::npos)
        << answered.out;
    EXPECT_NE(answered.out.find("control-lock acquire: 0x00000000\ncontrol-lock outcome: 0, lock held\n"),
              std::string::npos)
        << answered.out;
    EXPECT_NE(answered.out.find("control-lock release: 0x00000000\n"), std::string::npos) << answered.out;
    EXPECT_NE(answered.out.find("reboot: 0x00000000, result 0, estimated ticks "), std::string::npos) << answered.out;
    EXPECT_EQ(answered.out.find("estimated ticks 0\n"), std::string::npos) << answered.out;
    EXPECT_TRUE(bxtest::waitUntil([&] { return agent().countLogLines("restart requested by") > restartsBefore; }, 60s));
    // Once the tool has ended nothing is pending any more: a new prevent lock is granted.
    bxtest::Result again;
    EXPECT_TRUE(bxtest::waitUntilPaced(
        [&] {
            again = SampleStore::query({"prevent-lock", "60"});
            return again.status == 0 && again.out.find("prevent-lock acquire: 0x00000000\n") != std::string::npos;
        },
        60s))
        << again.out << again.err;
    EXPECT_NE(again.out.find("prevent-lock release: 0x00000000\n"), std::string::npos) << again.out;
}

}  // namespace
