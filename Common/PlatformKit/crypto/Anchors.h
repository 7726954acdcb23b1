#pragma once
// The trust anchors of chain and CMS checks, parsed once per content of the Security stand-in's store.

#include <memory>
#include <vector>

#include "Common/PlatformKit/crypto/NativeCertificate.h"

namespace pk::crypto {

struct CAnchorSet {
    std::vector<X509Ref> certificates;
};

std::shared_ptr<const CAnchorSet> CurrentAnchors();

}  // namespace pk::crypto
