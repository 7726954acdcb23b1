// What a cache item asks of the policy: how long after its last update it is to be revalidated and when
// it expires. The policy-backed provider comes with the managed content settings.
#pragma once

#include <cstdint>
#include <string>

#include "Common/PlatformKit/core/Optional.h"

namespace ak::ManagedContent {

struct ItemCacheDetails {
    int64_t timeToDelete = 0;  // 100 ns ticks after the last update; 0: never expires
    int64_t timeToLive = 0;    // 100 ns ticks after the last update until revalidation is due
};

class IItemCachePolicyProvider {
public:
    virtual ~IItemCachePolicyProvider() = default;
    // Empty when the policy has no content source for the item. Called from several threads at once.
    virtual qvstd::optional<ItemCacheDetails> GetDetailsForItem(const std::string& itemName) const = 0;
};

}  // namespace ak::ManagedContent
