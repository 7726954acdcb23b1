// What the daemon asks of reboot control: the locks that hold a restart back and the requests for one.
// ak::RebootControl::RebootLocks (RebootControl.h) implements it; NoRebootControl is what tests that never
// exercise reboot control hand in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Common/AgentKit/AgentState.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::RebootControl {

// What the reboot task asks of reboot control.
class IRebootRequester {
public:
    virtual ~IRebootRequester() = default;
    // 0 scheduled, 1 deferred by a lock, 2 deferred by the user, 3 rejected, 4 not schedulable; may throw a
    // pk::CException. Fills the estimated reboot time when one is known.
    virtual uint32_t RequestRebootInternal(const std::string& reason, const std::string& rebootCommandLine,
                                           uint32_t criticality, pk::CUtcDateTime& estimatedRebootTime) = 0;
};

// Results: 0 done or granted; for requests 1 deferred by a lock, 2 deferred by the user, 3 rejected by
// policy, 4 not schedulable.
class IRebootLocks : public IRebootRequester {
public:
    using Completion = std::function<void(int32_t tidewakeExitCode)>;
    using LockCompletion =
        std::function<unsigned int(int32_t lockResult, const pk::CGuid& lockId, const pk::CUtcDateTime& expiration)>;

    // What the dispatch operations call: the request without a completion.
    uint32_t RequestRebootInternal(const std::string& reason, const std::string& rebootCommandLine,
                                   uint32_t criticality, pk::CUtcDateTime& estimatedRebootTime) final {
        return RequestRebootInternal(reason, rebootCommandLine, criticality, estimatedRebootTime, Completion());
    }
    virtual uint32_t RequestRebootInternal(const std::string& reason, const std::string& rebootCommandLine,
                                           uint32_t criticality, pk::CUtcDateTime& estimatedRebootTime,
                                           Completion completion) = 0;
    virtual uint32_t RequestReboot(const std::string& reason, uint32_t criticality,
                                   pk::CUtcDateTime& estimatedRebootTime, Completion completion) = 0;
    virtual uint32_t AcquireRebootPreventLock(uint32_t lifetimeSeconds, pk::CGuid& lockId,
                                              pk::CUtcDateTime& expiration) = 0;
    virtual uint32_t AcquireRebootControlLock(const std::string& reason, uint32_t lifetimeSeconds,
                                              uint32_t waitTimeoutSeconds, uint32_t criticality,
                                              LockCompletion completion) = 0;
    virtual uint32_t ReleaseRebootLock(const pk::CGuid& lockId) = 0;
    virtual uint32_t ExtendRebootLockLifeTime(const pk::CGuid& lockId, uint32_t lifetimeSeconds,
                                              pk::CUtcDateTime& expiration) = 0;
    virtual uint32_t GetRebootLockExpirationTime(const pk::CGuid& lockId, pk::CUtcDateTime& expiration) = 0;
    // The agent-state record: the policy's levels, the locks and the pending request, taken under one lock.
    virtual AgentState::RebootControlState GetRebootControlState() const = 0;
    // The same with the reboot settings from `settings` in place of a lookup of its own, for a caller that has
    // looked the policy up already. The default answers GetRebootControlState().
    virtual AgentState::RebootControlState GetRebootControlStateFrom(
        const AgentState::RebootSettingsSource& settings) const;
};

// An agent without reboot control: every request and lock answers 4, not schedulable, and a request is
// logged as an error.
class NoRebootControl final : public IRebootLocks {
public:
    using IRebootLocks::RequestRebootInternal;
    uint32_t RequestRebootInternal(const std::string& reason, const std::string& rebootCommandLine,
                                   uint32_t criticality, pk::CUtcDateTime& estimatedRebootTime,
                                   Completion completion) override;
    uint32_t RequestReboot(const std::string& reason, uint32_t criticality, pk::CUtcDateTime& estimatedRebootTime,
                           Completion completion) override;
    uint32_t AcquireRebootPreventLock(uint32_t lifetimeSeconds, pk::CGuid& lockId,
                                      pk::CUtcDateTime& expiration) override;
    uint32_t AcquireRebootControlLock(const std::string& reason, uint32_t lifetimeSeconds, uint32_t waitTimeoutSeconds,
                                      uint32_t criticality, LockCompletion completion) override;
    uint32_t ReleaseRebootLock(const pk::CGuid& lockId) override;
    uint32_t ExtendRebootLockLifeTime(const pk::CGuid& lockId, uint32_t lifetimeSeconds,
                                      pk::CUtcDateTime& expiration) override;
    uint32_t GetRebootLockExpirationTime(const pk::CGuid& lockId, pk::CUtcDateTime& expiration) override;
    // What a reboot control without any lock or request answers.
    AgentState::RebootControlState GetRebootControlState() const override;
    AgentState::RebootControlState GetRebootControlStateFrom(
        const AgentState::RebootSettingsSource& settings) const override;
};

}  // namespace ak::RebootControl
