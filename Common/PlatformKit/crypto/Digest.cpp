/*
 * Pairs digest bytes with their algorithm; two digests are equal only when both parts match.
 */
#include "Common/PlatformKit/crypto/Digest.h"

namespace pk::crypto {

CDigest::CDigest(pk::crypto::SignatureHashAlgorithm algorithm, std::vector<uint8_t> value)
    : algorithm(algorithm), value(std::move(value)) {}

bool operator==(const CDigest& a, const CDigest& b) { return a.algorithm == b.algorithm && a.value == b.value; }

}  // namespace pk::crypto
