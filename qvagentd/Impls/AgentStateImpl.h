#pragma once
// ak::AgentState::MacImpl: the daemon's platform part of the agent-state document. Holds no data of its own;
// a control handler makes one on its stack for one request, with the installation's configuration and the
// parts of the request's core object.

#include <memory>
#include <string>

#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/reboot/RebootLocks.h"
#include "Common/AgentKit/results/ResultReportHandler.h"
#include "Common/AgentKit/scheduler/Scheduler.h"

class AgentConfiguration;

namespace ak::AgentState {

class MacImpl final : public Impl {
public:
    // The core object's parts the live records come from; any may be null. `keepAlive` holds their owner
    // for the request.
    struct Core {
        RebootControl::IRebootLocks* rebootLocks = nullptr;
        scheduler::CScheduler* scheduler = nullptr;
        results::IResultReportHandler* resultReportHandler = nullptr;
        std::shared_ptr<const void> keepAlive;
    };

    // `configuration` (which outlives the object) gives the platform values; without it they are empty.
    // Without a core object the three records are those of a core without the parts.
    explicit MacImpl(const AgentConfiguration* configuration = nullptr) : configuration_(configuration) {}
    MacImpl(const AgentConfiguration* configuration, Core core)
        : configuration_(configuration), core_(std::move(core)) {}

    // For "platform" only: the installation's manufacturer and its id, empty text when not configured.
    void AddAgentStatePlatformValues(const std::string& topic, AgentState& document) override;
    // Without reboot locks: the policy's levels, no lock, no request.
    RebootControlState GetRebootControlState() const override;
    // Without a result report handler: the lowest start time and no queues.
    ResultQueues GetResultQueues() const override;
    // Without a scheduler: one that never ran and holds no item.
    SchedulerState GetSchedulerState() const override;
    // The reboot record over the request's policy: the reboot locks' own lookup is not made.
    RebootControlState GetRebootControlStateFrom(const PolicySource& policy) const override;

private:
    const AgentConfiguration* configuration_;
    Core core_;
};

}  // namespace ak::AgentState
