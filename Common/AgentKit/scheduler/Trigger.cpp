/*
 * Calculates when schedule items fire, and keeps each trigger's times, enabled flag and delay in a
 * form that can be saved and restored. A subclass sets the base time, either from scratch or after
 * a launch, and the base class then draws the delay that GetNextTriggerTime adds on top. The
 * greatest tick value stands for "no next time" throughout, so it is tested before anything is
 * added to it. Boot triggers also depend on a reboot detection that compares the boot time with
 * the last stored check once, when it is constructed, and that they consult through a reference.
 */
#include "Common/AgentKit/scheduler/Trigger.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <random>

#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/scheduler/Clock.h"
#include "Common/AgentKit/scheduler/SchedulerTime.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Trace.h"

namespace ak::scheduler {

namespace {

// Counted from the moment the boot trigger is calculated, not from the boot itself.
constexpr int64_t kBootDelaySeconds = 120;

// Compares ticks only, so "never" is recognised whether the time is marked UTC or local.
bool IsMaxTime(const pk::CUtcDateTime& time) { return time.GetTicks() == std::numeric_limits<int64_t>::max(); }

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which limit was passed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

// The first grid time start + k * step (k >= 1) later than the reference, by division rather than by
// adding the step until it is passed; "never" when it lies beyond the tick range.
pk::CUtcDateTime FirstGridTimeAfter(const pk::CUtcDateTime& start, __int128 step, const pk::CUtcDateTime& reference) {
    if (IsMaxTime(reference)) return pk::CUtcDateTime(std::numeric_limits<int64_t>::max(), start.IsUtc());
    // The start must not be later than the reference, because the division truncates toward zero;
    // both callers check this. With start 08:00, a step of one hour and reference 10:30, the
    // distance is 2.5 steps, cut to 2, plus 1 gives 11:00. A reference exactly on the grid moves a
    // whole step on. The 128-bit type keeps seconds times ticks per second from overflowing.
    const __int128 distance = static_cast<__int128>(reference.GetTicks()) - start.GetTicks();
    return AddTicks(start, (distance / step + 1) * step);
}

void Info(const char* text) {
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Info)) pk::CTrace::Trace('I', __FILE__, __LINE__, "%s", text);
}

}  // namespace

std::string TriggerTypeText(TriggerType type) {
    switch (type) {
        case TriggerType::Calendar:
            return "Calendar";
        case TriggerType::Boot:
            return "Boot";
        case TriggerType::Registration:
            return "Registration";
        case TriggerType::Time:
            return "Time";
        case TriggerType::MaintenanceWindow:
            return "MaintenanceWindow";
    }
    return std::to_string(static_cast<uint32_t>(type));
}

// ---- CTrigger

CTrigger::CTrigger(std::string name, TriggerType type, const pk::CUtcDateTime& startBoundary,
                   int64_t repetitionIntervalSeconds)
    : m_name(std::move(name)),
      m_type(type),
      m_startBoundary(startBoundary),
      m_repetitionIntervalSeconds(repetitionIntervalSeconds),
      m_lastTriggerTime(startBoundary) {}

CTrigger::~CTrigger() = default;

// Leaves the enabled flag and the delays as they are. With the next time at "never", an unforced
// CalculateInitialTriggerTime will calculate one.
void CTrigger::SetDefaultState() {
    m_lastTriggerTime = m_startBoundary.ToUTC();
    m_nextTriggerTime = pk::CUtcDateTime::MaxValue();
}

// The drawn delay is saved with the base time, so a restored trigger keeps the same effective time
// instead of drawing again. The configured delays are not part of the state and have to be set
// through their setters.
std::unique_ptr<CState> CTrigger::CreateState() const {
    auto state = std::make_unique<CState>("");
    state->AddItemState("lastTrigger", FormatTime(m_lastTriggerTime));
    state->AddItemState("nextTrigger", FormatTime(m_nextTriggerTime));
    state->AddItemState("enabled", m_enabled ? "true" : "false");
    state->AddItemState("currentDelay", std::to_string(m_currentDelaySeconds));
    SaveToState(*state);
    return state;
}

void CTrigger::SetState(const CState& state) {
    // The base's items are read before anything changes; a failure of the subclass's items comes after.
    const pk::CUtcDateTime last = SafeParseDateTimeString(state.GetItemState("lastTrigger"));
    const pk::CUtcDateTime next = SafeParseDateTimeString(state.GetItemState("nextTrigger"));
    const std::string enabled = state.GetItemState("enabled");
    const int64_t currentDelay = pk::CConvert::ToInt64(state.GetItemState("currentDelay"), 10);
    m_lastTriggerTime = last;
    m_nextTriggerTime = next;
    // A text other than these two leaves the flag unchanged.
    if (enabled == "true") {
        m_enabled = true;
        Info("SetState - enabled");
    } else if (enabled == "false") {
        m_enabled = false;
        Info("SetState - disabled");
    }
    m_currentDelaySeconds = currentDelay;
    RestoreFromState(state);
}

void CTrigger::SaveToState(CState&) const {}

void CTrigger::RestoreFromState(const CState&) {}

// The order matters: the time trigger's calculation reads the last trigger time, and the delay is
// drawn anew for the time just calculated.
void CTrigger::SetTriggeredTime(const pk::CUtcDateTime& triggeredTime) {
    m_lastTriggerTime = triggeredTime;
    CalculateNextTriggerTime();
    DrawDelay();
}

void CTrigger::CalculateInitialTriggerTime(bool force, int64_t offsetSeconds) {
    // A time restored by SetState survives an unforced call, and its delay with it, since
    // DrawDelay is not reached either.
    if (!force && !IsMaxTime(m_nextTriggerTime)) return;
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose))
        pk::CTrace::Trace('V', __FILE__, __LINE__, "Calculate initial trigger time with offset %lld sec (%s)",
                          static_cast<long long>(offsetSeconds), force ? "forced" : "no trigger time yet");
    InitialCalculation(offsetSeconds);
    DrawDelay();
}

void CTrigger::RecalculateTriggerTime(bool timeZoneOffsetChanged) {
    if (timeZoneOffsetChanged) return;
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose))
        pk::CTrace::Trace('V', __FILE__, __LINE__, "Recalculate trigger time (not a timezone change)");
    CalculateInitialTriggerTime(true, 0);
}

AgentState::SchedulerState::TriggerInfo CTrigger::GetAgentStateDetails() const {
    AgentState::SchedulerState::TriggerInfo info;
    info.type = TriggerTypeText(m_type);
    info.name = m_name;
    info.enabled = m_enabled;
    info.startBoundary = m_startBoundary;
    info.repetitionIntervalSeconds = m_repetitionIntervalSeconds;
    info.delaySeconds = m_delaySeconds;
    info.delayIntervalSeconds = m_delayIntervalSeconds;
    info.currentDelayIntervalSeconds = m_currentDelaySeconds;
    // "Never" is reported as an absent value rather than as a date at the end of the range.
    if (!IsMaxTime(m_lastTriggerTime)) info.lastTrigger = m_lastTriggerTime;
    if (!IsMaxTime(m_nextTriggerTime)) info.nextTrigger = m_nextTriggerTime;
    return info;
}

// The result has the same kind as the start boundary, because the grid calculation subtracts raw
// ticks of the two.
pk::CUtcDateTime CTrigger::UtcOrLocalNow() const {
    const pk::CUtcDateTime now = Clock().UtcNow();
    return m_startBoundary.IsUtc() ? now : now.ToLocalTime();
}

// Compares the base time without the delay, so a trigger still waiting out its delay already
// counts as missed. One without a next time does not.
bool CTrigger::WasNextTriggerMissed() const { return m_nextTriggerTime <= Clock().UtcNow(); }

int64_t CTrigger::CalculateDelayInterval(int64_t upperSeconds) {
    // The draw is 32-bit: a bound outside its range would be undefined or cut.
    const int64_t bound = std::clamp<int64_t>(upperSeconds, 0, std::numeric_limits<uint32_t>::max());
    if (bound == 0) return 0;
    std::random_device device("/dev/urandom");
    std::uniform_int_distribution<uint32_t> distribution(0, static_cast<uint32_t>(bound));
    return distribution(device);
}

pk::CUtcDateTime CTrigger::GetNextTriggerTime() const {
    if (IsMaxTime(m_nextTriggerTime)) return pk::CUtcDateTime::MaxValue();
    return AddSeconds(m_nextTriggerTime, m_currentDelaySeconds);
}

int64_t CTrigger::GetCurrentDelay() const { return IsMaxTime(m_nextTriggerTime) ? 0 : m_currentDelaySeconds; }

// An interval of 300 with a fixed delay of 60 gives a current delay from 60 to 360 seconds. When
// neither is at least 1, the current delay keeps its value.
void CTrigger::DrawDelay() {
    if (m_delayIntervalSeconds >= 1 || m_delaySeconds >= 1)
        m_currentDelaySeconds = SaturatingAdd(CalculateDelayInterval(m_delayIntervalSeconds), m_delaySeconds);
}

void CTrigger::TraceNextTrigger(const char* what) const {
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose))
        pk::CTrace::Trace('V', __FILE__, __LINE__, "%s: Next Trigger is: %s", what,
                          FormatTime(m_nextTriggerTime).c_str());
}

// ---- CTimeTrigger

CTimeTrigger::CTimeTrigger(std::string name, const pk::CUtcDateTime& startBoundary, int64_t repetitionIntervalSeconds)
    : CTrigger(std::move(name), TriggerType::Time, startBoundary, repetitionIntervalSeconds) {}

// The offset moves the reference, not the boundary, so the result stays on the grid. A boundary
// still ahead is used as it is, and so is a past one without repetition, which then reads as
// missed.
void CTimeTrigger::InitialCalculation(int64_t offsetSeconds) {
    const pk::CUtcDateTime reference = AddSeconds(UtcOrLocalNow(), offsetSeconds);
    pk::CUtcDateTime next = m_startBoundary;
    if (m_repetitionIntervalSeconds > 0 && !(next > reference))
        next = FirstGridTimeAfter(
            next, static_cast<__int128>(m_repetitionIntervalSeconds) * pk::CUtcDateTime::TicksPerSecond, reference);
    // The grid is laid in the boundary's own kind of time, and only the result is converted, since
    // the stored next time is compared with the UTC clock.
    m_nextTriggerTime = next.ToUTC();
    TraceNextTrigger("Initial Calculation");
}

// Without repetition the trigger is finished after its launch. A next time already later than the
// last trigger time is kept, which also leaves "never" in place.
void CTimeTrigger::CalculateNextTriggerTime() {
    if (m_repetitionIntervalSeconds < 1) {
        m_nextTriggerTime = pk::CUtcDateTime::MaxValue();
    } else if (!(m_nextTriggerTime > m_lastTriggerTime)) {
        // Missed runs are skipped, not caught up: the time stays on the grid.
        const pk::CUtcDateTime next = m_nextTriggerTime.ToUTC();
        m_nextTriggerTime = FirstGridTimeAfter(
            next, static_cast<__int128>(m_repetitionIntervalSeconds) * pk::CUtcDateTime::TicksPerSecond,
            m_lastTriggerTime.ToUTC());
    }
    TraceNextTrigger("Calculation");
}

// ---- CRegistrationTrigger

CRegistrationTrigger::CRegistrationTrigger(std::string name)
    : CTrigger(std::move(name), TriggerType::Registration, Clock().UtcNow(), 0) {}

void CRegistrationTrigger::CalculateNextTriggerTime() {
    // The fixed delay counts here and again in the current delay.
    m_nextTriggerTime =
        m_delaySeconds >= 1 ? AddSeconds(Clock().UtcNow(), m_delaySeconds) : pk::CUtcDateTime::MaxValue();
}

// The offset has no effect here: the time counts from the clock's present.
void CRegistrationTrigger::InitialCalculation(int64_t) { CalculateNextTriggerTime(); }

// ---- CSystemRebooted

namespace {

// With the clock at 12:00 and 300 seconds of uptime, the boot was at 11:55: a stored check of
// 11:50 means a reboot, one of 11:58 does not.
bool DetectReboot(pk::CConfigurationStore& store, const diagnostics::CTelemetryDataManager& telemetry) {
    const pk::CUtcDateTime now = Clock().UtcNow();
    const int64_t secondsSinceBoot = Clock().SecondsSinceBoot();
    // An unknown uptime (negative) must not put the boot after every stored check: then only a start
    // with no check stored yet (the first after installation) counts as a reboot.
    const bool bootKnown = secondsSinceBoot >= 0;
    const pk::CUtcDateTime bootTime = bootKnown ? AddSeconds(now, -secondsSinceBoot) : pk::CUtcDateTime::MinValue();
    pk::CUtcDateTime lastCheck = pk::CUtcDateTime::MinValue();
    const std::string stored = store.GetValue("lastBootTrigger", "");
    try {
        if (!stored.empty()) lastCheck = pk::CUtcDateTime::FromRoundTripString(stored);
    } catch (const std::exception&) {
        // Not a time this daemon wrote: as if nothing were stored.
    }
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Info)) {
        // The least time stands for "not known": as a date it reads as a year before the calendar.
        const auto known = [](const pk::CUtcDateTime& time) {
            return time == pk::CUtcDateTime::MinValue() ? std::string("unknown") : FormatTime(time);
        };
        pk::CTrace::Trace('I', __FILE__, __LINE__, "Last boot time detected: %s", known(bootTime).c_str());
        pk::CTrace::Trace('I', __FILE__, __LINE__, "Last boot check: %s", known(lastCheck).c_str());
    }
    if (!bootKnown && pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
        pk::CTrace::Trace('E', __FILE__, __LINE__,
                          "Last boot time unknown; counted as rebooted only without a boot check");
    // With an unknown uptime only the least time, meaning no readable check is stored, counts as a
    // reboot.
    const bool rebooted = bootKnown ? lastCheck < bootTime : lastCheck == pk::CUtcDateTime::MinValue();
    if (!rebooted) {
        Info("Not Rebooted");
        return false;
    }
    // Written only when a reboot is counted. The check's time lies later than the boot by the
    // whole uptime, so small shifts in the boot time calculated at later starts do not look like
    // another reboot.
    store.SetValue("lastBootTrigger", FormatTime(now));
    Info("Rebooted");
    telemetry.Add(diagnostics::CAppInsightsEvent("qvagentd rebooted", "lastboottrigger", now));
    return true;
}

}  // namespace

CRebootDetection::CRebootDetection(pk::CConfigurationStore& store, const diagnostics::CTelemetryDataManager& telemetry)
    : m_rebooted(DetectReboot(store, telemetry)) {}

bool CSystemRebooted::HasSystemRebooted() {
    if (m_rebootSeen) return false;
    m_rebootSeen = true;
    // Reads the shared detection at this moment, so an object that first asks after Clear() gets
    // false.
    return m_detection.Rebooted();
}

// ---- CBootTrigger

CBootTrigger::CBootTrigger(std::string name, const pk::CUtcDateTime& startBoundary, const CRebootDetection& detection)
    : CTrigger(std::move(name), TriggerType::Boot, startBoundary, 0), CSystemRebooted(detection) {}

// Only the first calculation of an object can yield a time, because HasSystemRebooted answers
// once: a start at 12:00:00 after a reboot gives 12:02:00, and a second call gives "never".
void CBootTrigger::InitialCalculation(int64_t) {
    m_nextTriggerTime = pk::CUtcDateTime::MaxValue();
    if (HasSystemRebooted()) m_nextTriggerTime = AddSeconds(Clock().UtcNow(), kBootDelaySeconds);
    TraceNextTrigger("Initial Calculation");
}

void CBootTrigger::CalculateNextTriggerTime() {
    m_nextTriggerTime = pk::CUtcDateTime::MaxValue();
    TraceNextTrigger("Calculation");
}

// Replaces the base's forced calculation, which would go through InitialCalculation, find the
// reboot already considered and drop the pending launch. Without a pending launch there is nothing
// to move.
void CBootTrigger::RecalculateTriggerTime(bool timeZoneOffsetChanged) {
    if (timeZoneOffsetChanged || IsMaxTime(m_nextTriggerTime)) return;
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose))
        pk::CTrace::Trace('V', __FILE__, __LINE__, "Recalculate trigger time (not a timezone change)");
    // A pending boot launch survives a clock change.
    m_nextTriggerTime = AddSeconds(Clock().UtcNow(), kBootDelaySeconds);
}

}  // namespace ak::scheduler
