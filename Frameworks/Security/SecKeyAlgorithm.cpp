#include "Frameworks/Security/SecKeyAlgorithm.h"

#include <array>

namespace sec {

namespace {

constexpr std::array<SecKeyAlgorithmInfo, 5> kAlgorithms{{
    {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1, true, true, SecDigest::SHA1},
    {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, true, true, SecDigest::SHA256},
    {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA1, true, false, SecDigest::SHA1},
    {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, true, false, SecDigest::SHA256},
    {kSecKeyAlgorithmRSAEncryptionPKCS1, false, false, SecDigest::SHA1},
}};

}  // namespace

std::optional<SecKeyAlgorithmInfo> secKeyAlgorithmInfo(std::string_view name) {
    for (const auto& entry : kAlgorithms)
        if (entry.name == name) return entry;
    return std::nullopt;
}

}  // namespace sec
