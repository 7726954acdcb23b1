#pragma once
// The expected digest of a file: its algorithm and bytes.

#include <cstdint>
#include <vector>

#include "Common/PlatformKit/crypto/Hash.h"

namespace pk::crypto {

struct CDigest {
    CDigest() = default;
    CDigest(pk::crypto::SignatureHashAlgorithm algorithm, std::vector<uint8_t> value);

    pk::crypto::SignatureHashAlgorithm algorithm = pk::crypto::SHA1;
    std::vector<uint8_t> value;
};

bool operator==(const CDigest& a, const CDigest& b);

}  // namespace pk::crypto
