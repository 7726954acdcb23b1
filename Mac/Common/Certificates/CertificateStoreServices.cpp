/*
 * Manages certificates and their trust settings by sending requests to a separate service over
 * IPC, with a cache of certificate bytes in front of the look-ups. A usage type names a slot in a
 * key-value store, and the slot's record holds a serial number and, where present, a fingerprint
 * that leads to the certificate. Operations that report errors share one pattern: a reply lambda
 * fills local variables, report passes on or logs the failure, and a trace line closes the call.
 * Imports, certificate requests and deletions also drop cached bytes.
 */
#include "Mac/Common/Certificates/CertificateStoreServices.h"

#include <cctype>

#include "Common/PlatformKit/certstore/SlotRecord.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "Common/PlatformKit/crypto/NativeCertificate.h"
#include "Mac/Common/Certificates/CertificateCache.h"
#include "Mac/Common/IPC/KeyValueIPCManager.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Logging/LumoUtility.h"

// These are macros so that file, line and __func__ name the place of use.
#define CS_LOG(level, ...) writeToLog(BXLogCategoryCertificateStore, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define CS_TRACE(marker, ...) \
    writeTraceToLog(BXLogCategoryCertificateStore, marker, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// The store that holds the slot records; reads, writes and removals of a slot must name the same
// one.
constexpr int32_t kCommonStore = 0;
constexpr int64_t kItemNotFound = -25300;

const char* trueFalse(bool value) { return value ? "True" : "False"; }

ns::ErrorPtr makeError(int64_t code, std::string_view description, ns::Dictionary extra = {}) {
    // Written last, so the description replaces one already present in extra.
    extra[std::string(ns::NSLocalizedDescriptionKey)] = ns::Value(std::string(description));
    return ns::Error::make(kCertificateStoreErrorDomain, code, std::move(extra));
}

// Hands the error to the caller, or logs a failure when the caller took none.
void report(bool failed, const ns::ErrorPtr& operationError, ns::ErrorPtr* error, const char* function) {
    // A caller that takes errors gets null on success, which clears whatever the pointer held
    // before. Its failures are not logged here, which keeps nested calls from logging one failure
    // twice.
    if (error) {
        *error = failed ? operationError : nullptr;
        return;
    }
    if (!failed) return;
    // A failure may have no error object, for instance when the service could not be reached and
    // no reply lambda ran.
    if (operationError)
        writeToLog(BXLogCategoryCertificateStore, BXLogLevelError, __FILE__, __LINE__, function, "%@", operationError);
    else
        writeToLog(BXLogCategoryCertificateStore, BXLogLevelError, __FILE__, __LINE__, function, "unknown error");
}

// One call on a fresh connection; the call does not run when the proxy is gone.
template <class Call>
void withService(Call&& call) {
    // Callers read the variables their reply lambdas captured by reference as soon as this
    // function returns, so the replies have to run before call returns. If the proxy is missing,
    // those variables keep their starting values, which is why they start out as failure.
    auto service = CertificateStoreServices::initService();
    if (auto keyhold = service->vendedService<KeyholdProtocol>()) call(*keyhold);
    service->closeConnection();
}

std::optional<TrustSetting> trustSettingOf(const ns::Value& value) {
    // An empty value means that the service has no setting to give, which differs from a setting
    // that fails to decode.
    if (value.isEmpty()) return std::nullopt;
    return TrustSetting::decode(value);
}

ns::ErrorPtr notFound(const std::string& serialNumber) {
    return makeError(kItemNotFound, "Failed to find the certificate for " + serialNumber + ".");
}

// The certificate a slot record names. A record with a fingerprint is fetched by it: a serial number is
// unique per issuer only, so a later certificate of another issuer may share it.
std::optional<ns::Data> certificateOfRecord(const CertificateStoreServices& services, CertificateCache& cache,
                                            const pk::crypto::CSlotRecord& record, const std::string& usageType,
                                            ns::ErrorPtr& failure) {
    // A record without a fingerprint can be resolved by serial number alone, and that look-up has
    // its own cache entry.
    if (record.fingerprint.empty()) return services.getCertificateBySerialNumber(record.serialNumber, &failure);
    // A hit skips the thumbprint check below; this function stores bytes under a fingerprint after
    // they have passed it.
    if (auto cached = cache.certificateForFingerprint(record.fingerprint)) return cached;
    std::optional<ns::Data> data;
    withService([&](KeyholdProtocol& keyhold) {
        keyhold.certificateFetchForFingerprint(record.fingerprint,
                                               [&](std::optional<ns::Data> reply, ns::ErrorPtr replyError) {
                                                   data = std::move(reply);
                                                   failure = replyError;
                                               });
    });
    if (!data) {
        // No answer and "not found" both become one error naming the serial number. Other errors
        // from the service pass through unchanged, so the caller can tell a missing certificate
        // from a failed request.
        if (!failure || failure->code() == kItemNotFound) failure = notFound(record.serialNumber);
        return std::nullopt;
    }
    // The bytes are compared with the record before they are cached or returned. A mismatch counts
    // as not found, so a different certificate cannot stand in for the slot's own.
    if (pk::crypto::CCertificate(*data).GetThumbprint() != record.fingerprint) {
        CS_LOG(BXLogLevelError, "The certificate held for serial number %s is not the one the slot %s names.",
               record.serialNumber, usageType);
        failure = notFound(record.serialNumber);
        return std::nullopt;
    }
    // Clears an error that came along with usable data, so that success does not carry a failure.
    failure = nullptr;
    cache.setCertificateForFingerprint(*data, record.fingerprint);
    return data;
}

}  // namespace

std::shared_ptr<IPCService> CertificateStoreServices::initService() { return connectToKeyhold(); }

bool CertificateStoreServices::addCertificate(const std::string& certificate, ns::ErrorPtr* error) const {
    CS_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    bool ok = false;
    ns::ErrorPtr failure;
    if (certificate.empty()) {
        // Refused without contacting the service, and the cache stays as it is.
        failure = makeError(-50, "Empty certificate. Is this always an error?");
    } else {
        auto der = pk::CConvert::FromBase64StringStrict(certificate);
        withService([&](KeyholdProtocol& keyhold) {
            // Text that is not strict Base64 is sent as empty bytes, which leaves it to the
            // service's reply to decide the outcome.
            keyhold.importCertificate(der ? *der : ns::Data(), [&](bool success, ns::ErrorPtr replyError) {
                ok = success;
                failure = replyError;
            });
        });
        // The keychain changed: cached bytes may name certificates it no longer holds.
        cache_.removeAllCertificates();
    }
    report(!ok, failure, error, __func__);
    CS_TRACE(BXTraceFunctionMarkerLeave, "Success: %s", trueFalse(ok));
    return ok;
}

bool CertificateStoreServices::setCertificate(const std::string& certificate, const std::string& usageType,
                                              ns::ErrorPtr* error) const {
    CS_TRACE(BXTraceFunctionMarkerEnter, "usageType: %s", usageType);
    bool ok = false;
    ns::ErrorPtr failure;
    std::string serialNumber;
    // Both PEM text and bare Base64 are accepted. The stripped text is also what goes to
    // addCertificate, which decodes strictly and does not strip armor itself.
    const std::string base64 = LumoUtility::stripPEMArmor(certificate);
    auto der = pk::CConvert::FromBase64StringStrict(base64);
    // Decoding and parsing are checked separately, so bad Base64 and bytes that are not a
    // certificate give different error codes. Both checks come before anything is changed.
    if (!der || der->empty()) {
        failure = makeError(-67853, "Certificate base64 encoding failed.");
    } else if (!pk::crypto::ParseCertificate(der->data(), der->size())) {
        failure = makeError(-67690, "Failed to create certificate from data.");
    } else {
        serialNumber = pk::crypto::CCertificate(*der).GetSerialNumber();
        if (serialNumber.empty()) {
            failure = makeError(-26275, "Failed to copy the serial number of the certificate.");
        } else {
            // Look-ups compare serial numbers as text, so the slot gets one letter case: "0a1b" is
            // stored as "0A1B". The cast is needed because toupper is undefined for negative char
            // values.
            for (char& c : serialNumber) c = char(std::toupper(static_cast<unsigned char>(c)));
            // Import first: a failed import must leave the slot as it was.
            ns::ErrorPtr importError;
            // Passing an error pointer keeps addCertificate from logging; the failure is reported
            // once, at the end of this method.
            ok = addCertificate(base64, &importError);
            failure = importError;
            if (ok) {
                // The fingerprint goes into the record because a serial number alone does not
                // identify a certificate across issuers.
                const pk::crypto::CSlotRecord record{serialNumber, pk::crypto::CCertificate(*der).GetThumbprint()};
                KeyValueIPCManager::setValue(record.Format(), usageType, kCommonStore);
                // Read back through the slot, so a mapping that was not written is a failure.
                ns::ErrorPtr readError;
                // The import emptied the cache, so this read normally goes to the service. It
                // therefore confirms both the slot and the stored certificate, and ok is
                // overwritten with its result.
                ok = getCertificateByUsageType(usageType, &readError).has_value();
                failure = readError;
            }
        }
    }
    report(!ok, failure, error, __func__);
    CS_TRACE(BXTraceFunctionMarkerLeave, "Success: %s (@serialNumber = %s)", trueFalse(ok), serialNumber);
    return ok;
}

std::optional<ns::Data> CertificateStoreServices::getCertificateBySerialNumber(const std::string& serialNumber,
                                                                               ns::ErrorPtr* error) const {
    CS_TRACE(BXTraceFunctionMarkerEnter, "serialNumber: %s", serialNumber);
    std::optional<ns::Data> result;
    ns::ErrorPtr failure;
    const char* outcome = "Not found";
    // An empty serial number is refused before the cache or the service is asked.
    if (serialNumber.empty()) {
        failure = makeError(-50, "SerialNumber not available.");
    } else if ((result = cache_.certificateForSerialNumber(serialNumber))) {
        // A cache hit opens no connection.
        outcome = "Found in cache";
    } else {
        withService([&](KeyholdProtocol& keyhold) {
            keyhold.certificateFetchForSerialNumber(serialNumber,
                                                    [&](std::optional<ns::Data> data, ns::ErrorPtr replyError) {
                                                        result = std::move(data);
                                                        failure = replyError;
                                                    });
        });
        if (result) {
            // Just found certificates are cached. A miss is not remembered, so the next look-up
            // asks the service again.
            cache_.setCertificate(*result, serialNumber);
            // Data counts as success even if an error came with it.
            failure = nullptr;
            outcome = "Found in keyhold";
        } else if (!failure) {
            // Fills in an error when the service gave none, so a caller sees why the result is
            // empty. An error from the service is kept.
            failure = makeError(kItemNotFound, "Failed to find the certificate for " + serialNumber + ".");
        }
    }
    report(!result, failure, error, __func__);
    CS_TRACE(BXTraceFunctionMarkerLeave, "Success: %s  %s", trueFalse(result.has_value()), outcome);
    return result;
}

std::optional<ns::Data> CertificateStoreServices::getCertificateByUsageType(const std::string& usageType,
                                                                            ns::ErrorPtr* error) const {
    CS_TRACE(BXTraceFunctionMarkerEnter, "usageType: %s", usageType);
    std::optional<ns::Data> result;
    ns::ErrorPtr failure;
    // An empty usage type is refused before the store is read.
    if (usageType.empty()) {
        failure = makeError(-50, "UsageType not provided.");
    } else if (auto text = KeyValueIPCManager::valueForKey(usageType, kCommonStore)) {
        // The record decides the route: by fingerprint if it has one, otherwise by serial number.
        // Either way the error ends up in failure.
        result = certificateOfRecord(*this, cache_, pk::crypto::CSlotRecord::Parse(*text), usageType, failure);
    } else {
        // The slot has no record, so there is no serial number to look up.
        failure = makeError(-50, "SerialNumber not found.");
    }
    report(!result, failure, error, __func__);
    CS_TRACE(BXTraceFunctionMarkerLeave, "Success: %s", trueFalse(result.has_value()));
    return result;
}

bool CertificateStoreServices::deleteCertificateByUsageType(const std::string& usageType, ns::ErrorPtr* error) const {
    CS_TRACE(BXTraceFunctionMarkerEnter, "usageType: %s", usageType);
    bool ok = false;
    ns::ErrorPtr failure;
    if (usageType.empty()) {
        failure = makeError(-50, "UsageType not provided.");
    } else if (auto text = KeyValueIPCManager::valueForKey(usageType, kCommonStore)) {
        const auto record = pk::crypto::CSlotRecord::Parse(*text);
        // Both ways of deleting answer with the same kind of reply, so one lambda serves them. It
        // is passed to just one of them per call.
        auto reply = [&](bool success, ns::ErrorPtr replyError) {
            ok = success;
            failure = replyError;
        };
        // By fingerprint when the record has one: by serial number another certificate could go.
        withService([&](KeyholdProtocol& keyhold) {
            if (record.fingerprint.empty())
                keyhold.removeCertificateForSerialNumber(record.serialNumber, reply);
            else
                keyhold.deleteCertificateMatchingFingerprint(record.fingerprint, reply);
        });
        // Cached bytes are dropped whatever the service answered; if the certificate still exists,
        // the next look-up fetches it again. Both keys are cleared because the same certificate
        // may be cached under either.
        cache_.removeCertificateForSerialNumber(record.serialNumber);
        if (!record.fingerprint.empty()) cache_.removeCertificateForFingerprint(record.fingerprint);
        // Keep the slot while its certificate may still be in the keychain (no answer, or another failure).
        if (ok || (failure && failure->code() == kItemNotFound)) KeyValueIPCManager::remove(usageType, kCommonStore);
    } else {
        // Nothing could be deleted, so the call reports failure, yet the slot key is still removed
        // from the store.
        failure = makeError(-50, "SerialNumber not found.");
        KeyValueIPCManager::remove(usageType, kCommonStore);
    }
    report(!ok, failure, error, __func__);
    CS_TRACE(BXTraceFunctionMarkerLeave, "Success: %s", trueFalse(ok));
    return ok;
}

bool CertificateStoreServices::certificateExistsForUsageType(const std::string& usageType, ns::ErrorPtr* error) const {
    CS_TRACE(BXTraceFunctionMarkerEnter, "usageType: %s", usageType);
    bool exists = false;
    ns::ErrorPtr failure;
    if (usageType.empty()) {
        failure = makeError(-50, "UsageType not provided.");
    } else if (auto text = KeyValueIPCManager::valueForKey(usageType, kCommonStore)) {
        // A record in the slot is not enough: the certificate itself must be obtained, from the
        // cache or from the service. A slot whose certificate has gone therefore counts as not
        // existing.
        const auto record = pk::crypto::CSlotRecord::Parse(*text);
        // Called directly and not through CS_TRACE because this line goes to a different log
        // category.
        writeTraceToLog(BXLogCategoryCertificate, BXTraceFunctionMarkerInside, __FILE__, __LINE__, __func__,
                        "serialNumber = %s", record.serialNumber);
        exists = certificateOfRecord(*this, cache_, record, usageType, failure).has_value();
    } else {
        // An unused slot gives kItemNotFound here, where the get and delete methods give -50, and
        // the error also carries the usage type. Callers that test the code must know which method
        // it came from.
        failure =
            makeError(kItemNotFound, "Serial number not found.", ns::Dictionary{{"UsageType", ns::Value(usageType)}});
    }
    report(!exists, failure, error, __func__);
    CS_TRACE(BXTraceFunctionMarkerLeave, "Success: %s, error: %@", trueFalse(exists), failure);
    return exists;
}

std::optional<std::string> CertificateStoreServices::createAgentCertificationRequest(const std::string& agentId,
                                                                                     ns::ErrorPtr* error) const {
    CS_TRACE(BXTraceFunctionMarkerEnter, "agentId = %s", agentId);
    std::optional<std::string> request;
    ns::ErrorPtr failure;
    withService([&](KeyholdProtocol& keyhold) {
        keyhold.certificateSigningRequest(agentId, [&](std::optional<std::string> text, ns::ErrorPtr replyError) {
            // The service may reply without a request text; the empty optional is then what marks
            // the failure.
            request = std::move(text);
            failure = replyError;
        });
    });
    // Every request's temporary certificate has the serial number 1: a cached "1" would be the previous one.
    cache_.removeAllCertificates();
    report(!request, failure, error, __func__);
    CS_TRACE(BXTraceFunctionMarkerLeave, "Success: %s", trueFalse(request.has_value()));
    return request;
}

bool CertificateStoreServices::deleteCertificateMatchingFingerprint(const std::string& fingerprint,
                                                                    ns::ErrorPtr* error) const {
    CS_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    // The whole cache is emptied because the same certificate may also be cached under its serial
    // number, which a fingerprint does not reveal. This happens even if the deletion then fails,
    // at the cost of a new fetch.
    cache_.removeAllCertificates();
    bool ok = false;
    ns::ErrorPtr failure;
    withService([&](KeyholdProtocol& keyhold) {
        keyhold.deleteCertificateMatchingFingerprint(fingerprint, [&](bool success, ns::ErrorPtr replyError) {
            ok = success;
            failure = replyError;
        });
    });
    report(!ok, failure, error, __func__);
    CS_TRACE(BXTraceFunctionMarkerLeave, "Success: %s", trueFalse(ok));
    return ok;
}

bool CertificateStoreServices::setTrust(uint32_t trustResult, const std::string& fingerprint,
                                        ns::ErrorPtr* error) const {
    CS_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    bool ok = false;
    ns::ErrorPtr failure;
    // The cache is left alone: it holds certificate bytes, and a trust setting is not part of
    // them.
    withService([&](KeyholdProtocol& keyhold) {
        keyhold.setTrust(trustResult, fingerprint, [&](bool success, ns::ErrorPtr replyError) {
            ok = success;
            failure = replyError;
        });
    });
    report(!ok, failure, error, __func__);
    CS_TRACE(BXTraceFunctionMarkerLeave, "Success: %s", trueFalse(ok));
    return ok;
}

std::optional<TrustSetting> CertificateStoreServices::getTrustSettingForCertificateMatchingFingerprint(
    const std::string& fingerprint, ns::ErrorPtr* error) const {
    CS_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    std::optional<TrustSetting> setting;
    ns::ErrorPtr failure;
    withService([&](KeyholdProtocol& keyhold) {
        keyhold.trustForCertificateMatchingFingerprint(fingerprint, [&](ns::Value value, ns::ErrorPtr replyError) {
            // The reply carries a plain value, so it is decoded here while the lambda runs. An
            // empty one leaves setting without a value, and the call then counts as failed.
            setting = trustSettingOf(value);
            failure = replyError;
        });
    });
    // If the service replied with neither a setting nor an error, the caller gets an empty result
    // and a null error, so the result is what has to be tested.
    report(!setting, failure, error, __func__);
    CS_TRACE(BXTraceFunctionMarkerLeave, "Success: %s", trueFalse(setting.has_value()));
    return setting;
}

std::optional<TrustSetting> CertificateStoreServices::getTrustSettingForCertificateMatchingName(
    const std::string& name, const std::string& serialNumber, ns::ErrorPtr* error) const {
    CS_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    std::optional<TrustSetting> setting;
    ns::ErrorPtr failure;
    withService([&](KeyholdProtocol& keyhold) {
        // Takes the serial number beside the name, since certificates may share a name. Apart from
        // that it follows the fingerprint look-up, with the same treatment of an empty reply.
        keyhold.trustForCertificateMatchingName(name, serialNumber, [&](ns::Value value, ns::ErrorPtr replyError) {
            setting = trustSettingOf(value);
            failure = replyError;
        });
    });
    report(!setting, failure, error, __func__);
    CS_TRACE(BXTraceFunctionMarkerLeave, "Success: %s", trueFalse(setting.has_value()));
    return setting;
}

ns::Value CertificateStoreServices::unitTests(const ns::Value& request) const {
    // Stays empty if the service cannot be reached. This call has no error parameter, so an empty
    // reply and a missing connection look the same to the caller.
    ns::Value reply;
    withService([&](KeyholdProtocol& keyhold) {
        keyhold.unitTests(request, [&](ns::Value value) { reply = std::move(value); });
    });
    return reply;
}
