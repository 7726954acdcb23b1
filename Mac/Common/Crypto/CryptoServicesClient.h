#pragma once
// The daemon's implementation of pk::crypto::ICryptoServices: each call goes to the secure store service
// through CryptoIPCServices (one connection per call).

#include "Common/PlatformKit/crypto/CryptoServices.h"

class CryptoServicesClient final : public pk::crypto::ICryptoServices {
public:
    std::optional<std::vector<uint8_t>> Sign(const std::vector<uint8_t>& data, const std::string& certificateName,
                                             const std::string& algorithm) override;
    std::optional<std::vector<uint8_t>> Decrypt(const std::vector<uint8_t>& cipherText,
                                                const std::string& certificateName) override;
};
