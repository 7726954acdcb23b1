// Reboot locks and reboot requests for engines: the serving class in process against the engine SDK test
// daemon, whose reboot control is the recording double; the control lock's outcome reaches an engine
// listener of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/Bridge/DateConversions.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "qvagentd/EngineSDK/EngineSDKV1_5.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/TraceLines.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;

// The same GUID is written as text in the assertions below, in upper case, so a conversion that
// changed byte order or letter case on the way to the engine would show up as a different string.
const pk::CGuid kLock("6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB");
// 2030-03-17T17:46:40Z (the core counts ticks from 1970).
const pk::CUtcDateTime kExpiration(1'900'000'000LL * pk::CUtcDateTime::TicksPerSecond);

// The engine's side of a control lock: what the daemon delivered on the listener.
class EngineListener final : public RebootLockRequestProtocol {
public:
    // One callback's arguments, copied so that a test can inspect them after the connection that
    // brought them has gone.
    struct Delivered {
        ns::UUID requestId;
        std::optional<ns::UUID> lockId;
        ns::Value expiration;
        ns::ErrorPtr error;
    };

    // The delegate is set before resume, because a connection that arrived without one would find
    // nobody to export the callback object to it.
    EngineListener() {
        listener_->setDelegate(delegate_);
        listener_->resume();
    }
    // Invalidating first stops deliveries before the members they write to are destroyed.
    ~EngineListener() override { listener_->invalidate(); }

    std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint() const { return listener_->endpoint(); }

    // Runs when the daemon calls back, possibly while the test's thread sits in waitForOne, so the
    // vector is touched only under the mutex. Both signal and append happen inside the lock, so
    // the waiter sees the entry as soon as it wakes.
    void acquireRebootLockRequestCompleted(const ns::UUID& requestId, const std::optional<ns::UUID>& lockId,
                                           const ns::Value& expiration, const ns::ErrorPtr& error) override {
        std::lock_guard lock(mutex_);
        delivered_.push_back({requestId, lockId, expiration, error});
        changed_.notify_all();
    }

    // Returns a copy of the first delivery, or nullopt after 30 seconds without one. Later
    // deliveries stay in the vector and are not looked at.
    std::optional<Delivered> waitForOne() {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so an outcome delivered before the test began
        // to wait is still found, and a spurious wakeup does not end the wait.
        if (!changed_.wait_for(lock, 30s, [&] { return !delivered_.empty(); })) return std::nullopt;
        return delivered_.front();
    }

private:
    // Accepts each connection and exports the owning listener on it. It keeps a raw pointer back,
    // since the owner holds the delegate in a shared pointer and an owning pointer here would form
    // a cycle.
    class Delegate final : public ns::NSXPCListenerDelegate {
    public:
        explicit Delegate(EngineListener* owner) : owner_(owner) {}
        bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
            // Interface and exported object are both in place before resume, so the first message
            // finds its receiver. The exported pointer is made with the aliasing constructor from
            // an empty shared_ptr: it points at the owner but has no reference count and never
            // deletes it.
            connection->setExportedInterface(RebootLockRequestProtocolInterface());
            // The listener outlives every connection it accepted: the test ends it last.
            connection->setExportedObject<RebootLockRequestProtocol>(
                std::shared_ptr<RebootLockRequestProtocol>(std::shared_ptr<void>(), owner_));
            connection->resume();
            return true;
        }

    private:
        EngineListener* owner_;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivered> delivered_;
    // Built with this while the listener is still being constructed, which is fine because the
    // delegate only stores the pointer. Members are destroyed in reverse order, so listener_ goes
    // before the delegate and the mutex it relies on.
    std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>(this);
    std::shared_ptr<ns::NSXPCListener> listener_ = ns::NSXPCListener::anonymousListener();
};

// Each test gets its own daemon, and with it a fresh set of recorded calls and control lock
// completions; that is why tests can use index 0 and exact counts.
class EngineRebootLocks : public ::testing::Test {
protected:
    // Makes a new serving object on each call. Callers use it as a temporary that dies at the end
    // of the statement, so whatever arrives later, such as a control lock's outcome, cannot depend
    // on it.
    std::shared_ptr<EngineSDKV1_5> Served() { return std::make_shared<EngineSDKV1_5>(daemon_.coreHandle()); }
    bxtest::CoreServiceDoubles& Locks() { return daemon_.doubles(); }
    // Works on a snapshot of the recorded calls. With none recorded it fails the test and returns
    // an empty call, because back() on an empty vector is undefined.
    bxtest::CoreServiceDoubles::RebootLockCall LastCall() {
        const auto calls = Locks().rebootLockCalls();
        if (calls.empty()) {
            ADD_FAILURE() << "reboot control was not called";
            return {};
        }
        return calls.back();
    }

    // Asks for a control lock for the listener; the immediate reply's error.
    ns::ErrorPtr AskControlLock(const ns::UUID& requestId, const std::shared_ptr<const ns::NSXPCListenerEndpoint>& at,
                                std::optional<uint32_t> criticality = std::nullopt) {
        // A placeholder error that only the reply replaces. If the reply never runs, the caller
        // sees a non-null error and its EXPECT_FALSE fails, instead of taking silence for success.
        ns::ErrorPtr answered = ns::Error::make("unanswered", 1, "unanswered");
        // Writes to a local by reference, so the reply has to run before acquireRebootControlLock
        // returns.
        auto reply = [&](ns::ErrorPtr error) { answered = std::move(error); };
        // Picks between two overloads: without a criticality the serving class must supply its own
        // default. The lifetime of 30.5 and the timeout of 10.0 are chosen so that one needs
        // rounding up and the other does not.
        if (criticality)
            Served()->acquireRebootControlLock("patching", *criticality, 30.5, 10.0, requestId, at, reply);
        else
            Served()->acquireRebootControlLock("patching", 30.5, 10.0, requestId, at, reply);
        return answered;
    }

    enginesdktest::EngineSDKTestDaemon daemon_;
};

// Checks domain and code exactly but the text only as a substring, so descriptions may carry more
// around it. The ASSERT leaves this helper before a null error is dereferenced. Codes are compared
// as 64-bit numbers, so 0x80004005 is the positive 2147500037.
void ExpectError(const ns::ErrorPtr& error, const std::string& domain, int64_t code, const std::string& text) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), domain);
    EXPECT_EQ(error->code(), code);
    EXPECT_NE(error->localizedDescription().find(text), std::string::npos) << error->localizedDescription();
}

}  // namespace

// Seconds reach reboot control rounded up to whole seconds; what no count can hold is clamped, not undefined.
TEST(EngineRebootLockSeconds, AreRoundedUpAndClamped) {
    struct Case {
        double seconds;
        uint32_t whole;
    };
    // Any fraction counts as a full second, so 0.2 gives 1 and 600.000001 gives 601, while 600.0
    // stays 600. Negative values and NaN give 0; 1e12 and infinity stop at UINT32_MAX.
    const std::vector<Case> cases = {
        {0.2, 1},  {600.0, 600},      {600.000001, 601},  {0.0, 0},
        {-5.0, 0}, {std::nan(""), 0}, {1e12, UINT32_MAX}, {std::numeric_limits<double>::infinity(), UINT32_MAX}};
    for (const auto& c : cases) EXPECT_EQ(EngineSDKV1_5::wholeSeconds(c.seconds), c.whole) << c.seconds;
}

// Results 1 to 6 have texts of their own. The value 0, which means the lock was granted, and
// anything above 6 fall back to "unknown error", so the lookup has to be bounded on both sides.
TEST(EngineRebootLockSeconds, EveryFinalResultHasItsText) {
    const std::vector<std::pair<uint32_t, std::string>> texts = {{1, "lock denied due to other locks"},
                                                                 {2, "lock denied by user"},
                                                                 {3, "lock denied because a reboot is already pending"},
                                                                 {4, "lock denied by policy"},
                                                                 {5, "timeout waiting for reboot lock"},
                                                                 {6, "an internal error occurred"},
                                                                 {0, "unknown error"},
                                                                 {7, "unknown error"},
                                                                 {0xFFFFFFFFu, "unknown error"}};
    for (const auto& [result, text] : texts) EXPECT_EQ(EngineSDKV1_5::lockResultText(result), text) << result;
}

TEST_F(EngineRebootLocks, APreventLockPassesWholeSecondsAndAnswersTheLockAndItsExpiration) {
    // 0.2 must reach reboot control as 1, not as a lifetime of 0; 600.0 must arrive unchanged.
    for (const auto& [seconds, whole] : std::vector<std::pair<double, uint32_t>>{{0.2, 1}, {600.0, 600}}) {
        Locks().scriptRebootLock("AcquireRebootPreventLock", {0, kLock, kExpiration});
        std::optional<ns::UUID> id;
        ns::Value date;
        // Starts as an error so that the null check below also proves that the reply ran.
        ns::ErrorPtr error = ns::Error::make("unanswered", 1, "unanswered");
        // The reply fills locals that are read on the very next lines, so this call has to answer
        // before it returns.
        Served()->acquireRebootPreventLock(seconds, [&](std::optional<ns::UUID> i, ns::Value d, ns::ErrorPtr e) {
            id = i;
            date = d;
            error = e;
        });
        EXPECT_EQ(LastCall().method, "AcquireRebootPreventLock");
        EXPECT_EQ(LastCall().lifetime, whole) << seconds;
        EXPECT_FALSE(error);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->UUIDString(), "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB");
        ASSERT_TRUE(date.date());
        // Converting the date back and comparing it with the core's own time shows that the trip
        // through the native date loses nothing for this value.
        EXPECT_EQ(convertNativeToX(date.date()), kExpiration);
    }
}

// Each call's refusal answers the "RebootLocks" error with reboot control's result and the call's text, and
// nil values; the log has the result.
TEST_F(EngineRebootLocks, EachRefusalAnswersRebootControlsResultWithTheCallsText) {
    // Created before any call is made, so that it catches the log lines the refusals write.
    bxtest::TraceLines lines;
    const ns::UUID lock = *convertXToNative(kLock).uuid();
    // The four calls have different signatures; the call member hides that and reduces each to its
    // error and whether its values were nil.
    struct Case {
        std::string method;
        uint32_t result;
        std::string text;
        std::function<std::pair<ns::ErrorPtr, bool>(EngineSDKV1_5&)> call;  // the error, and whether values were nil
    };
    // Each row uses a different result (4, 2, 6, 1), so an answer with a fixed or mixed-up code
    // cannot pass. Row order matters: the check after the loop takes recorded call 1 to be the
    // release.
    const std::vector<Case> cases = {
        {"AcquireRebootPreventLock", 4, "Error acquiring reboot prevent lock",
         [](EngineSDKV1_5& sdk) {
             // Starts as a null error and false, so a reply that never runs fails both checks in
             // the loop.
             std::pair<ns::ErrorPtr, bool> out;
             sdk.acquireRebootPreventLock(5, [&](std::optional<ns::UUID> i, ns::Value d, ns::ErrorPtr e) {
                 out = {e, !i && d.isEmpty()};
             });
             return out;
         }},
        {"ReleaseRebootLock", 2, "Error releasing reboot lock",
         [&](EngineSDKV1_5& sdk) {
             std::pair<ns::ErrorPtr, bool> out;
             // A release answers nothing but an error, so there are no values to test and the flag
             // is simply true.
             sdk.releaseRebootLock(lock, [&](ns::ErrorPtr e) { out = {e, true}; });
             return out;
         }},
        {"ExtendRebootLockLifeTime", 6, "Error extending reboot lock life time",
         [&](EngineSDKV1_5& sdk) {
             std::pair<ns::ErrorPtr, bool> out;
             sdk.renewRebootLock(lock, 9, [&](ns::Value d, ns::ErrorPtr e) { out = {e, d.isEmpty()}; });
             return out;
         }},
        {"GetRebootLockExpirationTime", 1, "Error getting reboot lock expiration time",
         [&](EngineSDKV1_5& sdk) {
             std::pair<ns::ErrorPtr, bool> out;
             sdk.getExpirationTimeForRebootLock(lock, [&](ns::Value d, ns::ErrorPtr e) { out = {e, d.isEmpty()}; });
             return out;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // A lock id and an expiration are scripted even though the result is a refusal. The nil
        // values checked below therefore show that the serving class drops them, not that there
        // were none.
        Locks().scriptRebootLock(c.method, {c.result, kLock, kExpiration});
        const auto [error, nilValues] = c.call(*Served());
        ExpectError(error, "RebootLocks", c.result, c.text);
        EXPECT_TRUE(nilValues);
        EXPECT_EQ(LastCall().method, c.method);
        EXPECT_EQ(lines.CountContaining("RebootLock API failed (" + std::to_string(c.result) + "): "), 1u);
        lines.Take();
    }
    // The lock ids reach reboot control as they came.
    EXPECT_EQ(Locks().rebootLockCalls().at(1).lockId, kLock);
}

TEST_F(EngineRebootLocks, RenewAndExpirationAnswerRebootControlsTimes) {
    const ns::UUID lock = *convertXToNative(kLock).uuid();
    // The scripted lock id is left empty because renewing answers only a time.
    Locks().scriptRebootLock("ExtendRebootLockLifeTime", {0, {}, kExpiration});
    ns::Value renewed;
    Served()->renewRebootLock(lock, 0.2, [&](ns::Value d, ns::ErrorPtr e) {
        EXPECT_FALSE(e);
        renewed = d;
    });
    // The lifetime of a renewal is rounded like that of a new lock: 0.2 becomes 1.
    EXPECT_EQ(LastCall().lifetime, 1u);
    ASSERT_TRUE(renewed.date());
    EXPECT_EQ(convertNativeToX(renewed.date()), kExpiration);
    Locks().scriptRebootLock("GetRebootLockExpirationTime", {0, {}, kExpiration});
    ns::Value expires;
    Served()->getExpirationTimeForRebootLock(lock, [&](ns::Value d, ns::ErrorPtr e) {
        EXPECT_FALSE(e);
        expires = d;
    });
    ASSERT_TRUE(expires.date());
    EXPECT_EQ(convertNativeToX(expires.date()), kExpiration);
}

// A request answered 4 is a failure of code 0x80004005; 0 to 3 pass as they are, the estimated time only
// when reboot control set one.
TEST_F(EngineRebootLocks, RebootRequestsPassResultsAndFailOnlyOnFour) {
    bxtest::TraceLines lines;
    struct Case {
        uint32_t result;
        std::optional<pk::CUtcDateTime> time;
    };
    // Results 0 and 1 come with a time, 2 and 3 without. Result 4 is given one on purpose, to show
    // that a failed request does not pass it on.
    for (const Case& c : std::vector<Case>{
             {0, kExpiration}, {1, kExpiration}, {2, std::nullopt}, {3, std::nullopt}, {4, kExpiration}}) {
        SCOPED_TRACE(c.result);
        Locks().scriptRebootLock("RequestReboot", {c.result, {}, c.time});
        // 99 is none of the scripted results, so a reply that never runs cannot look like a valid
        // answer.
        uint64_t result = 99;
        ns::Value estimated;
        ns::ErrorPtr error;
        Served()->requestReboot("patches", [&](uint64_t r, ns::Value d, ns::ErrorPtr e) {
            result = r;
            estimated = d;
            error = e;
        });
        EXPECT_EQ(LastCall().reason, "patches");
        // This overload takes no criticality, and 200 is what the serving class fills in.
        EXPECT_EQ(LastCall().criticality, 200u);
        // The raw result is handed over even for 4, beside the error.
        EXPECT_EQ(result, c.result);
        if (c.result == 4) {
            // The error's code is the general failure value, not reboot control's 4. The log
            // prints it as an unsigned decimal, hence 2147500037 in the line expected below.
            ExpectError(error, "RebootLocks", 0x80004005, "Reboot request failed with unknown error");
            EXPECT_TRUE(estimated.isEmpty());
            EXPECT_EQ(lines.CountContaining("RebootLock API failed (2147500037): "), 1u);
            EXPECT_EQ(lines.CountContaining("Error requesting reboot: "), 1u);
        } else {
            EXPECT_FALSE(error);
            EXPECT_EQ(estimated.date() != nullptr, c.time.has_value());
            if (c.time && estimated.date()) {
                EXPECT_EQ(convertNativeToX(estimated.date()), *c.time);
            }
        }
    }
    // A criticality given by the caller replaces the default of 200.
    Served()->requestReboot("urgent", 10, [](uint64_t, ns::Value, ns::ErrorPtr) {});
    EXPECT_EQ(LastCall().criticality, 10u);
}

TEST_F(EngineRebootLocks, AControlLockWithoutCriticalityAsksWith200AndRoundsItsSecondsUp) {
    EngineListener engine;
    // A null error here only means that the request was accepted; the outcome comes later through
    // the listener.
    EXPECT_FALSE(AskControlLock(ns::UUID::random(), engine.endpoint()));
    auto call = LastCall();
    EXPECT_EQ(call.method, "AcquireRebootControlLock");
    EXPECT_EQ(call.reason, "patching");
    EXPECT_EQ(call.criticality, 200u);
    // 30.5 is rounded up to 31, while the timeout of 10.0 below stays 10.
    EXPECT_EQ(call.lifetime, 31u);
    EXPECT_EQ(call.timeout, 10u);
    EXPECT_FALSE(AskControlLock(ns::UUID::random(), engine.endpoint(), 50));
    EXPECT_EQ(LastCall().criticality, 50u);
}

// Refused at once: the reply carries the error and reboot control keeps no completion that matters.
TEST_F(EngineRebootLocks, AControlLockRefusedAtOnceAnswersTheError) {
    EngineListener engine;
    Locks().scriptRebootLock("AcquireRebootControlLock", {3, {}, {}});
    ExpectError(AskControlLock(ns::UUID::random(), engine.endpoint()), "RebootLocks", 3,
                "Error acquiring reboot control lock");
    // No endpoint: refused before reboot control hears of it.
    const size_t calls = Locks().rebootLockCalls().size();
    // The count was taken after the refused call above, so an equal count means that this request
    // added none. The code is the standard invalid argument HRESULT, compared as a positive
    // number.
    ExpectError(AskControlLock(ns::UUID::random(), nullptr), "RebootLocks", 0x80070057, "Missing engine endpoint");
    EXPECT_EQ(Locks().rebootLockCalls().size(), calls);
}

// Denied by policy: nil at once, then the engine hears (request id, nil, nil, the "RebootLockResult" error),
// long after the call's own connection and object are gone.
TEST_F(EngineRebootLocks, AControlLockDeniedLaterReachesTheEngineWithTheResultsError) {
    EngineListener engine;
    const ns::UUID request = ns::UUID::random();
    EXPECT_FALSE(AskControlLock(request, engine.endpoint()));
    // The call has returned and its serving object is gone, yet one completion is still held and
    // can be run.
    ASSERT_EQ(Locks().controlLockCompletions(), 1u);
    // Runs completion 0 with result 4, an empty id and the minimum time, which have to reach the
    // engine as nil values. The returned 0 tells reboot control that the engine was reached.
    EXPECT_EQ(Locks().completeControlLock(0, 4, pk::CGuid(), pk::CUtcDateTime::MinValue()), 0u);
    const auto delivered = engine.waitForOne();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->requestId, request);
    EXPECT_FALSE(delivered->lockId);
    EXPECT_TRUE(delivered->expiration.isEmpty());
    ExpectError(delivered->error, "RebootLockResult", 4, "lock denied by policy");
    // ExpectError looks only for a substring; this pins the whole text, with nothing added around
    // it.
    EXPECT_EQ(delivered->error->localizedDescription(), "lock denied by policy");
}

TEST_F(EngineRebootLocks, AGrantedControlLockReachesTheEngineWithItsIdAndExpiration) {
    EngineListener engine;
    const ns::UUID request = ns::UUID::random();
    EXPECT_FALSE(AskControlLock(request, engine.endpoint(), 100));
    // Result 0 grants the lock, so the id and the time must be passed on and no error made.
    EXPECT_EQ(Locks().completeControlLock(0, 0, kLock, kExpiration), 0u);
    const auto delivered = engine.waitForOne();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->requestId, request);
    ASSERT_TRUE(delivered->lockId);
    EXPECT_EQ(delivered->lockId->UUIDString(), "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB");
    ASSERT_TRUE(delivered->expiration.date());
    EXPECT_EQ(convertNativeToX(delivered->expiration.date()), kExpiration);
    EXPECT_FALSE(delivered->error);
}

// The engine's listener is gone: reboot control hears -6265 and the failure is logged.
TEST_F(EngineRebootLocks, AnOutcomeForAnEndpointThatIsGoneAnswersRebootControlTheFailure) {
    bxtest::TraceLines lines;
    std::shared_ptr<const ns::NSXPCListenerEndpoint> gone;
    {
        // The inner scope destroys the listener while the endpoint object lives on, so the stored
        // completion later points at something nobody serves.
        EngineListener engine;
        gone = engine.endpoint();
        EXPECT_FALSE(AskControlLock(ns::UUID::random(), gone));
    }
    // The result type is unsigned, so -6265 is compared after wrapping, as 4294961031.
    EXPECT_EQ(Locks().completeControlLock(0, 0, kLock, kExpiration), unsigned(-6265));
    // Either message will do, since the failure may be noticed when looking the engine up or when
    // calling it. The wait allows for a line that is logged after the completion has returned.
    EXPECT_TRUE(bxtest::waitUntil(
        [&] {
            return lines.CountContaining("for acquisition callback not found") +
                       lines.CountContaining("Error calling completion handler") >
                   0;
        },
        30s));
    // Comparing the whole vector also shows that the completion ran exactly once.
    EXPECT_EQ(Locks().controlLockCompletionResults(), std::vector<unsigned int>{unsigned(-6265)});
}

// Over the daemon's own listener: the class is published as version 1.5 and its values cross the connection.
TEST_F(EngineRebootLocks, VersionOneFiveIsServedOverTheConnection) {
    Locks().scriptRebootLock("AcquireRebootPreventLock", {0, kLock, kExpiration});
    ns::ErrorPtr connectionError;
    // The proxy is asked for by class name and protocol, so this fails if the daemon does not
    // publish the class under that name.
    auto proxy = daemon_.proxy<EngineSDKProtocolv1_5>("EngineSDKV1_5", &connectionError);
    std::optional<ns::UUID> id;
    ns::Value date;
    proxy->acquireRebootPreventLock(0.5, [&](std::optional<ns::UUID> i, ns::Value d, ns::ErrorPtr e) {
        EXPECT_FALSE(e);
        id = i;
        date = d;
    });
    // Checked after the call, so that a connection failing during the call is caught too, not just
    // one failing while the proxy was made.
    EXPECT_FALSE(connectionError);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->UUIDString(), "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB");
    EXPECT_TRUE(date.date());
    EXPECT_EQ(LastCall().lifetime, 1u);
}
