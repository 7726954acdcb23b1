/*
 * Exercises reboot control through its calls for prevent locks, control locks, reboot requests and
 * the state report. The fixture supplies the clock, the timer, the policy and the launcher, so a
 * test moves time with Advance and ends a prompt or a reboot tool with EndTool. Results arrive in
 * two ways: as return values, and through completions whose outcomes the requester objects record.
 * Lower criticality numbers are the more critical ones, and the policy's minimum is the highest
 * number it still lets through.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "RebootControlFixture.h"
#include "tests/support/TraceLines.h"

namespace {

using ak::reboot::TidewakeExitCode;
using ak::RebootControl::RebootLocks;
using bxtest::RebootControlTest;
using Kind = bxtest::FakeTimers::Arming::Kind;

// The id of a control lock that is still waiting, and the id a refused requester is given.
const pk::CGuid kZero;

// The helpers below run the due timer events after each call, so that work reboot control leaves
// to its timer is done before the test looks at the outcome.
class RebootLocksTest : public RebootControlTest {
protected:
    // A policy whose levels 1 to 4 and 50, 100, 200 exist; minimum as given.
    void StandardPolicy(uint32_t minimum) {
        // Each level's countdown in minutes equals its number, so a launch with initialTime 50 was
        // made with the options of level 50.
        SetPolicy(minimum, {Level(1, 1), Level(2, 2), Level(3, 3), Level(4, 4), Level(50, 50), Level(100, 100),
                            Level(200, 200)});
    }
    // The standard policy with this minimum level, or none.
    void StandardPolicyOrNone(std::optional<uint32_t> minimum) {
        if (minimum)
            StandardPolicy(*minimum);
        else
            ClearPolicy();
    }
    // Expects success, so a bare call also serves as a check that nothing refuses prevent locks at
    // that moment.
    pk::CGuid Prevent(RebootLocks& locks, uint32_t lifetime = 600) {
        pk::CGuid id;
        pk::CUtcDateTime expiration;
        EXPECT_EQ(locks.AcquireRebootPreventLock(lifetime, id, expiration), 0u);
        RunDue();
        return id;
    }
    // The return value says that the request was taken; the decision itself comes through the
    // requester's completion. A wait of 0 sets no time-out.
    void Control(RebootLocks& locks, Requester& requester, uint32_t criticality, uint32_t wait = 0,
                 uint32_t lifetime = 300, const std::string& reason = "engine") {
        EXPECT_EQ(locks.AcquireRebootControlLock(reason, lifetime, wait, criticality, requester.Completion()), 0u);
        RunDue();
    }
    // Hands back the immediate answer: 0 when the request goes ahead, 1 when it is deferred or
    // gives way to a pending one, 3 when the policy rejects it. The final code goes to the
    // outcome, if one is given.
    uint32_t Request(RebootLocks& locks, uint32_t criticality, pk::CUtcDateTime& estimated,
                     RequestOutcome* outcome = nullptr, const std::string& commandLine = std::string()) {
        const uint32_t result = locks.RequestRebootInternal("update", commandLine, criticality, estimated,
                                                            outcome ? outcome->Completion() : nullptr);
        RunDue();
        return result;
    }
};

// ---- prevent locks ----

TEST_F(RebootLocksTest, APreventLockIsCappedAt600SecondsAndLapsesThenUnlessExtended) {
    auto locks = Make(true);
    bxtest::TraceLines lines;
    pk::CGuid id;
    pk::CUtcDateTime expiration;
    ASSERT_EQ(locks->AcquireRebootPreventLock(3600, id, expiration), 0u);
    // 3600 seconds were asked for and 600 granted.
    EXPECT_EQ(expiration, At(600));
    EXPECT_EQ(lines.Count("Acquire reboot prevent lock with lifetime 3600 seconds (capped)."), 1u);
    ASSERT_TRUE(Timer()->Current());
    // The timer is armed for the moment the lock lapses.
    EXPECT_EQ(Timer()->Current()->time, At(600));

    Advance(599);
    pk::CUtcDateTime queried;
    EXPECT_EQ(locks->GetRebootLockExpirationTime(id, queried), 0u);
    EXPECT_EQ(queried, At(600));
    // The lock is gone at second 600 itself, not one second later.
    Advance(1);
    EXPECT_EQ(locks->GetRebootLockExpirationTime(id, queried), RebootLocks::kLockNotFound);
    EXPECT_TRUE(locks->GetRebootControlState().preventLocks.empty());
    // With no lock left to watch, the timer is disarmed.
    EXPECT_FALSE(Timer()->Current());

    // Extended halfway, a lock outlives its first expiration.
    const pk::CGuid second = Prevent(*locks, 600);
    Advance(300);
    ASSERT_EQ(locks->ExtendRebootLockLifeTime(second, 9999, expiration), 0u);
    // The new lifetime counts from the extension and is capped too. The lock was taken at 600 and
    // extended at 900, so it ends at 1500 and not at 1800.
    EXPECT_EQ(expiration, At(600 + 300 + 600));
    // This is second 1200, where the lock would have ended without the extension.
    Advance(300);
    EXPECT_EQ(locks->GetRebootLockExpirationTime(second, queried), 0u);
    Advance(300);
    EXPECT_EQ(locks->GetRebootLockExpirationTime(second, queried), RebootLocks::kLockNotFound);
}

TEST_F(RebootLocksTest, PreventLocksAreRefusedWhileARebootIsPendingOrAnyControlLockExists) {
    // The highest standard level is 200, so this minimum lets the whole standard policy through.
    StandardPolicy(200);
    struct Case {
        const char* what;
        std::function<void(RebootLocks&, Requester&)> setUp;
        const char* trace;
    } cases[] = {
        {"pending request",
         [&](RebootLocks& locks, Requester&) {
             // The request stays pending because the test never ends the tool it started.
             pk::CUtcDateTime estimated;
             EXPECT_EQ(Request(locks, 200, estimated), 0u);
         },
         "Reboot already requested."},
        {"waiting control lock",
         [&](RebootLocks& locks, Requester& requester) {
             // The prevent lock, taken first, keeps the control lock waiting; that is why the
             // expected trace shows a zero id.
             Prevent(locks);
             Control(locks, requester, 200);
         },
         "declined because a control lock with id 00000000-0000-0000-0000-000000000000 exists."},
        {"granted control lock", [&](RebootLocks& locks, Requester& requester) { Control(locks, requester, 200); },
         "exists."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh reboot control for each case, so that no lock or request carries over. Without
        // user notification a control lock is granted with no prompt.
        auto locks = Make(false);
        Requester requester;
        c.setUp(*locks, requester);
        bxtest::TraceLines lines;
        pk::CGuid id;
        pk::CUtcDateTime expiration;
        EXPECT_EQ(locks->AcquireRebootPreventLock(60, id, expiration), RebootLocks::kLockDenied);
        EXPECT_EQ(lines.CountContaining(c.trace), 1u);
    }
}

TEST_F(RebootLocksTest, UnknownLockIdsAnswer87AndChangeNothing) {
    auto locks = Make(true);
    const pk::CGuid held = Prevent(*locks);
    const pk::CGuid unknown = pk::CGuid::Generate();
    bxtest::TraceLines lines;
    // A marker value that shows which calls write to the parameter: a failed extension leaves it
    // alone, while a failed query sets it to the minimum date.
    pk::CUtcDateTime expiration = At(5);
    EXPECT_EQ(locks->ReleaseRebootLock(unknown), RebootLocks::kLockNotFound);
    EXPECT_EQ(locks->ExtendRebootLockLifeTime(unknown, 60, expiration), RebootLocks::kLockNotFound);
    EXPECT_EQ(expiration, At(5));
    EXPECT_EQ(locks->GetRebootLockExpirationTime(unknown, expiration), RebootLocks::kLockNotFound);
    EXPECT_EQ(expiration, pk::CUtcDateTime::MinValue());
    const std::string id = unknown.ToString('D');
    EXPECT_EQ(lines.Count("ReleaseRebootLock: lock not found: " + id + "."), 1u);
    EXPECT_EQ(lines.Count("Extend lock lifetime: lock with id " + id + " not found."), 1u);
    EXPECT_EQ(lines.Count("Get lock expiration time: lock with id " + id + " not found."), 1u);
    // The lock really held is untouched by the calls with the unknown id.
    ASSERT_EQ(locks->GetRebootControlState().preventLocks.size(), 1u);
    EXPECT_EQ(locks->GetRebootLockExpirationTime(held, expiration), 0u);
    EXPECT_EQ(expiration, At(600));
}

// ---- the control lock ----

TEST_F(RebootLocksTest, ThePolicyThresholdDecidesWhichControlLocksMayProceed) {
    // A lock may proceed when its criticality is not above the minimum and the policy has that
    // level. With minimum 3, level 3 passes and level 4 does not; 250 is below 300 but has no
    // level. Result 4 is the refusal by policy.
    struct Case {
        const char* what;
        std::optional<uint32_t> minimum;  // none: no policy
        uint32_t criticality;
        int32_t result;
    } cases[] = {
        {"no policy", std::nullopt, 1, 4}, {"minimum 3, level 1", 3, 1, 0}, {"minimum 3, level 3", 3, 3, 0},
        {"minimum 3, level 4", 3, 4, 4},   {"minimum 0", 0, 1, 4},          {"level not in the policy", 300, 250, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandardPolicyOrNone(c.minimum);
        auto locks = Make(false);
        bxtest::TraceLines lines;
        Requester requester;
        Control(*locks, requester, c.criticality, 0, 120);
        ASSERT_EQ(requester.outcomes.size(), 1u);
        EXPECT_EQ(requester.outcomes[0].result, c.result);
        if (c.result == 0) {
            // The lifetime of 120 seconds runs from the grant.
            EXPECT_EQ(requester.outcomes[0].expiration, Now() + pk::CUtcDateTime::Ticks(120 * 10'000'000LL));
            EXPECT_NE(requester.outcomes[0].lockId, kZero);
        } else {
            EXPECT_EQ(requester.outcomes[0].lockId, kZero);
            EXPECT_TRUE(locks->GetRebootControlState().controlLocks.empty());
        }
        // A minimum of 0 has the same effect as no policy at all, and both leave the same trace.
        if (!c.minimum || *c.minimum == 0) EXPECT_EQ(lines.Count("Policy defines all reboots denied"), 1u);
    }
}

TEST_F(RebootLocksTest, AWaitingControlLockTimesOutWith5AtItsDeadline) {
    StandardPolicy(200);
    auto locks = Make(true);
    // Lasts until 600, so the control lock cannot be granted within its 60 seconds.
    Prevent(*locks);
    Requester requester;
    Control(*locks, requester, 200, 60);
    ASSERT_TRUE(Timer()->Current());
    // The timer follows the earliest of the times watched: the wait ends at 60, the prevent lock
    // at 600.
    EXPECT_EQ(Timer()->Current()->time, At(60));
    Advance(59);
    EXPECT_TRUE(requester.outcomes.empty());
    Advance(1);  // the deadline reached counts
    ASSERT_EQ(requester.outcomes.size(), 1u);
    EXPECT_EQ(requester.outcomes[0].result, 5);
    EXPECT_TRUE(locks->GetRebootControlState().controlLocks.empty());
    // The lock never got past the prevent lock, so the user was never asked.
    EXPECT_TRUE(launches_.empty());
    // The prevent lock is still watched.
    ASSERT_TRUE(Timer()->Current());
    EXPECT_EQ(Timer()->Current()->time, At(600));
}

TEST_F(RebootLocksTest, APreventLockReleasedFirstLetsTheControlLockAskTheUserOrBeGranted) {
    StandardPolicy(200);
    // The clock runs on from one round to the next, so the expected times are taken from Now() and
    // not from fixed seconds.
    for (const bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "notify" : "no notify");
        launches_.clear();
        auto locks = Make(notify);
        const pk::CGuid prevent = Prevent(*locks);
        Requester requester;
        Control(*locks, requester, 100, 0, 200, "firmware");
        EXPECT_TRUE(locks->GetRebootControlState().controlLocks.at(0).lockPending);
        // Time passes while the lock waits; its 200 seconds must not have begun yet.
        Advance(10);
        ASSERT_EQ(locks->ReleaseRebootLock(prevent), 0u);
        RunDue();
        if (notify) {
            ASSERT_EQ(launches_.size(), 1u);
            // The tool is asked only for its prompt, since a control lock restarts nothing by
            // itself.
            EXPECT_TRUE(launches_[0].options.promptOnlyMode);
            EXPECT_EQ(launches_[0].options.reason, "firmware");
            EXPECT_EQ(launches_[0].options.initialTime, 100);
            EXPECT_TRUE(requester.outcomes.empty());
            // While the prompt is open, the lock carries this placeholder id. The requester learns
            // the real id with the grant.
            EXPECT_EQ(locks->GetRebootControlState().controlLocks.at(0).lockId,
                      RebootLocks::s_notificationGuid.ToString('D'));
            // Separates the launch from the answer, so the expiration below shows that the
            // lifetime starts at the user's consent.
            Advance(5);
            EndTool(ak::reboot::ok);
        } else {
            EXPECT_TRUE(launches_.empty());
        }
        ASSERT_EQ(requester.outcomes.size(), 1u);
        EXPECT_EQ(requester.outcomes[0].result, 0);
        EXPECT_EQ(requester.outcomes[0].expiration,
                  Now() + pk::CUtcDateTime::Ticks(200 * pk::CUtcDateTime::TicksPerSecond));
        pk::CUtcDateTime expiration;
        EXPECT_EQ(locks->GetRebootLockExpirationTime(requester.outcomes[0].lockId, expiration), 0u);
        // The granted lock lapses at its expiration without another word.
        Advance(200);
        EXPECT_EQ(locks->GetRebootLockExpirationTime(requester.outcomes[0].lockId, expiration),
                  RebootLocks::kLockNotFound);
        // The lapse is silent: the completion was called once, for the grant.
        EXPECT_EQ(requester.outcomes.size(), 1u);
    }
}

TEST_F(RebootLocksTest, ASecondControlLockOfEqualCriticalityIsDeniedAtOnce) {
    StandardPolicy(200);
    auto locks = Make(false);
    Requester first, second;
    // Granted at once, as there is neither a prevent lock nor a prompt.
    Control(*locks, first, 100);
    Control(*locks, second, 100);
    ASSERT_EQ(second.outcomes.size(), 1u);
    // Result 1 means that another control lock stands in the way. Equal criticality does not
    // displace the holder.
    EXPECT_EQ(second.outcomes[0].result, 1);
    ASSERT_EQ(locks->GetRebootControlState().controlLocks.size(), 1u);
    EXPECT_EQ(locks->GetRebootControlState().controlLocks[0].lockId, first.outcomes.at(0).lockId.ToString('D'));
}

TEST_F(RebootLocksTest, AMoreCriticalControlLockRemovesAGrantedOneAndGoesItsOwnWay) {
    StandardPolicy(200);
    auto locks = Make(true);
    Requester first, second;
    Control(*locks, first, 100);
    // The user's consent turns the prompt into a granted lock.
    EndTool(ak::reboot::ok);
    ASSERT_EQ(first.outcomes.size(), 1u);
    const pk::CGuid granted = first.outcomes[0].lockId;
    // Level 50 is more critical than 100, so the granted lock gives way even though its lifetime
    // has not run out.
    Control(*locks, second, 50, 0, 300, "urgent");
    EXPECT_EQ(first.outcomes.size(), 1u);  // its completion was spent at the grant
    pk::CUtcDateTime expiration;
    EXPECT_EQ(locks->GetRebootLockExpirationTime(granted, expiration), RebootLocks::kLockNotFound);
    // Consent given to the first lock does not carry over; the second one asks the user with its
    // own reason.
    ASSERT_EQ(launches_.size(), 2u);
    EXPECT_EQ(launches_[1].options.reason, "urgent");
    EndTool(ak::reboot::ok);
    ASSERT_EQ(second.outcomes.size(), 1u);
    EXPECT_EQ(second.outcomes[0].result, 0);
}

TEST_F(RebootLocksTest, AMoreCriticalRequestTakesOverThePromptOnScreen) {
    StandardPolicy(200);
    // The clock stands still in this test, so the wait end of 120 seconds is the same in both
    // rounds.
    for (const auto answer : {ak::reboot::ok, ak::reboot::cancel}) {
        SCOPED_TRACE(answer);
        launches_.clear();
        auto locks = Make(true);
        Requester first, second;
        Control(*locks, first, 100, 0, 300, "first");
        ASSERT_EQ(launches_.size(), 1u);
        Control(*locks, second, 50, 120, 300, "second");
        ASSERT_EQ(first.outcomes.size(), 1u);
        // The displaced requester is told at once and does not wait for the user's answer.
        EXPECT_EQ(first.outcomes[0].result, 1);
        EXPECT_EQ(launches_.size(), 1u);  // the prompt on screen goes on
        const auto state = locks->GetRebootControlState();
        ASSERT_EQ(state.controlLocks.size(), 1u);
        // The entry stays in place with the second request's values, and this flag records the
        // takeover.
        EXPECT_EQ(state.controlLocks[0].controlLockUpdated, true);
        EXPECT_EQ(state.controlLocks[0].criticality, 50u);
        EXPECT_EQ(state.controlLocks[0].reason, "second");
        EXPECT_EQ(state.controlLocks[0].lockWaitEndTime, At(120));
        EndTool(answer);
        if (answer == ak::reboot::ok) {
            ASSERT_EQ(second.outcomes.size(), 1u);
            // Consent to the prompt already open counts for the second request, although that
            // prompt was launched with the first one's reason.
            EXPECT_EQ(second.outcomes[0].result, 0);
        } else {
            // Cancelled: asked again, now with the second request's options.
            EXPECT_TRUE(second.outcomes.empty());
            ASSERT_EQ(launches_.size(), 2u);
            EXPECT_EQ(launches_[1].options.reason, "second");
            EXPECT_EQ(launches_[1].options.initialTime, 50);
            // No newer request has taken over since the second prompt was launched, so this cancel
            // is final and yields 2.
            EndTool(ak::reboot::cancel);
            ASSERT_EQ(second.outcomes.size(), 1u);
            EXPECT_EQ(second.outcomes[0].result, 2);
            EXPECT_EQ(launches_.size(), 2u);
        }
        EXPECT_EQ(first.outcomes.size(), 1u);
    }
}

TEST_F(RebootLocksTest, ThePromptsExitCodeDecidesTheControlLock) {
    StandardPolicy(200);
    // Only an explicit cancel stops the lock. A prompt that timed out, failed or was aborted
    // counts as consent.
    struct Case {
        TidewakeExitCode code;
        int32_t result;
    } cases[] = {{ak::reboot::ok, 0},
                 {ak::reboot::timeout, 0},
                 {ak::reboot::error, 0},
                 {ak::reboot::aborted, 0},
                 {ak::reboot::cancel, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto locks = Make(true);
        Requester requester;
        Control(*locks, requester, 200);
        EndTool(c.code);
        ASSERT_EQ(requester.outcomes.size(), 1u);
        EXPECT_EQ(requester.outcomes[0].result, c.result);
        // A granted lock stays listed until it lapses or is released, while a cancelled one is
        // removed.
        EXPECT_EQ(locks->GetRebootControlState().controlLocks.size(), c.result == 0 ? 1u : 0u);
    }
}

TEST_F(RebootLocksTest, AFailedLaunchFailsTheControlLockWith6) {
    StandardPolicy(200);
    auto locks = Make(true);
    // The fixture's launcher returns this status without recording a launch; a status other than 0
    // stands for a tool that did not start.
    launchStatus_ = -54;
    Requester requester;
    Control(*locks, requester, 200);
    ASSERT_EQ(requester.outcomes.size(), 1u);
    EXPECT_EQ(requester.outcomes[0].result, 6);
    EXPECT_EQ(requester.outcomes[0].expiration, pk::CUtcDateTime::MinValue());
    EXPECT_TRUE(locks->GetRebootControlState().controlLocks.empty());
}

TEST_F(RebootLocksTest, APromptWhoseLockWasReleasedOnlyTracesWhenItEnds) {
    StandardPolicy(200);
    auto locks = Make(true);
    Requester first, second;
    Control(*locks, first, 200);
    ASSERT_EQ(launches_.size(), 1u);
    // The placeholder id works for a release as well, and is the one the lock has while its prompt
    // is open.
    ASSERT_EQ(locks->ReleaseRebootLock(RebootLocks::s_notificationGuid), 0u);
    EXPECT_EQ(terminations_, 0);  // the prompt is not stopped
    // A later lock asks the user with a prompt of its own; the first prompt's answer is not its answer.
    Control(*locks, second, 200);
    ASSERT_EQ(launches_.size(), 2u);
    bxtest::TraceLines lines;
    // Ends the older prompt by its index while the newer one is still open.
    EndTool(ak::reboot::ok, 0);
    EXPECT_EQ(lines.Count("TidewakeCallback: Has ended but there was no lock any more. (should not happen)"), 1u);
    // Releasing a lock before it is decided ends it without calling its completion.
    EXPECT_TRUE(first.outcomes.empty());
    EXPECT_TRUE(second.outcomes.empty());
    EndTool(ak::reboot::ok, 1);
    ASSERT_EQ(second.outcomes.size(), 1u);
    EXPECT_EQ(second.outcomes[0].result, 0);
}

TEST_F(RebootLocksTest, AGrantThatCannotReachItsRequesterRemovesTheLockAndLetsARequestStart) {
    StandardPolicy(200);
    auto locks = Make(true);
    Requester requester;
    // What the completion returns tells reboot control whether the grant arrived; anything other
    // than 0 here makes it take the lock back.
    requester.answer = 1;
    Control(*locks, requester, 200);
    pk::CUtcDateTime estimated;
    EXPECT_EQ(Request(*locks, 200, estimated), 1u);  // deferred by the control lock
    EndTool(ak::reboot::ok);
    ASSERT_EQ(requester.outcomes.size(), 1u);
    // The requester was offered the grant with result 0, and it is the answer to that call which
    // undoes it.
    EXPECT_EQ(requester.outcomes[0].result, 0);
    pk::CUtcDateTime expiration;
    EXPECT_EQ(locks->GetRebootLockExpirationTime(requester.outcomes[0].lockId, expiration), RebootLocks::kLockNotFound);
    // The first launch was the prompt. The second is the deferred request, which starts because
    // the removed lock no longer holds it back.
    ASSERT_EQ(launches_.size(), 2u);
    EXPECT_FALSE(launches_[1].options.promptOnlyMode);
}

// An event of an older arming (already under way when the timer was re-armed) acts only on a target whose
// own time has come.
TEST_F(RebootLocksTest, AStaleTimerEventNeitherDropsALockEarlyNorAsksTwice) {
    StandardPolicy(200);
    {
        SCOPED_TRACE("prevent lock extended");
        auto locks = Make(true);
        const pk::CGuid id = Prevent(*locks);
        Advance(599);
        pk::CUtcDateTime expiration;
        ASSERT_EQ(locks->ExtendRebootLockLifeTime(id, 600, expiration), 0u);
        Advance(1);
        // Timers are numbered by construction, so the three blocks use 0, 1 and 2. InvokeNow
        // delivers an event although the current arming, for 1199, is not due.
        Timer(0)->InvokeNow();  // the old arming for +600
        EXPECT_EQ(locks->GetRebootLockExpirationTime(id, expiration), 0u);
        EXPECT_EQ(Timer(0)->Current()->time, At(1199));
        pk::CUtcDateTime estimated;
        // Being deferred shows that the extended lock still counts and was not merely left in the
        // list.
        EXPECT_EQ(Request(*locks, 200, estimated), 1u);
        EXPECT_TRUE(launches_.empty());
    }
    {
        SCOPED_TRACE("waiting control lock");
        auto locks = Make(true);
        // The clock already stands at 600 from the block above, so the deadline is worked out from
        // the present time.
        const pk::CUtcDateTime deadline = Now() + pk::CUtcDateTime::Ticks(60 * pk::CUtcDateTime::TicksPerSecond);
        Prevent(*locks);
        Requester requester;
        Control(*locks, requester, 200, 60);
        // Comes before the deadline, so the lock must neither be answered nor removed, and the
        // arming stays as it was.
        Timer(1)->InvokeNow();
        EXPECT_TRUE(requester.outcomes.empty());
        EXPECT_EQ(locks->GetRebootControlState().controlLocks.size(), 1u);
        EXPECT_EQ(Timer(1)->Current()->time, deadline);
    }
    {
        SCOPED_TRACE("prompt on screen");
        launches_.clear();
        auto locks = Make(true);
        Requester requester;
        Control(*locks, requester, 200, 60);
        ASSERT_EQ(launches_.size(), 1u);
        // An early event must not open a second prompt beside the one on screen.
        Timer(2)->InvokeNow();
        EXPECT_EQ(launches_.size(), 1u);
        EXPECT_TRUE(requester.outcomes.empty());
        Advance(60);  // its deadline reached: 5, and the prompt is stopped
        ASSERT_EQ(requester.outcomes.size(), 1u);
        EXPECT_EQ(requester.outcomes[0].result, 5);
        EXPECT_EQ(terminations_, 1);
    }
}

TEST_F(RebootLocksTest, DestructionAnswersAWaitingControlLockWith1AndStopsTheTool) {
    StandardPolicy(200);
    // Stands in for the platform's launcher and counts its own destruction through a pointer, as
    // the object itself is gone by the time of the check.
    struct Impl final : ak::RebootControl::IRebootLocksImpl {
        explicit Impl(int* destroyed) : destroyed(destroyed) {}
        ~Impl() override { ++*destroyed; }
        int32_t LaunchTidewake(ak::reboot::RebootOptions, ExitFunction f) override {
            function = std::move(f);
            return 0;
        }
        void TerminateTidewake() override {}
        int* destroyed;
        ExitFunction function;
    };
    int destroyed = 0;
    Requester requester;
    auto seams = Seams();
    // This seam supplies the implementation, so the constructor below is given no launcher.
    seams.createImpl = [&](const std::optional<pk::CJsonObject>&) { return std::make_unique<Impl>(&destroyed); };
    auto locks = std::make_unique<RebootLocks>(true, std::nullopt, std::nullopt, seams);
    // Keeps the control lock waiting, so its completion is still open when reboot control is
    // destroyed.
    Prevent(*locks);
    Control(*locks, requester, 200, 60);
    locks.reset();
    ASSERT_EQ(requester.outcomes.size(), 1u);
    EXPECT_EQ(requester.outcomes[0].result, 1);
    EXPECT_EQ(requester.outcomes[0].expiration, pk::CUtcDateTime::MinValue());
    // Reboot control owns the implementation and destroys it exactly once.
    EXPECT_EQ(destroyed, 1);
}

// ---- reboot requests ----

TEST_F(RebootLocksTest, ARequestWithoutLocksStartsTheToolWithTheLevelsFullOptions) {
    StandardPolicy(200);
    auto locks = Make(true);
    RequestOutcome outcome;
    pk::CUtcDateTime estimated;
    EXPECT_EQ(Request(*locks, 200, estimated, &outcome, "-w 30"), 0u);
    // The estimate is the level's countdown of 200 minutes from now, in seconds.
    EXPECT_EQ(estimated, At(200 * 60));
    ASSERT_EQ(launches_.size(), 1u);
    const auto& options = launches_[0].options;
    EXPECT_FALSE(options.promptOnlyMode);
    EXPECT_EQ(options.reason, "update");
    EXPECT_EQ(options.initialTime, 200);
    EXPECT_EQ(options.shutdownWarningDuration, 30);  // the command line laid over the level
    EXPECT_EQ(options.programName, "Test Agent");
    const auto state = locks->GetRebootControlState();
    ASSERT_EQ(state.pendingReboots.size(), 1u);
    EXPECT_EQ(state.pendingReboots[0].commandLine, "-w 30");
    // The tool's end settles the request.
    EndTool(ak::reboot::ok);
    // The completion is called when the tool ends, not when it is launched, and the request leaves
    // the list then.
    EXPECT_EQ(outcome.codes, std::vector<int32_t>{0});
    EXPECT_TRUE(locks->GetRebootControlState().pendingReboots.empty());
}

TEST_F(RebootLocksTest, RequestsThePolicyDoesNotAllowAreRejected) {
    struct Case {
        const char* what;
        std::optional<uint32_t> minimum;
        // Level 200 exists in the policy, so the second case is refused by the threshold alone.
        uint32_t criticality;
    } cases[] = {{"no policy", std::nullopt, 0}, {"minimum 100, criticality 200", 100, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandardPolicyOrNone(c.minimum);
        auto locks = Make(true);
        RequestOutcome outcome;
        pk::CUtcDateTime estimated = pk::CUtcDateTime::MinValue();
        // The caller hears of the rejection twice, with different numbers: 3 is the return value
        // and 4 the completion's code.
        EXPECT_EQ(Request(*locks, c.criticality, estimated, &outcome), 3u);
        EXPECT_EQ(outcome.codes, std::vector<int32_t>{4});
        // A rejected request does not touch the estimate.
        EXPECT_EQ(estimated, pk::CUtcDateTime::MinValue());
        EXPECT_TRUE(locks->GetRebootControlState().pendingReboots.empty());
        EXPECT_TRUE(launches_.empty());
    }
}

TEST_F(RebootLocksTest, ARequestWaitsForAPreventLockAndStartsWhenItIsReleased) {
    StandardPolicy(200);
    auto locks = Make(true);
    const pk::CGuid prevent = Prevent(*locks, 300);
    pk::CUtcDateTime estimated;
    EXPECT_EQ(Request(*locks, 200, estimated), 1u);
    // A deferred request is estimated to start when the lock in its way expires.
    EXPECT_EQ(estimated, At(300));
    EXPECT_TRUE(launches_.empty());
    // The release comes 200 seconds before that expiration, so the launch below is due to the
    // release and not to the lapse.
    Advance(100);
    ASSERT_EQ(locks->ReleaseRebootLock(prevent), 0u);
    RunDue();
    ASSERT_EQ(launches_.size(), 1u);
    // Running: due nowhere, so no timer.
    EXPECT_FALSE(Timer()->Current());
}

TEST_F(RebootLocksTest, AMoreCriticalRequestReplacesAPendingOneAndRunsIfTheUserCancels) {
    StandardPolicy(200);
    auto locks = Make(true);
    RequestOutcome first, second, third;
    pk::CUtcDateTime estimated;
    EXPECT_EQ(Request(*locks, 100, estimated, &first), 0u);
    // The running tool's countdown ends at 6000 seconds, which is 100 minutes.
    const pk::CUtcDateTime firstEstimate = estimated;
    ASSERT_EQ(launches_.size(), 1u);
    // Makes a fresh estimate distinguishable: level 50 would give 30 + 3000 = 3030 seconds and not
    // 6000.
    Advance(30);
    EXPECT_EQ(Request(*locks, 200, estimated, &second), 1u);
    // Level 200 is less critical than the pending 100, so its completion gets 4 and the pending
    // request stays as it was.
    EXPECT_EQ(second.codes, std::vector<int32_t>{4});
    EXPECT_EQ(locks->GetRebootControlState().pendingReboots.at(0).criticality, 100u);
    // Cleared so that the check below proves the call wrote the value.
    estimated = pk::CUtcDateTime::MinValue();
    EXPECT_EQ(Request(*locks, 50, estimated, &third), 0u);
    // The tool already running sets the time, so the replacement takes over its estimate.
    EXPECT_EQ(estimated, firstEstimate);
    EXPECT_EQ(first.codes, std::vector<int32_t>{4});
    EXPECT_EQ(launches_.size(), 1u);  // the running tool goes on
    const auto state = locks->GetRebootControlState();
    EXPECT_TRUE(state.pendingReboots.at(0).requestUpdated);
    EXPECT_EQ(state.pendingReboots.at(0).estimatedRebootTime, firstEstimate);

    // The cancelled prompt belonged to the replaced request, so the tool is started again with the
    // options of level 50.
    EndTool(ak::reboot::cancel);
    ASSERT_EQ(launches_.size(), 2u);
    EXPECT_EQ(launches_[1].options.initialTime, 50);
    EXPECT_TRUE(third.codes.empty());
    // Cancelled again with nothing to replace it: the request ends and nothing starts it again.
    EndTool(ak::reboot::cancel);
    EXPECT_EQ(third.codes, std::vector<int32_t>{1});
    EXPECT_TRUE(locks->GetRebootControlState().pendingReboots.empty());
    // An hour later there is still no new launch, so no timer was left behind for the ended
    // request.
    Advance(3600);
    EXPECT_EQ(launches_.size(), 2u);
}

TEST_F(RebootLocksTest, ARequestFailsWhenItsLevelIsGoneOrTheToolCannotStart) {
    StandardPolicy(200);
    {
        SCOPED_TRACE("level gone");
        auto locks = Make(true);
        const pk::CGuid prevent = Prevent(*locks);
        RequestOutcome outcome;
        pk::CUtcDateTime estimated;
        EXPECT_EQ(Request(*locks, 100, estimated, &outcome), 1u);
        // The minimum still admits criticality 100, but the level that held its options is gone by
        // the time the request could start.
        SetPolicy(200, {Level(200, 1)});
        ASSERT_EQ(locks->ReleaseRebootLock(prevent), 0u);
        RunDue();
        EXPECT_EQ(outcome.codes, std::vector<int32_t>{1});
        EXPECT_TRUE(launches_.empty());
        EXPECT_TRUE(locks->GetRebootControlState().pendingReboots.empty());
    }
    // Brings back the levels that the block above replaced.
    StandardPolicy(200);
    {
        SCOPED_TRACE("failed launch");
        auto locks = Make(true);
        launchStatus_ = -3;
        RequestOutcome outcome;
        pk::CUtcDateTime estimated;
        // The request is accepted with 0; the failed launch is reported through the completion as
        // 3.
        EXPECT_EQ(Request(*locks, 100, estimated, &outcome), 0u);
        EXPECT_EQ(outcome.codes, std::vector<int32_t>{3});
        EXPECT_TRUE(locks->GetRebootControlState().pendingReboots.empty());
        // Nothing is left to refuse a prevent lock.
        Prevent(*locks);
    }
}

TEST_F(RebootLocksTest, ABadCommandLineThrowsAndLeavesNoRequest) {
    StandardPolicy(200);
    auto locks = Make(true);
    pk::CUtcDateTime estimated;
    // The command line is checked within the call, so the exception reaches the caller directly
    // and no completion is needed. The helper is bypassed because it expects a normal return.
    EXPECT_THROW(locks->RequestRebootInternal("update", "-s 5x", 200, estimated), pk::CArgumentException);
    EXPECT_TRUE(locks->GetRebootControlState().pendingReboots.empty());
    // Would be refused if the failed request had stayed pending.
    Prevent(*locks);
}

// ---- the state report ----

TEST_F(RebootLocksTest, TheStateShowsEveryLockAndTheRequestWithTheirMembers) {
    StandardPolicy(200);
    auto locks = Make(true);
    // Asks for 900 seconds; the report below shows the capped 600.
    const pk::CGuid prevent = Prevent(*locks, 900);
    Requester requester;
    Control(*locks, requester, 50, 60, 120, "firmware");
    Requester unlimited;  // a less critical one without a time-out is refused, the first stays
    Control(*locks, unlimited, 60, 0);
    pk::CUtcDateTime estimated;
    // Deferred, so the report has a prevent lock, a waiting control lock and a request at the same
    // time.
    EXPECT_EQ(locks->RequestRebootInternal("patches", "-w 30", 200, estimated), 1u);

    auto state = locks->GetRebootControlState();
    EXPECT_EQ(state.minimumCriticality, 200u);
    EXPECT_EQ(state.criticalityLevels, (std::vector<uint32_t>{1, 2, 3, 4, 50, 100, 200}));
    ASSERT_EQ(state.preventLocks.size(), 1u);
    const auto& p = state.preventLocks[0];
    EXPECT_EQ(p.lockId, prevent.ToString('D'));
    EXPECT_EQ(p.lockLifeTimeSeconds, 600u);
    EXPECT_EQ(p.lockExpirationTime, At(600));
    EXPECT_FALSE(p.lockPending);
    // Reason, criticality and the takeover flag belong to control locks and are absent for a
    // prevent lock, not zero or false.
    EXPECT_FALSE(p.reason);
    EXPECT_FALSE(p.criticality);
    EXPECT_FALSE(p.controlLockUpdated);
    ASSERT_EQ(state.controlLocks.size(), 1u);
    const auto& c = state.controlLocks[0];
    EXPECT_EQ(c.lockId, kZero.ToString('D'));
    // The lifetime asked for is reported even though it has not begun to run.
    EXPECT_EQ(c.lockLifeTimeSeconds, 120u);
    EXPECT_EQ(c.criticality, 50u);
    EXPECT_EQ(c.controlLockUpdated, false);
    EXPECT_EQ(c.reason, "firmware");
    EXPECT_EQ(c.lockWaitEndTime, At(60));
    EXPECT_EQ(c.lockExpirationTime, At(60));  // watched at its deadline, before the prevent lock's end
    // A wait with a deadline is not flagged as pending, unlike the waiting lock without a time-out
    // in the release test above.
    EXPECT_FALSE(c.lockPending);
    ASSERT_EQ(state.pendingReboots.size(), 1u);
    const auto& r = state.pendingReboots[0];
    EXPECT_EQ(r.reason, "patches");
    EXPECT_EQ(r.criticality, 200u);
    EXPECT_EQ(r.commandLine, "-w 30");
    EXPECT_EQ(r.estimatedRebootTime, At(60));  // the control lock's expiration
    EXPECT_FALSE(r.requestUpdated);
}

TEST_F(RebootLocksTest, TheStateOfAGrantedControlLockAndTheWaitEndAtItsExtremes) {
    StandardPolicy(200);
    auto locks = Make(false);
    Requester requester;
    Control(*locks, requester, 100, 0, 120, "firmware");
    auto state = locks->GetRebootControlState();
    ASSERT_EQ(state.controlLocks.size(), 1u);
    const auto& c = state.controlLocks[0];
    EXPECT_EQ(c.lockId, requester.outcomes.at(0).lockId.ToString('D'));
    EXPECT_EQ(c.lockExpirationTime, At(120));
    EXPECT_FALSE(c.lockWaitEndTime);  // no time-out: no limit, shown as none
    EXPECT_FALSE(c.lockPending);
    EXPECT_TRUE(state.preventLocks.empty());
    EXPECT_TRUE(state.pendingReboots.empty());

    ClearPolicy();
    state = locks->GetRebootControlState();
    // Without a policy the report uses the largest 32-bit value as the minimum. This marks the
    // lack of a policy and does not mean that every level is allowed.
    EXPECT_EQ(state.minimumCriticality, 0xFFFFFFFFu);
    EXPECT_TRUE(state.criticalityLevels.empty());
    // Locks already granted do not depend on the policy being there later.
    EXPECT_EQ(state.controlLocks.size(), 1u);
}

TEST_F(RebootLocksTest, AControlWithoutItsClockSettingsOrNameIsRefused) {
    // Each function takes away one required seam and leaves the others in place, so each refusal
    // has a single cause.
    for (const auto remove : std::vector<void (*)(RebootLocks::Seams&)>{
             [](RebootLocks::Seams& s) { s.now = nullptr; }, [](RebootLocks::Seams& s) { s.rebootSettings = nullptr; },
             [](RebootLocks::Seams& s) { s.programName = nullptr; }}) {
        auto seams = Seams();
        remove(seams);
        EXPECT_THROW(RebootLocks(true, std::nullopt, Launcher(), seams), std::invalid_argument);
    }
}

TEST_F(RebootLocksTest, TheStateSaysSoWhenThePolicyCannotBeRead) {
    auto seams = Seams();
    seams.rebootSettings = []() -> std::shared_ptr<const ak::policy::CAgentRebootSettings> {
        // The report must survive a failing lookup: the error is traced and the levels look as
        // they do without a policy.
        throw std::runtime_error("container damaged");
    };
    RebootLocks locks(true, std::nullopt, Launcher(), seams);
    bxtest::TraceLines lines;
    const auto state = locks.GetRebootControlState();
    EXPECT_EQ(state.minimumCriticality, 0xFFFFFFFFu);
    EXPECT_EQ(lines.Count("Error reading reboot settings from policy: container damaged"), 1u);
}

// A caller that has the policy at hand gives its settings: they, not the reboot control's lookup, fill the
// levels, and the locks are listed either way.
TEST_F(RebootLocksTest, TheStateTakesTheCallersSettingsInPlaceOfItsOwnLookup) {
    StandardPolicy(200);
    auto locks = Make(true);
    Prevent(*locks, 900);
    auto given = std::make_shared<ak::policy::CAgentRebootSettings>();
    // Differs from the standard policy in both minimum and levels, so the report shows which
    // source was used.
    given->minimumLevel = 7;
    given->levels = {Level(9, 1), Level(7, 2)};
    int asked = 0;
    auto state = locks->GetRebootControlStateFrom([&]() -> std::shared_ptr<const ak::policy::CAgentRebootSettings> {
        ++asked;
        return given;
    });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(state.minimumCriticality, 7u);
    // The levels keep the order of the settings and are not sorted.
    EXPECT_EQ(state.criticalityLevels, (std::vector<uint32_t>{9, 7}));
    EXPECT_EQ(state.preventLocks.size(), 1u);

    // A null result is taken as no policy; it does not fall back to reboot control's own settings,
    // which are still in place here.
    state = locks->GetRebootControlStateFrom([] { return std::shared_ptr<const ak::policy::CAgentRebootSettings>(); });
    EXPECT_EQ(state.minimumCriticality, 0xFFFFFFFFu);
    EXPECT_TRUE(state.criticalityLevels.empty());

    bxtest::TraceLines lines;
    state = locks->GetRebootControlStateFrom(
        []() -> std::shared_ptr<const ak::policy::CAgentRebootSettings> { throw std::runtime_error("lookup failed"); });
    EXPECT_EQ(state.minimumCriticality, 0xFFFFFFFFu);
    // The failed lookup affects just the policy part, and the held lock is still listed.
    EXPECT_EQ(state.preventLocks.size(), 1u);
    EXPECT_EQ(lines.Count("Error reading reboot settings from policy: lookup failed"), 1u);

    // Without reboot control the record is the same but for the locks.
    const ak::RebootControl::NoRebootControl none;
    state = none.GetRebootControlStateFrom([&] { return given; });
    EXPECT_EQ(state.minimumCriticality, 7u);
    EXPECT_EQ(state.criticalityLevels, (std::vector<uint32_t>{9, 7}));
    EXPECT_TRUE(state.preventLocks.empty());
}

}  // namespace
