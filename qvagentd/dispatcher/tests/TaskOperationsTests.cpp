// What the dispatcher makes of runnable tasks: dispatch operations with their records filled and their
// programs checked, and the job events of window changes. Engine programs are copies of the signed test
// engine, or an unsigned copy of it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/dispatch/Task.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Security/CodeSignatureFormat.h"
#include "Mac/Common/Bridge/DateConversions.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "qvagentd/dispatcher/TaskOperations.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"
#include "tests/support/UnsignedImage.h"

namespace fs = std::filesystem;

namespace {

// Creates missing parent folders first, so a caller can name a path deep inside a bundle directly.
// The stream is a temporary, so the file is closed and complete before its permissions change.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Replaces the whole mode with read, write and execute for the owner (0700), so the copy
    // counts as an executable program.
    fs::permissions(path, fs::perms::owner_all);
}

// The engine's image without its signature.
std::string unsignedImage() { return bxtest::unsignedImage(BX_TEST_ENGINE); }

// Each test gets its own temporary Engines folder with two subfolders: PLATFORM for the engines
// known by fixed ids, and Package for the engines a task names itself. Tests choose a signed,
// unsigned, bundled or missing program just by the prefix they pass to task().
class TaskOperationsTest : public ::testing::Test {
protected:
    // A fatal failure here, also one inside makeBundle, keeps the test body from running, so no
    // test works on a half-made layout.
    void SetUp() override {
        ::setenv("BX_CODESIGN_ANCHORS_DIR", DEVELOPMENT_IDENTITY "/anchors", 1);
        const auto engine = bxtest::fileText(BX_TEST_ENGINE);
        // An unreadable engine would give empty "signed" copies, whose failures would look like
        // signature errors.
        ASSERT_FALSE(engine.empty());
        platform_ = dir_.path() / "Engines" / "PLATFORM";
        // The updater is an unsigned copy here, and the case "unsigned updater is not checked"
        // depends on that. The other two platform programs are signed.
        writeFile(platform_ / "qvagentupdater", unsignedImage());
        writeFile(platform_ / "qvtelemetryreporter" / "qvtelemetryreporter", engine);
        makeBundle(platform_ / "Tidewake.app", "Tidewake", engine);
        package_ = dir_.path() / "Engines" / "Package";
        writeFile(package_ / "tool", engine);
        writeFile(package_ / "plain", unsignedImage());
        makeBundle(package_ / "Viewer.app", "Viewer", engine);
        makeBundle(package_ / "Broken.app", "Broken", unsignedImage());
        ASSERT_FALSE(unsignedImage().empty());
    }
    // The variable belongs to the whole process, so it is removed before tests of other fixtures
    // run.
    void TearDown() override { ::unsetenv("BX_CODESIGN_ANCHORS_DIR"); }

    // Returns void because the fatal assertion inside needs it. The property list holds just the
    // executable's name, which ties the bundle to the program under Contents/MacOS.
    static void makeBundle(const fs::path& bundle, const std::string& name, const std::string& program) {
        writeFile(bundle / "Contents" / "MacOS" / name, program);
        ASSERT_TRUE(ns::writePropertyListToFile(ns::Dictionary{{"CFBundleExecutable", ns::Value(name)}},
                                                bundle / "Contents" / "Info.plist"));
    }

    // Made anew for each call. The key "PLATFORM" has to match the folder name used in SetUp, or
    // the programs with fixed ids would not be found.
    TaskOperations operations() const {
        return TaskOperations({ns::URL::fileURLWithPath((dir_.path() / "Engines").string()), std::string("PLATFORM")});
    }

    // A command-line task for a program in Package, with random ids so that it matches none of the
    // fixed engines until a test overrides engineId. The trust setting keeps its default, and
    // tests that expect kPending for a signed program rely on it.
    ak::dispatch::CRunnableTask task(const std::string& prefix,
                                     ak::policy::ExecutionType type = ak::policy::ExecutionType::CommandLine) const {
        ak::dispatch::CRunnableTask t;
        t.taskId = pk::CGuid::Generate();
        t.engineId = pk::CGuid::Generate();
        t.operationId = pk::CGuid::Generate();
        t.executionType = type;
        t.executionPrefix = prefix;
        t.executionPath = package_.string();
        t.description = "a task";
        t.data = {'a', ' ', 'b'};
        return t;
    }

    // The operation of a task that is a job of its own.
    std::shared_ptr<DispatchOperation> dispatchOne(const ak::dispatch::CRunnableTask& t) {
        // The task's id doubles as the job id, so both fields of the record come out equal.
        return operations().make(*convertXToNative(t.taskId).uuid(), t);
    }

    bxtest::TempDir dir_{"taskoperations"};
    fs::path platform_, package_;
};

TEST_F(TaskOperationsTest, FillsTheRecordOfACommandLineTask) {
    auto t = task("tool");
    // Set here so that the check below shows the flag being carried over from the task.
    t.localOnly = true;
    const auto operation = dispatchOne(t);
    ASSERT_TRUE(std::dynamic_pointer_cast<CmdLnDispatchOperation>(operation));
    const auto v = operation->runnableParams()->snapshot();
    EXPECT_EQ(v.jobId, *convertXToNative(t.taskId).uuid());
    EXPECT_EQ(v.taskId, *convertXToNative(t.taskId).uuid());
    EXPECT_EQ(v.engineId, *convertXToNative(t.engineId).uuid());
    EXPECT_EQ(v.operationId, *convertXToNative(t.operationId).uuid());
    EXPECT_EQ(v.engineFolder->path(), package_.string());
    EXPECT_EQ(v.engineName, "tool");
    EXPECT_EQ(v.engineType, RunnableParameters::kCommandLine);
    EXPECT_EQ(v.status, RunnableParameters::kPending);
    EXPECT_EQ(v.engineData, (ns::Data{'a', ' ', 'b'}));
    EXPECT_EQ(v.taskDescription, "a task");
    // The description is present but empty, which is not the same as absent: an optional without a
    // value would fail this comparison.
    EXPECT_EQ(v.resultDescription, "");
    EXPECT_TRUE(v.localOnly);
    EXPECT_FALSE(v.startTime);
    EXPECT_FALSE(v.endTime);
}

TEST_F(TaskOperationsTest, AJobKeepsItsIdAndTheOrderOfItsTasks) {
    const auto jobId = pk::CGuid::Generate();
    // The last program does not exist. Its task must still get an operation at its own position,
    // since a dropped one would shift or shorten the result.
    const std::vector<ak::dispatch::CRunnableTask> tasks = {task("tool"), task("plain"), task("missing")};
    const ns::UUID job = *convertXToNative(jobId).uuid();
    const auto made = operations().forJob(job, tasks);
    // Fatal, because the loop indexes made by the positions of tasks.
    ASSERT_EQ(made.size(), tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
        const auto v = made[i]->runnableParams()->snapshot();
        EXPECT_EQ(v.taskId, *convertXToNative(tasks[i].taskId).uuid());
        EXPECT_EQ(v.jobId, job);
    }
}

// Each case pairs a task with the folder and program name its record must hold. The program also
// has to be found there, since a missing one would not be kPending.
TEST_F(TaskOperationsTest, ProgramPlaces) {
    struct Case {
        const char* name;
        pk::CGuid engineId;
        std::string prefix;
        fs::path folder;
        std::string program;
    };
    // The first three engines are placed by id alone: no program called "ignored" exists, so a
    // lookup by prefix would fail. In the last case "Viewer.app.exe" first loses ".exe", and the
    // remaining "Viewer.app" is then opened as a bundle whose property list names "Viewer".
    const Case cases[] = {
        {"updater", ak::ids::AgentUpdaterEngine, "ignored", platform_, "qvagentupdater"},
        {"telemetry reporter", ak::ids::AgentTelemetryEngine, "ignored", platform_ / "qvtelemetryreporter",
         "qvtelemetryreporter"},
        {"reboot tool", ak::ids::TidewakeEngine, "ignored", platform_ / "Tidewake.app/Contents/MacOS", "Tidewake"},
        {"\".exe\" dropped", pk::CGuid::Generate(), "tool.exe", package_, "tool"},
        {"application bundle", pk::CGuid::Generate(), "Viewer.app", package_ / "Viewer.app/Contents/MacOS", "Viewer"},
        {"\".exe\" then \".app\"", pk::CGuid::Generate(), "Viewer.app.exe", package_ / "Viewer.app/Contents/MacOS",
         "Viewer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = task(c.prefix);
        t.engineId = c.engineId;
        const auto v = dispatchOne(t)->runnableParams()->snapshot();
        EXPECT_EQ(v.engineFolder->path(), c.folder.string());
        EXPECT_EQ(v.engineName, c.program);
        EXPECT_EQ(v.status, RunnableParameters::kPending) << v.resultDescription.value_or("");
        EXPECT_EQ(v.resultDescription, "");
    }
}

// Shows which failure text wins when there are several. A bad signature replaces an earlier
// conversion error, while a missing program leaves that error in place.
TEST_F(TaskOperationsTest, ChecksOfTheProgram) {
    struct Case {
        const char* name;
        pk::CGuid engineId;
        std::string prefix;
        std::string conversionError;
        bool trustAnySigner;
        std::string expected;  // empty: runnable
    };
    const std::string missing = (package_ / "missing").string();
    const Case cases[] = {
        {"signed", pk::CGuid::Generate(), "tool", "", true, ""},
        {"signer not trusted", pk::CGuid::Generate(), "tool", "", false, "Invalid signature"},
        {"unsigned", pk::CGuid::Generate(), "plain", "", true, "Invalid signature"},
        {"unsigned replaces a conversion error", pk::CGuid::Generate(), "plain", "bad task", true, "Invalid signature"},
        {"conversion error kept", pk::CGuid::Generate(), "tool", "bad task", true, "bad task"},
        {"unsigned program of a bundle", pk::CGuid::Generate(), "Broken.app", "", true, "Invalid signature"},
        {"missing", pk::CGuid::Generate(), "missing", "", true,
         "Invalid engine path (" + missing + "), engine not found"},
        {"missing keeps a conversion error", pk::CGuid::Generate(), "missing", "bad task", true, "bad task"},
        {"unsigned updater is not checked", ak::ids::AgentUpdaterEngine, "", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = task(c.prefix);
        t.engineId = c.engineId;
        // Stands for a failure from before the operation is made, which the record must show even
        // if the program itself passes.
        t.error = c.conversionError;
        t.trustAnySigner = c.trustAnySigner;
        const auto v = dispatchOne(t)->runnableParams()->snapshot();
        EXPECT_EQ(v.resultDescription, c.expected);
        // Any remaining text means not runnable. With the signed "tool" and the error "bad task",
        // the signature passes, yet the status is kNotRunnable because "bad task" is still there.
        EXPECT_EQ(v.status, c.expected.empty() ? RunnableParameters::kPending : RunnableParameters::kNotRunnable);
    }
}

// The counterpart of the updater case: this engine is also found by a fixed id, but its signature
// is checked.
TEST_F(TaskOperationsTest, AnUnsignedRebootToolIsNotRunnable) {
    fs::remove(platform_ / "Tidewake.app/Contents/MacOS/Tidewake");
    writeFile(platform_ / "Tidewake.app/Contents/MacOS/Tidewake", unsignedImage());
    auto t = task("");
    t.engineId = ak::ids::TidewakeEngine;
    const auto v = dispatchOne(t)->runnableParams()->snapshot();
    EXPECT_EQ(v.resultDescription, "Invalid signature");
    EXPECT_EQ(v.status, RunnableParameters::kNotRunnable);
}

// The engine and operation ids together outrank the execution type: the reboot operation has type
// 0, which otherwise means a service, and still gets its own class. The same engine with another
// operation falls back to its execution type.
TEST_F(TaskOperationsTest, OperationClasses) {
    using ak::policy::ExecutionType;
    struct Case {
        const char* name;
        pk::CGuid engineId;
        pk::CGuid operationId;
        int32_t executionType;
        // Held by reference because type_info cannot be copied; the objects typeid refers to live
        // until the program ends.
        const std::type_info& operationClass;
        int64_t engineType;
    };
    const Case cases[] = {
        {"reboot operation", ak::ids::TidewakeEngine, ak::ids::TidewakeReboot, 0, typeid(TidewakeDispatchOperation), 1},
        {"other reboot-tool operation", ak::ids::TidewakeEngine, pk::CGuid::Generate(), 2,
         typeid(CmdLnDispatchOperation), 1},
        {"service", pk::CGuid::Generate(), pk::CGuid::Generate(), 0, typeid(ServiceDispatchOperation), 3},
        {"RPC", pk::CGuid::Generate(), pk::CGuid::Generate(), 1, typeid(XPCDispatchOperation), 2},
        {"command line", pk::CGuid::Generate(), pk::CGuid::Generate(), 2, typeid(CmdLnDispatchOperation), 1},
        {"unknown", pk::CGuid::Generate(), pk::CGuid::Generate(), 7, typeid(DispatchOperation), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cast lets a case pass 7, which gets the base class, engine type 0 and no way to run.
        auto t = task("tool", static_cast<ExecutionType>(c.executionType));
        t.engineId = c.engineId;
        t.operationId = c.operationId;
        const auto operation = dispatchOne(t);
        // Through a reference to a polymorphic class, typeid gives the object's real class; on the
        // shared pointer it would give the pointer's own type.
        const DispatchOperation& o = *operation;
        EXPECT_EQ(typeid(o), c.operationClass);
        const auto v = operation->runnableParams()->snapshot();
        EXPECT_EQ(v.engineType, c.engineType);
        EXPECT_EQ(v.status, c.engineType ? RunnableParameters::kPending : RunnableParameters::kNotRunnable);
        EXPECT_EQ(v.resultDescription, c.engineType ? "" : "Invalid engine type");
    }
    // An earlier failure's text stays.
    const auto v = dispatchOne(task("missing", static_cast<ExecutionType>(7)))->runnableParams()->snapshot();
    EXPECT_EQ(v.resultDescription, "Invalid engine path (" + (package_ / "missing").string() + "), engine not found");
}

TEST_F(TaskOperationsTest, WindowEventsCarryWhatHappenedAndBothDates) {
    // The end lies 3600 seconds after the start, so swapped dates would fail the comparisons.
    const auto start = pk::CUtcDateTimeExtensions::FromNSDate(ns::Date::dateWithTimeIntervalSince1970(1800000000.0));
    const auto end = pk::CUtcDateTimeExtensions::FromNSDate(ns::Date::dateWithTimeIntervalSince1970(1800003600.0));
    const std::vector<ns::Dictionary> events = {
        TaskOperations::windowEvent(ak::MaintenanceWindowEventType::PeriodStarted, start, end),
        TaskOperations::windowEvent(ak::MaintenanceWindowEventType::PeriodEnded, start, end)};
    const char* whats[] = {"0", "1"};
    for (size_t i = 0; i < 2; ++i) {
        auto e = events[i];
        // Exactly the four keys checked below, so an added key has to be covered here too.
        EXPECT_EQ(e.size(), 4u);
        // Both events share type 3; only the "what" text, "0" for started and "1" for ended, tells
        // them apart.
        EXPECT_EQ(e["eventType"].uint64Value(), 3u);
        ASSERT_TRUE(e["maintenancewindowswhat"].string());
        EXPECT_EQ(*e["maintenancewindowswhat"].string(), whats[i]);
        ASSERT_TRUE(e["maintenancewindowstart"].date());
        EXPECT_EQ(*e["maintenancewindowstart"].date(), pk::CUtcDateTimeExtensions::ToNSDate(start));
        ASSERT_TRUE(e["maintenancewindowend"].date());
        EXPECT_EQ(*e["maintenancewindowend"].date(), pk::CUtcDateTimeExtensions::ToNSDate(end));
    }
}

}  // namespace
