#pragma once
// Readers of the console's schedule documents: a schedule task document (one trigger, the tasks to dispatch
// and a setting or two) and the maintenance window document "maintenanceWindow.xml" (periods, each opened
// by a trigger). They only build objects. Rule violations throw pk::CInvalidOperationException; the XML
// reader's, date, GUID and number errors pass through as their own exceptions. The store and the reboot
// detection are the ones the maintenance window and boot triggers use (see their constructors).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/scheduler/MaintenanceWindow.h"
#include "Common/AgentKit/scheduler/ScheduleItem.h"
#include "Common/AgentKit/scheduler/Trigger.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"

namespace ak::scheduler {

// Every task read has caller type 1, no inline data and localOnly false.
std::unique_ptr<CScheduleItem> CreateScheduleItemFromXml(const std::string& name, const std::vector<uint8_t>& xml,
                                                         pk::CConfigurationStore& store,
                                                         const CRebootDetection& detection);

CMaintenanceWindow CreateMaintenanceWindowFromXml(const std::vector<uint8_t>& xml, pk::CConfigurationStore& store,
                                                  const CRebootDetection& detection);

}  // namespace ak::scheduler
