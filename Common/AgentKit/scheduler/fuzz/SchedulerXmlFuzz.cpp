// The input as a schedule task document and as "maintenanceWindow.xml": each either builds its objects
// (one trigger, at least one task) or is refused with one of our exceptions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Common/AgentKit/scheduler/SchedulerXmlHelpers.h"
#include "Common/PlatformKit/core/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore();
    static const ak::scheduler::CRebootDetection detection(store, ak::diagnostics::CTelemetryDataManager());
    const std::vector<uint8_t> input(data, data + size);
    try {
        const auto item = ak::scheduler::CreateScheduleItemFromXml("fuzz", input, store, detection);
        if (!item->GetTrigger() || item->GetTasks().empty()) std::abort();
        item->GetAgentStateDetails();
    } catch (const pk::CException&) {
    }
    try {
        const auto window = ak::scheduler::CreateMaintenanceWindowFromXml(input, store, detection);
        for (const auto& period : window.GetPeriods())
            if (!period.trigger) std::abort();
    } catch (const pk::CException&) {
    }
    return 0;
}
