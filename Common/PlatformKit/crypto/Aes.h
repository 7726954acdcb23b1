#pragma once
// AES in CBC mode with PKCS#7 padding under a key and initialization vector the object keeps for its life.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Common/PlatformKit/core/ZeroMemory.h"

namespace pk::crypto {

// Key size in bits.
enum class AesKeySize : uint32_t {
    Bits128 = 128,
    Bits192 = 192,
    Bits256 = 256,
};

class CAesImpl;

class CAes {
public:
    // Copies of a 16-, 24- or 32-byte key and a 16-byte initialization vector; other sizes throw
    // CArgumentException (parameter "key" or "iv").
    static std::unique_ptr<CAes> Create(const qvstd::zeromemory_bytes& key, const std::vector<uint8_t>& iv);
    // A random key of size/8 bytes and a random initialization vector. The size is not checked: a key the
    // cipher does not take makes Encrypt and Decrypt give empty results.
    static std::unique_ptr<CAes> Create(AesKeySize size);

    ~CAes();
    CAes(const CAes&) = delete;
    CAes& operator=(const CAes&) = delete;

    const qvstd::zeromemory_bytes& GetKey() const;
    const std::vector<uint8_t>& GetIV() const;

    // Empty when the cipher fails (a key of another size, a wrong padding); never throws for that.
    std::vector<uint8_t> Encrypt(const qvstd::zeromemory_bytes& plain) const;
    qvstd::zeromemory_bytes Decrypt(const std::vector<uint8_t>& cipher) const;

private:
    explicit CAes(std::unique_ptr<CAesImpl> impl);
    std::unique_ptr<CAesImpl> m_impl;
};

// One AES-CBC pass with PKCS#7 padding; the key's length (16, 24, 32) selects the variant and the
// initialization vector must be 16 bytes. Nothing when the cipher refuses the key or the padding.
std::optional<qvstd::zeromemory_bytes> TransformAesCbc(const uint8_t* key, size_t keyLength, const uint8_t* iv,
                                                       size_t ivLength, const uint8_t* input, size_t length,
                                                       bool encrypt);

}  // namespace pk::crypto
