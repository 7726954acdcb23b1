/*
 * Holds one prevent lock for the life of an object. The constructor acquires the lock and arms a
 * timer; when the timer fires, Invoke extends the lock and arms the timer again from the new
 * expiration. The mutex guards the lock id, the expiration and the timer pointer, which the
 * timer's callback shares with the callers' threads. A zero id means there is nothing to release,
 * and a null timer means a release has begun. Release therefore takes the timer away first and
 * gives the lock back last.
 */
#include "Common/AgentKit/reboot/RebootPreventLock.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"

// The level is tested before the arguments are evaluated, so a suppressed trace costs no GUID or
// date formatting.
#define LOCK_TRACE(level, letter, ...)                                  \
    do {                                                                \
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::level))             \
            pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__); \
    } while (false)

namespace ak::reboot {

namespace {

// Reboot control's answers: the lock is refused, or the id names no lock.
constexpr uint32_t kLockDenied = 5;
constexpr uint32_t kLockNotFound = 87;
constexpr int32_t kInvalidOperation = static_cast<int32_t>(0x80131509);

// The text must hold one %s, which receives the wording for the result.
std::string Failure(const char* text, uint32_t result) {
    return pk::CString::Format(text, CRebootPreventLock::GetLockErrorString(result));
}

}  // namespace

CRebootPreventLock::LockException::LockException(uint32_t result, const std::string& message, const char* function,
                                                 const char* file, int32_t line)
    : pk::CException(-1, message, function, file, line), m_result(result) {}

std::string CRebootPreventLock::GetLockErrorString(uint32_t result) {
    switch (result) {
        case kLockDenied:
            return "lock denied";
        case kLockNotFound:
            return "not a valid lock id";
        default:
            return pk::CString::Format("result code %u", result);
    }
}

// The id comes back by return value, so when this throws, the caller's own id keeps its earlier
// value. The constructor relies on that: its id stays zero and the clean-up finds nothing to
// release.
pk::CGuid CRebootPreventLock::AcquireLock(RebootControl::IRebootLocks& locks, uint32_t lifetimeSeconds,
                                          pk::CUtcDateTime& expiration) {
    pk::CGuid lockId;
    const uint32_t result = locks.AcquireRebootPreventLock(lifetimeSeconds, lockId, expiration);
    if (result != 0)
        throw LockException(result, Failure("Failed to acquire prevent lock: %s", result), __func__, __FILE__,
                            __LINE__);
    return lockId;
}

void CRebootPreventLock::RenewLock(RebootControl::IRebootLocks& locks, const pk::CGuid& lockId,
                                   uint32_t lifetimeSeconds, pk::CUtcDateTime& expiration) {
    const uint32_t result = locks.ExtendRebootLockLifeTime(lockId, lifetimeSeconds, expiration);
    if (result != 0)
        throw LockException(result, Failure("Failed to renew prevent lock: %s", result), __func__, __FILE__, __LINE__);
}

void CRebootPreventLock::ReleaseLock(RebootControl::IRebootLocks& locks, const pk::CGuid& lockId) {
    const uint32_t result = locks.ReleaseRebootLock(lockId);
    if (result != 0)
        throw LockException(result, Failure("Failed to release prevent lock: %s", result), __func__, __FILE__,
                            __LINE__);
}

CRebootPreventLock::CRebootPreventLock(std::shared_ptr<RebootControl::IRebootLocks> locks, uint32_t lifetimeSeconds,
                                       Seams seams)
    : m_locks(std::move(locks)), m_seams(std::move(seams)), m_lifetime(lifetimeSeconds) {
    if (!m_locks) throw pk::CArgumentNullException("locks", "No reboot control", __func__, __FILE__, __LINE__);
    // Created before the lock is taken, so a failure here leaves no lock behind.
    m_renewalTimer = m_seams.timerRunner ? std::make_unique<pk::CTimer>(this, nullptr, m_seams.timerRunner())
                                         : std::make_unique<pk::CTimer>(this, nullptr);
    try {
        // Scoped to the try block: unwinding unlocks the mutex before the handler runs, and
        // Release can then lock it again. std::mutex is not recursive.
        std::lock_guard lock(m_mutex);
        m_lockId = AcquireLock(*m_locks, m_lifetime, m_expiration);
        LOCK_TRACE(Verbose, 'V', "Acquired reboot prevent lock %s with lifetime %u (expires at %s).",
                   m_lockId.ToString('D'), m_lifetime, m_expiration.ToDotNetRoundTripString());
        StartRenewalTimer();
    } catch (...) {
        // Nothing may stay held when the constructor fails; a failed release is only traced.
        try {
            Release();
        } catch (const std::exception& e) {
            LOCK_TRACE(Error, 'E', "Error releasing lock %s: %s", m_lockId.ToString('D'), e.what());
        }
        // Rethrows the failure that ended the construction, not one from the release above.
        throw;
    }
}

CRebootPreventLock::~CRebootPreventLock() {
    // Destructors are noexcept by default, so an exception escaping from here would end the
    // process.
    try {
        Release();
    } catch (const std::exception& e) {
        LOCK_TRACE(Error, 'E', "Error releasing lock %s: %s", m_lockId.ToString('D'), e.what());
    }
}

pk::CUtcDateTime CRebootPreventLock::Now() const { return m_seams.now ? m_seams.now() : pk::CUtcDateTime::Now(); }

void CRebootPreventLock::StartRenewalTimer() {
    const int64_t remainingTicks = (m_expiration - Now()).count();
    // Needs at least two whole seconds, at 10,000,000 ticks per second; exactly 2 seconds left
    // arms the timer for 1000 ms.
    if (remainingTicks > 19'999'999) {
        if (!m_renewalTimer)
            throw pk::CInvalidOperationException("Cannot start lock renewal timer: lock already released",
                                                 "StartRenewalTimer", __FILE__, __LINE__);
        // Whole seconds times 500 is half the time in milliseconds: 600 seconds give 300000 ms,
        // and 5.9 seconds count as 5 and give 2500 ms.
        const int64_t halfMs = (remainingTicks / pk::CUtcDateTime::TicksPerSecond) * 500;
        // A very long lifetime would not fit 32 bits; capping it merely renews earlier than
        // halfway.
        const auto dueMs = static_cast<int32_t>(std::min<int64_t>(halfMs, std::numeric_limits<int32_t>::max()));
        m_renewalTimer->Change(dueMs, -1);
        LOCK_TRACE(Verbose, 'V', "Adjusted lock renewal timer for prevent lock %s to fire in %d ms.",
                   m_lockId.ToString('D'), dueMs);
        return;
    }
    // Also reached with a little time left: at 1.5 seconds the text shows 1. The constructor
    // passes this on after releasing the lock, while Invoke traces it.
    throw pk::CException(kInvalidOperation,
                         pk::CString::Format("Cannot start renewal timer: lock has already expired (%lld / %s)",
                                             static_cast<long long>(remainingTicks / pk::CUtcDateTime::TicksPerSecond),
                                             m_expiration.ToDotNetRoundTripString()),
                         "StartRenewalTimer", __FILE__, __LINE__);
}

void CRebootPreventLock::Invoke(void*) {
    std::lock_guard lock(m_mutex);
    // A release under way took the timer: the release follows, so nothing is renewed.
    if (!m_renewalTimer || m_lockId == pk::CGuid()) return;
    try {
        RenewLock(*m_locks, m_lockId, m_lifetime, m_expiration);
        StartRenewalTimer();
    } catch (const std::exception& e) {
        LOCK_TRACE(Error, 'E', "Error renewing lock %s: %s", m_lockId.ToString('D'), e.what());
        // Forgetting the id makes LockId return zero and leaves a later Release nothing to do. The
        // timer is not armed again.
        m_lockId = pk::CGuid();
    }
}

void CRebootPreventLock::Release() {
    std::unique_ptr<pk::CTimer> timer;
    {
        std::lock_guard lock(m_mutex);
        // From here on Invoke sees a null timer and returns without renewing.
        timer = std::move(m_renewalTimer);
    }
    // Outside the mutex: a renewal under way takes it and ends before the timer is gone.
    timer.reset();
    std::lock_guard lock(m_mutex);
    if (m_lockId == pk::CGuid()) return;
    // Throws before the id is cleared, so a later Release, or the destructor, tries again.
    ReleaseLock(*m_locks, m_lockId);
    LOCK_TRACE(Verbose, 'V', "Released reboot prevent lock %s.", m_lockId.ToString('D'));
    m_lockId = pk::CGuid();
}

pk::CGuid CRebootPreventLock::LockId() const {
    std::lock_guard lock(m_mutex);
    return m_lockId;
}

// Release does not reset this, so afterwards it still gives the last known expiration.
pk::CUtcDateTime CRebootPreventLock::Expiration() const {
    std::lock_guard lock(m_mutex);
    return m_expiration;
}

}  // namespace ak::reboot
