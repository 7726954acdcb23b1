/*
 * Builds the text that answers a status request, in two steps. statusEngineLines turns the
 * installed packages and the policy's engines into sorted lines without repeats; statusText sets
 * such lines, given to it in its inputs, among the platform, agent and diagnostics sections. Both
 * work only on their arguments and keep no state, so the caller gathers the data first and passes
 * the engine lines on.
 */
#include "qvagentd/ControlService/AgentCtlStatusText.h"

#include <algorithm>
#include <sstream>

#include "Common/PlatformKit/core/BXFormat.h"
#include "Common/PlatformKit/core/String.h"

namespace agentctl {

std::vector<std::string> statusEngineLines(
    const InstallationHistory::Records& installed,
    const std::function<std::vector<ak::policy::CEngine>(const std::string& manifestKey)>& policyEngines,
    const std::optional<std::string>& platformManifestKey) {
    std::vector<std::string> lines;
    for (const InstallationHistoryRecord& package : installed) {
        // Without a platform key no package is skipped.
        if (platformManifestKey && package.manifestKey == *platformManifestKey) continue;
        for (const ak::policy::CEngine& engine : policyEngines(package.manifestKey)) {
            // An engine described as "Scan" from version 1.2 of package KEY gives "Scan [1.2 -
            // KEY]".
            std::string line =
                bxformat::format("%s [%@ - %@]", engine.description.c_str(), package.version, package.manifestKey);
            // The comparison is exact, so two lines that differ only in case both stay.
            if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
        }
    }
    // A daemon has no user locale: Unicode case folding stands in for the localized comparison.
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        // Lines that fold to the same text keep the order in which they were added, because the
        // sort is stable.
        return pk::CString::UnicodeNfdCaseInsensitiveCompare(a.c_str(), b.c_str()) < 0;
    });
    return lines;
}

std::string statusText(const StatusTextInputs& inputs) {
    // An absent record becomes a default one, so the lines below are still written, with the
    // placeholders for its unset optional fields.
    const ak::AgentState::Status status = inputs.status.value_or(ak::AgentState::Status{});
    const ak::AgentState::Platform platform = inputs.platform.value_or(ak::AgentState::Platform{});
    std::ostringstream text;
    text << "\n";
    text << platform.osName << "\n";
    text << platform.description << " [" << platform.version << "][SDK: " << platform.sdkVersion << "]\n";
    text << "Architecture: " << (inputs.appleSilicon ? "Apple Silicon" : "Intel")
         << (inputs.translated ? " (Using Rosetta)\n\n" : "\n\n");
    text << "Status:\n";
    text << "  Agent id:           " << status.agentId << "\n";
    text << "  Registration state: " << status.registrationState << "\n";
    text << "  Policy name:        " << status.policyName.value_or("<no policy>") << "\n";
    text << "  Last check-in time: "
         << (status.lastCheckinTime ? status.lastCheckinTime->ToDotNetRoundTripString() : "<not checked-in yet>")
         << "\n";
    text << "  Console id:         " << (status.consoleId ? status.consoleId->ToString('D') : "<no console id>")
         << "\n";
    text << "  Manufacturer:       " << platform.manufacturer.value_or("") << "\n";
    text << "  Manufacturer id:    " << platform.manufacturerId.value_or("") << "\n";
    text << "  Maintenance Window: "
         << (status.maintenanceWindow ? status.maintenanceWindow->start.ToDotNetRoundTripString() + " --> " +
                                            status.maintenanceWindow->end.ToDotNetRoundTripString()
                                      : std::string("<not defined>"))
         << "\n";
    // With no engine lines the whole section is left out, heading included, whereas Diagnostics
    // keeps its heading and shows "(none)".
    if (!inputs.engineLines.empty()) {
        text << "\nInstalled engines:\n";
        for (const std::string& line : inputs.engineLines) text << "  " << line << "\n";
    }
    text << "\nDiagnostics:\n";
    if (inputs.diagnostics.empty()) text << "  (none)\n";
    for (const std::string& line : inputs.diagnostics) text << "  " << line << "\n";
    text << "\n";
    return text.str();
}

}  // namespace agentctl
