#pragma once
// Certificates: DER bytes, and the keychain they were found in when they came from one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Security/SecBase.h"

namespace sec {

class SecKeychain;
using SecKeychainRef = std::shared_ptr<SecKeychain>;

class SecCertificate {
public:
    explicit SecCertificate(ns::Data der, SecKeychainRef keychain = nullptr)
        : der_(std::move(der)), keychain_(std::move(keychain)) {}
    const ns::Data& data() const { return der_; }
    // The keychain an item reference came from (null for a certificate made from bytes).
    const SecKeychainRef& keychain() const { return keychain_; }
    // "<cert(<subject common name>)>", or "<cert(unreadable)>".
    std::string description() const;

private:
    ns::Data der_;
    SecKeychainRef keychain_;
};
using SecCertificateRef = std::shared_ptr<const SecCertificate>;

// Null when the bytes are not one DER certificate.
SecCertificateRef SecCertificateCreateWithData(const ns::Data& der);

// The DER bytes (empty for a null certificate).
ns::Data SecCertificateCopyData(const SecCertificateRef& certificate);
// The subject's first common name; errSecParam for a null or unreadable certificate, errSecItemNotFound
// when the subject has none.
OSStatus SecCertificateCopyCommonName(const SecCertificateRef& certificate, std::string* commonName);
// The serial number as the content octets of its DER INTEGER (leading zero byte kept); nullopt with
// *error set for a null or unreadable certificate.
std::optional<ns::Data> SecCertificateCopySerialNumberData(const SecCertificateRef& certificate, ns::ErrorPtr* error);

// Keys and labels of the value dictionary. Subject and issuer entries hold a "value" list of
// {"label": <attribute OID>, "value": <text>} in the name's order; the common-name entry's "value" is the
// list of the subject's common names. The subject unique identifier is the subject's UID attribute.
inline constexpr std::string_view kSecOIDX509V1SubjectName = "X509V1SubjectName";
inline constexpr std::string_view kSecOIDX509V1IssuerName = "X509V1IssuerName";
inline constexpr std::string_view kSecOIDCommonName = "2.5.4.3";
inline constexpr std::string_view kSecOIDOrganizationName = "2.5.4.10";
inline constexpr std::string_view kSecOIDOrganizationalUnitName = "2.5.4.11";
inline constexpr std::string_view kSecOIDX509V1CertificateSubjectUniqueId = "0.9.2342.19200300.100.1.1";
inline constexpr std::string_view kSecPropertyKeyLabel = "label";
inline constexpr std::string_view kSecPropertyKeyValue = "value";

// The certificate's value dictionary; nullopt with *error set when it cannot be read.
std::optional<ns::Dictionary> SecCertificateCopyValues(const SecCertificateRef& certificate, ns::ErrorPtr* error);

}  // namespace sec
