#pragma once
// The seam between certificates and the secure store service: signing and decryption with a private key
// that never leaves the service. The platform binding (mac_platform) makes the client that reaches the
// service; tests hand their own to the calls that take one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pk::crypto {

class ICryptoServices {
public:
    virtual ~ICryptoServices() = default;
    // The signature of `data` by the identity whose certificate has the common name `certificateName`,
    // with a platform key-algorithm name; none on any failure.
    virtual std::optional<std::vector<uint8_t>> Sign(const std::vector<uint8_t>& data,
                                                     const std::string& certificateName,
                                                     const std::string& algorithm) = 0;
    // The plain text, as the service returned it; none on any failure.
    virtual std::optional<std::vector<uint8_t>> Decrypt(const std::vector<uint8_t>& cipherText,
                                                        const std::string& certificateName) = 0;
};

// The platform's client; defined by the platform binding.
std::unique_ptr<ICryptoServices> CreatePlatformCryptoServices();

class CCryptoServicesFactory {
public:
    // A new platform client.
    static std::unique_ptr<ICryptoServices> Create() { return CreatePlatformCryptoServices(); }
};

}  // namespace pk::crypto
