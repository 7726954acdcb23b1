/*
 * Gives the fixed answers of an agent without reboot control. Requests and lock calls are turned
 * down at once with one shared code: no output argument is written, no completion is called and
 * nothing is kept between calls. State queries go on to AgentState, which supplies the record. The
 * interface's one default body sits here too.
 */
#include "Common/AgentKit/reboot/RebootLocks.h"

#include <utility>

#include "Common/PlatformKit/core/LogSink.h"

namespace ak::RebootControl {

namespace {

constexpr uint32_t kNotSchedulable = 4;

}  // namespace

uint32_t NoRebootControl::RequestRebootInternal(const std::string& reason, const std::string&, uint32_t criticality,
                                                pk::CUtcDateTime&, Completion) {
    writeToLog(BXLogCategoryReboot, BXLogLevelError, __FILE__, __LINE__, __func__,
               "No reboot control in this agent: the reboot (%s, criticality %u) can't be scheduled.", reason,
               criticality);
    return kNotSchedulable;
}

uint32_t NoRebootControl::RequestReboot(const std::string& reason, uint32_t criticality, pk::CUtcDateTime& estimated,
                                        Completion completion) {
    // Going through RequestRebootInternal with an empty command line gives both kinds of request
    // the same log entry and result. The completion is dropped there uncalled, so a caller has to
    // act on the return value.
    return RequestRebootInternal(reason, std::string(), criticality, estimated, std::move(completion));
}

uint32_t NoRebootControl::AcquireRebootPreventLock(uint32_t, pk::CGuid&, pk::CUtcDateTime&) { return kNotSchedulable; }

uint32_t NoRebootControl::AcquireRebootControlLock(const std::string&, uint32_t, uint32_t, uint32_t, LockCompletion) {
    return kNotSchedulable;
}

uint32_t NoRebootControl::ReleaseRebootLock(const pk::CGuid&) { return kNotSchedulable; }

uint32_t NoRebootControl::ExtendRebootLockLifeTime(const pk::CGuid&, uint32_t, pk::CUtcDateTime&) {
    return kNotSchedulable;
}

uint32_t NoRebootControl::GetRebootLockExpirationTime(const pk::CGuid&, pk::CUtcDateTime&) { return kNotSchedulable; }

AgentState::RebootControlState IRebootLocks::GetRebootControlStateFrom(const AgentState::RebootSettingsSource&) const {
    // The passed settings are ignored here; an implementation that wants to use them must override
    // this, as NoRebootControl does.
    return GetRebootControlState();
}

AgentState::RebootControlState NoRebootControl::GetRebootControlState() const {
    return AgentState::RebootControlWithoutLocks();
}

AgentState::RebootControlState NoRebootControl::GetRebootControlStateFrom(
    const AgentState::RebootSettingsSource& settings) const {
    return AgentState::RebootControlWithoutLocks(settings);
}

}  // namespace ak::RebootControl
