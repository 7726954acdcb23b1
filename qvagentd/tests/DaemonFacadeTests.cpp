/*
 * Checks the daemon object's calls for publishing results, dispatching tasks, running the result
 * queue and controlling reboots, from the call down to the double that receives it. The fixture
 * builds a fresh daemon for each test over an in-memory store; a recorder catches dispatched jobs,
 * and the doubles keep published results and counts of what was made, started and stopped.
 * Publishing needs startResultQueue() first, because that call creates the handler. Tests that
 * need the daemon's own parts rebuild it with UseDefaultServices() or without the recorder.
 * Several tests also destroy the daemon or its core object and check what remains reachable.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "qvagentd/Agent.h"
#include "qvagentd/Impls/RebootPreventLock.h"
#include "qvagentd/dispatcher/DaemonServices.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/QaCertificate.h"
#include "tests/support/TraceLines.h"

namespace {

// Held as 64-bit values because error codes are compared as such: the unsigned literal widens to
// the positive 2147942487, where a signed 32-bit value would turn negative and never match.
constexpr int64_t kFacadeInvalidArgument = 0x80070057;
constexpr int64_t kFacadeNotImplemented = 0x80004001;
constexpr int64_t kFacadeGeneralFailure = 0x80004005;

const ns::UUID kFacadeEngine = *ns::UUID::fromString("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
const ns::UUID kFacadeOperation = *ns::UUID::fromString("11111111-2222-4333-8444-555555555555");
// Kept as text, unlike the two ids above, because the publishing calls take the document id as a
// string and parse it themselves. That lets the tests pass one that does not parse.
const std::string kFacadeDocument = "7E57D0C5-0000-4000-8000-00000000D0C5";

class DaemonFacade : public ::testing::Test {
protected:
    // Bind() takes the finished services and returns them wired to the recorder, so jobs
    // dispatched by this daemon land in recorder_ for the tests to read.
    void SetUp() override { daemon_ = std::make_unique<qvagentd::qvagentd>(recorder_.Bind(Services())); }

    // The doubles over this test's store.
    qvagentd::CoreServices Services() {
        auto services = doubles_.services();
        services.stores = store_.Stores();
        return services;
    }

    // The daemon with its own parts (the download services are doubles), but for what `adjust` changes.
    void UseDefaultServices(const std::function<void(qvagentd::CoreServices&)>& adjust = {}) {
        // The old daemon goes first, so that two daemons never work on the same store at once.
        daemon_.reset();
        auto services = bxtest::withDownloadDoubles();
        services.stores = store_.Stores();
        // Runs after the store is set and before Bind(), so a test can replace a single maker and
        // keep the rest. An empty function tests false and is skipped.
        if (adjust) adjust(services);
        daemon_ = std::make_unique<qvagentd::qvagentd>(recorder_.Bind(std::move(services)));
    }

    bxtest::MemoryConfigurationStore store_;
    bxtest::DispatchRecorder recorder_;
    bxtest::CoreServiceDoubles doubles_;
    // Declared last and therefore destroyed first, while the store, recorder and doubles it was
    // built over still exist.
    std::unique_ptr<qvagentd::qvagentd> daemon_;
};

// Before the first policy made the result queue, both publishing forms answer "No results reporter".
TEST_F(DaemonFacade, PublishingBeforeTheResultQueueExistsFails) {
    ns::ErrorPtr error;
    EXPECT_FALSE(daemon_->publishResults({1, 2, 3}, kFacadeEngine, kFacadeDocument, std::string("i"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "PublishResult");
    EXPECT_EQ(error->code(), -1728);
    EXPECT_EQ(error->localizedDescription(), "No results reporter");

    // Cleared so that the checks below can't pass on the error left by the first call.
    error.reset();
    EXPECT_FALSE(daemon_->publishError(5, std::string("failed"), kFacadeEngine, kFacadeDocument, std::nullopt, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "PublishResult");
    EXPECT_EQ(error->code(), -1728);
    // Neither refusal got as far as a handler, so the doubles have recorded nothing.
    EXPECT_TRUE(doubles_.published().empty());
}

// What each call hands the result report handler, or how it fails.
TEST_F(DaemonFacade, PublishedResultsReachTheHandlerAsTheCoreTakesThem) {
    // Creates the handler; without this call each case would end in the "No results reporter"
    // error.
    daemon_->startResultQueue();
    const pk::CGuid engine = convertNativeToX(kFacadeEngine);
    const pk::CGuid document(kFacadeDocument);
    // One call with its outcome. A case with code 0 must carry an expected value, since the loop
    // dereferences it unchecked; a case with another code leaves it empty.
    struct Case {
        const char* name;
        std::function<bool(qvagentd::qvagentd&, ns::ErrorPtr*)> call;
        int64_t code;  // 0: success
        std::optional<bxtest::CoreServiceDoubles::Published> expected;
    };
    const Case cases[] = {
        {"result with instance",
         [](qvagentd::qvagentd& d, ns::ErrorPtr* e) {
             return d.publishResults({7, 8}, kFacadeEngine, kFacadeDocument, std::string("inst-1"), e);
         },
         0, bxtest::CoreServiceDoubles::Published{engine, document, "inst-1", {7, 8}, std::nullopt, {}}},
        {"result without instance",
         [](qvagentd::qvagentd& d, ns::ErrorPtr* e) {
             // A missing instance reaches the handler as an empty string, and empty data is still
             // published.
             return d.publishResults({}, kFacadeEngine, kFacadeDocument, std::nullopt, e);
         },
         0, bxtest::CoreServiceDoubles::Published{engine, document, "", {}, std::nullopt, {}}},
        {"result with a document id that is no GUID",
         [](qvagentd::qvagentd& d, ns::ErrorPtr* e) {
             // Parsing fails before the handler is reached, so the call is refused and nothing is
             // published. The error form below treats the same text differently.
             return d.publishResults({1}, kFacadeEngine, "not-a-guid", std::nullopt, e);
         },
         kFacadeInvalidArgument, std::nullopt},
        {"error result keeps the low 32 bits of its number",
         [](qvagentd::qvagentd& d, ns::ErrorPtr* e) {
             // 0x100000007 is 2^32 + 7. The handler takes a 32-bit number, so the upper part is
             // dropped and 7 arrives.
             return d.publishError(0x100000007ull, std::string("it broke"), kFacadeEngine, kFacadeDocument,
                                   std::string("inst-2"), e);
         },
         0, bxtest::CoreServiceDoubles::Published{engine, document, "inst-2", {}, 7u, "it broke"}},
        {"error result with a document id that is no GUID goes out as the dispatcher's",
         [](qvagentd::qvagentd& d, ns::ErrorPtr* e) {
             // An error is still reported when its document id can't be parsed: the dispatcher's
             // id takes the place of the unusable one, and the call succeeds.
             return d.publishError(9, std::string("x"), kFacadeEngine, std::string("not-a-guid"), std::nullopt, e);
         },
         0, bxtest::CoreServiceDoubles::Published{engine, ak::ids::Dispatcher, "", {}, 9u, "x"}},
        {"error result without document, description or instance",
         [](qvagentd::qvagentd& d, ns::ErrorPtr* e) {
             // The missing document id also falls back to the dispatcher's, while the missing
             // description and instance become empty strings.
             return d.publishError(1, std::nullopt, kFacadeEngine, std::nullopt, std::nullopt, e);
         },
         0, bxtest::CoreServiceDoubles::Published{engine, ak::ids::Dispatcher, "", {}, 1u, ""}},
    };
    // The doubles collect results across the cases, so each one is judged by growth. The count
    // runs 1, 2, 2, 3, 4, 5; the third case is the refused one.
    size_t publishedBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with an old error in place: a success must clear it, and a failure must overwrite
        // it with its own domain and code.
        ns::ErrorPtr error = ns::Error::make("stale", 1, "left from before");
        const bool ok = c.call(*daemon_, &error);
        const auto published = doubles_.published();
        if (c.code == 0) {
            EXPECT_TRUE(ok);
            EXPECT_FALSE(error) << (error ? error->description() : "");
            // An ASSERT because back() below is undefined on an empty list.
            ASSERT_EQ(published.size(), publishedBefore + 1);
            const auto& got = published.back();
            EXPECT_EQ(got.engine, c.expected->engine);
            EXPECT_EQ(got.documentType, c.expected->documentType);
            EXPECT_EQ(got.instance, c.expected->instance);
            EXPECT_EQ(got.data, c.expected->data);
            EXPECT_EQ(got.errorNumber, c.expected->errorNumber);
            EXPECT_EQ(got.description, c.expected->description);
        } else {
            EXPECT_FALSE(ok);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain(), "PublishResults");
            EXPECT_EQ(error->code(), c.code);
            EXPECT_EQ(published.size(), publishedBefore);
        }
        publishedBefore = published.size();
    }
}

// A handler that refuses both forms as not implemented.
class RefusingHandler final : public ak::results::IResultReportHandler {
public:
    // Answers true, so the refusals in the test come from the two report methods and not from the
    // start.
    bool Start() override { return true; }
    void Stop() override {}
    ak::AgentState::ResultQueues GetResultQueues() const override { return ak::AgentState::NoResultQueues(); }
    // Throws in the caller's own thread, which lets the daemon catch the exception and turn it
    // into the error it hands back.
    void ReportResult(const pk::CGuid&, const pk::CGuid&, const std::string&, const std::vector<uint8_t>&) override {
        throw pk::CNotImplementedException("CResultReportHandler", "ReportResult", __FILE__, __LINE__);
    }
    void ReportError(const pk::CGuid&, const pk::CGuid&, const std::string&, uint32_t, const std::string&) override {
        throw pk::CNotImplementedException("CResultReportHandler", "ReportError", __FILE__, __LINE__);
    }
};

// The daemon's own handler: without a policy no queue runs, and a result is refused with that reason
// rather than dropped.
TEST_F(DaemonFacade, WithoutAPolicyTheResultQueueRefusesResults) {
    UseDefaultServices();
    daemon_->startResultQueue();
    // Runs both forms against the same daemon, since each must pass on the queue's refusal through
    // its own error parameter.
    for (const bool error : {false, true}) {
        ns::ErrorPtr failure;
        EXPECT_FALSE(
            error ? daemon_->publishError(3, std::string("d"), kFacadeEngine, kFacadeDocument, std::nullopt, &failure)
                  : daemon_->publishResults({1}, kFacadeEngine, kFacadeDocument, std::nullopt, &failure));
        ASSERT_TRUE(failure);
        // Looks for the phrase inside the description, so text around it doesn't matter.
        EXPECT_NE(failure->localizedDescription().find("Result queue is not running"), std::string::npos)
            << failure->localizedDescription();
    }
}

// Without an error out-parameter a failure is logged as discarded; a refusing handler's exception reaches
// the caller as its error.
TEST_F(DaemonFacade, DefaultHandlerRefusesAndFailuresWithoutAnErrorAreLoggedAsDiscarded) {
    // Only the maker of the result handler is replaced. Its two arguments, the MQTT client and the
    // sender facts, are ignored because the refusing handler needs neither.
    UseDefaultServices([](qvagentd::CoreServices& services) {
        services.makeResultReportHandler = [](pk::mqtt::IMqttClient*, const std::shared_ptr<ak::results::CSenderFacts>&)
            -> std::unique_ptr<ak::results::IResultReportHandler> { return std::make_unique<RefusingHandler>(); };
    });
    daemon_->startResultQueue();
    bxtest::TraceLines lines;

    ns::ErrorPtr error;
    EXPECT_FALSE(daemon_->publishResults({1}, kFacadeEngine, kFacadeDocument, std::nullopt, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "PublishResults");
    EXPECT_EQ(error->code(), kFacadeNotImplemented);
    error.reset();
    EXPECT_FALSE(daemon_->publishError(3, std::string("d"), kFacadeEngine, std::nullopt, std::nullopt, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kFacadeNotImplemented);
    // Both failures so far were given an error parameter, so the caller knows of them and no
    // discard may be logged.
    EXPECT_EQ(lines.CountContaining("will be discarded."), 0u);

    // With nullptr the caller can't learn of the failure except by the return value, so the log
    // must name the document type and the engine.
    EXPECT_FALSE(daemon_->publishResults({1}, kFacadeEngine, kFacadeDocument, std::nullopt, nullptr));
    EXPECT_EQ(lines.CountContaining("Error publishing result type " + kFacadeDocument + " for engine " +
                                    kFacadeEngine.UUIDString()),
              1u);
    // This phrase doesn't match the one for error results, which reads "The error result", so the
    // two kinds are counted apart.
    EXPECT_EQ(lines.CountContaining(". The result will be discarded."), 1u);
    // The dispatch operations' short form goes through the daemon core's dispatcher and always discards.
    auto publisher = daemon_->dispatcher().errorPublisher();
    ASSERT_TRUE(publisher);
    // This form has no error parameter and returns nothing the test could check, which leaves the
    // log line as the sign of the failure.
    publisher->publishError(4, "engine failed", kFacadeEngine);
    EXPECT_EQ(lines.CountContaining(". The error result will be discarded."), 1u);
}

// The dispatch operations' short form reaches the handler under the dispatcher's document type.
TEST_F(DaemonFacade, ShortErrorFormReachesTheHandlerThroughTheDaemonServices) {
    daemon_->startResultQueue();
    auto publisher = daemon_->dispatcher().errorPublisher();
    ASSERT_TRUE(publisher);
    // The number has its top bit set and still fits in 32 bits, so it must arrive unchanged.
    publisher->publishError(0x80004005u, "exit status 1", kFacadeEngine);
    const auto published = doubles_.published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].documentType, ak::ids::Dispatcher);
    EXPECT_EQ(published[0].errorNumber, 0x80004005u);
    EXPECT_EQ(published[0].description, "exit status 1");
    // Gone with its daemon: what its dispatcher still holds reaches nothing, and nothing else holds it.
    const std::weak_ptr<ErrorPublisher> held = publisher;
    daemon_.reset();
    // The publisher outlives its daemon here through the local pointer. The call must neither
    // crash nor deliver, so the count stays at 1.
    publisher->publishError(0x80004005u, "after the daemon", kFacadeEngine);
    EXPECT_EQ(doubles_.published().size(), 1u);
    publisher.reset();
    EXPECT_TRUE(held.expired());
}

// Dispatches one task with inline data and one with a path, and follows each returned id into the
// recorded job. With dispatch stopped, both forms must return no id, log the refusal and record no
// job.
TEST_F(DaemonFacade, DispatchedTaskRunsAsAJobOfItsOwnUnlessDispatchIsStopped) {
    // The agent updater's check-in converts without a policy, so the runnable task shows what was passed.
    const auto updater = *convertXToNative(ak::ids::AgentUpdaterEngine).uuid();
    const auto checkIn = *convertXToNative(ak::ids::CheckInOperation).uuid();
    const auto inlineId = daemon_->dispatchTask(updater, checkIn, ns::Data{'a', 'b'}, true, 2);
    const auto partId = daemon_->dispatchTask(kFacadeEngine, kFacadeOperation, std::string("tasks/x.txt"), false, 1);
    ASSERT_TRUE(inlineId);
    ASSERT_TRUE(partId);
    EXPECT_NE(*inlineId, *partId);
    // Both jobs must have been recorded before the list is read; otherwise the indexes below could
    // reach past its end.
    ASSERT_TRUE(recorder_.WaitForJobs(2));
    const auto jobs = recorder_.Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_TRUE(jobs[0].single);
    // The id handed to the caller serves as both the job's id and the id of its single task, so
    // the caller can trace either one.
    EXPECT_EQ(jobs[0].jobId, convertNativeToX(*inlineId));
    ASSERT_EQ(jobs[0].tasks.size(), 1u);
    const auto& converted = jobs[0].tasks[0];
    EXPECT_EQ(converted.taskId, convertNativeToX(*inlineId));
    EXPECT_EQ(converted.engineId, ak::ids::AgentUpdaterEngine);
    // An empty error text shows that the task was converted, which makes the fields after it worth
    // comparing.
    EXPECT_EQ(converted.error, "");
    EXPECT_EQ(converted.operationId, ak::ids::CheckInOperation);
    EXPECT_EQ(converted.data, (std::vector<uint8_t>{'a', 'b'}));
    EXPECT_TRUE(converted.localOnly);
    EXPECT_EQ(jobs[1].jobId, convertNativeToX(*partId));
    EXPECT_EQ(jobs[1].tasks[0].engineId, convertNativeToX(kFacadeEngine));

    bxtest::TraceLines lines;
    daemon_->setTaskDispatchAllowed(false);
    // Each form checks the switch for itself, hence two calls and a count of two identical log
    // lines.
    EXPECT_FALSE(daemon_->dispatchTask(kFacadeEngine, kFacadeOperation, ns::Data{}, false, 1));
    EXPECT_FALSE(daemon_->dispatchTask(kFacadeEngine, kFacadeOperation, std::string("tasks/x.txt"), false, 1));
    EXPECT_EQ(lines.CountContaining("Task dispatching currently stopped - not dispatching operation " +
                                    kFacadeOperation.UUIDString() + " for engine " + kFacadeEngine.UUIDString() + "."),
              2u);
    // Still the two jobs from before the stop: the refused calls added none.
    EXPECT_EQ(recorder_.Jobs().size(), 2u);
}

// Once the core object is gone every entry answers as "no agent instance".
TEST_F(DaemonFacade, WithoutTheCoreObjectEveryEntryRefuses) {
    // Drops the core object while the daemon object stays, so the calls below still have a valid
    // object to run on.
    daemon_->resetAgent();
    EXPECT_FALSE(daemon_->dispatchTask(kFacadeEngine, kFacadeOperation, ns::Data{}, false, 1));
    ns::ErrorPtr error;
    EXPECT_FALSE(daemon_->publishResults({}, kFacadeEngine, kFacadeDocument, std::nullopt, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1728);
    error.reset();
    EXPECT_FALSE(daemon_->enableSchedule("PostBootFWUpdate", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "Scheduler");
    EXPECT_EQ(error->code(), kFacadeGeneralFailure);
    EXPECT_EQ(error->localizedDescription(), "No agent instance");
    // These two have no error parameter, so they report the missing core by throwing.
    EXPECT_THROW(daemon_->getSchedules(0), pk::CInvalidOperationException);
    EXPECT_THROW(daemon_->getScheduleNextTrigger("PostBootFWUpdate"), pk::CInvalidOperationException);
    // These three return nothing and must pass quietly without a core. The handler count of 0
    // below shows that the start made nothing.
    daemon_->stopScheduler();
    daemon_->startResultQueue();
    daemon_->stopResultQueue();
    EXPECT_EQ(doubles_.counts().handlersMade, 0);
    // gtest runs the statement in a child process, so the abort ends the child and the test itself
    // goes on.
    EXPECT_EXIT(daemon_->qvAgent(), ::testing::KilledBySignal(SIGABRT), "");
}

// The handler and its MQTT client are made once per core object and started on every start; a failing
// start is logged and swallowed.
TEST_F(DaemonFacade, ResultQueueIsMadeOnceAndStartedEachTime) {
    // Stopping before any start finds no handler, so the stop must not be counted.
    daemon_->stopResultQueue();
    EXPECT_EQ(doubles_.counts().stops, 0);
    daemon_->startResultQueue();
    daemon_->stopResultQueue();
    daemon_->startResultQueue();
    // Start, stop, start gives two starts and one stop, on a single handler and a single MQTT
    // client: the second start reuses what the first made.
    auto counts = doubles_.counts();
    EXPECT_EQ(counts.mqttClientsMade, 1);
    EXPECT_EQ(counts.handlersMade, 1);
    EXPECT_EQ(counts.starts, 2);
    EXPECT_EQ(counts.stops, 1);

    bxtest::TraceLines lines;
    // From here the double's start fails. The call must return normally, and the existing handler
    // is kept, so the count of handlers stays at 1.
    doubles_.failStarts("queue file unwritable");
    daemon_->startResultQueue();
    EXPECT_EQ(lines.CountContaining("Error starting result reporter: queue file unwritable"), 1u);
    EXPECT_EQ(doubles_.counts().handlersMade, 1);
}

// Reboot control reaches the core's reboot locks through the core's dispatcher; the default is the real
// reboot control, which rejects every reboot without a policy. The daemon's prevent locks are held there.
TEST_F(DaemonFacade, RebootRequestsReachTheCoreRebootLocks) {
    auto requester = daemon_->dispatcher().rebootRequester();
    ASSERT_TRUE(requester);
    // Compares addresses: the dispatcher must ask the very lock object that the core holds, or
    // locks taken on one would not be seen by the other.
    EXPECT_EQ(requester.get(), daemon_->qvAgent()->m_rebootLocks.get());
    UseDefaultServices();
    // Fetched again because the daemon was rebuilt, and the earlier pointer belongs to the
    // previous one.
    requester = daemon_->dispatcher().rebootRequester();
    ASSERT_TRUE(requester);
    pk::CUtcDateTime estimated;
    EXPECT_EQ(requester->RequestRebootInternal("engine", "--restart", 200, estimated), 3u);
    {
        // The lock lasts as long as holder does. Leaving the inner block destroys it, so the list
        // of prevent locks must be empty right after.
        const auto holder = qvagentd::HoldRebootPreventLock(daemon_->qvAgent()->m_rebootLocks, 600);
        const auto state = daemon_->qvAgent()->m_rebootLocks->GetRebootControlState();
        ASSERT_EQ(state.preventLocks.size(), 1u);
        EXPECT_EQ(state.preventLocks[0].lockId, holder->LockId().ToString('D'));
    }
    EXPECT_TRUE(daemon_->qvAgent()->m_rebootLocks->GetRebootControlState().preventLocks.empty());
    // Nothing process-wide keeps it once its daemon is gone.
    const std::weak_ptr<RebootRequester> held = requester;
    // The local pointer is released before the daemon; it would otherwise keep the object alive
    // and the weak reference could not expire.
    requester.reset();
    daemon_.reset();
    EXPECT_TRUE(held.expired());
}

// With the daemon's own maker, the core's tasks go straight to the daemon's own dispatcher, which
// asks reboot control through the core's own reboot locks.
TEST_F(DaemonFacade, TheCoresTasksGoToTheDaemonsDispatcher) {
    daemon_.reset();
    // Built without the recorder's Bind(), which leaves the daemon's own dispatcher maker in
    // place.
    daemon_ = std::make_unique<qvagentd::qvagentd>(Services());
    QVAgent::CAgent& core = *daemon_->qvAgent();
    // The cast brings both sides to the same interface type. With several base classes, the
    // address of the interface part can differ from that of the whole object.
    EXPECT_EQ(core.m_taskDispatcher.get(), static_cast<ak::dispatch::ITaskDispatcher*>(&daemon_->dispatcher()));
    EXPECT_EQ(daemon_->dispatcher().rebootRequester().get(),
              static_cast<ak::RebootControl::IRebootRequester*>(core.m_rebootLocks.get()));
}

// Builds a daemon per case and reads which notify value its reboot locks were made with. The value
// is fixed at construction, so an override must be stored before the daemon is built. Without an
// override it is true.
TEST_F(DaemonFacade, RebootLocksNotifyTheUserUnlessTheQaOverrideSaysNot) {
    daemon_.reset();
    bxtest::InstallQaCertificate(store_.Low());
    const struct {
        const char* overrides;
        // The case without overrides has to come first, since overrides stay in the shared store
        // for the cases after it. In the last case "no" is a string and not a boolean, so the
        // default of true holds.
        bool notify;
    } cases[] = {{nullptr, true},
                 {R"({"RebootLockNotifyUser": false})", false},
                 {R"({"RebootLockNotifyUser": true})", true},
                 {R"({"RebootLockNotifyUser": "no"})", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overrides ? c.overrides : "none");
        if (c.overrides) bxtest::SetQaOverrides(c.overrides, store_.Low());
        // The daemon from SetUp() has already added to this list, so each case checks for one more
        // entry instead of a fixed size.
        const size_t before = doubles_.counts().rebootLockNotifyUser.size();
        daemon_ = std::make_unique<qvagentd::qvagentd>(recorder_.Bind(Services()));
        const auto made = doubles_.counts().rebootLockNotifyUser;
        ASSERT_EQ(made.size(), before + 1);
        EXPECT_EQ(made.back(), c.notify);
        // Ends this case's daemon before the next one changes the overrides in the store they
        // share.
        daemon_.reset();
    }
}

}  // namespace
