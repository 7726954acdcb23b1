/*
 * Decides when a reboot may happen from three pieces of state under one mutex: prevent locks, one
 * control lock and one pending reboot request. Calls that change this state normally end in
 * CheckTimers, which arms a single timer for the next thing due; Invoke passes the fired target to
 * ProcessExpiredLock and then checks again. Tidewake is launched from that timer path, and its
 * exit callbacks bring the answer back. Prevent locks hold back the control lock, and either kind
 * holds back the reboot. Lower criticality numbers win. Completion handlers run with the mutex
 * held.
 */
#include "Common/AgentKit/reboot/RebootControl.h"

#include <date/date.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/policy/RebootSettings.h"
#include "Common/AgentKit/reboot/TidewakeOptions.h"
#include "Common/PlatformKit/core/Trace.h"

// The arguments are evaluated only when the level is traced, so they must have no side effects the
// code relies on. The do/while form makes the macro one statement, which the unbraced if/else
// branches below need.
#define RC_TRACE(level, letter, ...)                                    \
    do {                                                                \
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::level))             \
            pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__); \
    } while (false)

namespace ak::RebootControl {

// Fixed ids that mark a state instead of naming a granted lock. A control lock starts with the
// empty id, carries this one while the user is to be asked, and gets a generated id once it is
// granted.
const pk::CGuid RebootLocks::s_notificationGuid("11D0690A-C58E-424C-A43A-3B455B9F8CBE");
// The id of the pending reboot request. There is at most one, so a fixed id is enough for
// ProcessExpiredLock to recognise it.
const pk::CGuid RebootLocks::s_rebootPendingGuid("22D0690A-C58E-424C-A43A-3B455B9F8CBE");

namespace {

const char* TypeName(uint32_t type) {
    switch (type) {
        case controlLock:
            return "reboot control lock";
        case preventLock:
            return "reboot prevent lock";
        case pendingReboot:
            return "reboot pending lock";
        default:
            return "<unknown>";
    }
}

std::string IdText(const pk::CGuid& id) { return id.ToString('D'); }

// "%FT%TZ" for UTC values, "%FT%T" for local ones; the sentinels read as their names.
std::string TimeText(const pk::CUtcDateTime& time) {
    // The sentinels are tested before the clamp below, which could otherwise turn them into
    // ordinary-looking dates.
    if (time == pk::CUtcDateTime::MinValue()) return "(not set)";
    if (time == pk::CUtcDateTime::MaxValue()) return "(no limit)";
    // Brings the value into the .NET date range before it is formatted. Both bounds take over the
    // UTC flag of the time, so the clamped value keeps its kind.
    const pk::CUtcDateTime clamped =
        std::clamp(time, pk::CUtcDateTime(pk::CUtcDateTime::DotNetMin().GetTicks(), time.IsUtc()),
                   pk::CUtcDateTime(pk::CUtcDateTime::DotNetMax().GetTicks(), time.IsUtc()));
    // Drops the fraction of a second by rounding down: 12:00:05.9 prints as 12:00:05.
    const date::sys_seconds seconds = date::floor<std::chrono::seconds>(
        date::sys_time<pk::CUtcDateTime::Ticks>(pk::CUtcDateTime::Ticks(clamped.GetTicks())));
    return date::format(time.IsUtc() ? "%FT%TZ" : "%FT%T", seconds);
}

// For trace output. If the conversion to local time throws, the unconverted time is printed, so a
// trace line cannot make a reboot request fail for that reason.
std::string LocalTimeText(const pk::CUtcDateTime& time) {
    try {
        return TimeText(time.ToLocalTime());
    } catch (const std::exception&) {
        return TimeText(time);
    }
}

uint32_t Capped(uint32_t lifetime) { return std::min(lifetime, RebootLocks::kMaxLifetimeSeconds); }
const char* CappedText(uint32_t lifetime) { return lifetime > RebootLocks::kMaxLifetimeSeconds ? " (capped)" : ""; }

// The product is formed in 64 bits, so even the largest 32-bit number of seconds is widened before
// it is multiplied.
pk::CUtcDateTime Plus(const pk::CUtcDateTime& time, int64_t seconds) {
    return time + pk::CUtcDateTime::Ticks(seconds * pk::CUtcDateTime::TicksPerSecond);
}

// now + the wait time-out; no time-out waits without limit.
pk::CUtcDateTime WaitDeadline(const pk::CUtcDateTime& now, uint32_t waitTimeoutSeconds) {
    // A time-out of 0 becomes MaxValue, which later comparisons treat as a deadline that does not
    // come; 300 becomes now plus five minutes.
    return waitTimeoutSeconds == 0 ? pk::CUtcDateTime::MaxValue() : Plus(now, waitTimeoutSeconds);
}

// MinValue stands for "no time yet"; a control lock has no expiration until it is asked about,
// granted or timed for its wait deadline.
bool IsSet(const pk::CUtcDateTime& time) { return time != pk::CUtcDateTime::MinValue(); }

}  // namespace

// The production seams. It leaves createImpl and timerRunner alone; the constructor accepts a
// Seams without either of them.
RebootLocks::Seams RebootLocks::Seams::platform() {
    Seams seams;
    seams.now = [] { return pk::CUtcDateTime::Now(); };
    seams.rebootSettings = []() -> std::shared_ptr<const policy::CAgentRebootSettings> {
        // No policy gives a null pointer, which Threshold turns into 0, so without a policy both
        // control locks and reboots are denied.
        if (!policy::CPolicyStore::HasPolicy()) return nullptr;
        auto policy = policy::CPolicyStore::GetPolicy();
        if (!policy) return nullptr;
        // The returned pointer points at the settings but shares ownership of the whole policy, so
        // the settings stay valid if the store moves on to another policy while a caller still
        // uses them.
        return {policy, &policy->rebootSettings};
    };
    seams.programName = [] { return CAgentEnvironment::GetDefault()->branding.GetPlatformDescription(); };
    return seams;
}

RebootLocks::RebootLocks(bool notifyUser, const std::optional<pk::CJsonObject>& configuration,
                         std::optional<TidewakeLauncher> launcher, Seams seams)
    : seams_(std::move(seams)), notifyUser_(notifyUser), launcher_(std::move(launcher)) {
    // These three seams are called later without a check, so an empty one has to be rejected here.
    if (!seams_.now || !seams_.rebootSettings || !seams_.programName)
        throw std::invalid_argument("The reboot control has no clock, reboot settings or program name");
    // Without createImpl there may be no platform part at all; Launch and the termination of a
    // prompt allow for a null impl_.
    if (seams_.createImpl) impl_ = seams_.createImpl(configuration);
    timer_ = seams_.timerRunner ? std::make_unique<pk::CTimer>(this, nullptr, seams_.timerRunner())
                                : std::make_unique<pk::CTimer>(this, nullptr);
}

// Ends the control lock first, so that a prompt closing during shutdown finds no lock to grant. A
// requester still waiting is told deniedByOtherLocks; one that already had its answer is not
// called again, as its handler was used up.
RebootLocks::~RebootLocks() {
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        if (controlLock_) {
            CallCompletionHandler(*controlLock_, deniedByOtherLocks, pk::CGuid(), pk::CUtcDateTime::MinValue());
            controlLock_.reset();
        }
        timer_->CancelAndWait();
    }
    // Outside the mutex: a timer callback or a tool's end under way takes it before these return.
    timer_.reset();
    impl_.reset();
}

pk::CUtcDateTime RebootLocks::Now() const { return seams_.now(); }

// Gives the highest criticality number the policy allows, or 0 for "no reboots". It is read anew
// for each request, so a policy change takes effect without a restart.
uint32_t RebootLocks::Threshold() const {
    const auto settings = seams_.rebootSettings();
    return settings ? settings->minimumLevel : 0;
}

std::optional<reboot::RebootOptions> RebootLocks::GetTidewakeOptions(bool promptOnly, const std::string& reason,
                                                                     uint32_t criticality,
                                                                     const std::string& commandLine) const {
    // Held in a local so that the raw pointer passed on stays valid during the call; it may be
    // null when there is no policy.
    const auto settings = seams_.rebootSettings();
    // The namespace qualifier selects the free function; without it the name would resolve to this
    // member.
    return RebootControl::GetTidewakeOptions(promptOnly, reason, criticality, commandLine, settings.get(),
                                             seams_.programName());
}

// Starts Tidewake and returns 0 on success; both callers treat any other value as a failed start.
// An injected launcher takes precedence over the platform part, and -3 stands for neither being
// present or for an exception. The callers hold the mutex that the exit functions also take.
int32_t RebootLocks::Launch(reboot::RebootOptions options, IRebootLocksImpl::ExitFunction function) {
    // Nothing the platform part throws may leave a timer callback: a launch that threw did not start.
    try {
        if (launcher_ && launcher_->launch) return launcher_->launch(std::move(options), std::move(function));
        if (!impl_) return -3;
        RC_TRACE(Verbose, 'V', "Launching Tidewake with reason '%s'.", options.reason);
        return impl_->LaunchTidewake(std::move(options), std::move(function));
    } catch (const std::exception& e) {
        RC_TRACE(Error, 'E', "Launching Tidewake failed: %s", e.what());
        return -3;
    }
}

// ---- prevent locks ----

uint32_t RebootLocks::AcquireRebootPreventLock(uint32_t lifetimeSeconds, pk::CGuid& lockId,
                                               pk::CUtcDateTime& expiration) {
    std::lock_guard lock(mutex_);
    RC_TRACE(Verbose, 'V', "Acquire reboot prevent lock with lifetime %u seconds%s.", lifetimeSeconds,
             CappedText(lifetimeSeconds));
    // Once a reboot is pending, no new lock is given out, so new locks cannot put it off for ever.
    // Locks that already exist may still be extended.
    if (pendingRequest_) {
        RC_TRACE(Warning, 'W', "Reboot already requested.");
        return kLockDenied;
    }
    // A control lock blocks new prevent locks even while it is still waiting. Together with the
    // order in CheckTimers this keeps a rule: a control lock that exists beside prevent locks has
    // not been granted yet.
    if (controlLock_) {
        RC_TRACE(Info, 'I', "Acquire reboot prevent lock: declined because a control lock with id %s exists.",
                 IdText(controlLock_->info.lockId));
        return kLockDenied;
    }
    LockInfo info;
    info.type = preventLock;
    info.lockId = pk::CGuid::Generate();
    // The capped value is stored, so the state report shows the lifetime in force and not the one
    // asked for.
    info.lifetime = Capped(lifetimeSeconds);
    info.expiration = Plus(Now(), info.lifetime);
    preventLocks_.push_back(info);
    // The new lock may now be the first thing due, so the timer has to be looked at again.
    CheckTimers();
    lockId = info.lockId;
    expiration = info.expiration;
    return 0;
}

// Drops the lock with this id, whichever kind it is. No completion handler is called, since a
// holder learns its control lock id from that very handler.
uint32_t RebootLocks::ReleaseRebootLock(const pk::CGuid& lockId) {
    std::lock_guard lock(mutex_);
    RC_TRACE(Verbose, 'V', "Reboot lock cancel requested for lock id %s.", IdText(lockId));
    if (controlLock_ && controlLock_->info.lockId == lockId) {
        controlLock_.reset();
    } else {
        // Comparing the sizes before and after tells whether the id was found, as the erase itself
        // reports nothing of the kind.
        const auto before = preventLocks_.size();
        preventLocks_.erase(std::remove_if(preventLocks_.begin(), preventLocks_.end(),
                                           [&](const LockInfo& info) { return info.lockId == lockId; }),
                            preventLocks_.end());
        if (preventLocks_.size() == before) {
            RC_TRACE(Error, 'E', "ReleaseRebootLock: lock not found: %s.", IdText(lockId));
            return kLockNotFound;
        }
    }
    const char* pending = pendingRequest_ ? "true" : "false";
    if (controlLock_)
        RC_TRACE(Verbose, 'V',
                 "After releasing lock: %lu prevent locks remaining, control lock = %s, reboot request pending = %s.",
                 static_cast<unsigned long>(preventLocks_.size()), IdText(controlLock_->info.lockId), pending);
    else
        RC_TRACE(Verbose, 'V',
                 "After releasing lock: %lu prevent locks remaining, no control lock, reboot request pending = %s.",
                 static_cast<unsigned long>(preventLocks_.size()), pending);
    // This check lets waiting work go on: when the last prevent lock goes, a waiting control lock
    // gets its turn, and when no lock is left, a deferred reboot starts.
    CheckTimers();
    return 0;
}

// Sets a new lifetime counted from now; it is not added to what is left. A lock with 300 seconds
// to go that is extended by 60 ends in 60 seconds, so the call can also shorten a lock. If the id
// is unknown, expiration is left as it was.
uint32_t RebootLocks::ExtendRebootLockLifeTime(const pk::CGuid& lockId, uint32_t lifetimeSeconds,
                                               pk::CUtcDateTime& expiration) {
    std::lock_guard lock(mutex_);
    RC_TRACE(Verbose, 'V', "Extend lock lifetime. Lockid: %s  lifetime: %u seconds%s.", IdText(lockId), lifetimeSeconds,
             CappedText(lifetimeSeconds));
    LockInfo* info = nullptr;
    if (controlLock_ && controlLock_->info.lockId == lockId) {
        info = &controlLock_->info;
    } else {
        const auto found = std::find_if(preventLocks_.begin(), preventLocks_.end(),
                                        [&](const LockInfo& lock) { return lock.lockId == lockId; });
        if (found != preventLocks_.end()) info = &*found;
    }
    if (!info) {
        RC_TRACE(Error, 'E', "Extend lock lifetime: lock with id %s not found.", IdText(lockId));
        return kLockNotFound;
    }
    info->lifetime = Capped(lifetimeSeconds);
    info->expiration = Plus(Now(), info->lifetime);
    expiration = info->expiration;
    // The armed time is out of date once the expiration has moved, and another lock may now be due
    // earlier.
    CheckTimers();
    return 0;
}

// Unlike the extend call, this one sets expiration to MinValue when the id is unknown, so a caller
// does not go on with an old value.
uint32_t RebootLocks::GetRebootLockExpirationTime(const pk::CGuid& lockId, pk::CUtcDateTime& expiration) {
    std::lock_guard lock(mutex_);
    if (controlLock_ && controlLock_->info.lockId == lockId) {
        expiration = controlLock_->info.expiration;
        return 0;
    }
    for (const auto& info : preventLocks_)
        if (info.lockId == lockId) {
            expiration = info.expiration;
            return 0;
        }
    RC_TRACE(Error, 'E', "Get lock expiration time: lock with id %s not found.", IdText(lockId));
    expiration = pk::CUtcDateTime::MinValue();
    return kLockNotFound;
}

// ---- the control lock ----

uint32_t RebootLocks::AcquireRebootControlLock(const std::string& reason, uint32_t lifetimeSeconds,
                                               uint32_t waitTimeoutSeconds, uint32_t criticality,
                                               LockCompletion completion) {
    // The return value is 0 on every path; the outcome goes to the completion handler alone. That
    // handler may run before this method returns: on each refusal, and also on a grant when no
    // prevent lock exists and the user is not to be asked.
    std::lock_guard lock(mutex_);
    RC_TRACE(Verbose, 'V', "Acquire reboot control lock: '%s', lifetime %u seconds%s, wait %u seconds, criticality %u.",
             reason, lifetimeSeconds, CappedText(lifetimeSeconds), waitTimeoutSeconds, criticality);
    const pk::CUtcDateTime now = Now();
    RebootLockRequest incoming;
    // The handler is moved into a request straight away so that refusals can use
    // CallCompletionHandler, which catches its exceptions.
    incoming.completion = std::move(completion);
    if (pendingRequest_) {
        RC_TRACE(Warning, 'W', "Reboot already requested.");
        CallCompletionHandler(incoming, rebootPending, pk::CGuid(), now);
        return 0;
    }
    const uint32_t threshold = Threshold();
    if (threshold == 0) {
        RC_TRACE(Verbose, 'V', "Policy defines all reboots denied");
        CallCompletionHandler(incoming, deniedByPolicy, pk::CGuid(), now);
        return 0;
    }
    // With a threshold of 3, a request of criticality 5 is denied while 3 and 2 pass.
    if (threshold < criticality) {
        RC_TRACE(Verbose, 'V',
                 "Reboot control lock request with criticality level of %u denied by policy, which specifies a "
                 "threshold level of %u.",
                 criticality, threshold);
        CallCompletionHandler(incoming, deniedByPolicy, pk::CGuid(), now);
        return 0;
    }
    // The prompt's options are worked out now and stored with the request, so LaunchPrompt uses
    // the settings in force at the time of the request. No options means the same as a denial by
    // policy.
    auto options = GetTidewakeOptions(true, reason, criticality, std::string());
    if (!options) {
        CallCompletionHandler(incoming, deniedByPolicy, pk::CGuid(), now);
        return 0;
    }
    // On a tie the existing lock stays. With a current lock of 2, requests of 2 or 3 are declined
    // and only 1 replaces it.
    if (controlLock_ && controlLock_->criticality <= criticality) {
        RC_TRACE(Info, 'I',
                 "Acquire reboot control lock: declined because another control lock with id %s already exists and "
                 "had a lower or equal criticality level.",
                 IdText(controlLock_->info.lockId));
        CallCompletionHandler(incoming, deniedByOtherLocks, pk::CGuid(), now);
        return 0;
    }
    if (controlLock_) {
        RC_TRACE(Verbose, 'V', "Current criticality level %u replaced by new criticality level %u",
                 controlLock_->criticality, criticality);
        RC_TRACE(Verbose, 'V',
                 "Acquire reboot control lock: remove current control lock with id %s because another request comes "
                 "in with a lower criticality level.",
                 IdText(controlLock_->info.lockId));
        // Tells a requester that is still waiting that it lost its place. For a lock already
        // granted the handler is used up, so this call does nothing.
        CallCompletionHandler(*controlLock_, deniedByOtherLocks, pk::CGuid(), now);
        if (controlLock_->info.lockId == s_notificationGuid) {
            // The prompt on screen goes on; its answer now belongs to the new requester.
            RC_TRACE(Verbose, 'V', "Update reboot lock with new information");
            controlLock_->completion = std::move(incoming.completion);
            controlLock_->criticality = criticality;
            controlLock_->options = std::move(*options);
            controlLock_->reason = reason;
            controlLock_->waitDeadline = WaitDeadline(now, waitTimeoutSeconds);
            // Makes TidewakeCallback read a cancel of the old prompt as a reason to ask again with
            // the new options, not as the new requester's refusal.
            controlLock_->updated = true;
            // While a prompt is shown, the expiration is the moment the wait ends, so the timer
            // has to follow the new deadline.
            controlLock_->info.expiration = controlLock_->waitDeadline;
            CheckTimers();
            return 0;
        }
        controlLock_.reset();
    }
    RC_TRACE(Verbose, 'V', "Create request acquire reboot control lock with lifetime %u seconds.",
             Capped(lifetimeSeconds));
    // No lock id is set here; CheckTimers takes the empty id to mean that the request has not been
    // started.
    incoming.info.type = controlLock;
    incoming.info.lifetime = Capped(lifetimeSeconds);
    incoming.reason = reason;
    incoming.waitDeadline = WaitDeadline(now, waitTimeoutSeconds);
    incoming.criticality = criticality;
    incoming.options = std::move(*options);
    controlLock_ = std::move(incoming);
    // May ask the user or grant the lock at once; with prevent locks present it only arms the
    // timer, and the request waits.
    CheckTimers();
    return 0;
}

// Gives the requester its one answer and returns what the handler returned. Anything but 0 means
// that the requester could not take the answer, which matters only for a grant:
// ReportAcquiredRebootLock then removes the lock.
unsigned RebootLocks::CallCompletionHandler(RebootLockRequest& request, int32_t result, const pk::CGuid& lockId,
                                            const pk::CUtcDateTime& expiration) {
    // A request without a handler, or with one already used, counts as answered, so a lock can be
    // granted without anyone to tell.
    if (!request.completion) return 0;
    RC_TRACE(Verbose, 'V',
             "Calling reboot control lock completion handler with result=%u, lockId=%s, expirationTime=%s.",
             static_cast<uint32_t>(result), IdText(lockId), TimeText(expiration));
    // Moved out first: it runs once, whatever it does.
    LockCompletion completion = std::move(request.completion);
    request.completion = nullptr;
    unsigned answer = 0;
    try {
        answer = completion(result, lockId, expiration);
    } catch (const std::exception& e) {
        RC_TRACE(Error, 'E', "Reboot control lock completion handler failed: %s", e.what());
        // A handler that throws is treated like one that returned an error, so a lock is not kept
        // for a requester that failed.
        answer = 1;
    }
    RC_TRACE(Verbose, 'V', "Reboot control lock completion handler returned %u.", answer);
    return answer;
}

// Grants the control lock, which must exist. It may be gone again on return if the requester did
// not accept it, so callers must test controlLock_ before using it, and they must run CheckTimers,
// as the timer is not armed here.
void RebootLocks::ReportAcquiredRebootLock() {
    RebootLockRequest& request = *controlLock_;
    request.info.lockId = pk::CGuid::Generate();
    // The lifetime counts from the grant, not from the request: 600 seconds asked for at 12:00 and
    // granted at 12:10 last until 12:20.
    request.info.expiration = Plus(Now(), request.info.lifetime);
    RC_TRACE(Verbose, 'V', "Acquired reboot lock for lockid %s expires at %s", IdText(request.info.lockId),
             TimeText(request.info.expiration));
    if (CallCompletionHandler(request, acquired, request.info.lockId, request.info.expiration) != 0) {
        RC_TRACE(Verbose, 'V', "ReportAcquiredRebootLock: Failed to call requestor for lockid %s. Rebootlock removed",
                 IdText(request.info.lockId));
        controlLock_.reset();
    }
}

void RebootLocks::LaunchPrompt() {
    RebootLockRequest& request = *controlLock_;
    // Moves the expiration from "now" to the end of the wait. Left as it was, the next check would
    // arm the timer at once and launch a second prompt.
    request.info.expiration = request.waitDeadline;
    // Numbers each prompt so that a late exit can be told apart from the prompt of a later lock,
    // which has the same fixed id.
    request.promptRun = ++promptRuns_;
    RC_TRACE(Verbose, 'V', "ProcessExpiredLock: Lauching tidewake");
    // The callback captures a copy of the number, because the request it belongs to may be gone
    // when the prompt ends.
    const uint64_t run = request.promptRun;
    const int32_t status =
        Launch(request.options, [this, run](reboot::TidewakeExitCode code) { TidewakeCallback(run, code); });
    if (status != 0) {
        RC_TRACE(Error, 'E',
                 "ProcessExpiredLock: Error launching Tidewake: %d - failing reboot control lock acquisition.", status);
        // With no prompt there will be no exit callback, so the requester gets its answer here.
        CallCompletionHandler(request, internalError, pk::CGuid(), pk::CUtcDateTime::MinValue());
        controlLock_.reset();
    }
}

// Takes the user's answer from the prompt. Any exit code other than cancel grants the lock; a
// cancel denies it, unless a new requester took over in the meantime.
void RebootLocks::TidewakeCallback(uint64_t promptRun, reboot::TidewakeExitCode code) {
    std::lock_guard lock(mutex_);
    RC_TRACE(Verbose, 'V', "TidewakeCallback: Tidewake stoppend with exit code %d", static_cast<int32_t>(code));
    // A lock released during its prompt, or a later lock with a prompt of its own, is not this prompt's.
    if (!controlLock_ || controlLock_->info.lockId != s_notificationGuid || controlLock_->promptRun != promptRun) {
        RC_TRACE(Error, 'E', "TidewakeCallback: Has ended but there was no lock any more. (should not happen)");
        return;
    }
    if (code != reboot::cancel || shuttingDown_) {
        ReportAcquiredRebootLock();
    } else if (controlLock_->updated) {
        RC_TRACE(Verbose, 'V', "TidewakeCallback: canceled but reset for lockid %s", IdText(controlLock_->info.lockId));
        // Going back to the empty id makes CheckTimers treat the lock as not started, so it sets
        // up a new prompt with the replaced options.
        controlLock_->info.lockId = pk::CGuid();
        controlLock_->updated = false;
        controlLock_->info.expiration = Now();
    } else {
        RC_TRACE(Verbose, 'V', "TidewakeCallback: Canceled lockid %s", IdText(controlLock_->info.lockId));
        CallCompletionHandler(*controlLock_, deniedByUser, pk::CGuid(), pk::CUtcDateTime::MinValue());
        controlLock_.reset();
    }
    // Needed in every case above: a granted lock has a new expiration, a reset one needs its
    // prompt, and a removed one may let a pending reboot start.
    CheckTimers();
}

// ---- the timer ----

void RebootLocks::CheckTimers() {
    for (;;) {
        if (!preventLocks_.empty()) {
            const LockInfo* earliest = &preventLocks_.front();
            for (const auto& info : preventLocks_)
                if (info.expiration < earliest->expiration) earliest = &info;
            // A control lock waiting behind prevent locks can time out before they end. With its
            // deadline at 12:05 and the earliest prevent lock ending at 12:10, the timer is set
            // for 12:05; on a tie the control lock goes first.
            if (controlLock_ && controlLock_->waitDeadline <= earliest->expiration) {
                controlLock_->info.expiration = controlLock_->waitDeadline;
                SetTimer(controlLock_->info);
            } else {
                SetTimer(*earliest);
            }
            return;
        }
        if (!controlLock_) {
            if (pendingRequest_) {
                // MaxValue marks a request whose Tidewake is already running, so there is no
                // expiry worth tracing.
                if (pendingRequest_->info.expiration != pk::CUtcDateTime::MaxValue())
                    RC_TRACE(Verbose, 'V', "reboot request lock expires at %s",
                             TimeText(pendingRequest_->info.expiration));
                SetTimer(pendingRequest_->info);
            } else if (armed_.set) {
                // Nothing is left to wait for. Invoke clears armed_ before it checks, so a timer
                // callback that finds no work does not get here and wait for itself.
                armed_ = Armed{};
                timer_->CancelAndWait();
            }
            return;
        }
        // The empty id means the request has not been started, and at this point no prevent lock
        // holds it back any longer.
        if (controlLock_->info.lockId == pk::CGuid()) {
            if (notifyUser_) {
                // An expiration of now makes the timer fire at once, so the prompt is launched
                // from the timer callback and not inside the requester's call.
                controlLock_->info.expiration = Now();
                controlLock_->info.lockId = s_notificationGuid;
            } else {
                ReportAcquiredRebootLock();
                if (!controlLock_) continue;  // its requester was gone: a pending request may start now
            }
        }
        SetTimer(controlLock_->info);
        return;
    }
}

// Arms the timer unless it is already set for the same id and time. Both are compared, because an
// extended lock keeps its id while its time changes.
void RebootLocks::SetTimer(const LockInfo& info) {
    if (armed_.set && armed_.lockId == info.lockId && armed_.expiration == info.expiration) return;
    armed_ = Armed{true, info.lockId, info.expiration};
    RC_TRACE(Verbose, 'V', "SetTimer %s %s. Ends at %s.", TypeName(info.type), IdText(info.lockId),
             TimeText(info.expiration));
    timer_->Change(info.expiration);
}

// The timer's callback. It handles the target that was armed and then arms the next one;
// exceptions are traced here so that they do not escape into the timer.
void RebootLocks::Invoke(void*) {
    std::lock_guard lock(mutex_);
    const Armed target = armed_;
    // The arming that fired is spent (or stale): the check below arms again what is due.
    armed_ = Armed{};
    try {
        RC_TRACE(Verbose, 'V', "Timer invoked for lock id %s.", IdText(target.lockId));
        // ProcessExpiredLock only changes state and does not arm the timer, so the check after it
        // is needed even when the target turned out not to be due.
        if (target.set && !shuttingDown_) ProcessExpiredLock(target.lockId);
        CheckTimers();
    } catch (const std::exception& e) {
        RC_TRACE(Error, 'E', "Reboot control timer failed: %s", e.what());
    }
}

void RebootLocks::ProcessExpiredLock(const pk::CGuid& lockId) {
    RC_TRACE(Verbose, 'V', "ProcessExpiredLock: Expired lockid %s", IdText(lockId));
    const pk::CUtcDateTime now = Now();
    // Only a target whose own time has come is acted on: an event of an older arming finds its target moved.
    const auto prevent = std::find_if(preventLocks_.begin(), preventLocks_.end(),
                                      [&](const LockInfo& info) { return info.lockId == lockId; });
    if (prevent != preventLocks_.end()) {
        // The lock was extended after the timer was armed; it stays, and the check that follows
        // arms its new time.
        if (prevent->expiration > now) return;
        preventLocks_.erase(prevent);
        RC_TRACE(Verbose, 'V', "Number of reboot prevent locks %lu", static_cast<unsigned long>(preventLocks_.size()));
        return;
    }
    if (controlLock_ && controlLock_->info.lockId == lockId) {
        RebootLockRequest& request = *controlLock_;
        // Asking covers both a prompt about to be launched and one on screen; the two differ in
        // their expiration.
        const bool asking = lockId == s_notificationGuid;
        // A generated id means a granted lock. It is dropped without a message at its end, as its
        // handler was used for the grant.
        if (!asking && lockId != pk::CGuid()) {
            if (request.info.expiration <= now) controlLock_.reset();
            return;
        }
        // The wait limit applies whether the request is still behind prevent locks or already at
        // the prompt. It is tested before the launch below, so a request that is out of time does
        // not open a prompt.
        if (request.waitDeadline <= now) {
            RC_TRACE(Verbose, 'V', "Rebootlock is expired");
            CallCompletionHandler(request, waitTimedOut, lockId, now);
            // Only a request in the asking state can have a prompt to close. If the prompt's exit
            // arrives after the lock is gone, TidewakeCallback finds nothing that matches its run
            // number and ignores it.
            if (asking) {
                if (launcher_ && launcher_->terminate)
                    launcher_->terminate();
                else if (impl_)
                    impl_->TerminateTidewake();
            }
            controlLock_.reset();
            return;
        }
        // True once for each prompt, since LaunchPrompt moves the expiration to the wait deadline,
        // which was just found to be in the future.
        if (asking && request.info.expiration <= now) LaunchPrompt();
        return;
    }
    // While Tidewake runs, the expiration is MaxValue, so this cannot start a second one.
    if (pendingRequest_ && lockId == s_rebootPendingGuid && pendingRequest_->info.expiration <= now) StartReboot();
}

// ---- reboot requests ----

uint32_t RebootLocks::RequestReboot(const std::string& reason, uint32_t criticality,
                                    pk::CUtcDateTime& estimatedRebootTime, Completion completion) {
    return RequestRebootInternal(reason, std::string(), criticality, estimatedRebootTime, std::move(completion));
}

// Returns 0 when the request is under way or has taken over an older one, 3 when policy denies it,
// and 1 in two cases: refused in favour of an existing request, with the handler called with
// aborted, or accepted but deferred by locks, with the handler kept.
uint32_t RebootLocks::RequestRebootInternal(const std::string& reason, const std::string& rebootCommandLine,
                                            uint32_t criticality, pk::CUtcDateTime& estimatedRebootTime,
                                            Completion completion) {
    std::lock_guard lock(mutex_);
    RC_TRACE(Info, 'I', "Reboot requested: '%s' with criticality level %u.", reason, criticality);
    const uint32_t threshold = Threshold();
    if (threshold == 0 || threshold < criticality) {
        if (threshold == 0)
            RC_TRACE(Verbose, 'V', "Policy defines all reboots denied");
        else
            RC_TRACE(Verbose, 'V',
                     "Reboot request with criticality level of %u denied by policy, which specifies a threshold level "
                     "of %u.",
                     criticality, threshold);
        // On a refusal the handler runs before the method returns, and estimatedRebootTime is left
        // unchanged.
        if (completion) completion(reboot::aborted);
        return 3;
    }
    if (pendingRequest_) {
        RC_TRACE(Warning, 'W', "A reboot was already requested.");
        // With a pending request of 2, another of 2 or 3 is refused; only 1 takes its place.
        if (pendingRequest_->criticality <= criticality) {
            if (completion) completion(reboot::aborted);
            return 1;
        }
        RC_TRACE(Verbose, 'V', "Current criticality level %u replaced by new criticality level %u",
                 pendingRequest_->criticality, criticality);
        RC_TRACE(Verbose, 'V',
                 "Incoming request has a lower criticality level. If Tidewake is canceled a new Tidewake will be "
                 "launched");
        // The estimate is taken over, because the new request uses the place of the old one and
        // does not start the sequence afresh.
        estimatedRebootTime = pendingRequest_->estimatedRebootTime;
        // The old handler is taken out of the request before it is called, so it runs once and
        // cannot be mistaken for the new one.
        if (pendingRequest_->completion) std::exchange(pendingRequest_->completion, nullptr)(reboot::aborted);
        pendingRequest_->reason = reason;
        pendingRequest_->commandLine = rebootCommandLine;
        pendingRequest_->criticality = criticality;
        pendingRequest_->completion = std::move(completion);
        // A Tidewake already running keeps its old options; this flag lets RebootCallback launch
        // it again with the new data if the user cancels. A request not started yet just uses the
        // new data.
        pendingRequest_->requestUpdated = true;
        RC_TRACE(Verbose, 'V', "Estimated reboot time = %s", LocalTimeText(estimatedRebootTime));
        return 0;
    }

    // Used here only for the estimate; StartReboot works the options out again. If there are none,
    // the request is still queued, and StartReboot then completes it with cancel.
    const auto options = GetTidewakeOptions(false, reason, criticality, rebootCommandLine);
    const pk::CUtcDateTime now = Now();
    // initialTime counts in minutes: 15 gives now plus 900 seconds, and without options 60 gives
    // one hour.
    pk::CUtcDateTime estimated = Plus(now, 60 * int64_t(options ? options->initialTime : 60));
    RebootPendingRequest request;
    // An expiration of now makes the request due as soon as no lock stands in front of it.
    request.info = LockInfo{pendingReboot, s_rebootPendingGuid, 0, now};
    request.reason = reason;
    request.commandLine = rebootCommandLine;
    request.criticality = criticality;
    request.completion = std::move(completion);
    uint32_t result = 0;
    if (!preventLocks_.empty() || controlLock_) {
        if (controlLock_)
            RC_TRACE(Warning, 'W', "A reboot control lock is being held. Defer reboot until all locks are released.");
        else
            RC_TRACE(Warning, 'W',
                     "%lu reboot prevent locks are being held. Defer reboot until all locks are released.",
                     static_cast<unsigned long>(preventLocks_.size()));
        if (!preventLocks_.empty()) {
            estimated = preventLocks_.front().expiration;
            for (const auto& info : preventLocks_) estimated = std::min(estimated, info.expiration);
        }
        // An existing control lock overrides the estimate taken from the prevent locks. Its own
        // expiration is used if set; otherwise its wait deadline plus its lifetime, so a deadline
        // of 12:05 and 600 seconds give 12:15; with no deadline, now plus the lifetime.
        if (controlLock_) {
            const auto& control = *controlLock_;
            if (IsSet(control.info.expiration))
                estimated = control.info.expiration;
            else if (control.waitDeadline != pk::CUtcDateTime::MinValue() &&
                     control.waitDeadline != pk::CUtcDateTime::MaxValue())
                estimated = Plus(control.waitDeadline, control.info.lifetime);
            else
                estimated = Plus(now, control.info.lifetime);
        }
        result = 1;
    }
    request.estimatedRebootTime = estimated;
    // The request must be stored before the check below, which arms the timer from
    // pendingRequest_.
    pendingRequest_ = std::move(request);
    RC_TRACE(Verbose, 'V', "Estimated reboot time = %s", LocalTimeText(estimated));
    estimatedRebootTime = estimated;
    // A deferred request starts when the last lock goes (the check after that release).
    if (result == 0) CheckTimers();
    return result;
}

// Ends the pending request, which must exist. It is cleared before the handler runs, so the
// handler is called with no request pending. References into the request are invalid afterwards,
// which is why StartReboot returns straight after it.
void RebootLocks::CompleteRequest(int32_t code) {
    Completion completion = std::move(pendingRequest_->completion);
    pendingRequest_.reset();
    if (completion) completion(code);
}

// Launches Tidewake for the pending request. It is called from the timer with the mutex held, when
// no lock is left.
void RebootLocks::StartReboot() {
    RebootPendingRequest& request = *pendingRequest_;
    RC_TRACE(Info, 'I', "Starting reboot sequence: reason = '%s', commandline = '%s'.", request.reason,
             request.commandLine);
    std::optional<reboot::RebootOptions> options;
    try {
        // Built at this point so that a request that was deferred or replaced uses the current
        // policy and its latest reason and command line.
        options = GetTidewakeOptions(false, request.reason, request.criticality, request.commandLine);
    } catch (const std::exception& e) {
        // On the timer's thread nobody can take the exception: the request fails like a failed launch.
        RC_TRACE(Error, 'E', "Reboot request failed: %s", e.what());
        CompleteRequest(reboot::error);
        return;
    }
    // The settings may have changed since the request was accepted; without options there is
    // nothing to launch, and the requester is told cancel.
    if (!options) {
        CompleteRequest(reboot::cancel);
        return;
    }
    // Parks the request while Tidewake runs: it stays pending and so keeps new locks out, but it
    // does not come due again.
    request.info.expiration = pk::CUtcDateTime::MaxValue();
    // The options above already hold the latest data, so only a replacement that arrives after
    // this launch may cause another one.
    request.requestUpdated = false;
    const int32_t status = Launch(*options, [this](reboot::TidewakeExitCode code) { RebootCallback(code); });
    if (status != 0) {
        RC_TRACE(Error, 'E', "Reboot request failed with result code %d.", status);
        CompleteRequest(reboot::error);
    }
}

// Handles the end of Tidewake. A cancel after the request was replaced applied to the old request,
// so the new one gets its own launch; any other end completes the request with the exit code.
void RebootLocks::RebootCallback(reboot::TidewakeExitCode code) {
    std::lock_guard lock(mutex_);
    if (!pendingRequest_) return;
    if (code == reboot::cancel && pendingRequest_->requestUpdated && !shuttingDown_) {
        RC_TRACE(Verbose, 'V',
                 "Tidewake is canceled, but there is a new request with a higher criticality. Start Tidewake again");
        // Makes the parked request due again; the check arms the timer, and StartReboot runs from
        // there.
        pendingRequest_->info.expiration = Now();
        CheckTimers();
        return;
    }
    RC_TRACE(Info, 'I', "Reboot stopped with status %d.", static_cast<int32_t>(code));
    CompleteRequest(code);
    // With the request gone the timer may still be armed for it, so it has to be set again or
    // cancelled.
    CheckTimers();
}

// ---- the state report ----

AgentState::RebootControlState RebootLocks::GetRebootControlState() const {
    return GetRebootControlStateFrom(seams_.rebootSettings);
}

// Builds the report from the given settings source and the current locks. The settings are read
// before the mutex is taken, so a slow policy read does not hold up the timer or other callers.
AgentState::RebootControlState RebootLocks::GetRebootControlStateFrom(
    const AgentState::RebootSettingsSource& rebootSettings) const {
    AgentState::RebootControlState state;
    try {
        if (const auto settings = rebootSettings()) {
            state.minimumCriticality = settings->minimumLevel;
            state.criticalityLevels = settings->GetDefinedCriticalityLevels();
        }
    } catch (const std::exception& e) {
        RC_TRACE(Error, 'E', "Error reading reboot settings from policy: %s", e.what());
        // A failure may leave the settings half filled in, so they are reset as a whole; the locks
        // and the request are still reported.
        state = AgentState::RebootControlState{};
    }
    // Held until the report is complete, so locks and request come from the same moment.
    std::lock_guard lock(mutex_);
    for (const auto& info : preventLocks_) {
        AgentState::RebootLock lock;
        lock.lockId = IdText(info.lockId);
        lock.lockLifeTimeSeconds = info.lifetime;
        if (IsSet(info.expiration)) lock.lockExpirationTime = info.expiration;
        lock.lockPending = false;
        state.preventLocks.push_back(std::move(lock));
    }
    if (controlLock_) {
        const auto& control = *controlLock_;
        AgentState::RebootLock lock;
        lock.lockId = IdText(control.info.lockId);
        lock.lockLifeTimeSeconds = control.info.lifetime;
        lock.criticality = control.criticality;
        lock.controlLockUpdated = control.updated;
        lock.reason = control.reason;
        if (IsSet(control.info.expiration)) lock.lockExpirationTime = control.info.expiration;
        // The wait end is reported only if there is a real deadline; both "not set" and "no limit"
        // leave the field out.
        if (control.waitDeadline != pk::CUtcDateTime::MinValue() &&
            control.waitDeadline != pk::CUtcDateTime::MaxValue())
            lock.lockWaitEndTime = control.waitDeadline;
        // Pending here means that no expiration has been set yet, as with a request that waits
        // behind prevent locks without a time-out.
        lock.lockPending = !IsSet(control.info.expiration);
        state.controlLocks.push_back(std::move(lock));
    }
    if (pendingRequest_) {
        AgentState::RebootRequest request;
        request.reason = pendingRequest_->reason;
        request.criticality = pendingRequest_->criticality;
        request.estimatedRebootTime = pendingRequest_->estimatedRebootTime;
        request.requestUpdated = pendingRequest_->requestUpdated;
        // A request made through RequestReboot has an empty command line, and the field is then
        // left out.
        if (!pendingRequest_->commandLine.empty()) request.commandLine = pendingRequest_->commandLine;
        state.pendingReboots.push_back(std::move(request));
    }
    return state;
}

}  // namespace ak::RebootControl
