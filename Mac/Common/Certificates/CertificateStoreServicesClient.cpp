/*
 * Connects the portable certificate store interface to the platform's own service class. The
 * methods hand their arguments unchanged to `services_` inside a small lambda, and `forward` runs
 * that lambda, deciding whether the operation reports its error or logs it. Results pass straight
 * through, except the trust setting, which is reduced to its number.
 */
#include "Mac/Common/Certificates/CertificateStoreServicesClient.h"

namespace {

// Runs one operation with an error out-parameter only when the caller gave one (so that, without one,
// the operation logs its failure), and converts the error for the portable side.
template <class Operation>
auto forward(pk::crypto::CertificateStoreErrorOut error, Operation&& operation) {
    // The null has to reach the operation, because that is what makes it log a failure. A local
    // error passed here would silence the log while nobody reads the error.
    if (!error) return operation(nullptr);
    ns::ErrorPtr platformError;
    auto result = operation(&platformError);
    // Copies code and description into the portable type. The else branch clears whatever the
    // caller's variable still held from an earlier call, so one variable can serve several calls.
    // A failed result with no error therefore means that the service could not be reached.
    if (platformError)
        *error = pk::crypto::CCertificateStoreError{platformError->code(), platformError->description()};
    else
        error->reset();
    return result;
}

}  // namespace

bool CertificateStoreServicesClient::AddCertificate(const std::string& base64,
                                                    pk::crypto::CertificateStoreErrorOut error) {
    return forward(error, [&](ns::ErrorPtr* e) { return services_.addCertificate(base64, e); });
}

bool CertificateStoreServicesClient::SetCertificate(const std::string& text, const std::string& usageType,
                                                    pk::crypto::CertificateStoreErrorOut error) {
    return forward(error, [&](ns::ErrorPtr* e) { return services_.setCertificate(text, usageType, e); });
}

std::optional<std::vector<uint8_t>> CertificateStoreServicesClient::GetCertificateByUsageType(
    const std::string& usageType, pk::crypto::CertificateStoreErrorOut error) {
    return forward(error, [&](ns::ErrorPtr* e) { return services_.getCertificateByUsageType(usageType, e); });
}

bool CertificateStoreServicesClient::DeleteCertificateByUsageType(const std::string& usageType,
                                                                  pk::crypto::CertificateStoreErrorOut error) {
    return forward(error, [&](ns::ErrorPtr* e) { return services_.deleteCertificateByUsageType(usageType, e); });
}

bool CertificateStoreServicesClient::CertificateExistsForUsageType(const std::string& usageType,
                                                                   pk::crypto::CertificateStoreErrorOut error) {
    return forward(error, [&](ns::ErrorPtr* e) { return services_.certificateExistsForUsageType(usageType, e); });
}

std::optional<std::string> CertificateStoreServicesClient::CreateAgentCertificationRequest(
    const std::string& agentId, pk::crypto::CertificateStoreErrorOut error) {
    return forward(error, [&](ns::ErrorPtr* e) { return services_.createAgentCertificationRequest(agentId, e); });
}

bool CertificateStoreServicesClient::DeleteCertificateMatchingFingerprint(const std::string& thumbprint,
                                                                          pk::crypto::CertificateStoreErrorOut error) {
    return forward(error,
                   [&](ns::ErrorPtr* e) { return services_.deleteCertificateMatchingFingerprint(thumbprint, e); });
}

bool CertificateStoreServicesClient::SetTrust(uint32_t setting, const std::string& thumbprint,
                                              pk::crypto::CertificateStoreErrorOut error) {
    return forward(error, [&](ns::ErrorPtr* e) { return services_.setTrust(setting, thumbprint, e); });
}

std::optional<uint32_t> CertificateStoreServicesClient::GetTrustSettingForCertificateMatchingName(
    const std::string& name, const std::string& serialNumber, pk::crypto::CertificateStoreErrorOut error) {
    // The return type is spelled out because the lambda returns both `nullopt` and a plain number,
    // from which no common type could be deduced.
    return forward(error, [&](ns::ErrorPtr* e) -> std::optional<uint32_t> {
        auto setting = services_.getTrustSettingForCertificateMatchingName(name, serialNumber, e);
        // No setting is kept apart from setting 0: a held certificate without trust settings
        // answers 0, while a certificate that is not found answers `nullopt`.
        if (!setting) return std::nullopt;
        return setting->setting();
    });
}
