#pragma once
// The platform's key-algorithm names (their texts travel between the daemon and the secure store service)
// and what each one does. One table for both sides.

#include <cstddef>
#include <optional>
#include <string_view>

namespace sec {

inline constexpr std::string_view kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1 =
    "algid:sign:RSA:digest-PKCS1v15:SHA1";
inline constexpr std::string_view kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256 =
    "algid:sign:RSA:digest-PKCS1v15:SHA256";
inline constexpr std::string_view kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA224 =
    "algid:sign:RSA:digest-PKCS1v15:SHA224";
inline constexpr std::string_view kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384 =
    "algid:sign:RSA:digest-PKCS1v15:SHA384";
inline constexpr std::string_view kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512 =
    "algid:sign:RSA:digest-PKCS1v15:SHA512";
inline constexpr std::string_view kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA1 =
    "algid:sign:RSA:message-PKCS1v15:SHA1";
inline constexpr std::string_view kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA224 =
    "algid:sign:RSA:message-PKCS1v15:SHA224";
inline constexpr std::string_view kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256 =
    "algid:sign:RSA:message-PKCS1v15:SHA256";
inline constexpr std::string_view kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA384 =
    "algid:sign:RSA:message-PKCS1v15:SHA384";
inline constexpr std::string_view kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA512 =
    "algid:sign:RSA:message-PKCS1v15:SHA512";
inline constexpr std::string_view kSecKeyAlgorithmRSAEncryptionPKCS1 = "algid:encrypt:RSA:PKCS1";

enum class SecDigest { SHA1, SHA224, SHA256, SHA384, SHA512 };

// The digest's length in bytes.
size_t secDigestLength(SecDigest digest);

struct SecKeyAlgorithmInfo {
    std::string_view name;
    // Signature algorithms: RSA PKCS#1 v1.5 with this digest. The "digest" algorithms take the digest
    // itself as input, the "message" ones the data.
    bool isSignature;
    bool inputIsDigest;
    SecDigest digest;
};

// The entry of a name (exact text), or none for a name the stand-in does not know.
std::optional<SecKeyAlgorithmInfo> secKeyAlgorithmInfo(std::string_view name);

}  // namespace sec
