// CertificateStoreService: the certificate operations of the secure store, one object per request, each
// working in the private keychain of a manager of its own. Errors are "com.brellix.security" with the
// failing step, the system's text for the status and the errors the manager collected.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Keyhold/Service/CertificateUtilities.h"
#include "Keyhold/Service/KeychainManagerCore.h"

class CertificateStoreService {
public:
    static constexpr std::string_view kErrorDomain = "com.brellix.security";

    explicit CertificateStoreService(KeychainManagerCore::Environment environment,
                                     CertificateClock clock = ns::Date::now);

    // The certificate request for the subject as Base64 without armour; -25291 without a private keychain.
    std::optional<std::string> createCSR(const std::string& subject, ns::ErrorPtr* error);
    // The DER of the newest certificate of the serial number (a KeyholdSerialNumber text: "1" is the latest
    // request's temporary certificate); -50 for a text that is no serial number, else the keychain's status.
    std::optional<ns::Data> certificateForSerialNumber(const std::string& serialNumber, ns::ErrorPtr* error);
    // The DER of the private keychain's certificate whose SHA-1 is the fingerprint (40 hexadecimal digits, any
    // case): what a slot names, whatever other certificates share its serial number. -50 for a text that is no
    // fingerprint, -25300 when none matches.
    std::optional<ns::Data> certificateForFingerprint(const std::string& fingerprint, ns::ErrorPtr* error);
    // Into the private keychain. The same bytes again succeed; another certificate of the same issuer and
    // serial number replaces the held one (its trust settings go with it).
    bool importCertificate(const ns::Data& certificate, ns::ErrorPtr* error);
    // Removes the newest certificate of the serial number from the private keychain (its key stays).
    bool removeCertificateForSerialNumber(const std::string& serialNumber, ns::ErrorPtr* error);

    // Into the system keychain, trusted as a root by the administrator, and recorded for the uninstall.
    bool importSystemCertificate(const ns::Data& certificate, ns::ErrorPtr* error);
    // Removes the recorded system certificates of the serial number (by their recorded fingerprints, never
    // another certificate with that serial number); -25300 when none is recorded or held.
    bool removeSystemCertificate(const std::string& serialNumber, ns::ErrorPtr* error);
    // Every recorded system certificate; an absent one counts as removed, a failing one does not stop the
    // others. NO without an error for an empty record.
    bool removeSystemCertificatesForUninstall(ns::ErrorPtr* error);

    // The first certificate of the private keychain (oldest first) whose SHA-1 is the fingerprint text.
    bool deleteCertificateMatchingFingerprint(const std::string& fingerprint, ns::ErrorPtr* error);
    // A TrustSetting object, or nothing with the error (-25263 when the certificate has no settings).
    ns::Value trustForCertificateMatchingFingerprint(const std::string& fingerprint, ns::ErrorPtr* error);
    // A TrustSetting object of the newest certificate of that label and serial number (setting 0 without
    // settings), or nothing with the error.
    ns::Value trustForCertificateMatchingName(const std::string& name, const std::string& serialNumber,
                                              ns::ErrorPtr* error);
    // Sets the administrator trust of every certificate of the fingerprint; 0 removes it, above 4 is -50.
    bool setTrust(uint32_t setting, const std::string& fingerprint, ns::ErrorPtr* error);

    // The installed-system-certificates record, in its order: each serial number key with the fingerprints
    // of the certificates imported under it and their import times. A missing or damaged record, and
    // members that are not of this form, count as empty.
    struct InstalledCertificate {
        std::string serialNumberKey;
        std::vector<std::pair<std::string, std::string>> fingerprints;  // fingerprint, import time
    };
    std::vector<InstalledCertificate> helperFetchAgentInstalledSystemCertsList();
    // "0a 1b": two lower-case hexadecimal digits a byte, one blank between bytes; nothing for no bytes.
    static std::optional<std::string> helperFormSerialNumberString(const ns::Data& serialNumber);
    // The upper-case hexadecimal SHA-1 of the DER.
    static std::string helperFormHashString(const ns::Data& der);

    static constexpr std::string_view kInstalledSystemCertificatesKey = "AgentInstalledSystemCertificates";

private:
    bool writeInstalledSystemCertsList(const std::vector<InstalledCertificate>& record);

    KeychainManagerCore::Environment environment_;
    CertificateClock clock_;
};
