// The agent's certificate request and the temporary self-signed certificate that makes its new key pair an
// identity of the private keychain. Every structure is written by NanoDER; every step that fails throws
// (SecError for a keychain call, NanoDER::Error for a value DER cannot hold, std::runtime_error for the
// signature), and the request maker turns any of them into one failed request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Security/SecKey.h"
#include "Keyhold/Encoding/NanoDER.h"
#include "Keyhold/Service/SecurityUtilities.h"

// A certificate's validity: one day from the instant given.
struct NanoCAValidity {
    static constexpr double kTemporaryLifetime = 86400;

    ns::Date notBefore;
    ns::Date notAfter;

    static NanoCAValidity oneDayFrom(const ns::Date& now);
    // SEQUENCE { UTCTime, UTCTime }; throws NanoDER::Error outside the years UTCTime can write.
    NanoDER der() const;
};

// The request's key pair: RSA, permanent in the keychain under the label.
SecKeyPair makeKeyPair(const std::string& label, int64_t keySize, const sec::SecKeychainRef& keychain);

// sha256WithRSAEncryption: SEQUENCE { 1.2.840.113549.1.1.11, NULL }.
NanoDER sha256WithRSAEncryption();
// SEQUENCE { signed, algorithm, BIT STRING of the PKCS#1 v1.5 signature over the SHA-256 of signed }.
NanoDER signedStructure(const NanoDER& toBeSigned, const sec::SecKeyRef& privateKey);
// The public key as SubjectPublicKeyInfo DER.
ns::Data subjectPublicKeyInfo(const sec::SecKeyRef& publicKey);

class NanoIssuer {
public:
    // Builds, signs and stores the certificate, then checks that its key pair is an identity. A temporary
    // certificate held under the same issuer and serial number is replaced.
    static void makeIdentity(const NanoDER& subject, const NanoDER& issuer, const NanoCAValidity& validity,
                             const std::vector<ns::Data>& extensions, int64_t serialNumber,
                             const sec::SecKeyRef& publicKey, const sec::SecKeyRef& privateKey,
                             const sec::SecKeychainRef& keychain);
    static NanoDER tbsCertificateFor(const NanoDER& subject, const NanoDER& issuer, const NanoCAValidity& validity,
                                     const std::vector<ns::Data>& extensions, int64_t serialNumber,
                                     const ns::Data& subjectPublicKeyInfo);
    // Adds the certificate to the keychain; its public key hash as the add answered it.
    static ns::Data save(const ns::Data& certificate, const NanoDER& issuer, int64_t serialNumber,
                         const sec::SecKeychainRef& keychain);
    // The public key hash of an add's answer (its first element when a list came back); none without one.
    static std::optional<ns::Data> publicKeyHashOf(const sec::SecValue& addResult);
};

class NanoCSRMaker {
public:
    // The CertificationRequest DER. Leaves the new key pair and its temporary certificate in the keychain.
    static ns::Data makeRequest(const NanoDER& name, int64_t keySize, const std::string& keyLabel,
                                const std::string& subjectAltName, const sec::SecKeychainRef& keychain,
                                const ns::Date& now);
    static NanoDER certificateRequestInfoFor(const NanoDER& name, const ns::Data& subjectPublicKeyInfo,
                                             const std::vector<ns::Data>& extensions);
    static std::vector<ns::Data> extensionsRequest(const std::string& subjectAltName, const ns::Data& keyIdentifier) {
        return NanoDER::csrExtensionsRequest(subjectAltName, keyIdentifier);
    }
};
