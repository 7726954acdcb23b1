#include "Common/AgentKit/reboot/RebootPreventLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "RebootControlFixture.h"
#include "tests/support/TraceLines.h"

namespace {

using ak::reboot::CRebootPreventLock;
using ak::RebootControl::RebootLocks;
using Kind = bxtest::FakeTimers::Arming::Kind;

// Reboot control that counts the calls the holder makes, passing them on to the real one.
class CountingLocks final : public ak::RebootControl::IRebootLocks {
public:
    explicit CountingLocks(std::shared_ptr<RebootLocks> locks) : locks_(std::move(locks)) {}
    using IRebootLocks::RequestRebootInternal;
    uint32_t RequestRebootInternal(const std::string& reason, const std::string& commandLine, uint32_t criticality,
                                   pk::CUtcDateTime& estimated, Completion completion) override {
        return locks_->RequestRebootInternal(reason, commandLine, criticality, estimated, std::move(completion));
    }
    uint32_t RequestReboot(const std::string& reason, uint32_t criticality, pk::CUtcDateTime& estimated,
                           Completion completion) override {
        return locks_->RequestReboot(reason, criticality, estimated, std::move(completion));
    }
    uint32_t AcquireRebootPreventLock(uint32_t lifetime, pk::CGuid& id, pk::CUtcDateTime& expiration) override {
        ++acquired;
        return locks_->AcquireRebootPreventLock(lifetime, id, expiration);
    }
    uint32_t AcquireRebootControlLock(const std::string& reason, uint32_t lifetime, uint32_t wait, uint32_t criticality,
                                      LockCompletion completion) override {
        return locks_->AcquireRebootControlLock(reason, lifetime, wait, criticality, std::move(completion));
    }
    uint32_t ReleaseRebootLock(const pk::CGuid& id) override {
        ++released;
        return locks_->ReleaseRebootLock(id);
    }
    uint32_t ExtendRebootLockLifeTime(const pk::CGuid& id, uint32_t lifetime, pk::CUtcDateTime& expiration) override {
        ++renewed;
        return locks_->ExtendRebootLockLifeTime(id, lifetime, expiration);
    }
    uint32_t GetRebootLockExpirationTime(const pk::CGuid& id, pk::CUtcDateTime& expiration) override {
        return locks_->GetRebootLockExpirationTime(id, expiration);
    }
    ak::AgentState::RebootControlState GetRebootControlState() const override {
        return locks_->GetRebootControlState();
    }

    std::atomic<int> acquired{0}, released{0}, renewed{0};

private:
    std::shared_ptr<RebootLocks> locks_;
};

class RebootPreventLockTest : public bxtest::RebootControlTest {
protected:
    void SetUp() override {
        SetPolicy(200, {Level(200, 60)});
        core_ = std::shared_ptr<RebootLocks>(Make(true).release());
        counting_ = std::make_shared<CountingLocks>(core_);
    }
    CRebootPreventLock::Seams HolderSeams() {
        return {[this] { return Now(); }, timers_.Factory()};
    }
    // The holder's timer is made after reboot control's.
    std::shared_ptr<bxtest::FakeTimers::Runner> HolderTimer() { return Timer(current_ + 1); }

    std::shared_ptr<RebootLocks> core_;
    std::shared_ptr<CountingLocks> counting_;
};

TEST_F(RebootPreventLockTest, TheLockIsRenewedAtHalfItsRemainingTimeForItsWholeLifetime) {
    CRebootPreventLock holder(counting_, 600, HolderSeams());
    ASSERT_EQ(counting_->acquired, 1);
    EXPECT_EQ(holder.Expiration(), At(600));
    auto arming = HolderTimer()->Current();
    ASSERT_TRUE(arming);
    EXPECT_EQ(arming->kind, Kind::After);
    EXPECT_DOUBLE_EQ(arming->delaySeconds, 300.0);  // 300,000 ms

    for (int renewal = 1; renewal <= 3; ++renewal) {
        Advance(300);
        ASSERT_TRUE(HolderTimer()->Fire());
        EXPECT_EQ(counting_->renewed, renewal);
        EXPECT_EQ(holder.Expiration(), At(300 * renewal + 600));
        arming = HolderTimer()->Current();
        ASSERT_TRUE(arming);
        EXPECT_DOUBLE_EQ(arming->delaySeconds, 300.0);
    }
    // Reboot control still holds it long after the first 600 s.
    pk::CUtcDateTime expiration;
    EXPECT_EQ(core_->GetRebootLockExpirationTime(holder.LockId(), expiration), 0u);
    EXPECT_EQ(expiration, At(1500));
}

TEST_F(RebootPreventLockTest, ALockTooShortToRenewIsReleasedAndTheConstructorThrows) {
    // A moment passes between the grant and the renewal's arming.
    CRebootPreventLock::Seams seams{[this] { return Now() + pk::CUtcDateTime::Ticks(10); }, timers_.Factory()};
    for (const uint32_t lifetime : {1u, 2u}) {
        SCOPED_TRACE(lifetime);
        const int released = counting_->released;
        try {
            CRebootPreventLock holder(counting_, lifetime, seams);
            FAIL() << "no exception";
        } catch (const CRebootPreventLock::LockException&) {
            FAIL() << "a refusal";
        } catch (const pk::CException& e) {
            EXPECT_EQ(e.GetErrorCode(), static_cast<int32_t>(0x80131509));
            const std::string expected =
                "Cannot start renewal timer: lock has already expired (" + std::to_string(lifetime - 1) + " / ";
            EXPECT_EQ(e.GetMessage().rfind(expected, 0), 0u) << e.GetMessage();
        }
        EXPECT_EQ(counting_->released, released + 1);
        EXPECT_TRUE(core_->GetRebootControlState().preventLocks.empty());
    }
}

TEST_F(RebootPreventLockTest, ALockRefusedDuringAPendingRebootThrowsLockDenied) {
    pk::CUtcDateTime estimated;
    ASSERT_EQ(core_->RequestReboot("update", 200, estimated, {}), 0u);
    try {
        CRebootPreventLock holder(counting_, 600, HolderSeams());
        FAIL() << "no exception";
    } catch (const CRebootPreventLock::LockException& e) {
        EXPECT_EQ(e.GetResult(), 5u);
        EXPECT_EQ(e.GetErrorCode(), -1);
        EXPECT_EQ(e.GetMessage(), "Failed to acquire prevent lock: lock denied");
    }
    EXPECT_EQ(counting_->released, 0);
}

TEST_F(RebootPreventLockTest, TheLockErrorTextsNameTheResult) {
    EXPECT_EQ(CRebootPreventLock::GetLockErrorString(5), "lock denied");
    EXPECT_EQ(CRebootPreventLock::GetLockErrorString(87), "not a valid lock id");
    EXPECT_EQ(CRebootPreventLock::GetLockErrorString(4), "result code 4");
    try {
        CRebootPreventLock::ReleaseLock(*core_, pk::CGuid::Generate());
        FAIL() << "no exception";
    } catch (const CRebootPreventLock::LockException& e) {
        EXPECT_EQ(e.GetResult(), 87u);
        EXPECT_EQ(e.GetMessage(), "Failed to release prevent lock: not a valid lock id");
    }
}

TEST_F(RebootPreventLockTest, ReleaseThenDestructionReleasesOnceAndLetsAWaitingRebootStart) {
    pk::CUtcDateTime estimated;
    {
        CRebootPreventLock holder(counting_, 600, HolderSeams());
        EXPECT_EQ(core_->RequestReboot("update", 200, estimated, {}), 1u);
        EXPECT_EQ(estimated, At(600));
        holder.Release();
        RunDue();
        EXPECT_EQ(launches_.size(), 1u);
        holder.Release();
        EXPECT_EQ(holder.LockId(), pk::CGuid());
    }
    EXPECT_EQ(counting_->released, 1);
    EXPECT_EQ(counting_->renewed, 0);
}

TEST_F(RebootPreventLockTest, ALostLockIsNeitherRenewedNorReleased) {
    CRebootPreventLock holder(counting_, 600, HolderSeams());
    ASSERT_EQ(core_->ReleaseRebootLock(holder.LockId()), 0u);  // gone behind the holder's back
    bxtest::TraceLines lines;
    Advance(300);
    ASSERT_TRUE(HolderTimer()->Fire());
    EXPECT_EQ(lines.CountContaining("Failed to renew prevent lock: not a valid lock id"), 1u);
    EXPECT_EQ(holder.LockId(), pk::CGuid());
    EXPECT_FALSE(HolderTimer()->Current());
    holder.Release();
    EXPECT_EQ(counting_->released, 0);
}

// A day with one renewed lock: the holder's timer is armed once per renewal, reboot control's timer is
// re-armed at each renewal and never fires.
TEST_F(RebootPreventLockTest, AnIdleDayArmsTheTimersOnlyForTheRenewals) {
    CRebootPreventLock holder(counting_, 600, HolderSeams());
    int fired = 0;
    for (int64_t elapsed = 0; elapsed < 86400;) {
        const auto arming = HolderTimer()->Current();
        ASSERT_TRUE(arming);
        const auto step = static_cast<int64_t>(arming->delaySeconds);
        elapsed += step;
        Advance(step);
        ASSERT_TRUE(HolderTimer()->Fire());
        ++fired;
    }
    EXPECT_EQ(fired, 288);
    EXPECT_EQ(HolderTimer()->Armings().size(), 289u);
    EXPECT_EQ(Timer()->Firings(), 0u);
    EXPECT_EQ(Timer()->Armings().size(), 289u);
    EXPECT_EQ(core_->GetRebootControlState().preventLocks.size(), 1u);
}

// Fires each arming at once on a thread of its own and waits for that thread's callback when asked, as the
// platform's runner does, so a renewal runs while the holder goes away.
class RacingRunner final : public pk::ITimerRunner {
public:
    RacingRunner() : thread_([this] { Run(); }) {}
    ~RacingRunner() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void SetInvoker(pk::CTimerInvoker* invoker) override {
        std::lock_guard lock(mutex_);
        invoker_ = invoker;
    }
    void SetState(void*) override {}
    void RunAt(const pk::CUtcDateTime&, double) override { Arm(); }
    void RunAfter(double, double) override { Arm(); }
    void RunAfterElapsed(double, double) override { Arm(); }
    void Cancel() override {
        std::lock_guard lock(mutex_);
        armed_ = false;
    }
    void WaitForInvokesOnOtherThreads() override {
        if (std::this_thread::get_id() == thread_.get_id()) return;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !running_; });
    }

private:
    void Arm() {
        {
            std::lock_guard lock(mutex_);
            armed_ = true;
        }
        changed_.notify_all();
    }
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stop_ || (armed_ && invoker_); });
            if (stop_) return;
            armed_ = false;
            running_ = true;
            auto* invoker = invoker_;
            lock.unlock();
            invoker->Invoke(nullptr);
            lock.lock();
            running_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    pk::CTimerInvoker* invoker_ = nullptr;
    bool armed_ = false;
    bool running_ = false;
    bool stop_ = false;
    std::thread thread_;
};

TEST_F(RebootPreventLockTest, ARenewalRacingDestructionNeverRunsOnAGoneHolder) {
    CRebootPreventLock::Seams seams{[this] { return Now(); }, [] { return std::make_shared<RacingRunner>(); }};
    for (int round = 0; round < 1000; ++round) {
        {
            CRebootPreventLock holder(counting_, 600, seams);
            if (round % 2) std::this_thread::yield();
        }
        ASSERT_EQ(counting_->released, round + 1);
    }
    EXPECT_TRUE(core_->GetRebootControlState().preventLocks.empty());
}

}  // namespace
