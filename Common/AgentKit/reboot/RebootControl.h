#pragma once
// ak::RebootControl::RebootLocks: the daemon's single authority over restarts. Prevent locks hold a restart
// back, the one control lock asks the user (or is granted) once no prevent lock is left, and a reboot request
// waits for both and then starts the safe-reboot tool. Everything lives in memory under one mutex; one timer
// watches the earliest thing that is due.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/reboot/RebootLocks.h"
#include "Common/AgentKit/reboot/RebootLocksImpl.h"
#include "Common/AgentKit/reboot/RebootOptions.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/TimerRunner.h"
#include "Common/PlatformKit/timer/Timer.h"

namespace ak::policy {
class CAgentRebootSettings;
}

namespace ak::RebootControl {

// What a control lock's completion hears.
enum RebootLockResult : int32_t {
    acquired = 0,
    deniedByOtherLocks = 1,  // another lock won, the request was superseded, or the daemon stops
    deniedByUser = 2,
    rebootPending = 3,
    deniedByPolicy = 4,
    waitTimedOut = 5,
    internalError = 6,  // the safe-reboot tool could not be started to ask the user
};

enum LockType : uint32_t { controlLock = 0, preventLock = 1, pendingReboot = 2 };

// The head of every lock record. An expiration of MinValue means "not set".
struct LockInfo {
    uint32_t type = preventLock;
    pk::CGuid lockId;
    uint32_t lifetime = 0;
    pk::CUtcDateTime expiration = pk::CUtcDateTime::MinValue();
};

// How the tool is started and stopped; by default the platform part's LaunchTidewake and TerminateTidewake.
struct TidewakeLauncher {
    std::function<int32_t(reboot::RebootOptions options, IRebootLocksImpl::ExitFunction function)> launch;
    std::function<void()> terminate;
};

class RebootLocks final : public IRebootLocks, public pk::CTimerInvoker {
public:
    // The control lock's id while the user is being asked, and the pending request's fixed id.
    static const pk::CGuid s_notificationGuid;
    static const pk::CGuid s_rebootPendingGuid;
    static constexpr uint32_t kMaxLifetimeSeconds = 600;
    static constexpr uint32_t kLockDenied = 5;
    static constexpr uint32_t kLockNotFound = 87;

    struct Seams {
        // The platform part; none: every launch fails with -3.
        RebootLocksImplFactory createImpl;
        std::function<pk::CUtcDateTime()> now;
        // The timer's runner; none: the platform's.
        pk::TimerRunnerFactory timerRunner;
        // The committed policy's reboot settings, null without a policy; may throw.
        std::function<std::shared_ptr<const policy::CAgentRebootSettings>()> rebootSettings;
        // The name the prompt shows.
        std::function<std::string()> programName;

        // The platform's clock, the policy store's reboot settings and the agent's platform description
        // (no platform part): the daemon and tests start from it and give the rest.
        static Seams platform();
    };

    struct RebootLockRequest {
        LockInfo info;
        std::string reason;
        pk::CUtcDateTime waitDeadline = pk::CUtcDateTime::MaxValue();
        uint32_t criticality = 0;
        reboot::RebootOptions options;
        bool updated = false;
        LockCompletion completion;
        uint64_t promptRun = 0;  // which prompt answers for this lock
    };

    struct RebootPendingRequest {
        LockInfo info;
        std::string reason;
        std::string commandLine;
        pk::CUtcDateTime estimatedRebootTime;
        uint32_t criticality = 0;
        bool requestUpdated = false;
        Completion completion;
    };

    // Without a launcher the platform part made by seams.createImpl(configuration) starts and stops the tool.
    RebootLocks(bool notifyUser, const std::optional<pk::CJsonObject>& configuration,
                std::optional<TidewakeLauncher> launcher, Seams seams = {});
    // Answers a waiting control lock with 1, stops the timer (waiting for a callback under way) and then the
    // platform part, which stops a running tool.
    ~RebootLocks();
    RebootLocks(const RebootLocks&) = delete;
    RebootLocks& operator=(const RebootLocks&) = delete;

    using IRebootLocks::RequestRebootInternal;
    uint32_t RequestRebootInternal(const std::string& reason, const std::string& rebootCommandLine,
                                   uint32_t criticality, pk::CUtcDateTime& estimatedRebootTime,
                                   Completion completion) override;
    uint32_t RequestReboot(const std::string& reason, uint32_t criticality, pk::CUtcDateTime& estimatedRebootTime,
                           Completion completion) override;
    uint32_t AcquireRebootPreventLock(uint32_t lifetimeSeconds, pk::CGuid& lockId,
                                      pk::CUtcDateTime& expiration) override;
    // Always 0: the outcome reaches the completion, now or later, with this object's mutex held.
    uint32_t AcquireRebootControlLock(const std::string& reason, uint32_t lifetimeSeconds, uint32_t waitTimeoutSeconds,
                                      uint32_t criticality, LockCompletion completion) override;
    uint32_t ReleaseRebootLock(const pk::CGuid& lockId) override;
    uint32_t ExtendRebootLockLifeTime(const pk::CGuid& lockId, uint32_t lifetimeSeconds,
                                      pk::CUtcDateTime& expiration) override;
    uint32_t GetRebootLockExpirationTime(const pk::CGuid& lockId, pk::CUtcDateTime& expiration) override;
    AgentState::RebootControlState GetRebootControlState() const override;
    AgentState::RebootControlState GetRebootControlStateFrom(
        const AgentState::RebootSettingsSource& settings) const override;

    // The options of a criticality level from the policy (the defaults without one), a command line laid
    // over them; empty when the policy lacks the level.
    std::optional<reboot::RebootOptions> GetTidewakeOptions(bool promptOnly, const std::string& reason,
                                                            uint32_t criticality, const std::string& commandLine) const;

    // The timer's callback.
    void Invoke(void* state) override;

private:
    struct Armed {
        bool set = false;
        pk::CGuid lockId;
        pk::CUtcDateTime expiration = pk::CUtcDateTime::MinValue();
    };

    pk::CUtcDateTime Now() const;
    uint32_t Threshold() const;
    void CheckTimers();
    void SetTimer(const LockInfo& info);
    void ProcessExpiredLock(const pk::CGuid& lockId);
    void LaunchPrompt();
    void ReportAcquiredRebootLock();
    unsigned CallCompletionHandler(RebootLockRequest& request, int32_t result, const pk::CGuid& lockId,
                                   const pk::CUtcDateTime& expiration);
    void TidewakeCallback(uint64_t promptRun, reboot::TidewakeExitCode code);
    void StartReboot();
    void RebootCallback(reboot::TidewakeExitCode code);
    int32_t Launch(reboot::RebootOptions options, IRebootLocksImpl::ExitFunction function);
    void CompleteRequest(int32_t code);

    Seams seams_;
    const bool notifyUser_;
    mutable std::mutex mutex_;
    std::vector<LockInfo> preventLocks_;
    std::optional<RebootLockRequest> controlLock_;
    std::optional<RebootPendingRequest> pendingRequest_;
    Armed armed_;
    bool shuttingDown_ = false;
    uint64_t promptRuns_ = 0;
    std::optional<TidewakeLauncher> launcher_;
    std::unique_ptr<IRebootLocksImpl> impl_;
    // Last: destroyed (and waited for) first, before what its callback touches.
    std::unique_ptr<pk::CTimer> timer_;
};

}  // namespace ak::RebootControl
