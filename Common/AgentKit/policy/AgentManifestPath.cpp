// The agent environment's manifest path depends on the policy, so the policy library defines it.
#include "Common/AgentKit/policy/AgentManifestPath.h"

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/io/Path.h"

namespace ak {

namespace policy {

std::string AgentManifestPath(const std::string& dataDirectory, const CAgentCommunications& communications) {
    const pk::CUrl& uri = communications.manifestSettings.uri.IsEmpty() ? communications.manifestUri
                                                                        : communications.manifestSettings.uri;
    // Only the file name of the URL's path is used, so no path of the console's can leave the data folder.
    return pk::io::CPath::Combine(dataDirectory, pk::io::CPath::GetFileNameWithoutExtension(uri.GetPath()) + ".zip");
}

}  // namespace policy

std::string CAgentEnvironment::GetAgentManifestPath() const {
    if (!policy::CPolicyStore::HasPolicy()) return pk::io::CPath::Combine(dataDirectory, "protect.manifest.zip");
    // HasPolicy just built or found the model; a failure now is a new one and reaches the caller.
    return policy::AgentManifestPath(dataDirectory,
                                     policy::CPolicyStore::GetPolicy()->agentSettings.agentCommunications);
}

}  // namespace ak
