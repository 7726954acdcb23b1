#include "Common/AgentKit/update/Updater.h"

#include "Common/AgentKit/checkin/AgentCheckIn.h"

namespace ak::update {

CheckInOutcome ConsoleCheckInExchange(const std::string& platformVersion,
                                      const std::vector<checkin::CEngineStatus>& engines, bool reportOnly,
                                      pk::CConfigurationStores stores) {
    const auto result = checkin::CAgentCheckIn::CheckIn(platformVersion, engines, reportOnly,
                                                        diagnostics::CTelemetryDataManager(), stores);
    return CheckInOutcome{result.uninstall, result.changes};
}

}  // namespace ak::update
