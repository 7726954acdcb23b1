/*
 * Keeps one process-wide creator behind a mutex; Create calls a copy of it, or returns null when
 * none is set.
 */
#include "Common/PlatformKit/crypto/CryptoServices.h"

#include <mutex>

namespace pk::crypto {

namespace {
std::mutex& creatorMutex() {
    static std::mutex mutex;
    return mutex;
}
CCryptoServicesFactory::Creator& creator() {
    static CCryptoServicesFactory::Creator instance;
    return instance;
}
}  // namespace

void CCryptoServicesFactory::SetCreator(Creator newCreator) {
    std::lock_guard lock(creatorMutex());
    creator() = std::move(newCreator);
}

std::unique_ptr<ICryptoServices> CCryptoServicesFactory::Create() {
    Creator current;
    {
        // Only the copying is locked, so a creator that calls SetCreator cannot deadlock.
        std::lock_guard lock(creatorMutex());
        current = creator();
    }
    return current ? current() : nullptr;
}

}  // namespace pk::crypto
