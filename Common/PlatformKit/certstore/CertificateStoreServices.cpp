#include "Common/PlatformKit/certstore/CertificateStoreServices.h"

#include <mutex>

namespace pk::crypto {

namespace {

// Built on first use, as the creator is, so SetCreator also works while other static objects are
// still being initialised.
std::mutex& creatorMutex() {
    static std::mutex mutex;
    return mutex;
}
CCertificateStoreServicesFactory::Creator& creator() {
    static CCertificateStoreServicesFactory::Creator instance;
    return instance;
}

// What a program without the platform client gets: a service that cannot be reached.
class CUnreachableCertificateStoreServices final : public ICertificateStoreServices {
public:
    bool AddCertificate(const std::string&, CertificateStoreErrorOut error) override { return fail(error); }
    bool SetCertificate(const std::string&, const std::string&, CertificateStoreErrorOut error) override {
        return fail(error);
    }
    std::optional<std::vector<uint8_t>> GetCertificateByUsageType(const std::string&, CertificateStoreErrorOut error) override {
        fail(error);
        return std::nullopt;
    }
    bool DeleteCertificateByUsageType(const std::string&, CertificateStoreErrorOut error) override { return fail(error); }
    bool CertificateExistsForUsageType(const std::string&, CertificateStoreErrorOut error) override { return fail(error); }
    std::optional<std::string> CreateAgentCertificationRequest(const std::string&, CertificateStoreErrorOut error) override {
        fail(error);
        return std::nullopt;
    }
    bool DeleteCertificateMatchingFingerprint(const std::string&, CertificateStoreErrorOut error) override {
        return fail(error);
    }
    bool SetTrust(uint32_t, const std::string&, CertificateStoreErrorOut error) override { return fail(error); }
    std::optional<uint32_t> GetTrustSettingForCertificateMatchingName(const std::string&, const std::string&,
                                                                    CertificateStoreErrorOut error) override {
        fail(error);
        return std::nullopt;
    }

private:
    // Clears what an earlier call left in the out-parameter, so false with no error reads as a
    // service that could not be asked, not as a refusal with a status.
    static bool fail(CertificateStoreErrorOut error) {
        if (error) error->reset();
        return false;
    }
};

}  // namespace

void CCertificateStoreServicesFactory::SetCreator(Creator newCreator) {
    std::lock_guard lock(creatorMutex());
    creator() = std::move(newCreator);
}

std::unique_ptr<ICertificateStoreServices> CCertificateStoreServicesFactory::Create() {
    Creator current;
    {
        // Only the copy is made under the lock. The creator runs after its release, so a creator
        // that itself calls SetCreator or Create does not deadlock on this non-recursive mutex.
        std::lock_guard lock(creatorMutex());
        current = creator();
    }
    std::unique_ptr<ICertificateStoreServices> services = current ? current() : nullptr;
    if (!services) services = std::make_unique<CUnreachableCertificateStoreServices>();
    return services;
}

}  // namespace pk::crypto
