#pragma once
// ak::Agent::Schedules: what the scheduler runs, loaded into a stopped and cleared scheduler whenever the
// policy changes: the static check-in (only while there is no policy), the telemetry report, the four
// on-demand update schedules, and the policy's own maintenance window and schedules. None of them catches
// anything: a policy document that fails ends the load there, with the items added so far left in place.

#include "Common/PlatformKit/core/Guid.h"

namespace ak::scheduler {
class CScheduler;
}

namespace ak::ids {

// The built-in on-demand schedules, enabled by name.
inline constexpr const char* PollAgentUpdate = "PollFWUpdate";
inline constexpr const char* PostBootAgentUpdate = "PostBootFWUpdate";
inline constexpr const char* MaintenanceWindowUpdate = "MaintenanceUpdate";
inline constexpr const char* PostBootMaintenanceUpdate = "PostBootMaintenanceUpdate";

// The agent updater's binary-update operation, B985BF90-CD28-4AB8-BCD6-CF7B0D0F6EBA.
inline constexpr pk::CGuid::Bytes UpdateBinariesOperationBytes{0xB9, 0x85, 0xBF, 0x90, 0xCD, 0x28, 0x4A, 0xB8,
                                                               0xBC, 0xD6, 0xCF, 0x7B, 0x0D, 0x0F, 0x6E, 0xBA};
inline const pk::CGuid UpdateBinariesOperation{UpdateBinariesOperationBytes};

}  // namespace ak::ids

namespace ak::Agent {

class Schedules {
public:
    Schedules() = delete;

    // "Checkin_agent.xml": daily from now + 600 s; every 300 s from now + 300 s while provisionally
    // registered.
    static void AddStaticCheckinSchedule(scheduler::CScheduler& scheduler);
    // "TelemetryReport_agent.xml": hourly from now + 900 s, to the destination the policy names (none for
    // DontSend; direct without a policy).
    static void AddDefaultTelemetrySchedule(scheduler::CScheduler& scheduler);
    // "PollFWUpdate", "PostBootFWUpdate", "MaintenanceUpdate", "PostBootMaintenanceUpdate", disarmed.
    static void AddDefaultOnDemandSchedules(scheduler::CScheduler& scheduler);
    // "maintenanceWindow.xml" (an empty window without it), then the parts of "schedules.v2" (else
    // "schedules") as timed items and of "onDemandSchedules.v2" (else "onDemandSchedules") as on-demand
    // items, each with its part's digest as task hash.
    static void AddSchedulesFromPolicy(scheduler::CScheduler& scheduler);
};

}  // namespace ak::Agent
