#pragma once
// The reboot options of a criticality level, as the policy prescribes them, with a reboot task's command
// line laid over them: what reboot control hands to the safe-reboot tool.

#include <cstdint>
#include <optional>
#include <string>

#include "Common/AgentKit/reboot/RebootOptions.h"

namespace ak::policy {
class CAgentRebootSettings;
}

namespace ak::RebootControl {

// From the committed policy (the built-in defaults without one) and the agent's branding. Empty when the
// policy has levels but not this one; a bad command line throws LoadOptions' pk::CArgumentException.
std::optional<reboot::RebootOptions> GetTidewakeOptions(bool promptOnly, const std::string& reason,
                                                        uint32_t criticality, const std::string& commandLine);

// The same from the given reboot settings (null: no policy) and program name.
std::optional<reboot::RebootOptions> GetTidewakeOptions(bool promptOnly, const std::string& reason,
                                                        uint32_t criticality, const std::string& commandLine,
                                                        const policy::CAgentRebootSettings* settings,
                                                        const std::string& programName);

}  // namespace ak::RebootControl
