/*
 * Hashes data with OpenSSL and signs or decrypts with private keys looked up by certificate name.
 * sign and decrypt each open a KeychainManager for the one call, ask it for the key and, when
 * there is none, return what that same manager reports. The free functions work apart from this
 * lookup: SecCreateDigest makes a digest, and SecKeyCreateDigestSignature signs a finished one
 * with a key the caller already holds, throwing where the class would answer in a dictionary.
 */
#include "Keyhold/Service/CryptoServices.h"

#include <openssl/evp.h>

#include "Frameworks/Security/SecKeyAlgorithm.h"
#include "Keyhold/Service/KeychainManager.h"

namespace {

const EVP_MD* digestOf(uint32_t algorithm) {
    switch (algorithm) {
        case kSecDigestSHA1:
            return EVP_sha1();
        case kSecDigestSHA224:
            return EVP_sha224();
        case kSecDigestSHA256:
            return EVP_sha256();
        case kSecDigestSHA384:
            return EVP_sha384();
        case kSecDigestSHA512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

// Has to cover the same numbers as digestOf; the empty view stands for an unknown one, which
// SecKeyCreateDigestSignature turns into an exception.
std::string_view digestSignatureAlgorithm(uint32_t algorithm) {
    switch (algorithm) {
        case kSecDigestSHA1:
            return sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1;
        case kSecDigestSHA224:
            return sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA224;
        case kSecDigestSHA256:
            return sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256;
        case kSecDigestSHA384:
            return sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384;
        case kSecDigestSHA512:
            return sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512;
        default:
            return {};
    }
}

std::string errorText(const ns::ErrorPtr& error) { return error ? error->description() : "unknown error"; }

}  // namespace

ns::Data SecCreateDigest(uint32_t algorithm, const ns::Data& data) {
    const EVP_MD* md = digestOf(algorithm);
    if (!md) return {};
    // EVP_Digest is not told how much room there is, so the buffer takes the algorithm's full size
    // first: 32 bytes for SHA-256.
    ns::Data digest(std::size_t(EVP_MD_get_size(md)));
    unsigned length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr) != 1) return {};
    digest.resize(length);
    return digest;
}

ns::Data SecKeyCreateDigestSignature(const ns::Data& digest, const sec::SecKeyRef& privateKey, uint32_t algorithm) {
    const std::string_view name = digestSignatureAlgorithm(algorithm);
    // The number is checked before the key, so an unknown number gives KeyholdError even when the
    // key is null too.
    if (name.empty()) throw KeyholdError(KeyholdError::unknownDefault);
    if (!privateKey) throw std::runtime_error("no private key to sign with");
    ns::ErrorPtr error;
    auto signature = sec::SecKeyCreateSignature(privateKey, name, digest, &error);
    if (!signature) throw std::runtime_error(errorText(error));
    return std::move(*signature);
}

ns::Data digestForAlgorithmOverInputData(std::string_view algorithm, const ns::Data& data) {
    if (algorithm == sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1) return SecCreateDigest(kSecDigestSHA1, data);
    if (algorithm == sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256)
        return SecCreateDigest(kSecDigestSHA256, data);
    return data;
}

CryptoServices::CryptoServices(KeychainManagerCore::Environment environment) : environment_(std::move(environment)) {}

ns::Dictionary CryptoServices::sign(const ns::Data& input, const std::string& certificateName,
                                    const std::string& algorithm) {
    // Only names containing "digest" in lower case are prepared here. Of these, the SHA-1 and
    // SHA-256 PKCS#1 v1.5 names get the input hashed; for others the input passes through
    // unchanged, so the caller has to supply the finished digest.
    const ns::Data data =
        algorithm.find("digest") != std::string::npos ? digestForAlgorithmOverInputData(algorithm, input) : input;
    KeychainManager manager(environment_);
    const sec::SecKeyRef key = manager.privateKeyForCertificate(certificateName);
    if (key) {
        if (!sec::SecKeyIsAlgorithmSupported(key, sec::kSecKeyOperationTypeSign, algorithm)) {
            // Said in the report, so that a refused algorithm never looks like an empty success.
            manager.checkAndReportError(sec::errSecParam, "SecKeyIsAlgorithmSupported");
            return manager.replyResults();
        }
        ns::ErrorPtr error;
        if (auto signature = sec::SecKeyCreateSignature(key, algorithm, data, &error))
            return {{"signature", ns::Value(std::move(*signature))}};
        return {{"SecKeyCreateSignature", ns::Value(errorText(error))}};
    }
    return manager.replyResults();
}

ns::Dictionary CryptoServices::decrypt(const ns::Data& cipherText, const std::string& certificateName) {
    KeychainManager manager(environment_);
    const sec::SecKeyRef key = manager.privateKeyForCertificate(certificateName);
    if (!key) return manager.replyResults();
    const std::string_view algorithm = sec::kSecKeyAlgorithmRSAEncryptionPKCS1;
    const bool supported = sec::SecKeyIsAlgorithmSupported(key, sec::kSecKeyOperationTypeDecrypt, algorithm);
    // RSA ciphertext is exactly one block long: 256 bytes for a 2048-bit key. Longer input gets
    // the same errSecBufferTooSmall text as shorter input, and neither is tried.
    const bool lengthOK = cipherText.size() == sec::SecKeyGetBlockSize(key);
    ns::Dictionary result{{"algorithmSupported", ns::Value(supported ? "YES" : "NO")},
                          {"dataLengthOK", ns::Value(lengthOK ? "YES" : "errSecBufferTooSmall")}};
    if (supported && lengthOK) {
        ns::ErrorPtr error;
        auto plain = sec::SecKeyCreateDecryptedData(key, algorithm, cipherText, &error);
        if (!plain) result["SecKeyCreateDecryptedData"] = ns::Value(errorText(error));
        // A failed try also leaves an empty plainText, so the SecKeyCreateDecryptedData entry is
        // what tells it from an empty message.
        result["plainText"] = ns::Value(plain.value_or(ns::Data{}));
    }
    return result;
}
