#include "Common/AgentKit/update/Updater.h"

#include "Common/AgentKit/checkin/AgentCheckIn.h"

namespace ak::update {

CheckInOutcome ConsoleCheckInExchange(const std::string& platformVersion, bool reportOnly) {
    const auto result = checkin::CAgentCheckIn::CheckIn(platformVersion, {}, reportOnly);
    return CheckInOutcome{result.uninstall, result.changes};
}

}  // namespace ak::update
