// What managed content reads of the policy: the cache's global limits, the content source of a content id
// and the lifetimes of one cached item. The manager and the cache ask these providers, never the policy
// itself, so both can run without one.
#pragma once

#include <cstdint>
#include <string>

#include "Common/AgentKit/managedcontent/ItemCachePolicy.h"
#include "Common/AgentKit/policy/ManagedContentSources.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/Optional.h"

namespace ak::ManagedContent {

class CGlobalCachePolicy {
public:
    pk::CGuid policyId;  // all zero: no policy
    uint64_t policyVersion = 0;
    uint32_t maxCacheSizeMB = 0xFFFFFFFF;
    uint32_t minimumPercentDiskFree = 0;

    // Empty when the id is all zero.
    qvstd::optional<pk::CGuid> GetPolicyId() const;
    // Bytes to keep free on the volume of a cache at `path`: 1 GiB for an empty path, else the policy's
    // share of the volume's size (0 when the size cannot be read).
    uint64_t GetMinFreeDiskSpace(const std::string& path) const;
    // Total bytes of the volume that holds `path`; 0, with an error trace, when it cannot be read.
    static uint64_t GetVolumeSizeBytes(const std::string& path);
};

class ConfigProvider {
public:
    virtual ~ConfigProvider() = default;
    // Empty without a policy.
    virtual qvstd::optional<CGlobalCachePolicy> GetSettings() const = 0;
    // A copy of the first source of the policy with that content id; empty when none has it or there is
    // no policy.
    virtual qvstd::optional<ak::policy::CManagedContentSource> ReadContentSource(const pk::CGuid& contentId) const = 0;
};

// Reads the current policy of the policy store at every call. A failure of the store passes on.
class StandardConfigProvider : public ConfigProvider {
public:
    ~StandardConfigProvider() override {}
    qvstd::optional<CGlobalCachePolicy> GetSettings() const override;
    qvstd::optional<ak::policy::CManagedContentSource> ReadContentSource(const pk::CGuid& contentId) const override;
};

// The lifetimes of the source an item is named after (its content id as text), looked up afresh at every
// call. The configuration provider must outlive this object.
class CItemCachePolicyProvider : public IItemCachePolicyProvider {
public:
    explicit CItemCachePolicyProvider(const ConfigProvider* configProvider) : m_configProvider(configProvider) {}
    // Empty for a name that is no GUID, an unknown source or a policy that cannot be read (traced).
    qvstd::optional<ItemCacheDetails> GetDetailsForItem(const std::string& itemName) const override;

private:
    const ConfigProvider* m_configProvider;
};

}  // namespace ak::ManagedContent
