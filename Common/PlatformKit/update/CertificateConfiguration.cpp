/*
 * Decides whether a certificate may be added to a store, and passes additions, deletions and trust
 * denials to a certificate store service. Overloads without a service argument create one from the
 * factory for that call and hand over to the overload that takes it. Adding first looks for a
 * matching certificate that already has trust settings, and an unclear answer counts as not
 * trusted.
 */
#include "Common/PlatformKit/update/CertificateConfiguration.h"

#include <optional>

#include "Common/PlatformKit/certstore/CertificateStoreServices.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/crypto/NativeCertificate.h"

namespace pk::update {

namespace {

using pk::crypto::CCertificateStoreError;
using pk::crypto::CCertificateStoreServicesFactory;

// The secure store's statuses that mean "no trust settings to respect".
constexpr int64_t kNoTrustSettings = -25245;
constexpr int64_t kNoTrustSettingsFound = -25263;
// The keychain does not exist or cannot be opened.
constexpr int64_t kNoSuchKeychain = -25294;

}  // namespace

void CCertificateConfiguration::AddCertificate(const pk::crypto::CCertificate& certificate,
                                               const std::string& storeName) {
    // A temporary returned by Create lives until the end of this statement, so the reference stays
    // valid for the whole call.
    AddCertificate(certificate, storeName, *CCertificateStoreServicesFactory::Create());
}

bool CCertificateConfiguration::IsNotTrusted(const pk::crypto::CCertificate& certificate) {
    return IsNotTrusted(certificate, *CCertificateStoreServicesFactory::Create());
}

void CCertificateConfiguration::DeleteCertificate(const std::string& thumbprint, const std::string& storeName) {
    DeleteCertificate(thumbprint, storeName, *CCertificateStoreServicesFactory::Create());
}

void CCertificateConfiguration::DoNotTrustCertificate(const std::string& thumbprint, const std::string& storeName) {
    DoNotTrustCertificate(thumbprint, storeName, *CCertificateStoreServicesFactory::Create());
}

void CCertificateConfiguration::AddCertificate(const pk::crypto::CCertificate& certificate,
                                               const std::string& storeName,
                                               pk::crypto::ICertificateStoreServices& services) {
    writeTraceToLog(BXLogCategoryCertificate, BXTraceFunctionMarkerEnter, __FILE__, __LINE__, __func__, "%s",
                    storeName);
    // The comparison is exact and case-sensitive: "root" is refused like any unknown name. The
    // refusal is just logged, so the caller gets neither an exception nor a result.
    if (storeName != "ROOT" && storeName != "CA") {
        writeToLog(BXLogCategoryCertificate, BXLogLevelWarning, __FILE__, __LINE__, __func__,
                   "Invalid storename '%s'. Request ignored.", storeName);
        return;
    }
    // Has to come before SetCertificate, so that a matching certificate with trust settings is not
    // replaced.
    if (IsNotTrusted(certificate, services)) {
        writeToLog(BXLogCategoryCertificate, BXLogLevelWarning, __FILE__, __LINE__, __func__,
                   "Attempt to add a not trusted certificate '%s' to store '%s'. Request ignored.",
                   certificate.GetThumbprint(), storeName);
        return;
    }
    services.SetCertificate(certificate.ToString(), storeName, nullptr);
}

// Looks up the trust setting of a certificate with the same subject name and serial number. A
// setting of 0 gives false and any other setting gives true; without a setting, the error code
// decides.
bool CCertificateConfiguration::IsNotTrusted(const pk::crypto::CCertificate& certificate,
                                             pk::crypto::ICertificateStoreServices& services) {
    const auto parsed = pk::crypto::NativeCertificateCache::shared().getCachedCertificate(certificate.GetRawData());
    std::optional<CCertificateStoreError> error;
    // A certificate with no parsed serial number is looked up with an empty one.
    const auto setting = services.GetTrustSettingForCertificateMatchingName(
        certificate.GetSubjectName(), parsed->serialNumber.value_or(std::string()), &error);

    // Starts as refused, and just two branches below clear it. If the service returns neither a
    // setting nor an error, the result stays true with this first reason.
    bool notTrusted = true;
    std::string reason = "Certificate cannot be trusted because a matching certificate with trust settings was found";
    if (setting) {
        if (*setting == 0) {
            notTrusted = false;
            reason = "Certificate can be trusted - replace a matching certificate but without trust settings";
        }
    } else if (error) {
        // No matching certificate, or one without trust settings, leaves nothing to protect, so
        // these errors permit the addition.
        if (error->code == pk::crypto::kCertificateNotFound || error->code == kNoTrustSettings ||
            error->code == kNoTrustSettingsFound) {
            notTrusted = false;
            reason = CString::Format("Certificate can be be trusted %s", error->description.c_str());
        } else if (error->code == kNoSuchKeychain) {
            // Logged as critical, while other unexpected errors get the error level; the answer is
            // not trusted in both cases.
            writeToLog(BXLogCategoryCertificate, BXLogLevelCritical, __FILE__, __LINE__, __func__,
                       "No Keyhold (keychain) access %s", error->description);
            reason = CString::Format("Certificate cannot be trusted %s", error->description.c_str());
        } else {
            reason = CString::Format("Certificate cannot be trusted %s", error->description.c_str());
            writeToLog(BXLogCategoryCertificate, BXLogLevelError, __FILE__, __LINE__, __func__, "%s", reason);
        }
    }
    writeTraceToLog(BXLogCategoryKeychain, BXTraceFunctionMarkerLeave, __FILE__, __LINE__, __func__, "%s", reason);
    return notTrusted;
}

// The store name is accepted but not used: the thumbprint alone selects the certificate, so "ROOT"
// and "CA" give the same call.
void CCertificateConfiguration::DeleteCertificate(const std::string& thumbprint, const std::string&,
                                                  pk::crypto::ICertificateStoreServices& services) {
    services.DeleteCertificateMatchingFingerprint(thumbprint, nullptr);
}

void CCertificateConfiguration::DoNotTrustCertificate(const std::string& thumbprint, const std::string&,
                                                      pk::crypto::ICertificateStoreServices& services) {
    // Records a deny setting for the thumbprint and does not ask for the certificate to be
    // deleted; here too the store name has no effect.
    services.SetTrust(kTrustResultDeny, thumbprint, nullptr);
}

}  // namespace pk::update
