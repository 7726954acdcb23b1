/*
 * Turns a key-algorithm name into its properties by searching one constant table, and maps a
 * digest kind to its byte length. The table and the lookups hold no changing state, so calls need
 * no order.
 */
#include "Frameworks/Security/SecKeyAlgorithm.h"

#include <array>

namespace sec {

namespace {

// The size must equal the row count: a missing row would leave an entry with an empty name. The
// encryption row is no signature, so its digest only fills the field.
constexpr std::array<SecKeyAlgorithmInfo, 11> kAlgorithms{{
    {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1, true, true, SecDigest::SHA1},
    {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA224, true, true, SecDigest::SHA224},
    {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, true, true, SecDigest::SHA256},
    {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384, true, true, SecDigest::SHA384},
    {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512, true, true, SecDigest::SHA512},
    {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA1, true, false, SecDigest::SHA1},
    {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA224, true, false, SecDigest::SHA224},
    {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, true, false, SecDigest::SHA256},
    {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA384, true, false, SecDigest::SHA384},
    {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA512, true, false, SecDigest::SHA512},
    {kSecKeyAlgorithmRSAEncryptionPKCS1, false, false, SecDigest::SHA1},
}};

}  // namespace

size_t secDigestLength(SecDigest digest) {
    switch (digest) {
        case SecDigest::SHA1:
            return 20;
        case SecDigest::SHA224:
            return 28;
        case SecDigest::SHA256:
            return 32;
        case SecDigest::SHA384:
            return 48;
        case SecDigest::SHA512:
            return 64;
    }
    // Reached only by a value outside the enumerators.
    return 0;
}

// Returns a copy of the row; its name still views the header's constant text.
std::optional<SecKeyAlgorithmInfo> secKeyAlgorithmInfo(std::string_view name) {
    for (const auto& entry : kAlgorithms)
        if (entry.name == name) return entry;
    return std::nullopt;
}

}  // namespace sec
