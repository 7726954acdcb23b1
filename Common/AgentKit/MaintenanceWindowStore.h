#pragma once
// ak::MaintenanceWindowStore: the current or next maintenance window period as the scheduler last
// computed it, kept in the common configuration store under "MAINTENANCEWINDOW" as two .NET tick counts
// joined by ":" (start:stop). No value means no period.

#include <cstdint>
#include <utility>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::MaintenanceWindowStore {

// A start of "never" (the maximum) deletes the value.
void SetStartStopPeriod(const pk::CUtcDateTime& start, const pk::CUtcDateTime& stop,
                        pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());

// The raw tick counts; both 0 unless the value is exactly two plain decimal numbers (digits only, at most
// the largest signed 64-bit value) joined by one ":".
void GetNextMaintenanceWindow(uint64_t& start, uint64_t& stop,
                              const pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());

// The period in UTC, or (maximum, minimum) when there is none (either count 0).
std::pair<pk::CUtcDateTime, pk::CUtcDateTime> GetNextMaintenanceWindow(
    const pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());

}  // namespace ak::MaintenanceWindowStore
