// The stored scheduler values from the input: as the "ScheduleState" document (what reads must write and
// read back to the same document), as the "MAINTENANCEWINDOW" value (a period read is UTC) and
// as a persisted trigger time. Every refusal is one of our exceptions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Common/AgentKit/scheduler/SchedulerTime.h"
#include "Common/AgentKit/scheduler/State.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/MemoryConfigurationStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bxtest::MemoryConfigurationStore store;
    const std::string input(reinterpret_cast<const char*>(data), size);
    try {
        const auto root = ak::scheduler::CPersistState::Read(input);
        const std::string written = ak::scheduler::CPersistState::Write(*root);
        if (ak::scheduler::CPersistState::Write(*ak::scheduler::CPersistState::Read(written)) != written) std::abort();
    } catch (const pk::CException&) {
    }
    store.Low().SetValue("MAINTENANCEWINDOW", input);
    const auto [start, end] = ak::MaintenanceWindowStore::GetNextMaintenanceWindow(store.Low());
    if (start != pk::CUtcDateTime::MaxValue() && !start.IsUtc()) std::abort();
    try {
        ak::scheduler::SafeParseDateTimeString(input);
    } catch (const pk::CException&) {
    }
    return 0;
}
