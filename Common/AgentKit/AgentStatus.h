#pragma once
// ak::diagnostics::AgentStatus: the agent's standing failure conditions, kept in the low-integrity
// configuration store under each diagnostic's name so that they outlive the daemon. A list entry holds its
// distinct values joined with ";"; a single-value entry keeps its first value until cleared. Callers do not
// change one type from two threads at once.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "Common/PlatformKit/config/ConfigurationStore.h"

namespace ak::diagnostics {

enum class DiaFailureType : int32_t {
    DIA_DSAUTH = 1,
    DIA_MANIFEST_DOWNLOAD = 2,
    DIA_MANIFEST_INVALID = 3,
    DIA_MANIFEST_OUT_OF_SYNC = 4,
    DIA_COMPONENT_DOWNLOAD = 5,
    DIA_ENGINES_NOTTRUSTED = 6,
    DIA_ENGINES_MISSING = 7,
    DIA_COMPONENT_INSTALL = 8,
    DIA_PREREQ_INSTALL = 9,
    DIA_MQTT_NOT_CONNECTED = 10,
    // The last re-registration failed and the agent went back to its previous registration.
    DIA_REREGISTRATION = 12,
};

struct diagnostic {
    std::string name;
    uint32_t code;
    bool singleValue;
    bool replaceValue;
};

extern const std::map<DiaFailureType, diagnostic> diagnosticsMap;

class AgentStatus {
public:
    using DiagnosticValue = std::tuple<std::string, uint32_t, std::string>;  // name, code, value

    // Each reads and writes the low-integrity store it is given. A type outside the table throws
    // std::out_of_range; store failures propagate.
    static void UpdateDiagnostics(DiaFailureType type, const std::string& value,
                                  pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());
    static void ClearDiagnostics(DiaFailureType type, const std::string& value,
                                 pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());
    static void RemoveDiagnostics(const std::vector<DiaFailureType>& types,
                                  pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());

    static std::vector<DiagnosticValue> GetDiagnosticValues(
        const pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());
    // "<name> (error code: <code>) : <value>" per set diagnostic, in table order.
    static std::vector<std::string> GetFormattedDiagnosticValues(
        const pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());
    // Base64 of the zlib-compressed JSON object {"<code>": value, ...}; empty when nothing is set.
    static std::string GetAgentStateInfo(
        const pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());
};

}  // namespace ak::diagnostics
