#pragma once
// pk::crypto::CCertificate: one X.509 certificate held as its DER bytes. Getters read the parsed form,
// made once per distinct DER blob in the process; signing and decryption go to the secure store service,
// which keeps the private key (named by the certificate's subject common name).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/crypto/Hash.h"

namespace pk::crypto {

class CCertificateImpl;
class ICryptoServices;

class CCertificate {
public:
    CCertificate();
    // Copies the bytes; nothing is parsed or validated here.
    explicit CCertificate(const std::vector<uint8_t>& der);
    // PEM or bare Base64 text; a text that does not decode strictly gives a certificate with no bytes.
    explicit CCertificate(const std::string& text);
    CCertificate(CCertificate&& other) noexcept;
    CCertificate& operator=(CCertificate&& other) noexcept;
    CCertificate(const CCertificate&) = delete;
    CCertificate& operator=(const CCertificate&) = delete;
    ~CCertificate();

    std::string GetSubject() const;      // "/C=../O=../CN=.."
    std::string GetSubjectName() const;  // first common name; empty when none
    std::string GetIssuer() const;
    std::string GetIssuerName() const;
    // Empty when the bytes do not parse or the number cannot be read.
    std::string GetSerialNumber() const;
    // Zero ticks (1970-01-01) when the certificate has no such date.
    pk::CUtcDateTime GetNotBefore() const;
    pk::CUtcDateTime GetNotOnOrAfter() const;
    std::vector<uint8_t> GetSubjectKeyIdentifier() const;
    std::vector<std::string> GetSubjectAlternateNames() const;
    std::vector<uint8_t> GetRawData() const;
    // True when the subject has no common name (no bytes, bytes that do not parse, or no CN attribute).
    bool IsEmpty() const;
    // SHA-1 of the DER bytes as 40 upper-case hexadecimal digits.
    std::string GetThumbprint() const;
    // Base64 of the DER bytes.
    std::string ToString() const;
    // RSA key size in bits; 0 for no key or a key of another type.
    int GetPublicKeyLength() const;

    // RSA PKCS#1 v1.5 by the secure store's private key; SHA1 and SHA256 only (others throw
    // CArgumentException); no signature throws CInvalidOperationException.
    std::vector<uint8_t> Sign(const std::vector<uint8_t>& data, SignatureHashAlgorithm algorithm) const;
    // The same through the given client of the secure store.
    std::vector<uint8_t> Sign(const std::vector<uint8_t>& data, SignatureHashAlgorithm algorithm,
                              ICryptoServices& services) const;
    // RSA PKCS#1 v1.5 or ECDSA by the certificate's key type; SHA1 and SHA256 only.
    bool VerifySignature(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature,
                         SignatureHashAlgorithm algorithm) const;
    // RSA PKCS#1 v1.5 with the public key; throws CInvalidOperationException when it cannot.
    std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& data) const;
    // By the secure store's private key; throws CInvalidOperationException without a plain text.
    std::vector<uint8_t> Decrypt(const std::vector<uint8_t>& data) const;
    std::vector<uint8_t> Decrypt(const std::vector<uint8_t>& data, ICryptoServices& services) const;

private:
    std::unique_ptr<CCertificateImpl> m_impl;
};

}  // namespace pk::crypto
