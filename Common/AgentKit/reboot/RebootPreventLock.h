#pragma once
// ak::reboot::CRebootPreventLock: keeps the machine from restarting while the object lives. It takes a
// prevent lock from reboot control, renews it at half its remaining time (reboot control caps every
// lifetime) and releases it when released or destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Common/AgentKit/reboot/RebootLocks.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/TimerRunner.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/timer/Timer.h"

namespace ak::reboot {

class CRebootPreventLock final : public pk::CTimerInvoker {
public:
    class LockException : public pk::CException {
    public:
        LockException(uint32_t result, const std::string& message, const char* function, const char* file,
                      int32_t line);
        uint32_t GetResult() const { return m_result; }

    private:
        uint32_t m_result;
    };

    // "lock denied" (5), "not a valid lock id" (87), else "result code <n>".
    static std::string GetLockErrorString(uint32_t result);

    // The three calls on reboot control; a result other than 0 throws LockException.
    static pk::CGuid AcquireLock(RebootControl::IRebootLocks& locks, uint32_t lifetimeSeconds,
                                 pk::CUtcDateTime& expiration);
    static void RenewLock(RebootControl::IRebootLocks& locks, const pk::CGuid& lockId, uint32_t lifetimeSeconds,
                          pk::CUtcDateTime& expiration);
    static void ReleaseLock(RebootControl::IRebootLocks& locks, const pk::CGuid& lockId);

    struct Seams {
        std::function<pk::CUtcDateTime()> now;  // the system clock by default
        pk::TimerRunnerFactory timerRunner;     // the platform's by default
    };

    // Holds the lock on `locks` (kept alive by the holder) and arms its renewal. Throws LockException when
    // the lock is refused, pk::CInvalidOperationException when it expires too soon to renew (it is released
    // again); nothing is held afterwards.
    CRebootPreventLock(std::shared_ptr<RebootControl::IRebootLocks> locks, uint32_t lifetimeSeconds, Seams seams = {});
    // Release(); a failure is only traced.
    ~CRebootPreventLock();
    CRebootPreventLock(const CRebootPreventLock&) = delete;
    CRebootPreventLock& operator=(const CRebootPreventLock&) = delete;

    // Stops the renewal (waiting for one under way) and releases the lock once; later calls do nothing. A
    // refused release throws LockException and keeps the lock id.
    void Release();

    pk::CGuid LockId() const;
    pk::CUtcDateTime Expiration() const;

    // The renewal.
    void Invoke(void* state) override;

private:
    // With the mutex held.
    void StartRenewalTimer();
    pk::CUtcDateTime Now() const;

    std::shared_ptr<RebootControl::IRebootLocks> m_locks;
    Seams m_seams;
    const uint32_t m_lifetime;
    mutable std::mutex m_mutex;
    pk::CGuid m_lockId;
    pk::CUtcDateTime m_expiration = pk::CUtcDateTime::MinValue();
    std::unique_ptr<pk::CTimer> m_renewalTimer;
};

}  // namespace ak::reboot
