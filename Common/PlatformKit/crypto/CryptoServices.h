#pragma once
// The seam between certificates and the secure store service: signing and decryption with a private key
// that never leaves the service. The platform layer registers the client that reaches the service
// (a program does so at start-up); tests register their own.

#include <cstdint>
#include <functional>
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

class CCryptoServicesFactory {
public:
    using Creator = std::function<std::unique_ptr<ICryptoServices>()>;
    // Replaces the creator (an empty one removes it).
    static void SetCreator(Creator creator);
    // A new client, or null when no platform client was registered.
    static std::unique_ptr<ICryptoServices> Create();
};

}  // namespace pk::crypto
