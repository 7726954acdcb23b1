#include "Common/AgentKit/MaintenanceWindowStore.h"

#include <limits>
#include <optional>
#include <string>

#include "Common/PlatformKit/config/ConfigurationStore.h"

namespace ak::MaintenanceWindowStore {

namespace {

const char* const s_maintenanceWindow = "MAINTENANCEWINDOW";

// Digits only and within the signed 64-bit range: the value is ours, but the store is shared, and a
// lenient conversion would read "12abc" as 12 or throw on "abc".
std::optional<uint64_t> PlainDecimal(const std::string& text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint64_t(c - '0');  // 19 digits fit in 64 unsigned bits
    }
    if (value > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return value;
}

}  // namespace

void SetStartStopPeriod(const pk::CUtcDateTime& start, const pk::CUtcDateTime& stop, pk::CConfigurationStore& store) {
    if (start == pk::CUtcDateTime::MaxValue()) {
        store.DeleteValue(s_maintenanceWindow);
        return;
    }
    store.SetValue(s_maintenanceWindow,
                   std::to_string(start.ToDotNetTicks()) + ":" + std::to_string(stop.ToDotNetTicks()));
}

void GetNextMaintenanceWindow(uint64_t& start, uint64_t& stop, const pk::CConfigurationStore& store) {
    start = 0;
    stop = 0;
    const std::string value = store.GetValue(s_maintenanceWindow, "");
    const size_t colon = value.find(':');
    if (colon == std::string::npos || value.find(':', colon + 1) != std::string::npos) return;
    const auto first = PlainDecimal(value.substr(0, colon));
    const auto second = PlainDecimal(value.substr(colon + 1));
    if (!first || !second) return;
    start = *first;
    stop = *second;
}

std::pair<pk::CUtcDateTime, pk::CUtcDateTime> GetNextMaintenanceWindow(const pk::CConfigurationStore& store) {
    uint64_t start = 0;
    uint64_t stop = 0;
    GetNextMaintenanceWindow(start, stop, store);
    if (start == 0 || stop == 0) return {pk::CUtcDateTime::MaxValue(), pk::CUtcDateTime::MinValue()};
    // Both at most the signed 64-bit maximum, so the difference fits.
    return {pk::CUtcDateTime(int64_t(start) - pk::CUtcDateTime::DotNetTicksAtUnixEpoch),
            pk::CUtcDateTime(int64_t(stop) - pk::CUtcDateTime::DotNetTicksAtUnixEpoch)};
}

}  // namespace ak::MaintenanceWindowStore
