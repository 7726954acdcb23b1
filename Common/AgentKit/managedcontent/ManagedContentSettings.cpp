/*
 * Turns the current policy into the cache's limits and into the lifetimes of single items.
 * StandardConfigProvider goes to the policy store at each call and copies out the values it needs,
 * so it keeps no state between calls. CItemCachePolicyProvider sits on top of a ConfigProvider and
 * uses the item's name as the key of a content source. Something that is absent comes back as an
 * empty optional.
 */
#include "Common/AgentKit/managedcontent/ManagedContentSettings.h"

#include <exception>

#include "Common/AgentKit/managedcontent/ErrorText.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/io/Volume.h"

namespace ak::ManagedContent {

qvstd::optional<pk::CGuid> CGlobalCachePolicy::GetPolicyId() const {
    if (policyId == pk::CGuid()) return {};
    return policyId;
}

uint64_t CGlobalCachePolicy::GetMinFreeDiskSpace(const std::string& path) const {
    if (path.empty()) return 1'073'741'824;
    // Leaves before the volume is looked at, so a policy without a share causes neither a disk
    // query nor an error trace.
    if (minimumPercentDiskFree == 0) return 0;
    // The share is worked out in floating point and cut to whole bytes: 10 percent of
    // 500,000,000,000 bytes is 10 * 5,000,000,000 = 50,000,000,000.
    return static_cast<uint64_t>(static_cast<double>(minimumPercentDiskFree) *
                                 (static_cast<double>(GetVolumeSizeBytes(path)) / 100.0));
}

uint64_t CGlobalCachePolicy::GetVolumeSizeBytes(const std::string& path) {
    try {
        return pk::io::CVolume::GetSpaceOnVolume(path).total;
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
            pk::CTrace::Trace('E', __FILE__, __LINE__, "Error calculating free disk space for volume containing %s: %s",
                              path, detail::ErrorText(e));
        // Through GetMinFreeDiskSpace this becomes a limit of 0, so an unreadable volume demands
        // no free space.
        return 0;
    }
}

qvstd::optional<CGlobalCachePolicy> StandardConfigProvider::GetSettings() const {
    if (!ak::policy::CPolicyStore::HasPolicy()) return {};
    const auto policy = ak::policy::CPolicyStore::GetPolicy();
    CGlobalCachePolicy settings;
    settings.policyId = policy->policyInformation.id;
    settings.policyVersion = policy->policyInformation.ver;
    settings.maxCacheSizeMB = policy->agentSettings.managedContentCacheSettings.maxCacheSizeMB;
    settings.minimumPercentDiskFree = policy->agentSettings.managedContentCacheSettings.minimumPercentDiskFree;
    return settings;
}

qvstd::optional<ak::policy::CManagedContentSource> StandardConfigProvider::ReadContentSource(
    const pk::CGuid& contentId) const {
    if (!ak::policy::CPolicyStore::HasPolicy()) return {};
    const auto policy = ak::policy::CPolicyStore::GetPolicy();
    for (const auto& source : policy->managedContentSources)
        if (source.contentId == contentId) return source;
    return {};
}

qvstd::optional<ItemCacheDetails> CItemCachePolicyProvider::GetDetailsForItem(const std::string& itemName) const {
    try {
        // The name is parsed inside the try, so text that is no GUID ends in the catch below.
        const auto source = m_configProvider->ReadContentSource(pk::CGuid(itemName));
        if (!source) return {};
        return ItemCacheDetails{source->timeToDelete, source->timeToLive};
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
            pk::CTrace::Trace('E', __FILE__, __LINE__, "Error getting details for item %s: %s", itemName, e.what());
        return {};
    }
}

}  // namespace ak::ManagedContent
