/*
 * Fills the live parts of the agent-state document for one request. Each record getter asks the
 * matching core part when there is one and otherwise builds the record of a core without it, so a
 * request gets an answer either way. Nothing is cached between calls.
 */
#include "qvagentd/Impls/AgentStateImpl.h"

#include "Mac/Common/Logging/AgentConfiguration.h"

namespace ak::AgentState {

void MacImpl::AddAgentStatePlatformValues(const std::string& topic, AgentState& document) {
    // Another topic, or a document without a platform part, is left untouched; the writes below
    // dereference that part.
    if (topic != "platform" || !document.platform) return;
    document.platform->manufacturer = configuration_ ? configuration_->manufacturer().value_or("") : "";
    document.platform->manufacturerId = configuration_ ? configuration_->manufacturerID().value_or("") : "";
}

RebootControlState MacImpl::GetRebootControlState() const {
    return core_.rebootLocks ? core_.rebootLocks->GetRebootControlState() : RebootControlWithoutLocks();
}

RebootControlState MacImpl::GetRebootControlStateFrom(const PolicySource& policy) const {
    // Both branches use these settings, so the given policy decides the record with or without
    // locks.
    const RebootSettingsSource settings = RebootSettingsOf(policy);
    return core_.rebootLocks ? core_.rebootLocks->GetRebootControlStateFrom(settings)
                             : RebootControlWithoutLocks(settings);
}

ResultQueues MacImpl::GetResultQueues() const {
    return core_.resultReportHandler ? core_.resultReportHandler->GetResultQueues() : NoResultQueues();
}

SchedulerState MacImpl::GetSchedulerState() const {
    return core_.scheduler ? core_.scheduler->GetAgentStateDetails() : SchedulerState{};
}

}  // namespace ak::AgentState
