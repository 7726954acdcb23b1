/*
 * Serves certificate requests, look-ups, imports, removals and trust settings against two
 * keychains: the service's own, reached through a KeychainManager built anew in each operation,
 * and the system keychain. A failure goes into the caller's error pointer or, when that is null,
 * into the log. System certificates are also tracked in a JSON record in the settings file, serial
 * number to fingerprints: import adds to it, removal deletes only what it lists, and the uninstall
 * clean-up walks it. Fingerprints are compared as upper-case SHA-1 text, so each side of a
 * comparison must have that form.
 */
#include "Keyhold/Service/CertificateStoreService.h"

#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <memory>

#include "Frameworks/Security/SecBase.h"
#include "Frameworks/Security/SecTrustSettings.h"
#include "Keyhold/Service/CryptoServices.h"
#include "Keyhold/Service/KeyValueManager.h"
#include "Keyhold/Service/KeychainManager.h"
#include "Keyhold/Service/KeychainWrappers.h"
#include "Keyhold/Service/SecurityUtilities.h"
#include "Mac/Common/IPC/KeyholdSerialNumber.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

// The dictionaries are keyed by std::string, and a string_view does not convert to one implicitly.
std::string key(std::string_view k) { return std::string(k); }

// The error for the caller, or its log line when the caller asked for none.
void deliver(ns::ErrorPtr failure, ns::ErrorPtr* error) {
    // `failure` must not be null here: the log branch reads its description.
    if (error)
        *error = std::move(failure);
    else
        writeToLog(BXLogCategoryCertificateStore, BXLogLevelError, __FILE__, __LINE__, __func__, "%s",
                   failure->description());
}

// The error of a failed step.
void fail(OSStatus code, const std::string& step, const KeychainManager& manager, ns::ErrorPtr* error) {
    // `step` becomes the failure text and the system's message the reason. Pass the manager that
    // ran the step, since its underlying errors are attached and would otherwise be missing from
    // the report.
    std::string reason = sec::SecCopyErrorMessageString(code);
    ns::ErrorPtr failure =
        ns::Error::make(CertificateStoreService::kErrorDomain, code,
                        ns::Dictionary{{key(ns::NSLocalizedFailureErrorKey), ns::Value(step)},
                                       {key(ns::NSLocalizedFailureReasonErrorKey), ns::Value(reason)}},
                        manager.underlyingErrors());
    deliver(std::move(failure), error);
}

// The fingerprint and trust operations' form: a fixed description and the system's text for the code.
ns::ErrorPtr described(OSStatus code, const std::string& description) {
    // Unlike fail(), this only builds the error and attaches no underlying ones; the caller
    // delivers it.
    return ns::Error::make(
        CertificateStoreService::kErrorDomain, code,
        ns::Dictionary{{key(ns::NSLocalizedDescriptionKey), ns::Value(description)},
                       {key(ns::NSLocalizedFailureReasonErrorKey), ns::Value(sec::SecCopyErrorMessageString(code))}});
}

// The level matters only when the error is logged; a caller that passed an error pointer gets the
// same error whatever the level.
void deliverAt(BXLogLevel level, ns::ErrorPtr failure, ns::ErrorPtr* error) {
    if (error)
        *error = std::move(failure);
    else
        writeToLog(BXLogCategoryCertificateStore, level, __FILE__, __LINE__, __func__, "%s", failure->description());
}

std::string upper(std::string text) {
    // The parameter is an unsigned char because std::toupper is undefined for negative values,
    // which a plain char holds for bytes from 0x80 up on many platforms.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

// The issuer and serial number of two certificates are the same: the keychain holds one of them only.
bool sameIssuerAndSerial(const ns::Data& a, const ns::Data& b) {
    // d2i_X509 moves the pointer it is given past the bytes it read, so it gets copies. It returns
    // null for bytes that do not parse.
    const unsigned char* pa = a.data();
    const unsigned char* pb = b.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &pa, long(a.size())), X509_free);
    std::unique_ptr<X509, decltype(&X509_free)> y(d2i_X509(nullptr, &pb, long(b.size())), X509_free);
    // Both parsed certificates are tested before their fields are read, so unreadable input on
    // either side counts as no match. X509_NAME_cmp compares canonical forms, so two encodings of
    // one issuer name can still match.
    return x && y && X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_issuer_name(y.get())) == 0 &&
           ASN1_INTEGER_cmp(X509_get0_serialNumber(x.get()), X509_get0_serialNumber(y.get())) == 0;
}

const sec::SecCertificateRef* certificateOf(const sec::SecValue& item) { return item.certificate(); }

// The item of the manager's keychain whose certificate's SHA-1 is `fingerprint` (any case), out of `all`,
// which it fills; null, with the error delivered, when the keychain cannot be opened or read or holds none.
const sec::SecValue* certificateWithFingerprint(const KeychainManager& manager, const std::string& fingerprint,
                                                sec::SecArray& all, ns::ErrorPtr* error) {
    if (!manager.keychainRef()) {
        deliverAt(BXLogLevelCritical,
                  described(sec::errSecNoSuchKeychain, "Keychain could not be opened or is missing."), error);
        return nullptr;
    }
    try {
        // An exception that brings its own error is passed on as it is; one without is reported as
        // a keychain that holds no certificates.
        all = SecItemCopyAllCertificates(manager.keychainRef());
    } catch (const SecError& e) {
        deliverAt(
            BXLogLevelWarning,
            e.error() ? e.error() : described(sec::errSecItemNotFound, "Keychain does not contain any certificates."),
            error);
        return nullptr;
    }
    // helperFormHashString writes upper-case digits, so raising the wanted text once makes the
    // plain string comparison ignore case.
    const std::string wanted = upper(fingerprint);
    for (const auto& item : all) {
        const auto* ref = certificateOf(item);
        // The result points into `all`. The caller has to keep that array alive and unchanged for
        // as long as it uses the item.
        if (ref && *ref && CertificateStoreService::helperFormHashString((*ref)->data()) == wanted) return &item;
    }
    deliverAt(BXLogLevelVerbose, described(sec::errSecItemNotFound, "Certificate could not be found in the keychain"),
              error);
    return nullptr;
}

// The system keychain, unlocked; only a failed look-up is fatal when `unlockMatters` is false.
OSStatus systemKeychain(KeychainManager& manager, bool unlockMatters, sec::SecKeychainRef* keychain) {
    // The reference is stored through `keychain` before the unlock is tried, so a caller that does
    // not insist on the unlock can still use it.
    OSStatus status = BXSecKeychainCopyDomainDefault(sec::kSecPreferencesDomainSystem, keychain);
    if (!manager.checkAndReportError(status, "SecKeychainCopyDomainDefault")) return status;
    status = BXSecKeychainUnlock(*keychain, 0, nullptr, false);
    // The check stands first in the condition so that a failed unlock is reported in both cases.
    // With `unlockMatters` false the function then still returns success.
    if (!manager.checkAndReportError(status, "SecKeychainUnlock") && unlockMatters) return status;
    return sec::errSecSuccess;
}

}  // namespace

// Only stores its arguments. No keychain is opened until an operation builds its manager, so a
// keychain that cannot be opened shows up as that operation's error.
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
        // The clock is handed on so that the request takes its time from the service's clock. A
        // null result comes with an error of its own or without one.
        request = CertificateUtilities(clock_).createCSR(subject, manager.keychainRef(), &failure);
        if (!request) {
            // The specific error wins. The general one is made only when there is none, so a
            // missing request is always reported.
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
    // Parsed before the keychain is checked but judged after it, so a missing keychain is reported
    // ahead of a malformed serial number.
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
            // The last match is taken as the newest. A result that is no array, an empty array and
            // an item that is no certificate all leave `newest` null, which ends below as
            // errSecDataNotAvailable.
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

std::optional<ns::Data> CertificateStoreService::certificateForFingerprint(const std::string& fingerprint,
                                                                           ns::ErrorPtr* error) {
    traceEnter([&] { return "fingerprint: " + fingerprint; }, BXLogCategoryKeychain);
    // A SHA-1 has 20 bytes, hence 40 digits. The form is checked before a manager exists, so
    // malformed text is refused without opening the keychain. The cast is there because
    // std::isxdigit is undefined for negative values.
    const bool wellFormed = fingerprint.size() == 40 && std::all_of(fingerprint.begin(), fingerprint.end(), [](char c) {
                                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                            });
    if (!wellFormed) {
        deliverAt(BXLogLevelError, described(sec::errSecParam, "The fingerprint is not a SHA-1 in hexadecimal."),
                  error);
        return std::nullopt;
    }
    KeychainManager manager(environment_);
    // Declared in this scope because `item` points into it; the bytes are copied out below before
    // it is destroyed.
    sec::SecArray all;
    const sec::SecValue* item = certificateWithFingerprint(manager, fingerprint, all, error);
    if (!item) {
        traceExit([] { return std::string("Certificate not found."); }, BXLogCategoryKeychain);
        return std::nullopt;
    }
    traceExit([] { return std::string("Certificate returned."); }, BXLogCategoryKeychain);
    return sec::SecCertificateCopyData(*certificateOf(*item));
}

bool CertificateStoreService::importCertificate(const ns::Data& certificate, ns::ErrorPtr* error) {
    static const std::string kStep = "SecItemImport-importCertificate";
    traceEnter(BXLogCategoryKeychain);
    KeychainManager manager(environment_);
    // This value stands when the keychain is missing, so that case fails without a branch of its
    // own.
    OSStatus status = sec::errSecInternalComponent;
    if (manager.keychainRef()) {
        // A lambda because the import may run twice. Format and type are passed by address and can
        // be overwritten by the call, so each run starts with fresh ones.
        auto import = [&] {
            sec::SecExternalFormat format = sec::kSecFormatUnknown;
            sec::SecExternalItemType type = sec::kSecItemTypeCertificate;
            return sec::SecItemImport(certificate, &format, &type, 0, nullptr, manager.keychainRef(), nullptr);
        };
        status = import();
        // The replacement compares raw DER, so it is tried only for input that is itself a DER
        // certificate. A duplicate in another form, PEM for instance, skips this block and counts
        // as already present.
        if (status == sec::errSecDuplicateItem && sec::SecCertificateCreateWithData(certificate)) {
            // The keychain keeps one certificate per issuer and serial number: the same bytes are already
            // there, or the held one gives way to the new one.
            sec::SecArray held;
            // When the keychain cannot be read, the read error takes the place of the duplicate
            // status. `held` stays empty, so nothing is deleted and the import is reported as
            // failed.
            try {
                held = SecItemCopyAllCertificates(manager.keychainRef());
            } catch (const SecError& e) {
                status = e.status();
            }
            const sec::SecValue* replaced = nullptr;
            bool same = false;
            // The whole list is scanned, since an identical certificate may come after one that
            // merely shares issuer and serial number. An identical one sets both `same` and
            // `replaced`.
            for (const auto& item : held) {
                const auto* ref = certificateOf(item);
                if (!ref || !*ref) continue;
                if ((*ref)->data() == certificate) same = true;
                if (!replaced && sameIssuerAndSerial((*ref)->data(), certificate)) replaced = &item;
            }
            // `same` must be tested too, or a repeated import would delete and re-add the very
            // same certificate. The old item has to go first, because the second import would
            // otherwise hit the same duplicate. If nothing held matches, the duplicate status
            // remains and is turned into success below.
            if (!same && replaced) {
                try {
                    SecItemDeleteItem(*replaced, manager.keychainRef());
                    status = import();
                } catch (const SecError& e) {
                    status = e.status();
                }
            }
        }
        // A duplicate is handed to the manager as success, so an import that found its certificate
        // already present does not report a failure.
        manager.checkAndReportError(status == sec::errSecDuplicateItem ? sec::errSecSuccess : status, "SecItemImport");
        if (status == sec::errSecDuplicateItem) status = sec::errSecSuccess;
    }
    if (status != sec::errSecSuccess) fail(status, kStep, manager, error);
    traceExit([&] { return std::string(status == sec::errSecSuccess ? "True" : "False"); }, BXLogCategoryKeychain);
    return status == sec::errSecSuccess;
}

bool CertificateStoreService::removeCertificateForSerialNumber(const std::string& serialNumber, ns::ErrorPtr* error) {
    static const std::string kStep = "SecItemDelete-deleteCertificateForSerialNumber";
    traceEnter([&] { return "serialNumber: " + serialNumber; }, BXLogCategoryKeychain);
    KeychainManager manager(environment_);
    const auto serial = KeyholdSerialNumber::valueOfText(serialNumber);
    OSStatus status = sec::errSecInternalComponent;
    // A malformed serial number is named only when the keychain is there. Without a keychain
    // neither branch runs and the initial status is reported.
    if (manager.keychainRef() && !serial) {
        status = sec::errSecParam;
    } else if (manager.keychainRef()) {
        // The newest match, as the fetch takes it.
        const sec::SecDictionary query{{key(sec::kSecClass), key(sec::kSecClassCertificate)},
                                       {key(sec::kSecMatchSearchList), sec::SecArray{manager.keychainRef()}},
                                       {key(sec::kSecAttrSerialNumber), ns::Data(serial->begin(), serial->end())},
                                       {key(sec::kSecMatchLimit), key(sec::kSecMatchLimitAll)},
                                       {key(sec::kSecReturnRef), true}};
        sec::SecValue found;
        status = sec::SecItemCopyMatching(query, &found);
        const sec::SecArray* all = found.array();
        // Only the last match is deleted; older ones with the same serial number stay. With three
        // matches, one call leaves two.
        if (status == sec::errSecSuccess && all && !all->empty()) {
            status = sec::SecItemDelete({{key(sec::kSecClass), key(sec::kSecClassCertificate)},
                                         {key(sec::kSecMatchSearchList), sec::SecArray{manager.keychainRef()}},
                                         {key(sec::kSecValueRef), all->back()},
                                         {key(sec::kSecMatchLimit), key(sec::kSecMatchLimitOne)}});
        } else if (status == sec::errSecSuccess) {
            status = sec::errSecItemNotFound;
        }
        manager.checkAndReportError(status, "SecItemDelete");
    }
    if (status != sec::errSecSuccess) fail(status, kStep, manager, error);
    traceExit([&] { return std::string(status == sec::errSecSuccess ? "True" : "False"); }, BXLogCategoryKeychain);
    return status == sec::errSecSuccess;
}

// ---- system certificates ----

bool CertificateStoreService::importSystemCertificate(const ns::Data& certificate, ns::ErrorPtr* error) {
    traceEnter(BXLogCategoryKeychain);
    KeychainManager manager(environment_);
    sec::SecKeychainRef keychain;
    // Writing needs the keychain unlocked, so a failed unlock ends the import here, unlike in the
    // removal.
    OSStatus result = systemKeychain(manager, true, &keychain);
    sec::SecCertificateRef imported;
    if (result == sec::errSecSuccess) {
        sec::SecExternalFormat format = sec::kSecFormatUnknown;
        sec::SecExternalItemType type = sec::kSecItemTypeCertificate;
        sec::SecArray items;
        result = sec::SecItemImport(certificate, &format, &type, 0, nullptr, keychain, &items);
        manager.checkAndReportError(result, "SecItemImport");
        const sec::SecCertificateRef* first = items.empty() ? nullptr : items.front().certificate();
        if (result == sec::errSecSuccess && (!first || !*first)) {
            // Reported as a success when written so; an import that gave no certificate has failed.
            result = sec::errSecInvalidCertificateRef;
            manager.checkAndReportError(result, "SecItemImport (imported item check)");
        } else if (first) {
            // Copied out of `items`, which ends with this block, while the trust and record steps
            // still need the certificate.
            imported = *first;
        }
    }
    // Set only when the import handed back a certificate. Otherwise trust and record are skipped,
    // and `result` still carries the reason.
    if (imported) {
        // Writes to the admin domain, so the setting applies to all users of the machine and not
        // just to one account.
        const auto trust = [&](uint32_t setting) {
            return sec::SecTrustSettingsSetTrustSettings(
                imported, sec::kSecTrustSettingsDomainAdmin,
                sec::SecDictionary{{key(sec::kSecTrustSettingsResult), ns::Value(uint64_t(setting))}});
        };
        result = trust(sec::kSecTrustSettingsResultTrustRoot);
        // The first setting is meant for self-signed roots, and the system answers errSecParam
        // when it is applied to another certificate. Such a certificate gets the second setting;
        // other errors are not retried.
        if (result == sec::errSecParam) result = trust(sec::kSecTrustSettingsResultTrustAsRoot);
        std::string commonName;
        // The name is looked up only after a failure, to tell in the report which certificate was
        // refused. If it cannot be read, the status is reported without it.
        if (result != sec::errSecSuccess && sec::SecCertificateCopyCommonName(imported, &commonName) == 0)
            manager.checkAndReportError(result, "SecTrustSettingsSetTrustSettings",
                                        ns::Dictionary{{"CertificateCommonName", ns::Value(commonName)}});
        else
            manager.checkAndReportError(result, "SecTrustSettingsSetTrustSettings");

        // Recorded even when the trust step failed: the certificate is in the system keychain.
        ns::ErrorPtr ignored;
        const auto serial = sec::SecCertificateCopySerialNumberData(imported, &ignored);
        const auto serialKey = serial ? helperFormSerialNumberString(*serial) : std::nullopt;
        // Without a serial number there is no key to record under, so the import counts as failed,
        // and this status replaces that of the trust step.
        if (!serial) {
            result = sec::errSecDataNotAvailable;
        } else if (serialKey) {
            // The record is read, changed and written back as a whole, so entries for other serial
            // numbers have to pass through here unchanged.
            auto record = helperFetchAgentInstalledSystemCertsList();
            auto entry = std::find_if(record.begin(), record.end(),
                                      [&](const InstalledCertificate& e) { return e.serialNumberKey == *serialKey; });
            // The insertion may move the vector's storage, so `entry` must take the iterator it
            // returns; the old one would be invalid.
            if (entry == record.end()) entry = record.insert(record.end(), InstalledCertificate{*serialKey, {}});
            const std::string fingerprint = helperFormHashString(imported->data());
            // Dropping an earlier pair before appending keeps a fingerprint from being listed
            // twice when the certificate is imported again, and renews its time. One serial number
            // can hold several fingerprints, because different issuers may use the same number.
            std::erase_if(entry->fingerprints, [&](const auto& f) { return f.first == fingerprint; });
            entry->fingerprints.emplace_back(fingerprint, ns::Date::now().description());
            // A record that cannot be written makes the import fail although the certificate is in
            // the keychain: removal would later not find it listed and would leave it there.
            if (!writeInstalledSystemCertsList(record)) result = sec::errSecDataNotAvailable;
        }
    }
    if (result != sec::errSecSuccess) {
        // Built here and not with fail(), so that a status without a system text still gets a
        // reason.
        std::string reason = sec::SecCopyErrorMessageString(result);
        deliver(
            ns::Error::make(kErrorDomain, result,
                            ns::Dictionary{{key(ns::NSLocalizedFailureErrorKey), ns::Value("importSystemCertificate")},
                                           {key(ns::NSLocalizedFailureReasonErrorKey),
                                            ns::Value(reason.empty() ? "unknown error" : reason)}},
                            manager.underlyingErrors()),
            error);
    }
    traceExit([&] { return std::string(result == sec::errSecSuccess ? "True" : "False"); }, BXLogCategoryKeychain);
    return result == sec::errSecSuccess;
}

bool CertificateStoreService::removeSystemCertificate(const std::string& serialNumber, ns::ErrorPtr* error) {
    static const std::string kStep = "SecItemDelete-removeSystemCertificate";
    traceEnter([&] { return "serialNumber: " + serialNumber; }, BXLogCategoryKeychain);
    KeychainManager manager(environment_);
    sec::SecKeychainRef keychain;
    // Passing false lets the removal go on after a failed unlock; if the deletion needs it
    // unlocked, its own status tells.
    OSStatus status = systemKeychain(manager, false, &keychain);
    const auto serial = KeyholdSerialNumber::valueOfText(serialNumber);
    // Only replaces a success, so a keychain that could not be found stays the reported cause.
    // Past this line `serial` may be dereferenced.
    if (status == sec::errSecSuccess && !serial) status = sec::errSecParam;
    if (status == sec::errSecSuccess) {
        // Only what this service recorded under that serial number: the certificate of another issuer with
        // the same serial number stays.
        auto record = helperFetchAgentInstalledSystemCertsList();
        std::vector<std::string> fingerprints;
        bool anyRecorded = false;
        for (const auto& entry : record) {
            // Compares parsed values and not texts, so the caller may spell the number differently
            // from the record, as long as both parse to the same bytes.
            if (KeyholdSerialNumber::valueOfText(entry.serialNumberKey) != serial) continue;
            anyRecorded = true;
            for (const auto& f : entry.fingerprints) fingerprints.push_back(f.first);
        }
        sec::SecValue found;
        // Without a record entry the keychain is not even queried: a certificate that was
        // installed by other means counts as not found.
        status = anyRecorded ? sec::SecItemCopyMatching(
                                   {{key(sec::kSecClass), key(sec::kSecClassCertificate)},
                                    {key(sec::kSecMatchSearchList), sec::SecArray{keychain}},
                                    {key(sec::kSecAttrSerialNumber), ns::Data(serial->begin(), serial->end())},
                                    {key(sec::kSecMatchLimit), key(sec::kSecMatchLimitAll)},
                                    {key(sec::kSecReturnRef), true}},
                                   &found)
                             : sec::errSecItemNotFound;
        bool removed = false;
        if (const sec::SecArray* all = found.array(); status == sec::errSecSuccess && all) {
            for (const auto& item : *all) {
                const auto* ref = certificateOf(item);
                if (!ref || !*ref) continue;
                const std::string fingerprint = helperFormHashString((*ref)->data());
                // The query matched on the serial number alone. The fingerprint decides whether
                // this one was installed by the service; others are passed over.
                if (std::find(fingerprints.begin(), fingerprints.end(), fingerprint) == fingerprints.end()) continue;
                status = sec::SecItemDelete({{key(sec::kSecClass), key(sec::kSecClassCertificate)},
                                             {key(sec::kSecMatchSearchList), sec::SecArray{keychain}},
                                             {key(sec::kSecValueRef), item}});
                // Stops at the first failed deletion. Unless that failure says the item was not
                // found, the record is left as it was, so a later call can try the rest again.
                if (status != sec::errSecSuccess) break;
                removed = true;
            }
            // Matches existed, but none was on the record, so the caller learns that nothing was
            // deleted.
            if (status == sec::errSecSuccess && !removed) status = sec::errSecItemNotFound;
        }
        // Entries whose certificate is gone (removed now, or before) leave the record.
        if ((status == sec::errSecSuccess || status == sec::errSecItemNotFound) && anyRecorded) {
            std::erase_if(record, [&](const InstalledCertificate& e) {
                return KeyholdSerialNumber::valueOfText(e.serialNumberKey) == serial;
            });
            // A failed write only replaces a success. When the certificate was not found, that
            // remains the status, and the uninstall clean-up relies on it.
            if (!writeInstalledSystemCertsList(record) && status == sec::errSecSuccess)
                status = sec::errSecDataNotAvailable;
        }
        manager.checkAndReportError(status, "SecItemDelete");
    }
    if (status != sec::errSecSuccess) fail(status, kStep, manager, error);
    traceExit([&] { return std::string(status == sec::errSecSuccess ? "True" : "False"); }, BXLogCategoryKeychain);
    return status == sec::errSecSuccess;
}

bool CertificateStoreService::removeSystemCertificatesForUninstall(ns::ErrorPtr* error) {
    traceEnter(BXLogCategoryKeychain);
    // A copy taken once: removeSystemCertificate rewrites the stored record on each successful
    // call, so the loop must not run over the stored one.
    const auto record = helperFetchAgentInstalledSystemCertsList();
    std::vector<ns::ErrorPtr> failures;
    for (const auto& entry : record) {
        ns::ErrorPtr failure;
        if (removeSystemCertificate(entry.serialNumberKey, &failure)) continue;
        // Gone already: that is what the clean-up wants.
        if (failure && failure->code() == sec::errSecItemNotFound) continue;
        // Falls back to a general error naming the serial number, so that no null pointer enters
        // the list whose first code is read below.
        failures.push_back(failure ? failure
                                   : ns::Error::make(kErrorDomain, sec::errSecInternalComponent,
                                                     "removeSystemCertificate " + entry.serialNumberKey));
    }
    if (!failures.empty()) {
        // The combined error takes the code of the first failure and carries all of them as
        // underlying errors.
        const auto code = failures.front()->code();
        deliver(ns::Error::make(kErrorDomain, code,
                                ns::Dictionary{{key(ns::NSLocalizedFailureErrorKey),
                                                ns::Value("removeSystemCertificatesForUninstall")},
                                               {key(ns::NSLocalizedFailureReasonErrorKey),
                                                ns::Value(sec::SecCopyErrorMessageString(OSStatus(code)))}},
                                failures),
                error);
    }
    // An empty record gives false without an error being delivered, so a caller has to look at the
    // error to tell "nothing to do" from a failure. Entries that were already gone do not count
    // against success.
    const bool ok = !record.empty() && failures.empty();
    traceExit([&] { return std::string(ok ? "True" : "False"); }, BXLogCategoryKeychain);
    return ok;
}

// ---- fingerprints and trust ----

bool CertificateStoreService::deleteCertificateMatchingFingerprint(const std::string& fingerprint,
                                                                   ns::ErrorPtr* error) {
    traceEnter([&] { return "fingerprint: " + fingerprint; }, BXLogCategoryKeychain);
    KeychainManager manager(environment_);
    sec::SecArray all;
    // No check of the form comes first here, unlike in certificateForFingerprint: malformed text
    // matches no hash and ends as not found.
    const sec::SecValue* item = certificateWithFingerprint(manager, fingerprint, all, error);
    if (!item) return false;
    bool deleted = false;
    try {
        // Deletes through the reference found above, not through a second search, so exactly the
        // matched item is removed.
        SecItemDeleteItem(*item, manager.keychainRef());
        deleted = true;
    } catch (const SecError& e) {
        deliver(ns::Error::make(kErrorDomain, e.status(), e.what()), error);
    }
    traceExit([&] { return std::string(deleted ? "True" : "False"); }, BXLogCategoryKeychain);
    return deleted;
}

// An empty value means failure, with the reason delivered as an error. On success the trust of the
// first certificate with that SHA-1 is returned in encoded form.
ns::Value CertificateStoreService::trustForCertificateMatchingFingerprint(const std::string& fingerprint,
                                                                          ns::ErrorPtr* error) {
    traceEnter([&] { return "fingerprint: " + fingerprint; }, BXLogCategoryKeychain);
    KeychainManager manager(environment_);
    sec::SecArray all;
    const sec::SecValue* item = certificateWithFingerprint(manager, fingerprint, all, error);
    if (!item) return {};
    try {
        return SecItemCopyTrust(*item).encode();
    } catch (const SecError& e) {
        deliver(e.error(), error);
        return {};
    }
}

// Finds the certificate by name and serial number together, in the manager's keychain only. As in
// the fingerprint variant, failure gives an empty value.
ns::Value CertificateStoreService::trustForCertificateMatchingName(const std::string& name,
                                                                   const std::string& serialNumber,
                                                                   ns::ErrorPtr* error) {
    traceEnter([&] { return "name: " + name + " serialNumber: " + serialNumber; }, BXLogCategoryKeychain);
    KeychainManager manager(environment_);
    if (!manager.keychainRef()) {
        deliverAt(BXLogLevelCritical,
                  described(sec::errSecNoSuchKeychain, sec::SecCopyErrorMessageString(sec::errSecNoSuchKeychain)),
                  error);
        return {};
    }
    // The text is parsed to bytes first, since the search takes the serial number as bytes. Text
    // that does not parse is refused before any search.
    const auto serial = KeyholdSerialNumber::valueOfText(serialNumber);
    if (!serial) {
        deliver(described(sec::errSecParam, "The serial number is not valid."), error);
        return {};
    }
    try {
        return SecItemCopyTrustMatching(name, *serial, manager.keychainRef()).encode();
    } catch (const SecError& e) {
        deliver(e.error(), error);
        return {};
    }
}

bool CertificateStoreService::setTrust(uint32_t setting, const std::string& fingerprint, ns::ErrorPtr* error) {
    writeToLog(BXLogCategoryCertificateStore, BXLogLevelVerbose, __FILE__, __LINE__, __func__, "fingerprint: %s",
               fingerprint);
    KeychainManager manager(environment_);
    OSStatus result = sec::errSecInternalComponent;
    // The setting is unsigned, so the upper bound is the only check needed. It runs before the
    // keychain is read, and a value beyond it changes nothing.
    if (setting > sec::kSecTrustSettingsResultUnspecified) {
        result = sec::errSecParam;
    } else if (manager.keychainRef()) {
        sec::SecArray all;
        // A failed read leaves `all` empty, so it ends like a fingerprint that matches nothing:
        // `result` keeps errSecInternalComponent and the caller gets an error.
        try {
            all = SecItemCopyAllCertificates(manager.keychainRef());
        } catch (const SecError&) {
        }
        const std::string wanted = upper(fingerprint);
        for (const auto& item : all) {
            const auto* ref = certificateOf(item);
            if (!ref || !*ref || helperFormHashString((*ref)->data()) != wanted) continue;
            // Uses the admin domain like the system import, but takes the caller's setting as it
            // is, with no second attempt using another value.
            result = sec::SecTrustSettingsSetTrustSettings(
                *ref, sec::kSecTrustSettingsDomainAdmin,
                sec::SecDictionary{{key(sec::kSecTrustSettingsResult), ns::Value(uint64_t(setting))}});
        }
    }
    if (result != sec::errSecSuccess)
        fail(result, "SecTrustSettingsSetTrustSettings-setTrus:fortCertificateMatchingFingerprint:", manager, error);
    return result == sec::errSecSuccess;
}

// ---- the record and the helpers ----

std::vector<CertificateStoreService::InstalledCertificate>
CertificateStoreService::helperFetchAgentInstalledSystemCertsList() {
    std::vector<InstalledCertificate> record;
    KeyValueManager store(environment_.settingsFile);
    const auto value = store.valueForKey(std::string(kInstalledSystemCertificatesKey));
    // A missing key and a value that is not a string both give an empty record, as on a machine
    // where nothing was installed yet.
    const std::string* text = value ? value->string() : nullptr;
    if (!text) return record;
    // The last argument turns parse exceptions off, so broken text comes back as a discarded value
    // and is read as an empty record. The ordered type keeps the stored order of entries, so
    // reading and rewriting does not shuffle them.
    const auto json = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return record;
    for (const auto& [name, member] : json.items()) {
        // Our own keys only: hexadecimal serial number texts.
        if (!KeyholdSerialNumber::valueOfText(name)) continue;
        // The expected shape is {"01 a3": {"<fingerprint>": "<time>"}}. A member of another shape
        // is passed over, and the rest is still read.
        if (!member.is_object()) continue;
        InstalledCertificate entry{name, {}};
        // Raised to upper case because removal compares these texts directly with
        // helperFormHashString. Pairs whose time is not a string are skipped.
        for (const auto& [fingerprint, time] : member.items())
            if (time.is_string()) entry.fingerprints.emplace_back(upper(fingerprint), time.get<std::string>());
        // An entry without fingerprints could not identify any certificate, so it is dropped here
        // and vanishes from the file at the next write.
        if (!entry.fingerprints.empty()) record.push_back(std::move(entry));
    }
    return record;
}

// Replaces the stored text as a whole: an entry missing from `record` is gone afterwards, which is
// how removal forgets a certificate. True means that the store accepted the new text.
bool CertificateStoreService::writeInstalledSystemCertsList(const std::vector<InstalledCertificate>& record) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& entry : record) {
        // Two entries with the same key would not be merged, as the later one starts from an empty
        // object. The import avoids this by searching for the key before it adds an entry.
        auto& member = json[entry.serialNumberKey] = nlohmann::ordered_json::object();
        for (const auto& [fingerprint, time] : entry.fingerprints) member[fingerprint] = time;
    }
    std::string text;
    try {
        // dump() throws when a string is not valid UTF-8. That happens before the store is
        // touched, so the previous record survives.
        text = json.dump(2);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    KeyValueManager store(environment_.settingsFile);
    return store.setValue(ns::Value(text), std::string(kInstalledSystemCertificatesKey)) == KeyValueManager::kSuccess;
}

// Gives the form used as the record's key: two lower-case digits per byte, with single spaces
// between, so the bytes 01 A3 become "01 a3". Leading zero bytes are kept. No bytes give no key,
// and the import then records nothing.
std::optional<std::string> CertificateStoreService::helperFormSerialNumberString(const ns::Data& serialNumber) {
    if (serialNumber.empty()) return std::nullopt;
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : serialNumber) {
        // The text is empty only before the first byte, so the space goes between pairs and never
        // at the start.
        if (!text.empty()) text += ' ';
        text += digits[b >> 4];
        text += digits[b & 0x0f];
    }
    return text;
}

// Hashes the whole DER encoding, so one changed byte gives another fingerprint. The 20 bytes
// become 40 upper-case digits without separators; a byte 0x0F is written "0F", keeping the length
// fixed. Records already stored and the comparisons above depend on this form.
std::string CertificateStoreService::helperFormHashString(const ns::Data& der) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : SecCreateDigest(kSecDigestSHA1, der)) {
        text += digits[b >> 4];
        text += digits[b & 0x0f];
    }
    return text;
}
