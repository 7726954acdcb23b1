/*
 * Looks up the engines for one manifest key straight from the committed container, without
 * building or caching the policy model, so a call with a container in place opens and validates it
 * anew.
 */
#include "Common/AgentKit/policy/PolicyEngines.h"

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/core/XmlReader.h"
#include "Common/PlatformKit/io/File.h"

namespace ak::policy {

qvstd::optional<std::vector<CEngine>> PolicyEnginesWithManifestKey(const std::string& manifestKey) {
    // With no container committed the answer is empty and no error is traced; the store's accessor
    // would throw for it instead.
    if (!pk::io::CFile::Exists(CAgentEnvironment::GetDefault()->GetAgentPolicyPath())) return {};
    CEngineCollection engines;
    try {
        // The mandatory parts in one opening: a container without one of them holds no policy.
        const auto parts = CPolicyStore::GetContainerPartBytes(
            std::vector<std::string>{"policyInformation.xml", "agentSettings.xml", "engines.xml"});
        // Index 2 is "engines.xml": the bytes come back in the order of the names asked for.
        pk::CXmlReader reader(parts.at(2));
        engines.Read(reader, MachinePlatform());
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
            pk::CTrace::Trace('E', __FILE__, __LINE__, "Error accessing policy: %s", e.what());
        return {};
    }
    return engines.GetEngines(manifestKey);
}

}  // namespace ak::policy
