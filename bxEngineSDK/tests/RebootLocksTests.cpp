// Reboot locks and reboot requests for engines, in process against the engine SDK test daemon: its version
// 1.5 is the daemon's class and its reboot control the recording double, so the test plays reboot control
// (scripted answers, a control lock's completion called by hand).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Mac/Common/Bridge/DateConversions.h"
#include "bxEngineSDK/RebootLocks.h"
#include "bxEngineSDK/bxEngineSDK.h"
#include "bxEngineSDK/tests/SdkTestSupport.h"
#include "tests/support/Child.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/Stranger.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using sdktest::cText;

// The lock id that the scripted grants carry, so a release or extension recorded by the double can
// be traced back to the lock it was meant for.
const pk::CGuid kLock("6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB");
// 2030-03-17T17:46:40Z, whole seconds.
constexpr int64_t kExpirationSeconds = 1'900'000'000;
// The same moment in the daemon's own date type, handed to the double as the expiration it answers
// with.
const pk::CUtcDateTime kExpiration(kExpirationSeconds* pk::CUtcDateTime::TicksPerSecond);
// What the C functions must write for kExpiration: 1,900,000,000 seconds times 10,000,000 ticks is
// 19,000,000,000,000,000, and with the offset 640,355,968,000,000,000. It is worked out here
// without CUtcDateTime, so a mistake in the conversion under test cannot cancel itself out.
constexpr uint64_t kExpirationTicks = 621'355'968'000'000'000ULL + uint64_t(kExpirationSeconds) * 10'000'000ULL;

// What a control lock's procedure was called with.
struct Outcome {
    // Guards the fields below, because the procedure may run on another thread than the test's.
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    QVRebootLockHandle lock = nullptr;
    // Starts at a value that no test here expects, so a procedure that never ran cannot pass for
    // one that reported a result.
    uint32_t result = 99;

    // Static, so it converts to the plain function pointer the request records take. The Outcome
    // itself travels as userData and must therefore outlive the request, which is why the tests
    // keep it in a local declared before the request.
    static void procedure(QVRebootLockHandle lock, uint32_t result, void* userData) {
        auto* outcome = static_cast<Outcome*>(userData);
        std::lock_guard guard(outcome->mutex);
        ++outcome->calls;
        outcome->lock = lock;
        outcome->result = result;
        outcome->changed.notify_all();
    }
    // Waits on the count and not on the signal alone, so a call that came before the wait is seen
    // at once. False means that 30 seconds passed without a call. Taking the mutex here also lets
    // the test read lock and result afterwards without locking.
    bool waitForCall() {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, 30s, [&] { return calls > 0; });
    }
};

// Runs the C functions and the SDK classes against a daemon in the same process. A test scripts
// the answer of one reboot control method, calls the SDK, then compares both the value returned
// and the calls the double recorded. Control lock outcomes do not come from a script alone: the
// test delivers them by completeControlLock with the index of the request.
class RebootLocks : public ::testing::Test {
protected:
    bxtest::CoreServiceDoubles& Control() { return daemon_.doubles(); }
    // Filters the recorded calls by method and keeps their order, so index 0 is the first call of
    // that method whatever else was called between. Both control lock forms are recorded under the
    // one name AcquireRebootControlLock and differ by their criticality.
    std::vector<bxtest::CoreServiceDoubles::RebootLockCall> CallsOf(const std::string& method) {
        std::vector<bxtest::CoreServiceDoubles::RebootLockCall> calls;
        for (auto& call : Control().rebootLockCalls())
            if (call.method == method) calls.push_back(call);
        return calls;
    }
    // A prevent lock's handle granted by the double.
    QVRebootLockHandle PreventLock() {
        // A scripted answer holds the result code, the lock id and the expiration, in this order.
        Control().scriptRebootLock("AcquireRebootPreventLock", {0, kLock, kExpiration});
        QVRebootLockHandle handle = nullptr;
        EXPECT_EQ(AcquireRebootPreventLock(60, &handle), 0u);
        return handle;
    }

    // Must stand before services_, whose initializer asks the daemon for its delegate. Members are
    // destroyed in reverse, so the services end while the daemon still exists.
    enginesdktest::EngineSDKTestDaemon daemon_;
    sdktest::PublishedServices services_{{{"EngineSDKProtocolv1_5", daemon_.delegate("EngineSDKV1_5")}}};
};

}  // namespace

// Engines pass these records through the C interface, so a moved field would be read from the
// wrong place. In the second record criticality pushes lifeTime from 8 to 12 and timeout from 12
// to 16. The timeout then ends at 20, and the completion pointer stands at 24, which makes 40
// bytes instead of 32.
TEST(RebootLockRecords, HaveTheirFixedLayouts) {
    EXPECT_EQ(sizeof(QVAcquireRebootControlRequest), 32u);
    EXPECT_EQ(offsetof(QVAcquireRebootControlRequest, reason), 0u);
    EXPECT_EQ(offsetof(QVAcquireRebootControlRequest, lifeTime), 8u);
    EXPECT_EQ(offsetof(QVAcquireRebootControlRequest, timeout), 12u);
    EXPECT_EQ(offsetof(QVAcquireRebootControlRequest, completion), 16u);
    EXPECT_EQ(offsetof(QVAcquireRebootControlRequest, userData), 24u);
    EXPECT_EQ(sizeof(QVAcquireRebootControlRequest2), 40u);
    EXPECT_EQ(offsetof(QVAcquireRebootControlRequest2, criticality), 8u);
    EXPECT_EQ(offsetof(QVAcquireRebootControlRequest2, lifeTime), 12u);
    EXPECT_EQ(offsetof(QVAcquireRebootControlRequest2, timeout), 16u);
    EXPECT_EQ(offsetof(QVAcquireRebootControlRequest2, completion), 24u);
    EXPECT_EQ(offsetof(QVAcquireRebootControlRequest2, userData), 32u);
}

// The first form asks with 200, the second with the request's own criticality; the whole seconds pass as
// they are and the outcome waits for reboot control.
TEST_F(RebootLocks, TheControlLockFormsSendTheirCriticality) {
    Outcome first, second;
    // Lifetime 600 and timeout 30 differ on purpose: if the two were swapped on the way, the
    // checks of calls[0] would show it.
    const QVAcquireRebootControlRequest request{cText("patching"), 600, 30, Outcome::procedure, &first};
    EXPECT_EQ(AcquireRebootControlLock(&request), 0u);
    // Here 50 is the criticality, 120 the lifetime and 5 the timeout. The 0 fills the member
    // between the timeout and the completion.
    const QVAcquireRebootControlRequest2 request2{cText("urgent"), 50, 120, 5, 0, Outcome::procedure, &second};
    EXPECT_EQ(AcquireRebootControlLock2(&request2), 0u);
    const auto calls = CallsOf("AcquireRebootControlLock");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].criticality, 200u);
    EXPECT_EQ(calls[0].reason, "patching");
    EXPECT_EQ(calls[0].lifetime, 600u);
    EXPECT_EQ(calls[0].timeout, 30u);
    EXPECT_EQ(calls[1].criticality, 50u);
    EXPECT_EQ(calls[1].lifetime, 120u);
    // A return of 0 says only that the request was taken, so neither procedure may have run yet.
    EXPECT_EQ(first.calls + second.calls, 0);
    // The count is static and so shared by the whole process: a test that left a request pending
    // would spoil this number for the tests after it.
    EXPECT_EQ(bxEngineSDK::OCRebootLock::pendingRequests(), 2u);
    // Reboot control decides: both outcomes reach their own procedures.
    EXPECT_EQ(Control().completeControlLock(1, 5, pk::CGuid(), pk::CUtcDateTime::MinValue()), 0u);
    // The second request was completed first, so an implementation that matched outcomes to
    // requests by their order would call the wrong procedure here.
    ASSERT_TRUE(second.waitForCall());
    EXPECT_EQ(second.result, 5u);
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(Control().completeControlLock(0, 4, pk::CGuid(), pk::CUtcDateTime::MinValue()), 0u);
    ASSERT_TRUE(first.waitForCall());
    EXPECT_EQ(first.lock, nullptr);
    EXPECT_EQ(first.result, 4u);  // lock denied by policy
    // Polled and not read once, since a request may still be counted for a moment while its
    // procedure is running.
    EXPECT_TRUE(bxtest::waitUntil([] { return bxEngineSDK::OCRebootLock::pendingRequests() == 0; }));
}

TEST_F(RebootLocks, AGrantedControlLockGivesAHandleThatReadsAndReleasesTheLock) {
    Outcome outcome;
    const QVAcquireRebootControlRequest request{cText("patching"), 600, 30, Outcome::procedure, &outcome};
    ASSERT_EQ(AcquireRebootControlLock(&request), 0u);
    // Result 0 together with a lock id is a grant. The SDK turns the id into the handle that the
    // procedure receives.
    EXPECT_EQ(Control().completeControlLock(0, 0, kLock, kExpiration), 0u);
    ASSERT_TRUE(outcome.waitForCall());
    EXPECT_EQ(outcome.result, 0u);
    ASSERT_NE(outcome.lock, nullptr);
    // The expiration is asked of the daemon anew, so the answer to this call is scripted
    // separately from the grant.
    Control().scriptRebootLock("GetRebootLockExpirationTime", {0, {}, kExpiration});
    uint64_t ticks = 0;
    EXPECT_EQ(GetRebootLockExpirationTime(outcome.lock, &ticks), 0u);
    EXPECT_EQ(ticks, kExpirationTicks);
    EXPECT_EQ(ReleaseRebootLock(outcome.lock), 0u);
    ASSERT_EQ(CallsOf("ReleaseRebootLock").size(), 1u);
    // The handle stands for the id that came with the grant, and the release must name exactly
    // that id.
    EXPECT_EQ(CallsOf("ReleaseRebootLock")[0].lockId, kLock);
}

// Refused at once, or no daemon: the procedure has run by the time the function returns 0.
TEST_F(RebootLocks, AControlLockRefusedAtOnceCallsTheProcedureBeforeReturning) {
    // Reboot control answers 3 to the request itself, so no later completion will come. The
    // procedure hears 6 and not the 3.
    Control().scriptRebootLock("AcquireRebootControlLock", {3, {}, {}});
    Outcome refused;
    const QVAcquireRebootControlRequest request{cText("patching"), 600, 30, Outcome::procedure, &refused};
    // The function still returns 0, and the failure is told by the procedure alone. No waitForCall
    // is needed, because the call has already been made.
    EXPECT_EQ(AcquireRebootControlLock(&request), 0u);
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.lock, nullptr);
    EXPECT_EQ(refused.result, 6u);

    // The services stay stopped for as long as this object lives, here to the end of the test.
    sdktest::PublishedServices::Stopped noDaemon(services_);
    Outcome unanswered;
    const QVAcquireRebootControlRequest asked{cText("patching"), 600, 30, Outcome::procedure, &unanswered};
    EXPECT_EQ(AcquireRebootControlLock(&asked), 0u);
    EXPECT_EQ(unanswered.calls, 1);
    EXPECT_EQ(unanswered.lock, nullptr);
    EXPECT_EQ(unanswered.result, 6u);
    // A request that failed at once must not stay counted as pending, since nothing would ever
    // complete it.
    EXPECT_EQ(bxEngineSDK::OCRebootLock::pendingRequests(), 0u);
}

// Three codes are told apart here: 87 for a bad argument, 6 for a null handle and 4 for a reboot
// request without a reason.
TEST_F(RebootLocks, NullArgumentsAreRefusedBeforeTheDaemonHears) {
    Outcome outcome;
    const QVAcquireRebootControlRequest noProcedure{cText("patching"), 1, 1, nullptr, &outcome};
    const QVAcquireRebootControlRequest noReason{nullptr, 1, 1, Outcome::procedure, &outcome};
    EXPECT_EQ(AcquireRebootControlLock(nullptr), 87u);
    EXPECT_EQ(AcquireRebootControlLock2(nullptr), 87u);
    EXPECT_EQ(AcquireRebootControlLock(&noProcedure), 87u);
    EXPECT_EQ(AcquireRebootControlLock(&noReason), 87u);
    EXPECT_EQ(AcquireRebootPreventLock(5, nullptr), 87u);
    // An argument error is told by the return value alone. This is the opposite of a refused
    // request, which returns 0 and calls the procedure.
    EXPECT_EQ(outcome.calls, 0);
    // The handle is tested before the output.
    EXPECT_EQ(GetRebootLockExpirationTime(nullptr, nullptr), 6u);
    // Preset to 7 so that a write to the output would show, even a write of 0.
    uint64_t ticks = 7;
    EXPECT_EQ(GetRebootLockExpirationTime(nullptr, &ticks), 6u);
    EXPECT_EQ(ticks, 7u);
    // A live handle is needed to get past the handle test, so that the null output is what gets
    // refused.
    QVRebootLockHandle handle = PreventLock();
    EXPECT_EQ(GetRebootLockExpirationTime(handle, nullptr), 87u);
    EXPECT_EQ(ExtendRebootLockLifeTime(nullptr, 5), 6u);
    EXPECT_EQ(ReleaseRebootLock(nullptr), 6u);
    // A reboot request without a reason answers 4 and writes nothing.
    enum QVRebootResult result = QVRebootDeferredByUser;
    EXPECT_EQ(RequestReboot(nullptr, &ticks, &result), 4u);
    EXPECT_EQ(ticks, 7u);
    EXPECT_EQ(result, QVRebootDeferredByUser);
    EXPECT_EQ(ReleaseRebootLock(handle), 0u);
    // The double heard no reboot request, so the 4 came from the SDK itself.
    EXPECT_TRUE(CallsOf("RequestReboot").empty());
}

// A handle is freed by its release, also when the daemon reports an error; a second release is 6 and asks
// nobody.
TEST_F(RebootLocks, ReleasingAHandleTwiceAnswersSixTheSecondTime) {
    QVRebootLockHandle handle = PreventLock();
    ASSERT_NE(handle, nullptr);
    // The 60 is the lifetime that PreventLock asks for, passed on in whole seconds.
    EXPECT_EQ(CallsOf("AcquireRebootPreventLock").at(0).lifetime, 60u);
    EXPECT_EQ(ReleaseRebootLock(handle), 0u);
    EXPECT_EQ(ReleaseRebootLock(handle), 6u);
    // Still one recorded call after two releases, so the second was answered without the daemon.
    EXPECT_EQ(CallsOf("ReleaseRebootLock").size(), 1u);

    QVRebootLockHandle refused = PreventLock();
    // The daemon answers this release with 2. The caller gets the 2, but the handle is gone all
    // the same, as the next two calls show.
    Control().scriptRebootLock("ReleaseRebootLock", {2, {}, {}});
    EXPECT_EQ(ReleaseRebootLock(refused), 2u);
    EXPECT_EQ(ReleaseRebootLock(refused), 6u);
    // The other functions look the handle up too, so an extension after the release also gets 6
    // and not the daemon's answer.
    EXPECT_EQ(ExtendRebootLockLifeTime(refused, 5), 6u);
    // Four releases were asked for and two reached the daemon, one for each handle.
    EXPECT_EQ(CallsOf("ReleaseRebootLock").size(), 2u);
}

TEST_F(RebootLocks, ExtendingAndReadingALockPassTheDaemonsAnswers) {
    QVRebootLockHandle handle = PreventLock();
    Control().scriptRebootLock("ExtendRebootLockLifeTime", {0, {}, kExpiration});
    EXPECT_EQ(ExtendRebootLockLifeTime(handle, 90), 0u);
    EXPECT_EQ(CallsOf("ExtendRebootLockLifeTime").at(0).lifetime, 90u);
    // An extension passes reboot control's code on as it is, here 5. Reading the expiration,
    // tested next, turns the daemon's 1 into 0x80004005 instead.
    Control().scriptRebootLock("ExtendRebootLockLifeTime", {5, {}, {}});
    EXPECT_EQ(ExtendRebootLockLifeTime(handle, 90), 5u);
    Control().scriptRebootLock("GetRebootLockExpirationTime", {1, {}, {}});
    // A failed read leaves the output alone, so the 3 must still be there.
    uint64_t ticks = 3;
    EXPECT_EQ(GetRebootLockExpirationTime(handle, &ticks), 0x80004005u);
    EXPECT_EQ(ticks, 3u);
    // A prevent lock refused: no handle, reboot control's result.
    Control().scriptRebootLock("AcquireRebootPreventLock", {4, {}, {}});
    // Starts with a live handle, so the null found below proves that a refusal writes the output
    // and does not just leave it.
    QVRebootLockHandle none = handle;
    EXPECT_EQ(AcquireRebootPreventLock(60, &none), 4u);
    EXPECT_EQ(none, nullptr);
    // The refused request touched only the copy in none. The first lock is still held and can be
    // released.
    EXPECT_EQ(ReleaseRebootLock(handle), 0u);
}

TEST_F(RebootLocks, RebootRequestsPassTheResultAndTheEstimatedTime) {
    // The scripted code becomes the result value: 1 is QVRebootDeferredByLocks. A deferred reboot
    // still counts as an answered request, so the function returns 0.
    Control().scriptRebootLock("RequestReboot", {1, {}, kExpiration});
    uint64_t ticks = 0;
    // Starts with a value other than the expected one, so an output that was never written fails
    // the check.
    enum QVRebootResult result = QVRebootNotScheduled;
    EXPECT_EQ(RequestReboot(cText("patches"), &ticks, &result), 0u);
    EXPECT_EQ(result, QVRebootDeferredByLocks);
    EXPECT_EQ(ticks, kExpirationTicks);
    // The form without a criticality asks with 200, like the first control lock form.
    EXPECT_EQ(CallsOf("RequestReboot").at(0).criticality, 200u);
    EXPECT_EQ(CallsOf("RequestReboot").at(0).reason, "patches");

    // This answer has no expiration. The output then becomes 0 and does not keep the 9, so a
    // caller can tell that there is no estimate.
    Control().scriptRebootLock("RequestReboot", {0, {}, {}});
    ticks = 9;
    EXPECT_EQ(RequestReboot2(cText("now"), QVRebootCriticalityType(10), &ticks, &result), 0u);
    EXPECT_EQ(result, QVRebootScheduled);
    EXPECT_EQ(ticks, 0u);  // no estimated time
    EXPECT_EQ(CallsOf("RequestReboot").at(1).criticality, 10u);

    // Reboot control cannot schedule it: the daemon's error code and the result 4.
    Control().scriptRebootLock("RequestReboot", {4, {}, kExpiration});
    ticks = 9;
    result = QVRebootScheduled;
    EXPECT_EQ(RequestReboot(cText("now"), &ticks, &result), 0x80004005u);
    EXPECT_EQ(result, QVRebootNotScheduled);
    // The scripted answer did carry a time, yet a failed request leaves the estimated time
    // unwritten. Only the result is set.
    EXPECT_EQ(ticks, 9u);
}

// releaseLock clears the id even when the daemon refused; the object's end then asks nothing more, and a
// second release fails at once with "OCRebootLock" 6.
TEST_F(RebootLocks, AReleasedLockObjectHasNoIdAndItsEndCallsNothing) {
    Control().scriptRebootLock("AcquireRebootPreventLock", {0, kLock, kExpiration});
    ns::ErrorPtr error;
    // Uses the class beneath the C functions, where a failure is an error object with a domain and
    // a code.
    auto lock = bxEngineSDK::OCRebootLock::acquireRebootPreventLock(60, &error);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(error);
    EXPECT_EQ(lock->lockType(), "RebootPreventLock");
    EXPECT_EQ(lock->description(), "{RebootPreventLock 6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB}");
    Control().scriptRebootLock("ReleaseRebootLock", {2, {}, {}});
    // releaseLock returns its error, and a null pointer would mean success.
    const auto released = lock->releaseLock();
    ASSERT_TRUE(released);
    // The domain tells where a failure arose: "RebootLocks" carries reboot control's own code,
    // while "OCRebootLock", checked below, comes from the object itself.
    EXPECT_EQ(released->domain(), "RebootLocks");
    EXPECT_EQ(released->code(), 2);
    EXPECT_FALSE(lock->lockID());
    const auto again = lock->releaseLock();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->domain(), "OCRebootLock");
    EXPECT_EQ(again->code(), 6);
    ns::ErrorPtr extended;
    // Without an id there is no lock to extend, so the object answers 6 like the second release.
    // expirationTime likewise has nothing to return.
    EXPECT_FALSE(lock->extendLifeTime(5, &extended));
    ASSERT_TRUE(extended);
    EXPECT_EQ(extended->code(), 6);
    EXPECT_FALSE(lock->expirationTime());
    // Ends the object. The count below stays 1 because the id was cleared by the first release.
    lock.reset();
    EXPECT_EQ(CallsOf("ReleaseRebootLock").size(), 1u);
    // A lock still held is released by its end.
    Control().scriptRebootLock("AcquireRebootPreventLock", {0, kLock, kExpiration});
    // The lock is dropped in the same statement that acquires it, so the second recorded release
    // can come only from the object's end. A null error pointer is accepted.
    bxEngineSDK::OCRebootLock::acquireRebootPreventLock(60, nullptr).reset();
    EXPECT_EQ(CallsOf("ReleaseRebootLock").size(), 2u);
}

// A daemon that never answers: the classes' error is "OCRebootLock" -6265, which the C functions pass on.
TEST_F(RebootLocks, ADaemonThatNeverAnswersGivesTheNoAnswerError) {
    sdktest::PublishedServices::Stopped noDaemon(services_);
    ns::ErrorPtr error;
    EXPECT_FALSE(bxEngineSDK::OCRebootLock::acquireRebootPreventLock(60, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "OCRebootLock");
    EXPECT_EQ(error->code(), -6265);
    EXPECT_EQ(error->localizedDescription(), "Communication with the agent via XPC failed");
    QVRebootLockHandle handle = nullptr;
    // The code -6265 goes out as an unsigned 32-bit number: 4,294,967,296 - 6265 = 4,294,961,031,
    // which is 0xFFFFE787.
    EXPECT_EQ(AcquireRebootPreventLock(60, &handle), 0xFFFFE787u);
    // A request keeps its preset answer.
    uint64_t ticks = 5;
    // Starts as scheduled, so the check below shows that an unanswered request overwrites it with
    // QVRebootNotScheduled. The function returns 0x80004005 here and not the -6265 of the prevent
    // lock.
    enum QVRebootResult result = QVRebootScheduled;
    EXPECT_EQ(RequestReboot(cText("now"), &ticks, &result), 0x80004005u);
    EXPECT_EQ(result, QVRebootNotScheduled);
    EXPECT_EQ(ticks, 5u);
}

namespace {

// Version 1.5 as an agent declares it that has no criticality forms: a proxy of the six required methods.
class OlderAgentProxy final : public ns::NSXPCProxy, public EngineSDKProtocolv1_5 {
public:
    using ns::NSXPCProxy::NSXPCProxy;
    // The reply tells only whether the request was taken. The endpoint goes along so that the
    // outcome can be delivered later.
    void acquireRebootControlLock(const std::string& reason, double lifeTime, double timeout, const ns::UUID& request,
                                  const Endpoint& endpoint, ErrorReply reply) override {
        // invoke takes the reply before the arguments, although the selector names it last. The
        // arguments themselves follow in the selector's order, and the selector must be spelled as
        // in olderAgentInterface.
        invoke("acquireRebootControlLockWithReason:lifeTime:timeout:requestID:engineEndpoint:reply:", std::move(reply),
               reason, lifeTime, timeout, request, endpoint);
    }
    void acquireRebootPreventLock(double lifeTime, LockReply reply) override {
        invoke("acquireRebootPreventLockWithLifeTime:reply:", std::move(reply), lifeTime);
    }
    void releaseRebootLock(const ns::UUID& lock, ErrorReply reply) override {
        invoke("releaseRebootLockWithID:reply:", std::move(reply), lock);
    }
    void renewRebootLock(const ns::UUID& lock, double lifeTime, DateReply reply) override {
        invoke("renewRebootLockWithID:lifeTime:reply:", std::move(reply), lock, lifeTime);
    }
    void getExpirationTimeForRebootLock(const ns::UUID& lock, DateReply reply) override {
        invoke("getExpirationTimeForRebootLockWithID:reply:", std::move(reply), lock);
    }
    void requestReboot(const std::string& reason, RebootReply reply) override {
        invoke("requestRebootWithReason:reply:", std::move(reply), reason);
    }
    // Never declared by such an agent, so never sent.
    void acquireRebootControlLock(const std::string&, uint32_t, double, double, const ns::UUID&, const Endpoint&,
                                  ErrorReply) override {
        // Records a failure without throwing, so the test goes on and its later checks still
        // report.
        ADD_FAILURE() << "the criticality form was sent to an agent without it";
    }
    void requestReboot(const std::string&, uint32_t, RebootReply) override {
        ADD_FAILURE() << "the criticality form was sent to an agent without it";
    }
};

// Declares the protocol under its usual name, so the same published service answers, but lists
// only the older forms of the two overloaded methods. The SDK can learn from this declaration that
// the criticality forms are not there.
std::shared_ptr<ns::NSXPCInterface> olderAgentInterface() {
    using P = EngineSDKProtocolv1_5;
    auto interface = ns::NSXPCInterface::interfaceWithProtocol<P, OlderAgentProxy>("EngineSDKProtocolv1_5");
    // Both methods are overloaded in the protocol, so the cast is needed to say which form the
    // selector stands for.
    interface->addMethod("acquireRebootControlLockWithReason:lifeTime:timeout:requestID:engineEndpoint:reply:",
                         static_cast<void (P::*)(const std::string&, double, double, const ns::UUID&,
                                                 const P::Endpoint&, P::ErrorReply)>(&P::acquireRebootControlLock));
    interface->addMethod("requestRebootWithReason:reply:",
                         static_cast<void (P::*)(const std::string&, P::RebootReply)>(&P::requestReboot));
    // Allows an NSDate as argument 1 of the reply. Counting starts at 0, so this is the second
    // argument, the estimated time.
    interface->setClasses({"NSDate"}, "requestRebootWithReason:reply:", 1, true);
    return interface;
}

}  // namespace

// An agent whose declaration lacks the criticality forms gets the older calls, with 200 as reboot control
// then takes it, whatever criticality the engine asked for.
TEST_F(RebootLocks, AnAgentWithoutCriticalitiesGetsTheOlderCalls) {
    Outcome outcome;
    // Asks for criticality 50, which the older call cannot carry. The lifetime of 120 still has to
    // arrive.
    const QVAcquireRebootControlRequest2 request{cText("urgent"), 50, 120, 5, 0, Outcome::procedure, &outcome};
    EXPECT_EQ(bxEngineSDK::OCRebootManager::acquireRebootControlLock(&request, olderAgentInterface()), 0u);
    Control().scriptRebootLock("RequestReboot", {2, {}, {}});
    enum QVRebootResult result = QVRebootNotScheduled;
    // Criticality 10 is asked for and 200 must be recorded. The null pointer shows that a caller
    // may leave out the estimated time.
    EXPECT_EQ(bxEngineSDK::OCRebootManager::requestRebootWithReason("now", 10, nullptr, &result, olderAgentInterface()),
              0u);
    EXPECT_EQ(result, QVRebootDeferredByUser);
    ASSERT_EQ(CallsOf("AcquireRebootControlLock").size(), 1u);
    EXPECT_EQ(CallsOf("AcquireRebootControlLock")[0].criticality, 200u);
    EXPECT_EQ(CallsOf("AcquireRebootControlLock")[0].lifetime, 120u);
    ASSERT_EQ(CallsOf("RequestReboot").size(), 1u);
    EXPECT_EQ(CallsOf("RequestReboot")[0].criticality, 200u);
    // The outcome still comes.
    EXPECT_EQ(Control().completeControlLock(0, 1, pk::CGuid(), pk::CUtcDateTime::MinValue()), 0u);
    // The older call still carries the request id and the endpoint, so the completion finds its
    // procedure as before.
    ASSERT_TRUE(outcome.waitForCall());
    EXPECT_EQ(outcome.result, 1u);
}

// Hands the control lock listener at the path a grant, as whoever runs it; 1 when the connection failed.
BX_TEST_CHILD(GrantAControlLock) {
    auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(
        std::make_shared<ns::NSXPCListenerEndpoint>(arguments.at(0)));
    connection->setRemoteObjectInterface(RebootLockRequestProtocolInterface());
    // Held by a shared pointer that both handlers capture, because a handler may still run after
    // this function has returned.
    struct Outcome {
        std::promise<void> failed;
        // The invalidation handler and the proxy's error handler can both report the same refusal,
        // and setting a promise twice throws.
        std::once_flag once;
        void fail() {
            std::call_once(once, [this] { failed.set_value(); });
        }
    };
    auto outcome = std::make_shared<Outcome>();
    // Set before resume, so an end of the connection right after the start is not missed.
    connection->setInvalidationHandler([outcome] { outcome->fail(); });
    connection->resume();
    auto proxy = connection->remoteObjectProxyWithErrorHandler<RebootLockRequestProtocol>(
        [outcome](ns::ErrorPtr) { outcome->fail(); });
    // The ids are random: the test asks only whether the message gets through, not whether it
    // matches a request.
    proxy->acquireRebootLockRequestCompleted(ns::UUID::random(), ns::UUID::random(), ns::Value(), nullptr);
    // The message has no reply, so success shows only as five seconds without a failure. A run
    // that is heard therefore takes the full five seconds.
    const bool refused = outcome->failed.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    connection->setInvalidationHandler(nullptr);  // our own invalidation below is no refusal
    connection->invalidate();
    return refused ? 1 : 0;
}

// Another account could hand the engine a lock it does not hold: only root and the engine's own user reach
// the completion.
TEST(RebootLockRequestCompletion, AnotherUsersGrantIsRefusedRootsIsHeard) {
    // Changing to another user needs root, and the root half below relies on the same fact, since
    // that child simply keeps this process's user.
    if (!bxtest::canDropToStranger()) GTEST_SKIP() << "only root can run a child as another user";
    auto delegate = std::make_shared<bxEngineSDK::RebootLockRequestCompletion>();
    std::atomic<int> heard{0};
    // Counts only completions that carry a lock id. The counter is atomic because the callback
    // runs outside the test's thread.
    delegate->setCallback([&](const ns::UUID&, const std::optional<ns::UUID>& lock, const ns::Value&,
                              const ns::ErrorPtr&) { heard += lock ? 1 : 0; });
    auto listener = ns::NSXPCListener::anonymousListener();
    // The delegate decides who may connect, so it has to be in place before the listener starts
    // accepting.
    listener->setDelegate(delegate);
    listener->resume();
    const std::string path = listener->endpoint()->socketPath();
    const auto stranger = bxtest::run(bxtest::Launch::self("GrantAControlLock", {path}).as(bxtest::strangerUid()));
    // Two checks belong together: the child saw its connection end, and the callback heard
    // nothing.
    EXPECT_EQ(stranger.status, 1) << stranger.err;
    EXPECT_EQ(heard.load(), 0);
    const auto root = bxtest::run(bxtest::Launch::self("GrantAControlLock", {path}));
    EXPECT_EQ(root.status, 0) << root.err;
    // The listener hears the message in its own time, so the count is polled.
    EXPECT_TRUE(bxtest::waitUntil([&] { return heard.load() == 1; }));
    // The callback refers to the local counter, so the listener is ended before the test returns.
    listener->invalidate();
}
