#pragma once
// Records of the agent-state document, filled by the components that own the data. The scheduler's
// section for now; its JSON writer and the other topics come with the agent state itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::AgentState {

struct TimePeriod {
    pk::CUtcDateTime start = pk::CUtcDateTime::MaxValue();
    pk::CUtcDateTime end = pk::CUtcDateTime::MinValue();
};

struct SchedulerState {
    struct TriggerInfo {
        std::string type;
        std::string name;
        bool enabled = false;
        pk::CUtcDateTime startBoundary = pk::CUtcDateTime::MinValue();
        int64_t repetitionIntervalSeconds = 0;
        int64_t delaySeconds = 0;
        int64_t delayIntervalSeconds = 0;
        int64_t currentDelayIntervalSeconds = 0;
        std::optional<pk::CUtcDateTime> lastTrigger;  // absent for "never"
        std::optional<pk::CUtcDateTime> nextTrigger;  // the base time, absent for "never"
    };
    struct TaskInfo {
        pk::CGuid engineId;
        pk::CGuid operationId;
        std::string dataId;
        std::string requestor;
        bool localOnly = false;
    };
    struct ItemInfo {
        std::string name;
        std::string hash;
        std::optional<TriggerInfo> trigger;
        std::vector<TaskInfo> tasks;
    };

    bool running = false;
    bool inMaintenanceWindowPeriod = false;
    TimePeriod maintenanceWindow;
    pk::CUtcDateTime lastCalculationTime = pk::CUtcDateTime::MinValue();
    int64_t lastTimeZoneInfo = 0;
    std::vector<ItemInfo> items;
};

}  // namespace ak::AgentState
