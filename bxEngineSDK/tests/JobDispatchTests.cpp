// Jobs dispatched, listed and cancelled from an engine, in process against the engine SDK test daemon (its
// real dispatcher and job manager; the agent's own check-in task as the operation dispatched).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "bxEngineSDK/CInterface.h"
#include "bxEngineSDK/JobDispatch.h"
#include "bxEngineSDK/bxEngineSDK.h"
#include "bxEngineSDK/tests/RegistrationSupport.h"

namespace {

using sdktest::eventually;

using sdktest::cText;

// Converts by way of the UUID's text, the same form textOf returns, so ids from the daemon's side
// and from the C interface can be compared as strings.
QVGuid guidOf(const pk::CGuid& id) {
    return bxEngineSDK::QVGuidFromNSString(convertXToNative(id).uuid()->UUIDString());
}

std::string textOf(const QVGuid& guid) { return bxEngineSDK::QVGuidToNSString(&guid); }

}  // namespace

// Both dispatch calls: the flag reaches the dispatched task, the new job id comes back in the out-parameter.
TEST(JobDispatch, DispatchingPassesTheLocalFlagAndWritesTheNewJobId) {
    enginesdktest::EngineSDKTestDaemon daemon;
    sdktest::PublishedServices services(sdktest::registrationServices(daemon));
    const QVGuid updater = guidOf(ak::ids::AgentUpdaterEngine), checkIn = guidOf(ak::ids::CheckInOperation);
    // Spelled out byte by byte so that sizeof gives 8: a string literal would add its terminating
    // zero as a ninth byte to the blob.
    uint8_t bytes[] = {'-', 'c', 'h', 'e', 'c', 'k', 'i', 'n'};
    const QVBlob data{sizeof bytes, bytes};
    struct Case {
        const char* name;
        bool byId;
        QVBOOL localOnly;
    };
    for (const Case& c :
         {Case{"with data, local only", false, 1}, Case{"with data", false, 0}, Case{"by name, local only", true, 1}}) {
        SCOPED_TRACE(c.name);
        QVGuid jobId{};
        const uint32_t code =
            c.byId ? DispatchJobById(&updater, &checkIn, cText(ak::ids::CheckInParameter), c.localOnly, &jobId)
                   : DispatchJob(&updater, &checkIn, &data, c.localOnly, &jobId);
        EXPECT_EQ(code, 0u);
        // Read anew in each round; the last recorded job is the one this round's call dispatched.
        const auto jobs = daemon.recorder().Jobs();
        // Fatal on purpose, as is the size check below: back() on an empty vector and tasks[0]
        // without a task are undefined.
        ASSERT_FALSE(jobs.empty());
        EXPECT_EQ(textOf(jobId), convertXToNative(jobs.back().jobId).uuid()->UUIDString());
        ASSERT_EQ(jobs.back().tasks.size(), 1u);
        // The C flag is an integer type and the recorded one a bool, so it is reduced with != 0
        // before the comparison.
        EXPECT_EQ(jobs.back().tasks[0].localOnly, c.localOnly != 0);
        // Only DispatchJob takes a blob; the other call passes its parameter as text, and its data
        // is not compared here.
        if (!c.byId) {
            EXPECT_EQ(jobs.back().tasks[0].data, std::vector<uint8_t>(bytes, bytes + sizeof bytes));
        }
    }

    // A refusal: 0x80000008 and the out-parameter as it was.
    daemon.core().setTaskDispatchAllowed(false);
    // Filled with a known id beforehand, so that either a new job id or a cleared GUID written by
    // the refused call would show in the comparison below.
    QVGuid untouched = guidOf(ak::ids::AgentUpdaterEngine);
    EXPECT_EQ(DispatchJob(&updater, &checkIn, &data, 0, &untouched), 0x80000008u);
    EXPECT_EQ(textOf(untouched), textOf(updater));
}

// NULL GUIDs, out-parameters and data pointers answer 0x80000005 before anything is sent.
TEST(JobDispatch, NullArgumentsAreRefusedWithoutACall) {
    enginesdktest::EngineSDKTestDaemon daemon;
    sdktest::PublishedServices services(sdktest::registrationServices(daemon));
    const bxtest::StoreMark mark;
    // All zero but not NULL: the cases are about missing pointers, so the other GUID arguments
    // only have to point somewhere.
    const QVGuid id{};
    QVGuid out{};
    uint8_t byte = 1;
    // noBytes claims a length of 1 with no pointer behind it, while oneByte is well formed and
    // serves the cases that test some other argument.
    const QVBlob noBytes{1, nullptr}, oneByte{1, &byte};
    QVDispatchJobInfoArray* jobs = nullptr;
    QVSubscriptionHandle handle = nullptr;
    QVEventSubscription request{};
    struct Case {
        const char* name;
        std::function<uint32_t()> call;
    };
    // Each dispatch case spoils exactly one argument, so its refusal can be laid to that argument
    // alone.
    const std::vector<Case> cases{
        {"CancelJob without a job", [&] { return CancelJob(nullptr); }},
        {"DispatchJobById without an engine", [&] { return DispatchJobById(nullptr, &id, cText("p"), 0, &out); }},
        {"DispatchJobById without an out-parameter", [&] { return DispatchJobById(&id, &id, cText("p"), 0, nullptr); }},
        {"DispatchJob without an operation", [&] { return DispatchJob(&id, nullptr, &oneByte, 0, &out); }},
        {"DispatchJob without data", [&] { return DispatchJob(&id, &id, nullptr, 0, &out); }},
        {"DispatchJob with a length and no bytes", [&] { return DispatchJob(&id, &id, &noBytes, 0, &out); }},
        {"DispatchJob without an out-parameter", [&] { return DispatchJob(&id, &id, &oneByte, 0, nullptr); }},
        {"GetRunningJobs without an out-parameter", [&] { return GetRunningJobs(nullptr); }},
        {"SubscribeToEvent without an out-parameter", [&] { return SubscribeToEvent(&request, nullptr); }},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), 0x80000005u) << c.name;
    // No accepted connection means the refusal came before the service was contacted, not as an
    // answer from it.
    EXPECT_EQ(services.acceptedFor("EngineSDKProtocolv1_0"), 0u);
    EXPECT_EQ(sdktest::failedCalls("EventNotificationProtocol", mark), 0u);  // not published here
    EXPECT_TRUE(daemon.recorder().Jobs().empty());
    EXPECT_FALSE(jobs);
    EXPECT_FALSE(handle);
}

// The running task is listed; with the daemon stopped the answer is 0x80000008 and an empty array.
TEST(JobDispatch, RunningJobsAreListedAndAStoppedDaemonGivesAnEmptyArray) {
    // Declared outside the block because the second half, with the daemon gone, uses it again.
    QVDispatchJobInfoArray* jobs = nullptr;
    {
        // The block's end destroys the running task, the services and the daemon, in that order,
        // before the second half begins.
        enginesdktest::EngineSDKTestDaemon daemon;
        sdktest::PublishedServices services(sdktest::registrationServices(daemon));
        sdktest::RunningTask running(daemon);
        ASSERT_EQ(GetRunningJobs(&jobs), 0u);
        ASSERT_TRUE(jobs);
        ASSERT_EQ(jobs->count, 1u);
        // The entry's taskId is compared with the task's job id, not with its task id.
        EXPECT_EQ(textOf(jobs->entries[0].taskId), running.task()->jobId()->UUIDString());  // listed by job
        EXPECT_EQ(textOf(jobs->entries[0].engineId), running.task()->engineId()->UUIDString());
        // The bound is 1970-01-01 in ticks of 100 ns since year 1. A start time counted from 1970
        // by mistake, in seconds or in ticks, would be far below it.
        EXPECT_GT(jobs->entries[0].startTime, 621'355'968'000'000'000ULL);
        // The caller owns the array and releases it, entries included, with a single free.
        std::free(jobs);
    }
    sdktest::PublishedServices stopped({});
    // Cleared because it still holds the freed address: otherwise the check below could pass on
    // the old pointer and the second free would release the same block twice.
    jobs = nullptr;
    EXPECT_EQ(GetRunningJobs(&jobs), 0x80000008u);
    ASSERT_TRUE(jobs);
    EXPECT_EQ(jobs->count, 0u);
    // The array handed out with the failure code is the caller's to free as well.
    std::free(jobs);
    // A zero GUID is still a valid pointer, so the call gets past the NULL check and fails on the
    // missing daemon: 0x80000008, not 0x80000005.
    const QVGuid none{};
    EXPECT_EQ(CancelJob(&none), 0x80000008u);
    EXPECT_EQ(DispatchCheckInAndUpdateAll(nullptr), 0x80000008u);
}

// Cancelling a running RPC engine's job: 0, and the engine hears the cancel event (1005) for its job.
TEST(JobDispatch, CancellingARunningRpcJobReachesTheEngine) {
    enginesdktest::EngineSDKTestDaemon daemon;
    sdktest::PublishedServices services(sdktest::registrationServices(daemon));
    sdktest::RunningTask running(daemon);
    // Declared before the registration, whose handler refers to it, so it is destroyed after it.
    // It can be set only once, which fits the single job expected here.
    std::promise<bool> cancelled;
    auto registration = bxEngineSDK::OCEngineRegistration::create(
        *running.task()->engineId(), {running.operationId()},
        [&](const bxEngineSDK::JobPtr& job) {
            cancelled.set_value(eventually([&] { return job->isCancelRequested(); }));
        },
        sdktest::instance(running.taskId()));
    ASSERT_TRUE(registration->registerEngine());
    // The engine must hold the job before it is cancelled, or the cancellation could go out with
    // nobody there to hear it.
    ASSERT_TRUE(eventually([&] { return registration->jobCount() == 1; }));
    const QVGuid jobId = bxEngineSDK::QVGuidFromNSString(running.task()->jobId()->UUIDString());
    EXPECT_EQ(CancelJob(&jobId), 0u);
    // Taking the future after the cancel loses nothing: a value set earlier stays in the promise's
    // shared state.
    auto future = cancelled.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Ready alone is not enough: the handler also sets the promise, to false, when its wait ends
    // without a cancel request.
    EXPECT_TRUE(future.get());
    // The handler refers to locals of this test, so it has to be finished before they go.
    registration->waitForJobs();
    // A job the daemon does not know.
    const QVGuid unknown = bxEngineSDK::QVGuidFromNSString(ns::UUID::random().UUIDString());
    EXPECT_EQ(CancelJob(&unknown), 0x80000008u);
}
