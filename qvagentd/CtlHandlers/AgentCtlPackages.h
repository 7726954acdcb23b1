// What the control protocol answers about packages and the installation: the policy engines' manifest
// keys, one manifest item downloaded into a folder, the configuration text and the peer download settings.
// Each function gives the whole reply; none throws.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "qvagentd/CoreServices.h"

class AgentConfiguration;

namespace agentctl {

// The manifest keys of the policy's engines in their order; none when there is no policy. May throw when
// the policy cannot be read.
using PolicyManifestKeys = std::function<std::optional<std::vector<std::string>>()>;
// The committed policy's, through the policy store.
std::optional<std::vector<std::string>> committedPolicyManifestKeys();

ns::Dictionary manifestKeysReply(const PolicyManifestKeys& policyKeys);
// An empty or non-text destination means the data folder.
ns::Dictionary downloadByManifestKeyReply(ak::download::IAgentDownload& download, const std::string& manifestKey,
                                          const ns::Value& destination, const std::string& dataFolder);
ns::Dictionary configurationReply(const AgentConfiguration& configuration);

struct PeerSettingsReply {
    std::optional<ak::download::zqdownload::CZQPeerServiceSettings> settings;
    bool present = false;
    ns::ErrorPtr error;
};
PeerSettingsReply peerDownloadServiceSettingsReply(ak::download::IAgentDownload& download);

}  // namespace agentctl
