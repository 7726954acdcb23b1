// The test double's private keychain: certificates, the RSA keys of certificate requests and trust
// settings, with every rule the secure store service applies to them. The protocol adapter in
// KeyholdDouble.cpp only queues calls and shapes replies; what the service decides is decided here.
//
// The keychain is a property-list file (read and replaced whole at every call) so that the double may
// exit between calls, as a service does when it is idle. Test identities can also be planted as
// "<common name>.pem" private-key files in a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

struct evp_pkey_st;

class DoubleKeychain {
public:
    DoubleKeychain(std::filesystem::path file, std::filesystem::path plantedKeys);

    template <class T>
    using Result = std::pair<T, ns::ErrorPtr>;

    // A new RSA key, a temporary self-signed certificate of it with the serial number 1 (replacing the
    // previous one of the same name) and a PKCS#10 request, as Base64 without armour.
    Result<std::optional<std::string>> certificateSigningRequest(const std::string& subject);
    // Adds one DER certificate. The same bytes again change nothing; another certificate with the same
    // issuer and serial number is replaced (with its trust settings), as the keychain keeps one per pair.
    Result<bool> importCertificate(const ns::Data& der);
    // Newest first, so the text "1" names the temporary certificate of the latest request.
    Result<std::optional<ns::Data>> certificateForSerialNumber(const std::string& serialText);
    Result<bool> removeCertificateForSerialNumber(const std::string& serialText);
    // The first certificate (oldest first) whose upper-case hexadecimal SHA-1 equals the text in any case.
    Result<bool> deleteCertificateMatchingFingerprint(const std::string& fingerprint);
    Result<bool> setTrust(uint32_t setting, const std::string& fingerprint);
    // A `TrustSetting` object, or nil with -25263 when the certificate has none.
    Result<ns::Value> trustForFingerprint(const std::string& fingerprint);
    // A `TrustSetting` object, with setting 0 when the certificate has none.
    Result<ns::Value> trustForNameAndSerialNumber(const std::string& name, const std::string& serialText);

    // The service's reply dictionaries: {"signature": data} / {"plainText": data}, or what the keychain
    // layer reports.
    ns::Value sign(const ns::Data& data, const std::string& name, const std::string& algorithm);
    ns::Value decrypt(const ns::Data& cipherText, const std::string& name);

    // The keychain statuses the double reports.
    static constexpr int64_t errSecParam = -50;
    static constexpr int64_t errSecItemNotFound = -25300;
    static constexpr int64_t errSecUnknownFormat = -25257;
    static constexpr int64_t errSecNoTrustSettings = -25263;
    static constexpr int64_t errSecIO = -36;
    static constexpr int64_t errSecNoSuchKeychain = -25294;

private:
    struct Contents;
    std::optional<Contents> load(ns::ErrorPtr& error) const;
    ns::ErrorPtr save(const Contents& contents) const;
    std::unique_ptr<struct evp_pkey_st, void (*)(struct evp_pkey_st*)> identityKey(const std::string& name) const;

    std::filesystem::path file_;
    std::filesystem::path plantedKeys_;
};
