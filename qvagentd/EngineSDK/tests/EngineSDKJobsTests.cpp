// The jobs calls of version 1.0 against a daemon core with recording service doubles, the real dispatcher
// and job manager: in process through `withPeer`, and over a real connection where the reply's value types
// matter.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/mqtt/MqttService.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "qvagentd/EngineSDK/EngineSDKV1_0.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/dispatcher/DispatchOperation.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"
#include "qvagentd/types/ServiceEngine.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/EngineDoubles.h"
#include "tests/support/EngineSDKJobsSupport.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MaintenanceDoubles.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/Wait.h"

namespace {

using Reply = EngineSDKProtocolv1_0::DictionaryReply;
using Call = std::function<void(EngineSDKV1_0&, Reply)>;

// Builds the complete refusal a call should send back. The tests compare whole dictionaries, so a
// surplus key fails them just as a wrong code or text does.
ns::Dictionary failure(int64_t code, const std::string& text) { return enginesdk::failureReply(code, text); }

// Each test starts with a fresh daemon whose dispatched jobs are noted in recorder_. call and
// runHeld look daemon_ up each time they run, so a test may replace the daemon halfway and go on
// using both.
class EngineSDKJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto services = doubles_.services();
        // Puts the recording updater into the set, which is what fills the updaterCalls that the
        // check-in test reads.
        services.makeUpdater = qvagentd::given(doubles_.updater());
        makeDaemon(std::move(services));
    }
    void TearDown() override {
        // Whatever a test left held is let go before the daemon is destroyed, so no operation is
        // still waiting on the test while the dispatcher goes away. Operations that have already
        // finished, as in the cancel test, are released here as well.
        for (const auto& operation : held_) operation->release();
        daemon_.reset();
    }

    void makeDaemon(qvagentd::CoreServices services) {
        // Ends the old daemon before the new one is built. Assigning alone would construct the
        // second while the first still lives, and both would work on the same doubles.
        daemon_.reset();
        daemon_ = std::make_unique<qvagentd::qvagentd>(recorder_.Bind(std::move(services)));
    }

    // One call in process, with exactly one reply.
    ns::Dictionary call(const Call& call, std::shared_ptr<const XPCSecurity> peer = XPCSecurity::madeUpPeer(false)) {
        // Every call gets a new service object around the current daemon, so nothing kept in a
        // service carries over. What one call leaves for the next, such as a running job, lives in
        // the daemon.
        const auto service =
            EngineSDKV1_0::withPeer(std::move(peer), daemon_.get(), EngineSDKV1_0::Parts::of(daemon_->services()),
                                    EngineAgentServices::platform(*daemon_->services().context));
        std::vector<ns::Dictionary> replies;
        // The replies are read as soon as the call returns, so this helper suits only methods that
        // answer before they return.
        call(*service, [&](ns::Dictionary reply) { replies.push_back(std::move(reply)); });
        // An EXPECT, because gtest's ASSERT macros need a function returning void. With no reply
        // the caller gets an empty dictionary, and its own comparison fails too, instead of
        // front() being called on an empty vector.
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? ns::Dictionary{} : replies.front();
    }

    // A job of one held task, running once this returns.
    std::shared_ptr<enginesdktest::HeldOperation> runHeld(const RunnableParametersPtr& task) {
        // The operation goes into held_ before it is dispatched, so TearDown releases it even when
        // the wait below fails.
        auto operation = std::make_shared<enginesdktest::HeldOperation>(task);
        held_.push_back(operation);
        daemon_->dispatcher().dispatch({operation}, *task->jobId());
        // Without this wait a test could cancel or look up a job that the dispatcher has not
        // started yet.
        EXPECT_TRUE(operation->waitUntilHeld());
        return operation;
    }
    bool noJobsRunning() {
        // Polls, because an operation's end and the dispatcher's dropping of its job are separate
        // steps. Tests wait here before they claim that an id has become unknown.
        return bxtest::waitUntil([&] { return daemon_->dispatcher().runningJobCount() == 0; });
    }

    bxtest::MemoryConfigurationStore store_;
    bxtest::DispatchRecorder recorder_;
    bxtest::CoreServiceDoubles doubles_;
    // Declared after the recorder and the doubles, so it is destroyed before them even without
    // TearDown's reset.
    std::unique_ptr<qvagentd::qvagentd> daemon_;
    std::vector<std::shared_ptr<enginesdktest::HeldOperation>> held_;
};

// The engine and operation ids as a caller would write them, converted from the daemon's own
// constants, so that a dispatch naming both passes the id checks.
const std::string kUpdater = convertXToNative(ak::ids::AgentUpdaterEngine).uuid()->UUIDString();
const std::string kCheckIn = convertXToNative(ak::ids::CheckInOperation).uuid()->UUIDString();

// ---- completing and cancelling ----

TEST_F(EngineSDKJobsTest, CompleteAndCancelNameTasksAndJobsOfRunningJobsOnly) {
    // Well formed but belonging to no task or job: it passes the format check and reaches the
    // lookup, unlike "task-7".
    const std::string unknown = ns::UUID::random().UUIDString();
    struct Case {
        const char* name;
        Call call;
        ns::Dictionary expected;
    };
    // completeJob tells the two failures apart: "task-7" and the empty text are an "Invalid
    // taskId", while a random UUID finds no matching task. cancelJob gives one text for both, so
    // "{job}" and a random UUID are answered alike.
    const std::vector<Case> cases{
        {"complete: no UUID", [](auto& s, Reply r) { s.completeJob("task-7", r); }, failure(1, "Invalid taskId")},
        {"complete: empty", [](auto& s, Reply r) { s.completeJob("", r); }, failure(1, "Invalid taskId")},
        {"complete: no such task", [&](auto& s, Reply r) { s.completeJob(unknown, r); },
         failure(1, "No matching task was found.")},
        {"cancel: no UUID", [](auto& s, Reply r) { s.cancelJob("{job}", r); }, failure(1, "Invalid or unknown JobId.")},
        {"cancel: no such job", [&](auto& s, Reply r) { s.cancelJob(unknown, r); },
         failure(1, "Invalid or unknown JobId.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ns::Value(call(c.call)), ns::Value(c.expected));
    }

    // A running job is cancelled once; finished, it is unknown.
    const auto task = enginesdktest::task(RunnableParameters::kRPC, "");
    // The held operation keeps the job running, so the first cancelJob has something to find.
    const auto operation = runHeld(task);
    const std::string jobId = task->jobId()->UUIDString();
    EXPECT_EQ(ns::Value(call([&](auto& s, Reply r) { s.cancelJob(jobId, r); })),
              ns::Value(enginesdk::successReply("Job canceled.")));
    // Nothing in this test has released the operation, so getting past this wait shows that the
    // cancel itself ended it.
    operation->waitUntilFinished();
    EXPECT_EQ(task->status(), RunnableParameters::kCancelled);
    // The second cancel is expected to fail, which holds only once the dispatcher has dropped the
    // job.
    ASSERT_TRUE(noJobsRunning());
    EXPECT_EQ(ns::Value(call([&](auto& s, Reply r) { s.cancelJob(jobId, r); })),
              ns::Value(failure(1, "Invalid or unknown JobId.")));
}

TEST_F(EngineSDKJobsTest, AServiceTaskEndsWhenItsEngineCompletesIt) {
    auto engine = bxtest::RecordingEngine::start();
    ASSERT_TRUE(engine);
    const auto task = enginesdktest::task(RunnableParameters::kService, "");
    // Has to precede the dispatch: a service task is delivered to the endpoint registered under
    // its engine id, here that of the recording engine.
    daemon_->jobManager().addServiceEngine(ServiceEngine::create(*task->engineId(), engine->endpoint(), "Service", ""));
    // The real service operation, not a held one, so the task runs until somebody marks it
    // complete.
    auto operation = std::make_shared<ServiceDispatchOperation>(task);
    daemon_->dispatcher().dispatch({operation}, *task->jobId());
    ASSERT_TRUE(engine->waitForOperations(1));
    // Delivery does not end a service task. It stays Running after the engine has received the
    // operation, and only completeJob below moves it on.
    EXPECT_EQ(task->status(), RunnableParameters::kRunning);

    // The engine's id text in lower case names the same task.
    std::string lower = task->taskId()->UUIDString();
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char. Digits and hyphens pass through unchanged.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(ns::Value(call([&](auto& s, Reply r) { s.completeJob(lower, r); })),
              ns::Value(enginesdk::successReply("Job task marked as completed.")));
    operation->waitUntilFinished();
    EXPECT_EQ(task->status(), RunnableParameters::kSucceeded);
    ASSERT_TRUE(noJobsRunning());
    // The same text that matched a moment ago now matches nothing, because the task's job is no
    // longer running.
    EXPECT_EQ(ns::Value(call([&](auto& s, Reply r) { s.completeJob(lower, r); })),
              ns::Value(failure(1, "No matching task was found.")));
}

// ---- dispatching ----

TEST_F(EngineSDKJobsTest, DispatchRefusesIdsThatAreNoUUIDsAndDispatchesNothing) {
    const std::string valid = ns::UUID::random().UUIDString();
    // Either id alone is enough to refuse the call: a bad engine with a good operation, a good
    // engine with an empty operation, both empty, and a valid UUID with one character too many, 37
    // instead of 36.
    const std::vector<std::pair<std::string, std::string>> ids{
        {"not-a-uuid", kCheckIn}, {kUpdater, ""}, {"", ""}, {kUpdater + "0", kCheckIn}};
    for (const auto& [engine, operation] : ids) {
        SCOPED_TRACE(engine + " / " + operation);
        const auto expected = ns::Value(failure(1, "Failed to dispatch job due to invalid parameters"));
        // Before C++20 a lambda cannot capture structured bindings directly, so engine and
        // operation are captured through references initialised from them.
        EXPECT_EQ(ns::Value(call([&, &engine = engine, &operation = operation](auto& s, Reply r) {
                      s.dispatchJobById(engine, operation, ak::ids::CheckInParameter, false, r);
                  })),
                  expected);
        EXPECT_EQ(ns::Value(call([&, &engine = engine, &operation = operation](auto& s, Reply r) {
                      s.dispatchJob(engine, operation, ns::Data{'-', 'x'}, false, r);
                  })),
                  expected);
    }
    // The replies alone would not show that nothing was sent; the recorder must have seen no job
    // from either form of the call.
    EXPECT_TRUE(recorder_.Jobs().empty());
}

TEST_F(EngineSDKJobsTest, DispatchAnswersTheJobIdOrWhyThereIsNone) {
    struct Case {
        const char* name;
        std::shared_ptr<const XPCSecurity> peer;
        // Chooses between dispatchJobById, which names its parameter by id, and dispatchJob, which
        // brings the bytes itself.
        bool byId;
        // Has to turn up unchanged in the recorded task.
        bool localOnly;
    };
    // The peers differ in the flags they are made with, and each is answered with a job, so
    // neither flag is needed to dispatch this check-in.
    const std::vector<Case> cases{
        {"MQTT service, by id", XPCSecurity::madeUpPeer(false, true), true, false},
        {"administrator, by data", XPCSecurity::madeUpPeer(true), false, true},
        {"other caller, by id", XPCSecurity::madeUpPeer(false), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ns::Dictionary reply = call(
            [&](auto& s, Reply r) {
                // Both branches must lead to the same task data: CheckInParameter stands for the
                // bytes "-checkin" that the other branch spells out, and one expectation below
                // covers both.
                if (c.byId)
                    s.dispatchJobById(kUpdater, kCheckIn, ak::ids::CheckInParameter, c.localOnly, r);
                else
                    s.dispatchJob(kUpdater, kCheckIn, ns::Data{'-', 'c', 'h', 'e', 'c', 'k', 'i', 'n'}, c.localOnly, r);
            },
            c.peer);
        // Exactly three keys, so the lookups below account for the whole reply.
        ASSERT_EQ(reply.size(), 3u) << ns::Value(reply).description();
        // string() gives a pointer, which is checked before the text is used.
        const std::string* jobId = reply.at("String Value").string();
        ASSERT_TRUE(jobId);
        EXPECT_EQ(reply.at("Error"), ns::Value(0));
        EXPECT_EQ(reply.at("Error Description"), ns::Value("Job '" + *jobId + "' was dispatched"));
        const auto parsed = ns::UUID::fromString(*jobId);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->UUIDString(), *jobId);  // upper case
        const auto jobs = recorder_.Jobs();
        ASSERT_FALSE(jobs.empty());
        // The caller gets the job id as text while the dispatcher holds it as a CGuid, so the text
        // is parsed and converted before the two are compared. The recorder keeps the jobs of
        // earlier rounds, which makes this round's job the last one.
        EXPECT_EQ(jobs.back().jobId, convertNativeToX(*parsed));
        ASSERT_EQ(jobs.back().tasks.size(), 1u);
        EXPECT_EQ(jobs.back().tasks[0].localOnly, c.localOnly);
        EXPECT_EQ(jobs.back().tasks[0].data, std::vector<uint8_t>({'-', 'c', 'h', 'e', 'c', 'k', 'i', 'n'}));
    }

    // Taken before dispatching is switched off, so the check at the end shows that the refused
    // call added no job.
    const size_t dispatched = recorder_.Jobs().size();
    daemon_->setTaskDispatchAllowed(false);
    // Both ids are valid here, so the answer is the plain "Failed to dispatch job" and not the
    // text about invalid parameters.
    EXPECT_EQ(ns::Value(call([&](auto& s, Reply r) { s.dispatchJob(kUpdater, kCheckIn, std::nullopt, false, r); })),
              ns::Value(failure(1, "Failed to dispatch job")));
    EXPECT_EQ(recorder_.Jobs().size(), dispatched);
}

// The dispatcher turns each task into the daemon's record; what it throws is the engine's answer, code 1
// whatever the exception's kind.
class ThrowingDispatcher final : public ak::dispatch::ITaskDispatcher {
public:
    // The function is run in place of any dispatching and is expected to throw.
    explicit ThrowingDispatcher(std::function<void()> fail) : fail_(std::move(fail)) {}
    // Both ways of handing over tasks raise the case's exception, so the test does not depend on
    // which one the daemon takes.
    void DispatchRunnableTasks(const pk::CGuid&, const std::vector<ak::dispatch::CRunnableTask>&) override { fail_(); }
    void DispatchRunnableTask(const ak::dispatch::CRunnableTask&) override { fail_(); }
    void MaintenanceWindowUpdated(ak::MaintenanceWindowEventType, pk::CUtcDateTime, pk::CUtcDateTime) override {}

private:
    std::function<void()> fail_;
};

TEST_F(EngineSDKJobsTest, ADispatchThatThrowsAnswersOneWithTheReason) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* reason;
    };
    // Only the message reaches the caller; the function name "f", the file and the line given to
    // the pk exceptions do not. The thrown 7 carries no message at all, which is why its reason is
    // "unknown error".
    const std::vector<Case> cases{
        {"invalid operation",
         [] { throw pk::CInvalidOperationException("The engine's program is gone", "f", __FILE__, __LINE__); },
         "The engine's program is gone"},
        {"access denied", [] { throw pk::CAccessDeniedException("Access denied.", "f", __FILE__, __LINE__); },
         "Access denied."},
        {"standard exception", [] { throw std::runtime_error("out of sockets"); }, "out of sockets"},
        {"anything else", [] { throw 7; }, "unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto services = doubles_.services();
        services.makeTaskDispatcher = qvagentd::given(std::make_shared<ThrowingDispatcher>(c.fail));
        daemon_.reset();
        // Built without recorder_.Bind, so the services go in with the throwing dispatcher just as
        // it was set above.
        daemon_ = std::make_unique<qvagentd::qvagentd>(std::move(services));
        EXPECT_EQ(ns::Value(call([&](auto& s, Reply r) {
                      s.dispatchJobById(kUpdater, kCheckIn, ak::ids::CheckInParameter, false, r);
                  })),
                  ns::Value(failure(1, c.reason)));
        // The form that carries data must give the same answer as the one by id, also with
        // localOnly set.
        EXPECT_EQ(ns::Value(call([&](auto& s, Reply r) { s.dispatchJob(kUpdater, kCheckIn, ns::Data{1}, true, r); })),
                  ns::Value(failure(1, c.reason)));
    }
}

// ---- running jobs ----

TEST(EngineSDKRunningJobs, EachEntryDescribesItsJobsRecord) {
    // Fixed times, 60 seconds apart, let the start and end entries be compared exactly.
    const ns::Date start = ns::Date::dateWithTimeIntervalSince1970(1'700'000'000);
    const ns::Date end = ns::Date::dateWithTimeIntervalSince1970(1'700'000'060);
    struct Case {
        const char* name;
        int64_t type;
        int64_t status;
        std::string data;
        // When false, no times are set on the record and both time keys must be absent from the
        // entry.
        bool times;
        bool cancelable;
        // Empty when the entry must have no "Command Line" key.
        std::optional<std::string> commandLine;
    };
    // A command line task is not cancelable even while running. RPC and service tasks are, until a
    // cancel is pending. "Command Line" appears only for a command line task whose data is
    // non-empty UTF-8: the RPC task with "--scan /" has none, nor do the bytes ff fe, which cannot
    // occur in UTF-8.
    const std::vector<Case> cases{
        {"command line running", RunnableParameters::kCommandLine, RunnableParameters::kRunning, "--scan /", true,
         false, "--scan /"},
        {"command line without data", RunnableParameters::kCommandLine, RunnableParameters::kRunning, "", false, false,
         std::nullopt},
        {"command line, no UTF-8", RunnableParameters::kCommandLine, RunnableParameters::kRunning, "\xff\xfe", false,
         false, std::nullopt},
        {"RPC running", RunnableParameters::kRPC, RunnableParameters::kRunning, "--scan /", true, true, std::nullopt},
        {"RPC pending", RunnableParameters::kRPC, RunnableParameters::kPending, "", false, true, std::nullopt},
        {"service pending", RunnableParameters::kService, RunnableParameters::kPending, "", false, true, std::nullopt},
        {"service cancel pending", RunnableParameters::kService, RunnableParameters::kCancelPending, "", true, false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto task = enginesdktest::task(c.type, c.data);
        // The status is set straight on the record. runningJobsDictionary works from the map it is
        // given, so these cases need neither a daemon nor a dispatcher.
        task->setStatus(c.status);
        if (c.times) {
            task->setStartTime(start);
            task->setEndTime(end);
        }
        const std::string jobId = task->jobId()->UUIDString();
        // The job's id text is expected twice, as the key of the entry and as its "Task Id".
        ns::Dictionary expected{{"Cancelable", c.cancelable},
                                {"Engine Id", task->engineId()->UUIDString()},
                                {"Operation Id", task->operationId()->UUIDString()},
                                {"Task Id", jobId}};
        if (c.commandLine) expected["Command Line"] = *c.commandLine;
        if (c.times) {
            expected["Start Time"] = start;
            expected["End Time"] = end;
        }
        EXPECT_EQ(ns::Value(EngineSDKV1_0::runningJobsDictionary({{jobId, task}})),
                  ns::Value(ns::Dictionary{{jobId, expected}}));
    }
    EXPECT_TRUE(EngineSDKV1_0::runningJobsDictionary({}).empty());
}

// ---- check-in, updater, schedules, MQTT ----

TEST_F(EngineSDKJobsTest, CheckInAndUpdateAllAnswersZeroWithTheCheckInsOwnReply) {
    // The outer reply is a success for either status. Whether the check-in itself went well can be
    // read only from the dictionary nested under "Dictionary Value".
    for (int64_t status : {0, 1}) {
        SCOPED_TRACE(status);
        const ns::Dictionary checkIn{{"status", status}, {"description", "check-in said " + std::to_string(status)}};
        doubles_.answerCheckIns(checkIn);
        EXPECT_EQ(ns::Value(call([](auto& s, Reply r) { s.dispatchCheckInAndUpdateAll("unused", r); })),
                  ns::Value(enginesdk::successReply("check in and update called", {{"Dictionary Value", checkIn}})));
    }
    // One updater call for each of the two rounds.
    EXPECT_EQ(doubles_.counts().updaterCalls, std::vector<std::string>({"checkinAndUpdateAll", "checkinAndUpdateAll"}));

    // An updater that fails still gets the engine an answer: 1 and the reason.
    auto calls = std::make_shared<bxtest::MaintenanceCalls>();
    calls->updaterFailure = "the console is unreachable";
    auto services = doubles_.services();
    // The replacement updater notes its calls in its own MaintenanceCalls, and the failure text
    // set there is what comes back as the reason.
    services.makeUpdater = qvagentd::given(std::make_shared<bxtest::RecordingUpdater>(calls));
    makeDaemon(std::move(services));
    EXPECT_EQ(ns::Value(call([](auto& s, Reply r) { s.dispatchCheckInAndUpdateAll(std::nullopt, r); })),
              ns::Value(failure(1, "the console is unreachable")));
}

TEST_F(EngineSDKJobsTest, RegisterUpdaterHandsOnlyAValidCodeOn) {
    auto engine = bxtest::RecordingEngine::start();
    ASSERT_TRUE(engine);
    // A word, an empty text, and 40 hexadecimal digits: being hexadecimal is not enough, the code
    // must parse as a UUID.
    for (const std::string& code : {std::string("verification"), std::string(""), std::string(40, 'A')}) {
        EXPECT_EQ(ns::Value(call([&](auto& s, Reply r) { s.registerUpdater(code, engine->endpoint(), r); })),
                  ns::Value(failure(1, "Verification code is invalid")));
    }
    EXPECT_TRUE(doubles_.counts().updatesRunning.empty());

    const ns::UUID code = ns::UUID::random();
    const ns::Dictionary reply =
        call([&](auto& s, Reply r) { s.registerUpdater(code.UUIDString(), engine->endpoint(), r); });
    // Success here is the "Error" key alone, without a description, unlike the other calls'
    // success replies.
    EXPECT_EQ(ns::Value(reply), ns::Value(ns::Dictionary{{"Error", 0}}));
    const auto updates = doubles_.counts().updatesRunning;
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].code, code);
    ASSERT_TRUE(updates[0].endpoint);
    // Compares the endpoints themselves, not the pointers to them.
    EXPECT_EQ(*updates[0].endpoint, *engine->endpoint());
}

TEST_F(EngineSDKJobsTest, MqttConnectionChangesReachTheServiceAndTheEngines) {
    // The state is passed on as given, without a check against known names; even the empty text
    // arrives.
    for (const std::string state : {"Connecting", "Connected", ""}) {
        EXPECT_EQ(ns::Value(call([&](auto& s, Reply r) { s.notifyMQTTConnectionChange(state, r); })),
                  ns::Value(enginesdk::successReply("Agent notified")));
    }
    EXPECT_EQ(doubles_.counts().mqttConnectionStates, std::vector<std::string>({"Connecting", "Connected", ""}));

    // The daemon's own service management posts the framework event.
    auto services = doubles_.services();
    services.makeMqttService = bxtest::withDownloadDoubles().makeMqttService;
    // services() returned a new set, so the recording updater has to be put in again, as in SetUp.
    services.makeUpdater = qvagentd::given(doubles_.updater());
    makeDaemon(std::move(services));
    // The doubles outlive the replaced daemon, so only events added after this point are counted.
    const size_t before = doubles_.counts().events.size();
    for (const std::string state : {"Connecting", "Connected", "connected"})
        call([&](auto& s, Reply r) { s.notifyMQTTConnectionChange(state, r); });
    const auto events = doubles_.counts().events;
    ASSERT_EQ(events.size(), before + 3);
    // Only the exact text "Connected" gives 256. "Connecting" and the lower-case "connected" both
    // give 512, so the comparison is case sensitive.
    const std::vector<uint64_t> what{512, 256, 512};
    for (size_t i = 0; i < what.size(); ++i)
        EXPECT_EQ(ns::Value(events[before + i]),
                  ns::Value(ns::Dictionary{{"eventType", uint64_t{1}}, {"what", what[i]}}));
}

TEST_F(EngineSDKJobsTest, EnableScheduleAnswersWhetherTheSchedulerDid) {
    ns::ErrorPtr error;
    // Asks the daemon directly first, to learn the error text that the reply must repeat after
    // "Schedule not enabled. ". The test thus does not fix the scheduler's own wording.
    ASSERT_FALSE(daemon_->enableSchedule("No such schedule", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(ns::Value(call([](auto& s, Reply r) { s.enableSchedule("No such schedule", r); })),
              ns::Value(failure(1, "Schedule not enabled. " + error->localizedDescription())));

    // After a reload the built-in on-demand items are there.
    daemon_->frameWorkUpdated();
    EXPECT_EQ(ns::Value(call([](auto& s, Reply r) { s.enableSchedule("PostBootFWUpdate", r); })),
              ns::Value(enginesdk::successReply("Schedule enabled.")));
}

// A service made without its daemon core still answers every call it serves.
TEST(EngineSDKJobsWithoutCore, EveryCallAnswersOneWithTheReason) {
    // An administrator as peer, so the failures below cannot be put down to the caller's lack of
    // rights.
    const auto service = EngineSDKV1_0::withPeer(XPCSecurity::madeUpPeer(true), nullptr, {},
                                                 EngineAgentServices::platform(bxtest::programContext()));
    // A valid UUID, so that no call is turned away for its id before it comes to need the core.
    const std::string id = ns::UUID::random().UUIDString();
    const std::vector<Call> calls{
        [&](auto& s, Reply r) { s.completeJob(id, r); },
        [&](auto& s, Reply r) { s.cancelJob(id, r); },
        [&](auto& s, Reply r) { s.registerUpdater(id, nullptr, r); },
        [&](auto& s, Reply r) { s.dispatchJobById(id, id, "x", false, r); },
        [&](auto& s, Reply r) { s.dispatchJob(id, id, std::nullopt, false, r); },
        [](auto& s, Reply r) { s.dispatchCheckInAndUpdateAll(std::nullopt, r); },
        [](auto& s, Reply r) { s.getRunningJobs(r); },
        [](auto& s, Reply r) { s.enableSchedule("s", r); },
        [](auto& s, Reply r) { s.notifyMQTTConnectionChange("Connected", r); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<ns::Dictionary> replies;
        calls[i](*service, [&](ns::Dictionary reply) { replies.push_back(std::move(reply)); });
        // Stops the test if a call gave no reply or several, before replies[0] is read.
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(ns::Value(replies[0]),
                  ns::Value(failure(1, "the engine SDK service was made without its daemon core")));
    }
}

}  // namespace
