/*
 * Exercises the conversion and dispatch of tasks with no policy loaded, the built-in ids, and the
 * check of an engine's package folder. The fixture replaces the process-wide default agent
 * environment with one read from an empty in-memory store, which sends the conversions down the
 * branches for built-in requests. Dispatched jobs end in a recorder, where the tests read them
 * back. The tests of ids, requestor texts and package folders need none of that and stand outside
 * the fixture; the last one works on real files in a temporary directory.
 */
#include "Common/AgentKit/dispatch/DispatchTasks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TempDir.h"

namespace {

using ak::dispatch::CTask;
using ak::policy::ExecutionType;

// Caller type 1 is an administrator; left at its default, the task would count as remote. Inline
// data stays empty, so the data id decides.
CTask Task(const pk::CGuid& engine, const pk::CGuid& operation, std::string dataId = {}) {
    CTask task;
    task.engineId = engine;
    task.operationId = operation;
    task.taskDataId = std::move(dataId);
    task.callerType = 1;
    return task;
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string Upper(std::string text) {
    // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
    // char can hold.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class DispatchTasksTest : public ::testing::Test {
protected:
    // Runs anew for each test, since gtest builds a fresh fixture object every time. The members
    // are declared further down but are already constructed when this body runs, so store_ can be
    // read.
    DispatchTasksTest() { ak::CAgentEnvironment::ResetDefault(ak::CAgentEnvironment::Read(store_.Low())); }

    bxtest::MemoryConfigurationStore store_;  // no console certificate: no policy
    bxtest::DispatchRecorder recorder_;
    // The tests pass the interface, as the callers of DispatchTasks do, and look at the results
    // through recorder_.
    ak::dispatch::ITaskDispatcher& dispatcher_ = recorder_;
};

// The expected values are written out here and not derived from the header, so a mistyped byte or
// character in a constant shows up as a failure.
TEST(BuiltInIds, HaveTheirFixedValues) {
    EXPECT_EQ(ak::ids::AgentUpdaterEngine.ToString('D'), "B443F8A1-8AF5-4F43-8537-467648FECC4C");
    EXPECT_EQ(ak::ids::CheckInOperation.ToString('D'), "9D77C15B-2685-4223-8C50-17E989367EB0");
    EXPECT_EQ(ak::ids::UninstallOperation.ToString('D'), "AB88C5A0-D945-4374-BB4E-B06921E70315");
    EXPECT_EQ(ak::ids::AgentTelemetryEngine.ToString('D'), "90F2777E-1B0F-4CE1-981D-CD945575F3EF");
    EXPECT_EQ(ak::ids::SendTelemetryDataOperation.ToString('D'), "292E5E56-AE04-4A57-98D6-B54129A675BE");
    EXPECT_EQ(ak::ids::TidewakeEngine.ToString('D'), "B85E07D8-8D3C-4C32-9A9D-B4ED0FA8D7AF");
    EXPECT_EQ(ak::ids::TidewakeReboot.ToString('D'), "A15C1CE7-AA37-41D1-B25E-F65161671904");
    EXPECT_EQ(ak::ids::Dispatcher.ToString('D'), "544E7F39-2DFC-4371-9C18-2CF2DF72FC43");
    EXPECT_STREQ(ak::ids::CheckInParameter, "tasks/3AE8D7B3-AFBD-4124-8CBE-E8B90C8B3064.txt");
    EXPECT_STREQ(ak::ids::CheckInUpdateAllParameter, "tasks/3B71457B-43E3-41F9-ABED-C7D44435DC0E.txt");
    EXPECT_STREQ(ak::ids::UninstallParameter, "tasks/F6FE3FEC-61D1-48A3-BA0E-C2B7039FD4A9.txt");
    EXPECT_STREQ(ak::ids::UpdateBinariesParameter, "tasks/F9CAC0BC-20BA-41F8-B1AC-D347CD8DEE21.txt");
    EXPECT_STREQ(ak::ids::SendTelemetryToConsoleParametersName, "tasks/D5D970F6-5384-4D3D-A5A4-560C0D26272B");
    EXPECT_STREQ(ak::ids::SendTelemetryDirectParametersName, "tasks/D5D970F6-5384-4D3D-A5A4-560C0D26271A");
    // The lengths pin the spaces inside the two texts; "false" is one character longer than
    // "true", hence 31 and 30.
    EXPECT_EQ(std::string(ak::ids::SendTelemetryToConsoleParameters).size(), 31u);
    EXPECT_EQ(std::string(ak::ids::SendTelemetryDirectParameters).size(), 30u);
}

TEST_F(DispatchTasksTest, BuiltInTasksWithoutPolicyInAnyAsciiCase) {
    struct Case {
        pk::CGuid engine, operation;
        std::string dataId, data, description;
        ExecutionType type;
    };
    // Each built-in data name with the operation it belongs to. The telemetry rows expect RPCV1
    // and the updater rows CommandLine.
    const std::vector<Case> cases = {
        {ak::ids::AgentUpdaterEngine, ak::ids::CheckInOperation, ak::ids::CheckInParameter, "-checkin",
         "Agent Updater: CheckIn", ExecutionType::CommandLine},
        {ak::ids::AgentUpdaterEngine, ak::ids::CheckInOperation, ak::ids::CheckInUpdateAllParameter,
         "-checkinAndUpdateAll", "Agent Updater: CheckIn", ExecutionType::CommandLine},
        {ak::ids::AgentUpdaterEngine, ak::ids::UninstallOperation, ak::ids::UninstallParameter, "-uninstall",
         "Agent Updater: Uninstall", ExecutionType::CommandLine},
        {ak::ids::AgentTelemetryEngine, ak::ids::SendTelemetryDataOperation,
         ak::ids::SendTelemetryToConsoleParametersName, "{ \"sendResultsDirect\" : false }", "Agent Telemetry Report",
         ExecutionType::RPCV1},
        {ak::ids::AgentTelemetryEngine, ak::ids::SendTelemetryDataOperation, ak::ids::SendTelemetryDirectParametersName,
         "{ \"sendResultsDirect\" : true }", "Agent Telemetry Report", ExecutionType::RPCV1},
    };
    for (const Case& c : cases) {
        // Every row runs with the name as written, in capitals and in small letters, so 5 rows
        // give 15 conversions. The temporary list lives as long as the loop, which keeps the
        // reference valid.
        for (const std::string& id : {c.dataId, Upper(c.dataId), Lower(c.dataId)}) {
            SCOPED_TRACE(id);
            CTask task = Task(c.engine, c.operation, id);
            // Differs from the default, so the check at the end proves that the flag is copied.
            task.localOnly = true;
            const auto runnable = ak::dispatch::ConvertToRunnableTask(task);
            EXPECT_EQ(runnable.error, "");
            EXPECT_EQ(Text(runnable.data), c.data);
            EXPECT_EQ(runnable.description, c.description);
            EXPECT_EQ(runnable.executionType, c.type);
            EXPECT_EQ(runnable.engineId, c.engine);
            EXPECT_EQ(runnable.operationId, c.operation);
            // A built-in request has no package: prefix, path and manifest key must stay empty and
            // any signer is accepted.
            EXPECT_EQ(runnable.executionPrefix, "");
            EXPECT_EQ(runnable.executionPath, "");
            EXPECT_EQ(runnable.manifestKey, "");
            EXPECT_TRUE(runnable.trustAnySigner);
            EXPECT_TRUE(runnable.signers.empty());
            EXPECT_TRUE(runnable.localOnly);
        }
    }
}

TEST_F(DispatchTasksTest, UnknownRequestsWithoutPolicyFailWithTheirTexts) {
    // The two texts differ by the comma before "and". Comparing them in full shows whether the
    // engine step or the data step refused the request.
    const std::string engineText =
        "The policy is invalid. The only supported requests are to check-in, update, telemetryreporter and uninstall.";
    const std::string dataText =
        "The policy is invalid. The only supported requests are to check-in, update, telemetryreporter, and "
        "uninstall.";
    struct Case {
        CTask task;
        std::string error;
    };
    // The first three rows fail on the engine and operation pair: a random engine, the updater
    // with a foreign operation, and an engine that needs a policy. The last three name a valid
    // pair and fail on the data name.
    const std::vector<Case> cases = {
        {Task(pk::CGuid::Generate(), ak::ids::CheckInOperation, ak::ids::CheckInParameter), engineText},
        {Task(ak::ids::AgentUpdaterEngine, ak::ids::SendTelemetryDataOperation), engineText},
        {Task(ak::ids::TidewakeEngine, ak::ids::TidewakeReboot), engineText},
        // The check-in operation with the uninstall data is not a built-in request.
        {Task(ak::ids::AgentUpdaterEngine, ak::ids::CheckInOperation, ak::ids::UninstallParameter), dataText},
        {Task(ak::ids::AgentUpdaterEngine, ak::ids::UninstallOperation, "tasks/other.txt"), dataText},
        {Task(ak::ids::AgentTelemetryEngine, ak::ids::SendTelemetryDataOperation, ak::ids::CheckInParameter), dataText},
    };
    for (const Case& c : cases) {
        const auto runnable = ak::dispatch::ConvertToRunnableTask(c.task);
        EXPECT_EQ(runnable.error, c.error);
        // A failed conversion keeps only the engine.
        EXPECT_EQ(runnable.engineId, c.task.engineId);
        // A default CGuid is all zero; the operation is dropped although the request named one.
        EXPECT_EQ(runnable.operationId, pk::CGuid());
        EXPECT_EQ(runnable.executionType, ExecutionType::Service);
        EXPECT_TRUE(runnable.description.empty());
        EXPECT_TRUE(runnable.data.empty());
        EXPECT_TRUE(runnable.trustAnySigner);
        EXPECT_FALSE(runnable.localOnly);
        // A failed task still has a real id, by which a dispatcher can tell it from others.
        EXPECT_NE(runnable.taskId, pk::CGuid());
    }
}

TEST_F(DispatchTasksTest, InlineDataWinsAndNoDataIsEmpty) {
    // This name alone would fail without a policy, so getting "-x" back shows that inline data is
    // returned before the name is looked at.
    CTask task = Task(ak::ids::AgentUpdaterEngine, ak::ids::CheckInOperation, "tasks/unknown.txt");
    task.taskData = {'-', 'x'};
    EXPECT_EQ(Text(ak::dispatch::ConvertToRunnableTask(task).data), "-x");

    // With neither inline data nor a name the conversion succeeds with empty data; it is not an
    // error.
    const auto bare = ak::dispatch::ConvertToRunnableTask(Task(ak::ids::AgentUpdaterEngine, ak::ids::CheckInOperation));
    EXPECT_EQ(bare.error, "");
    EXPECT_TRUE(bare.data.empty());
}

TEST_F(DispatchTasksTest, EveryConversionHasItsOwnTaskId) {
    const CTask task = Task(ak::ids::AgentUpdaterEngine, ak::ids::CheckInOperation, ak::ids::CheckInParameter);
    EXPECT_NE(ak::dispatch::ConvertToRunnableTask(task).taskId, ak::dispatch::ConvertToRunnableTask(task).taskId);
}

TEST_F(DispatchTasksTest, OneJobForAllTasksFailedOnesIncluded) {
    // The failing task has random ids and stands in the middle, so the test also shows that the
    // task after it is still converted and that the order is kept.
    const std::vector<CTask> tasks = {
        Task(ak::ids::AgentUpdaterEngine, ak::ids::CheckInOperation, ak::ids::CheckInParameter),
        Task(pk::CGuid::Generate(), pk::CGuid::Generate()),
        Task(ak::ids::AgentUpdaterEngine, ak::ids::UninstallOperation, ak::ids::UninstallParameter),
    };
    const pk::CGuid jobId = ak::dispatch::DispatchTasks(tasks, dispatcher_);
    const auto jobs = recorder_.Jobs();
    // ASSERT and not EXPECT: the lines below index into the list, which would be out of range if
    // nothing was recorded.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].jobId, jobId);
    ASSERT_EQ(jobs[0].tasks.size(), 3u);
    EXPECT_EQ(Text(jobs[0].tasks[0].data), "-checkin");
    // The failure reaches the dispatcher as an error text in its own entry; it neither throws nor
    // shortens the job.
    EXPECT_FALSE(jobs[0].tasks[1].error.empty());
    EXPECT_EQ(Text(jobs[0].tasks[2].data), "-uninstall");
    EXPECT_NE(jobs[0].tasks[0].taskId, jobs[0].tasks[2].taskId);
}

TEST_F(DispatchTasksTest, AnEmptyListIsAnArgumentError) {
    try {
        ak::dispatch::DispatchTasks({}, dispatcher_);
        // Reached if the call returns normally; it fails the test and leaves it at once.
        FAIL() << "no exception";
    } catch (const pk::CArgumentException& e) {
        // Looks for the parameter name and not the whole message, so the exception's wording can
        // change.
        EXPECT_NE(std::string(e.what()).find("tasks"), std::string::npos) << e.what();
    }
    // The list is checked before the dispatcher is called, so no empty job may show up.
    EXPECT_TRUE(recorder_.Jobs().empty());
}

TEST_F(DispatchTasksTest, DispatchTaskReturnsTheRunnableTaskId) {
    const pk::CGuid taskId = ak::dispatch::DispatchTask(
        Task(ak::ids::AgentUpdaterEngine, ak::ids::CheckInOperation, ak::ids::CheckInParameter), dispatcher_);
    const auto jobs = recorder_.Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(jobs[0].tasks.size(), 1u);
    EXPECT_EQ(jobs[0].tasks[0].taskId, taskId);
    // A task sent alone is a job of its own whose id is the task's id, so the value returned to
    // the caller fits both.
    EXPECT_EQ(jobs[0].jobId, taskId);
}

TEST_F(DispatchTasksTest, TheBridgesOwnFailurePassesToTheCaller) {
    // The conversion turns its own exceptions into an error text, so the one seen by the caller
    // here must come from the dispatcher call, which both functions leave unguarded.
    recorder_.FailWith([] { throw pk::CInvalidOperationException("no dispatch", "f", __FILE__, __LINE__); });
    const CTask task = Task(ak::ids::AgentUpdaterEngine, ak::ids::CheckInOperation, ak::ids::CheckInParameter);
    EXPECT_THROW(ak::dispatch::DispatchTasks({task}, dispatcher_), pk::CInvalidOperationException);
    EXPECT_THROW(ak::dispatch::DispatchTask(task, dispatcher_), pk::CInvalidOperationException);
}

TEST(TaskState, RequestorTexts) {
    // 5 and -1 lie on either side of the known range and must give an empty text, not an
    // exception.
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {0, "Remote"}, {1, "LocalElevated"}, {2, "LocalUnelevated"}, {5, ""}, {-1, ""}};
    for (const auto& [caller, text] : cases) {
        CTask task = Task(ak::ids::TidewakeEngine, ak::ids::TidewakeReboot, "tasks/x.txt");
        task.callerType = caller;
        task.taskData = {1, 2};
        task.localOnly = true;
        const auto info = task.GetAgentStateDetails();
        EXPECT_EQ(info.requestor, text) << caller;
        EXPECT_EQ(info.engineId, ak::ids::TidewakeEngine);
        EXPECT_EQ(info.operationId, ak::ids::TidewakeReboot);
        EXPECT_EQ(info.dataId, "tasks/x.txt");
        EXPECT_TRUE(info.localOnly);
    }
}

TEST(EnginePackageFolder, ProgramMustExistInsideItsPackageFolder) {
    bxtest::TempDir engines("engines");
    const std::string dir = engines.path().string();
    std::filesystem::create_directories(engines.path() / "pkg" / "bin");
    // The same program name exists at the top of the package and in "bin", so both a plain and a
    // nested prefix have a file to find.
    for (const char* name : {"bin/tool", "tool", "scanner.app"}) std::ofstream(engines.path() / "pkg" / name) << "#!";
    // This file does exist beside the package folder. "../outside" is therefore refused for its
    // ".." component and not because the program is missing.
    std::ofstream(engines.path() / "outside") << "#!";

    const std::vector<ExecutionType> types = {ExecutionType::Service, ExecutionType::RPCV1, ExecutionType::CommandLine};
    struct Case {
        std::string prefix;
        // Two expectations per prefix, since a service skips the check that the file exists.
        // "missing" is the row where they differ.
        bool acceptedAsService, acceptedOtherwise;
    };
    const std::vector<Case> cases = {
        {"bin/tool", true, true},
        {"tool.exe", true, true},  // the program without its extension
        {"scanner.app", true, true},
        {"missing", true, false},
        // The root daemon would start a program outside the package.
        {"../outside", false, false},
        {"bin/../../outside", false, false},
        {"..", false, false},
    };
    for (const Case& c : cases) {
        // Each of the 7 prefixes runs with each of the 3 types, 21 calls in all; the trace names
        // the pair that failed.
        for (ExecutionType type : types) {
            SCOPED_TRACE(c.prefix + " as type " + std::to_string(static_cast<int>(type)));
            const bool accepted = type == ExecutionType::Service ? c.acceptedAsService : c.acceptedOtherwise;
            try {
                // The result is the package folder whatever the prefix was: "bin/tool" also gives
                // "pkg", not "pkg/bin".
                EXPECT_EQ(ak::dispatch::ResolveEnginePackageFolder(dir, "pkg", c.prefix, type), dir + "/pkg");
                // Together with its counterpart in the handler this checks both outcomes: a call
                // that returns must have been expected to pass, one that throws must not.
                EXPECT_TRUE(accepted);
            } catch (const pk::CInvalidOperationException& e) {
                EXPECT_FALSE(accepted);
                // The message shows the path as joined, with its ".." still in place, for example
                // ending in "/pkg/../outside".
                EXPECT_EQ(e.GetErrorMessage(), "Invalid engine execution path: '" + dir + "/pkg/" + c.prefix + "'.");
            }
        }
    }
}

}  // namespace
