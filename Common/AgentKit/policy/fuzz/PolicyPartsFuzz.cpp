// Reads any bytes as the policy part the target is built for (POLICY_PART: 0 "engines.xml", 1 the V2 or
// legacy reboot settings, by the first byte, 2 a custom result route, 3 a managed content source,
// 4 "policyInformation.xml", 5 "capabilityVersions.xml", which must never throw, 6 the operations of
// "serializationInformation.xml"): every failure must be one of the platform's exceptions.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Common/AgentKit/policy/AvailableTasks.h"
#include "Common/AgentKit/policy/CustomResultRoutes.h"
#include "Common/AgentKit/policy/Engines.h"
#include "Common/AgentKit/policy/ManagedContentSources.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/RebootSettings.h"
#include "Common/PlatformKit/core/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (POLICY_PART == 1 && size == 0) return 0;
    // A fixed platform, so no run depends on the machine and every package platform text can match.
    static const pk::CPlatformDescription installed(pk::OSType::Linux, "8.6", pk::Architecture::X64, "redhat");
    const bool legacy = POLICY_PART == 1 && (data[0] & 1);
    const std::vector<uint8_t> document(data + (POLICY_PART == 1 ? 1 : 0), data + size);
    try {
        pk::CXmlReader reader(document);
        switch (POLICY_PART) {
            case 0: {
                ak::policy::CEngineCollection engines;
                engines.Read(reader, installed);
                for (const auto& engine : engines.engines)
                    for (const auto& operation : engine.operations) engine.GetOperationAccess(operation.id);
                break;
            }
            case 1: {
                ak::policy::CAgentRebootSettings settings;
                if (legacy)
                    settings.ReadLegacyFormat(reader, "workstation");
                else
                    settings.ReadV2Format(reader, "workstation");
                for (const uint32_t level : settings.GetDefinedCriticalityLevels()) settings.GetRebootOptions(level);
                break;
            }
            case 2: {
                ak::policy::CFileTransferSettings transfer;
                transfer.relyingParties.emplace_back(pk::CUrl("https://rp/"), pk::CUrl("https://sts/"));
                ak::policy::CCustomResultRouteFactory::Create(reader, transfer);
                break;
            }
            case 3:
                ak::policy::ManagedContentSourceFactory::Create(reader, {{"[agentId]", "a b/c"}, {"[policyId]", "p"}});
                break;
            case 4: {
                ak::policy::CPolicyInformation information;
                information.Read(reader);
                break;
            }
            case 5:
                try {
                    ak::policy::ReadCapabilityVersions(reader);
                } catch (...) {
                    std::abort();  // its failures are traces, never exceptions
                }
                break;
            default:
                ak::policy::ReadOfferedOperations(document);
                break;
        }
    } catch (const pk::CException&) {
    }
    return 0;
}
