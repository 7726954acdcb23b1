#pragma once
// RSA keys and identities (a certificate with the private key of its public key), and what keys do: sign
// with PKCS#1 v1.5 over a message or a digest, decrypt PKCS#1 v1.5. Algorithms are named by the texts of
// SecKeyAlgorithm.h.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Security/SecKeychain.h"

struct evp_pkey_st;

namespace sec {

class SecKey {
public:
    ~SecKey();
    SecKey(const SecKey&) = delete;
    SecKey& operator=(const SecKey&) = delete;
    bool isPrivate() const { return private_; }
    // The OpenSSL key inside (for the stand-in's own code).
    evp_pkey_st* pkey() const { return pkey_; }
    // Takes the reference it is given.
    static SecKeyRef make(evp_pkey_st* pkey, bool isPrivate);

private:
    SecKey(evp_pkey_st* pkey, bool isPrivate) : pkey_(pkey), private_(isPrivate) {}
    evp_pkey_st* pkey_;
    bool private_;
};

class SecIdentity {
public:
    SecIdentity(SecCertificateRef certificate, SecKeyRef privateKey)
        : certificate_(std::move(certificate)), privateKey_(std::move(privateKey)) {}
    const SecCertificateRef& certificate() const { return certificate_; }
    const SecKeyRef& privateKey() const { return privateKey_; }

private:
    SecCertificateRef certificate_;
    SecKeyRef privateKey_;
};

OSStatus SecIdentityCopyPrivateKey(const SecIdentityRef& identity, SecKeyRef* privateKey);
OSStatus SecIdentityCopyCertificate(const SecIdentityRef& identity, SecCertificateRef* certificate);

// kSecAttrKeyType RSA, kSecAttrKeySizeInBits 2048 (other sizes: errSecKeySizeNotAllowed); with
// kSecAttrIsPermanent true both keys are stored in kSecUseKeychain under kSecAttrLabel.
OSStatus SecKeyGeneratePair(const SecDictionary& parameters, SecKeyRef* publicKey, SecKeyRef* privateKey);
// The public half of a key.
SecKeyRef SecKeyCopyPublicKey(const SecKeyRef& key);
// PKCS#1: RSAPublicKey of a public key, RSAPrivateKey of a private one.
std::optional<ns::Data> SecKeyCopyExternalRepresentation(const SecKeyRef& key, ns::ErrorPtr* error);
// The size of the key's block (its modulus) in bytes.
size_t SecKeyGetBlockSize(const SecKeyRef& key);

enum SecKeyOperationType : int {
    kSecKeyOperationTypeSign = 0,
    kSecKeyOperationTypeVerify = 1,
    kSecKeyOperationTypeEncrypt = 2,
    kSecKeyOperationTypeDecrypt = 3,
};
bool SecKeyIsAlgorithmSupported(const SecKeyRef& key, SecKeyOperationType operation, std::string_view algorithm);
// A "message" algorithm digests the data; a "digest" algorithm signs the data as that digest (its length
// must be the digest's).
std::optional<ns::Data> SecKeyCreateSignature(const SecKeyRef& key, std::string_view algorithm, const ns::Data& data,
                                              ns::ErrorPtr* error);
bool SecKeyVerifySignature(const SecKeyRef& key, std::string_view algorithm, const ns::Data& data,
                           const ns::Data& signature, ns::ErrorPtr* error);
// kSecKeyAlgorithmRSAEncryptionPKCS1 with a private key; the cipher text must be one block long.
std::optional<ns::Data> SecKeyCreateDecryptedData(const SecKeyRef& key, std::string_view algorithm,
                                                  const ns::Data& cipherText, ns::ErrorPtr* error);
std::optional<ns::Data> SecKeyCreateEncryptedData(const SecKeyRef& key, std::string_view algorithm,
                                                  const ns::Data& plainText, ns::ErrorPtr* error);

}  // namespace sec
