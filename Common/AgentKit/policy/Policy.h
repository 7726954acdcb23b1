#pragma once
// ak::policy::CPolicy: the immutable model of the committed policy container, read from its parts once and
// shared (as a pointer to const) by every reader of policy through the policy store's cache. Also the two
// small parts that belong to the model itself: the policy's identity ("policyInformation.xml") and the
// capability versions echoed to the console ("capabilityVersions.xml").

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/policy/AgentSettings.h"
#include "Common/AgentKit/policy/CustomResultRoutes.h"
#include "Common/AgentKit/policy/Engines.h"
#include "Common/AgentKit/policy/ManagedContentSources.h"
#include "Common/AgentKit/policy/RebootSettings.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/XmlReader.h"

namespace ak::checkin {
class CAgentCheckIn;
}

namespace ak::policy {

class CPolicyStore;

class CPolicyInformation {
public:
    pk::CGuid id;
    uint32_t ver = 0;
    std::string name;
    std::string console;  // as written, not parsed
    pk::CGuid version;

    // The first "policy" element anywhere, then the rest of the document, which must be well-formed.
    void Read(pk::CXmlReader& reader);
};

class CCapabilityVersion {
public:
    std::string type;
    std::string versionName;
    pk::CGuid versionId;
    int32_t version = 0;
};

// The list of "capabilityVersions.xml". Never throws: any failure is an error trace and an empty list.
std::vector<CCapabilityVersion> ReadCapabilityVersions(pk::CXmlReader& reader);

class CPolicy {
public:
    // Only the policy store (its cache) and check-in (to compare a container it just committed) build a model.
    class CKey {
        CKey() = default;
        friend class CPolicyStore;
        friend class ak::checkin::CAgentCheckIn;
    };

    // Reads the committed container through the policy store's accessors, each of which opens and validates
    // it anew. Throws when a mandatory part ("policyInformation.xml", "agentSettings.xml", "engines.xml") or
    // "vendor.xml" cannot be read; the optional parts fail alone.
    explicit CPolicy(const CKey& key);
    CPolicy(const CPolicy&) = delete;
    CPolicy& operator=(const CPolicy&) = delete;

    CPolicyInformation policyInformation;
    CAgentSettings agentSettings;
    CEngineCollection engines;
    std::vector<std::unique_ptr<const CCustomResultRoute>> customResultRoutes;
    CSignerInfo vendorSignerInfo;  // trusts any signer without "vendor.xml"
    std::vector<CCapabilityVersion> capabilityVersions;
    std::vector<CManagedContentSource> managedContentSources;
    CAgentRebootSettings rebootSettings;
};

}  // namespace ak::policy
