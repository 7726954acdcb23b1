/*
 * Turns texts and byte buffers into fingerprints, encrypts and decrypts data under a text key, and
 * builds the error for an untrusted certificate. The fingerprint functions and the derivation of
 * long keys share one digest helper, and both cipher directions go through one transform, so the
 * two sides cannot drift apart in key or IV. No state is kept between calls.
 */
#include "Mac/Common/Utility/CryptoUtilities.h"

#include <cstdio>
#include <cstring>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/ZeroMemory.h"
#include "Common/PlatformKit/crypto/Aes.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

std::vector<unsigned char> digestOf(const std::string& text, pk::crypto::SignatureHashAlgorithm algorithm) {
    auto digest = pk::crypto::HashAlgorithm::Create(algorithm);
    digest->Update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return digest->Finalize();
}

// Nothing means the cipher failed; a successful result may still be empty, as when the decrypted
// block holds only padding.
std::optional<ns::Data> internalTransform(const ns::Data& data, const std::string& key, bool encrypt) {
    qvstd::zeromemory_bytes keyBytes(32, 0);
    // The buffer starts as 32 zero bytes, so a 5-byte key is followed by 27 zeros. A 32-byte text
    // is already hashed, as is a 36-character UUID. Moving this limit would make existing data
    // unreadable.
    if (key.size() <= 31) {
        std::memcpy(keyBytes.data(), key.data(), key.size());
    } else {
        std::vector<unsigned char> hashed = digestOf(key, pk::crypto::SHA256);
        // Declared after the digest, so it is destroyed first, while the vector still exists.
        pk::CZeroMemoryGuard<std::vector<unsigned char>> wipe(hashed);
        std::memcpy(keyBytes.data(), hashed.data(), keyBytes.size());
    }
    const uint8_t iv[16] = {};
    std::optional<qvstd::zeromemory_bytes> result =
        pk::crypto::TransformAesCbc(keyBytes.data(), keyBytes.size(), iv, sizeof iv, data.data(), data.size(), encrypt);
    if (!result) return std::nullopt;
    return ns::Data(result->begin(), result->end());
}

}  // namespace

std::string base16(const ns::Data& data) {
    std::string text;
    text.reserve(data.size() * 2);
    // Two digits and the terminating null; byte 10 becomes "0a", and 255 still fits as "ff".
    char pair[3];
    for (uint8_t byte : data) {
        std::snprintf(pair, sizeof pair, "%02lx", static_cast<unsigned long>(byte));
        text += pair;
    }
    return text;
}

std::string sha1Base16String(const std::string& text) {
    const std::vector<unsigned char> digest = digestOf(text, pk::crypto::SHA1);
    return base16(ns::Data(digest.begin(), digest.end()));
}

std::optional<std::string> sha256Base64String(const std::string& text) {
    // An empty conversion of a non-empty text marks invalid UTF-8. The empty text also converts to
    // nothing, so it is let through first and gets its own digest.
    if (!text.empty() && pk::CString::ToUtf16String(text).empty()) return std::nullopt;
    const std::vector<unsigned char> digest = digestOf(text, pk::crypto::SHA256);
    return pk::CConvert::ToBase64String(std::vector<uint8_t>(digest.begin(), digest.end()));
}

std::optional<ns::Data> encryptData(const ns::Data& data, const std::string& key) {
    return internalTransform(data, key, true);
}

std::optional<ns::Data> decryptData(const ns::Data& data, const std::string& key) {
    return internalTransform(data, key, false);
}

ns::ErrorPtr formUntrustedCertificateError(const std::string& base64Certificate) {
    // The log and the error's dictionary use the same substituted text.
    const std::string certificate = base64Certificate.empty() ? "Certificate not available" : base64Certificate;
    writeToLog(BXLogCategoryCertificate, BXLogLevelInfo, __FILE__, __LINE__, __func__,
               "formUntrustedCertificateError - base64Cert: %@", certificate);
    ns::Dictionary userInfo;
    userInfo.emplace("Certificate", ns::Value(certificate));
    userInfo.emplace(std::string(ns::NSLocalizedDescriptionKey), ns::Value("The server certificate is not trusted"));
    return ns::Error::make("com.brellix.qvagentd.registration", -999, std::move(userInfo));
}
