#pragma once
// The trust anchors of chain and CMS checks: the Security stand-in's current version of them, whose verify
// store finds each anchor by subject when a check needs it.

#include <memory>

#include "Frameworks/Security/TrustStore.h"

namespace pk::crypto {

inline std::shared_ptr<const sec::TrustAnchors> CurrentAnchors() { return sec::TrustStore::current(); }

}  // namespace pk::crypto
