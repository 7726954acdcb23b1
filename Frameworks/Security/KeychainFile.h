#pragma once
// The keychain file format (private to the stand-in; the fuzz target reads it too).
//
//   header (64 bytes): "BXKCHAIN" | version (u32, 1) | KDF (u32, 1 = HKDF-SHA256) | salt (16) |
//                      password check (16) | nonce (12) | body length (u32)
//   body: AES-256-GCM of the items under the derived key, the header as additional data
//   tag (16)
//
// The password is a random UUID, so a fast KDF is enough: 48 bytes of HKDF-SHA256 of the password and the
// salt give the AES key and the password check, which tells a wrong password from a damaged file.
// Integers are big-endian. Items: u32 count, then per item u8 class, u16 field count and fields
// (u8 tag, u32 length, bytes), each class with its required fields.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Security/SecBase.h"

namespace sec::keychainfile {

inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kTagSize = 16;
inline constexpr uint32_t kVersion = 1;
// Far above any keychain the agent keeps; a larger file is refused before it is read.
inline constexpr size_t kMaxFileSize = 64 * 1024 * 1024;

enum class ItemClass : uint8_t { GenericPassword = 1, Certificate = 2, Key = 3 };

struct Item {
    ItemClass itemClass = ItemClass::GenericPassword;
    std::string account, service, description, label;
    // The secret of a password, the DER of a certificate, the PKCS#1 DER of a key.
    ns::Data data;
    // Certificates: the DER of the issuer and subject names, the serial number's value (no leading zero
    // bytes), the SHA-1 of the public key's bits. Keys: the same hash of their public half.
    ns::Data issuer, subject, serial, publicKeyHash;
    bool privateKey = false;
    friend bool operator==(const Item&, const Item&) = default;
};

struct Contents {
    std::vector<Item> items;
    friend bool operator==(const Contents&, const Contents&) = default;
};

struct Key {
    std::array<uint8_t, 16> salt{};
    std::array<uint8_t, 32> aes{};
    std::array<uint8_t, 16> check{};
    ~Key();
};

// The key of a password for a salt; nullopt only when the KDF fails.
std::optional<Key> deriveKey(std::span<const uint8_t> password, const std::array<uint8_t, 16>& salt);
// A key with a new random salt.
std::optional<Key> newKey(std::span<const uint8_t> password);

// The salt of a file whose header is well formed (any password), else nullopt.
std::optional<std::array<uint8_t, 16>> saltOf(std::span<const uint8_t> file);
// errSecSuccess, errSecAuthFailed (another password), errSecInvalidKeychain (not this format, another
// version, truncated, damaged).
OSStatus decode(std::span<const uint8_t> file, const Key& key, Contents* contents);
// The whole file; empty when encryption fails.
ns::Data encode(const Contents& contents, const Key& key);

// The body's plain form.
std::optional<Contents> parseItems(std::span<const uint8_t> plain);
ns::Data serializeItems(const Contents& contents);

// Derived fields of a certificate item; false when the bytes are not one certificate.
bool fillCertificate(Item& item);

}  // namespace sec::keychainfile
