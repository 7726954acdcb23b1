#include "Keyhold/Service/CertificateStoreService.h"

#include "Frameworks/Security/SecBase.h"
#include "Keyhold/Service/KeychainManager.h"
#include "Mac/Common/IPC/KeyholdSerialNumber.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

std::string key(std::string_view k) { return std::string(k); }

// The error for the caller, or its log line when the caller asked for none.
void deliver(ns::ErrorPtr failure, ns::ErrorPtr* error) {
    if (error)
        *error = std::move(failure);
    else
        writeToLog(BXLogCategoryCertificateStore, BXLogLevelError, __FILE__, __LINE__, __func__, "%s",
                   failure->description());
}

// The error of a failed step.
void fail(OSStatus code, const std::string& step, const KeychainManager& manager, ns::ErrorPtr* error) {
    std::string reason = sec::SecCopyErrorMessageString(code);
    ns::ErrorPtr failure =
        ns::Error::make(CertificateStoreService::kErrorDomain, code,
                        ns::Dictionary{{key(ns::NSLocalizedFailureErrorKey), ns::Value(step)},
                                       {key(ns::NSLocalizedFailureReasonErrorKey), ns::Value(reason)}},
                        manager.underlyingErrors());
    deliver(std::move(failure), error);
}

}  // namespace

CertificateStoreService::CertificateStoreService()
    : CertificateStoreService(KeychainManagerCore::configuredEnvironment()) {}

CertificateStoreService::CertificateStoreService(KeychainManagerCore::Environment environment, CertificateClock clock)
    : environment_(std::move(environment)), clock_(std::move(clock)) {}

std::optional<std::string> CertificateStoreService::createCSR(const std::string& subject, ns::ErrorPtr* error) {
    traceEnter(BXLogCategoryKeychain);
    KeychainManager manager(environment_);
    std::optional<std::string> request;
    if (!manager.keychainRef()) {
        fail(sec::errSecNotAvailable, "Create CSR failed", manager, error);
    } else {
        ns::ErrorPtr failure;
        request = CertificateUtilities(clock_).createCSR(subject, manager.keychainRef(), &failure);
        if (!request) {
            if (failure)
                deliver(std::move(failure), error);
            else
                fail(sec::errSecInternalComponent, "Create CSR failed", manager, error);
        }
    }
    traceExit([&] { return std::string(request ? "True" : "False"); }, BXLogCategoryKeychain);
    return request;
}

std::optional<ns::Data> CertificateStoreService::certificateForSerialNumber(const std::string& serialNumber,
                                                                            ns::ErrorPtr* error) {
    static const std::string kStep = "SecCertificateCopyData-certificateForSerialNumber";
    traceEnter([&] { return "serialNumber: " + serialNumber; }, BXLogCategoryKeychain);
    KeychainManager manager(environment_);
    std::optional<ns::Data> certificate;
    const auto serial = KeyholdSerialNumber::valueOfText(serialNumber);
    if (!manager.keychainRef()) {
        fail(sec::errSecInternalComponent, kStep, manager, error);
    } else if (!serial) {
        fail(sec::errSecParam, kStep, manager, error);
    } else {
        // Every match, so that the newest wins: "1" names the latest request's temporary certificate.
        const sec::SecDictionary query{{key(sec::kSecClass), key(sec::kSecClassCertificate)},
                                       {key(sec::kSecMatchSearchList), sec::SecArray{manager.keychainRef()}},
                                       {key(sec::kSecAttrSerialNumber), ns::Data(serial->begin(), serial->end())},
                                       {key(sec::kSecMatchLimit), key(sec::kSecMatchLimitAll)},
                                       {key(sec::kSecReturnRef), true}};
        sec::SecValue found;
        const OSStatus status = sec::SecItemCopyMatching(query, &found);
        if (manager.checkAndReportError(status, "SecItemCopyMatching")) {
            const sec::SecArray* all = found.array();
            const sec::SecCertificateRef* newest = all && !all->empty() ? all->back().certificate() : nullptr;
            ns::Data der = newest ? sec::SecCertificateCopyData(*newest) : ns::Data{};
            if (der.empty())
                fail(sec::errSecDataNotAvailable, kStep, manager, error);
            else
                certificate = std::move(der);
        } else {
            fail(status, kStep, manager, error);
        }
    }
    traceExit([&] { return std::string(certificate ? "Certificate returned." : "Certificate not found."); },
              BXLogCategoryKeychain);
    return certificate;
}
