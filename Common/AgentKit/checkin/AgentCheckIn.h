#pragma once
// ak::checkin::CAgentCheckIn: one check-in of the agent with the console's agent support service, and what
// the answer changes: the console certificate, attachments, the agent certificate's next certification
// step, the credentials and the policy. No state of its own: what must survive between check-ins lives in
// the configuration store, the policy store, the certificate store and the credential store.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/policy/AgentSettings.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"

namespace ak::checkin {

class CCheckInResult {
public:
    static constexpr uint32_t PolicyChanged = 0x02;
    static constexpr uint32_t CredentialsReplaced = 0x80;

    bool uninstall = false;
    uint32_t changes = 0;
};

class CEngineStatus {
public:
    std::string name;  // the element name in the engine-status report
    std::string version;
    std::vector<std::pair<std::string, std::string>> attributes;
};

inline constexpr const char* s_policyAssignmentSerialNumberKey = "checkin_policyAssignmentSerialNumber";
inline constexpr const char* s_credentialSerialNumberKey = "checkin_credentialSerialNumber";
inline constexpr const char* s_processedAttachmentsKey = "checkin_processedAttachments";
inline constexpr const char* s_cachedConnectionSettingsKey = "checkin_cachedConnectionSettings";

class CAgentCheckIn {
public:
    // Throws pk::CInvalidOperationException "All attempts at check in failed." when no server answered.
    // Its events (and those of the attachments and the certification it runs) go to the telemetry; what it
    // keeps between check-ins (and the token cache, the credentials and the certificate slots' names) is in
    // the stores, which are not owned.
    static CCheckInResult CheckIn(
        const std::string& agentVersion, const std::vector<CEngineStatus>& engines, bool reportOnly,
        const ak::diagnostics::CTelemetryDataManager& telemetry = ak::diagnostics::CTelemetryDataManager(),
        pk::CConfigurationStores stores = {});
    // The policy's support servers, else those of the cached connection settings, else the registration's.
    static std::vector<ak::policy::CRelyingParty> GetServerList(pk::CConfigurationStores stores = {});

    // The engine-status report as it is sent (before Base64), with the diagnostics of that low-integrity
    // store.
    static std::vector<uint8_t> WriteEngineStatus(
        const std::vector<CEngineStatus>& engines,
        const pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());
};

}  // namespace ak::checkin
