#include "Common/PlatformKit/crypto/Anchors.h"

#include <mutex>

#include "Frameworks/Security/TrustStore.h"

namespace pk::crypto {

std::shared_ptr<const CAnchorSet> CurrentAnchors() {
    static std::mutex mutex;
    // Kept alive with the parsed set, so that a new snapshot can never reuse its address.
    static std::shared_ptr<const std::vector<ns::Data>> lastDer;
    static std::shared_ptr<const CAnchorSet> last;
    auto der = sec::TrustStore::anchorSnapshot();
    std::lock_guard lock(mutex);
    if (!last || der != lastDer) {
        auto set = std::make_shared<CAnchorSet>();
        for (const auto& bytes : *der)
            if (auto cert = ParseCertificate(bytes.data(), bytes.size())) set->certificates.push_back(std::move(cert));
        last = std::move(set);
        lastDer = std::move(der);
    }
    return last;
}

}  // namespace pk::crypto
