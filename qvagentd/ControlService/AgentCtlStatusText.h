#pragma once
// The status text of the control protocol's getStatus: made from plain inputs so that every line can be
// checked against a fixed text.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/policy/Engines.h"
#include "qvagentd/InstallationHistory.h"

namespace agentctl {

struct StatusTextInputs {
    std::optional<ak::AgentState::Status> status;  // absent: an empty record
    std::optional<ak::AgentState::Platform> platform;
    bool appleSilicon = false;
    bool translated = false;
    std::vector<std::string> engineLines;  // as statusEngineLines gives them
    std::vector<std::string> diagnostics;  // empty: "(none)"
};

// "<description> [<version> - <key>]" for every installed package other than the platform's own and every
// engine of the policy with its key; each line once, sorted case-insensitively on the Unicode case folding.
std::vector<std::string> statusEngineLines(
    const InstallationHistory::Records& installed,
    const std::function<std::vector<ak::policy::CEngine>(const std::string& manifestKey)>& policyEngines,
    const std::optional<std::string>& platformManifestKey);

std::string statusText(const StatusTextInputs& inputs);

}  // namespace agentctl
