/*
 * Turns a list of keychain items into one encrypted, authenticated file image and back. For an
 * existing image, saltOf supplies the salt and deriveKey combines it with the password; newKey
 * starts from a fresh salt. encode and decode then work from that Key and never see the password.
 * encode serialises the items, builds the header and encrypts, while decode checks header, salt
 * and password check before it decrypts and parses. fillCertificate computes the derived fields
 * that parseItems later demands of a certificate. Everything works on buffers in memory, and the
 * only thing kept between calls is the fetched HKDF algorithm.
 */
#include "Frameworks/Security/KeychainFile.h"

#include <cstring>
#include <limits>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "Frameworks/Security/X509Der.h"

namespace sec::keychainfile {

namespace {

constexpr char kMagic[8] = {'B', 'X', 'K', 'C', 'H', 'A', 'I', 'N'};
constexpr uint32_t kKdfHkdfSha256 = 1;
// Each offset is the end of the field before it: the salt fills 16 to 31, the check 32 to 47, the
// nonce 48 to 59 and the length 60 to 63. encode appends the fields without using these constants,
// so both must change together.
constexpr size_t kSaltOffset = 16, kCheckOffset = 32, kNonceOffset = 48, kLengthOffset = 60;
// Bounds of the plain form: no more items or fields than its bytes could hold.
constexpr uint16_t kMaxFields = 64;

// The values are stored in files and also serve as bit positions in parseItems' seen mask, so they
// must stay below 32 and keep their meaning.
enum Tag : uint8_t {
    kAccount = 1,
    kService = 2,
    kDescription = 3,
    kLabel = 4,
    kData = 5,
    kIssuer = 6,
    kSubject = 7,
    kSerial = 8,
    kPublicKeyHash = 9,
    kPrivateKey = 10,
};

uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void put32(ns::Data& out, uint32_t v) {
    // Highest byte first, the reverse of get32: 0x01020304 is appended as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

bool hkdf(std::span<const uint8_t> password, const std::array<uint8_t, 16>& salt, const char* info, uint8_t* out,
          size_t length) {
    // Fetched once: every unlock derives a key.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    if (!ctx) return false;
    // An empty password is a valid input; HKDF wants a non-null pointer for it.
    static uint8_t empty = 0;
    // The entries hold pointers, not copies, so password, salt and info must stay alive until the
    // derive call returns. The casts only satisfy the constructors' signatures; the inputs are
    // read, not written.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_KEY, password.empty() ? &empty : const_cast<uint8_t*>(password.data()), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info), std::strlen(info)),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = EVP_KDF_derive(ctx, out, length, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

// A bounds-checked cursor over bytes it does not own. A failed read returns false and leaves the
// position where it was.
struct Reader {
    std::span<const uint8_t> bytes;
    size_t at = 0;
    // at never passes the end, so the subtraction cannot wrap. Testing at + n against the size
    // instead could overflow for a huge n.
    bool need(size_t n) const { return n <= bytes.size() - at; }
    bool u8(uint8_t& v) {
        if (!need(1)) return false;
        v = bytes[at++];
        return true;
    }
    bool u16(uint16_t& v) {
        if (!need(2)) return false;
        v = static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
        at += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        if (!need(4)) return false;
        v = get32(bytes.data() + at);
        at += 4;
        return true;
    }
    // Hands out a pointer into the buffer, not a copy, so the result is valid only as long as the
    // underlying bytes are.
    bool take(size_t n, const uint8_t*& p) {
        if (!need(n)) return false;
        p = bytes.data() + at;
        at += n;
        return true;
    }
};

// Also advances the item's field count, which serializeItems writes into the space it reserved
// once the fields are done.
void putField(ns::Data& out, uint8_t tag, const uint8_t* p, size_t n, uint16_t& count) {
    out.push_back(tag);
    put32(out, static_cast<uint32_t>(n));
    out.insert(out.end(), p, p + n);
    ++count;
}

void putText(ns::Data& out, uint8_t tag, const std::string& text, uint16_t& count) {
    // An empty text is left out altogether; parseItems then leaves the member at its default, the
    // empty string, so the round trip is exact.
    if (!text.empty()) putField(out, tag, reinterpret_cast<const uint8_t*>(text.data()), text.size(), count);
}

void putData(ns::Data& out, uint8_t tag, const ns::Data& data, uint16_t& count) {
    // Unlike putText, this writes a field even for empty data, because parseItems insists that the
    // required tags are present. An item with no secret still carries a data field of length 0.
    putField(out, tag, data.data(), data.size(), count);
}

}  // namespace

Key::~Key() {
    // OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away. Each
    // copy of a Key wipes its own bytes.
    OPENSSL_cleanse(aes.data(), aes.size());
    OPENSSL_cleanse(check.data(), check.size());
}

std::optional<Key> deriveKey(std::span<const uint8_t> password, const std::array<uint8_t, 16>& salt) {
    Key key;
    key.salt = salt;
    // One output: the AES key, then the password check.
    uint8_t both[48];
    // The info string is part of the derivation. Changing it changes both halves for every
    // password, and existing files would then fail the password check.
    const bool ok = hkdf(password, salt, "keychain aes-256-gcm and password check", both, sizeof both);
    if (ok) {
        // The first 32 bytes become the AES key and the remaining 16 the check, which is stored in
        // the open. The check is a separate part of the HKDF output, so it does not give the AES
        // key away.
        std::memcpy(key.aes.data(), both, key.aes.size());
        std::memcpy(key.check.data(), both + key.aes.size(), key.check.size());
    }
    OPENSSL_cleanse(both, sizeof both);
    if (!ok) return std::nullopt;
    return key;
}

std::optional<Key> newKey(std::span<const uint8_t> password) {
    std::array<uint8_t, 16> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::nullopt;
    return deriveKey(password, salt);
}

std::optional<std::array<uint8_t, 16>> saltOf(std::span<const uint8_t> file) {
    // The size test must come first, as the later reads rely on at least 64 + 16 = 80 bytes being
    // there. The stored length must fit exactly: a 100-byte file has to say 20, so both truncated
    // and extended files are refused.
    if (file.size() < kHeaderSize + kTagSize || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0 ||
        get32(file.data() + 8) != kVersion || get32(file.data() + 12) != kKdfHkdfSha256 ||
        get32(file.data() + kLengthOffset) != file.size() - kHeaderSize - kTagSize)
        return std::nullopt;
    std::array<uint8_t, 16> salt{};
    std::memcpy(salt.data(), file.data() + kSaltOffset, salt.size());
    return salt;
}

OSStatus decode(std::span<const uint8_t> file, const Key& key, Contents* contents) {
    if (file.size() > kMaxFileSize) return errSecInvalidKeychain;
    auto salt = saltOf(file);
    if (!salt) return errSecInvalidKeychain;
    // Another salt means another password (every password change makes a new one).
    if (*salt != key.salt) return errSecAuthFailed;
    const Key* use = &key;
    // Compares in a time that does not depend on where the bytes differ. Doing this before
    // decryption lets a wrong password be told from damage, which would otherwise both show up as
    // a failed tag.
    if (CRYPTO_memcmp(file.data() + kCheckOffset, use->check.data(), use->check.size()) != 0) return errSecAuthFailed;

    // Cannot underflow, since saltOf has already required room for the header and the tag.
    const size_t bodyLength = file.size() - kHeaderSize - kTagSize;
    if (bodyLength > static_cast<size_t>(std::numeric_limits<int>::max())) return errSecInvalidKeychain;
    ns::Data plain(bodyLength);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // The order matters: choose the cipher, set the nonce length, then give key and nonce. The
    // header goes in with a null output, which makes it additional data, and must precede the
    // body. n is overwritten by the body's update, so it ends as the plaintext length.
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, use->aes.data(), file.data() + kNonceOffset) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &n, file.data(), static_cast<int>(kHeaderSize)) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &n, file.data() + kHeaderSize, static_cast<int>(bodyLength)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                                  const_cast<uint8_t*>(file.data() + kHeaderSize + bodyLength)) == 1;
    int last = 0;
    // The tag is verified here. Until this succeeds the bytes in plain are unauthenticated, which
    // is why parsing waits for it.
    ok = ok && EVP_DecryptFinal_ex(ctx, plain.data() + n, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    std::optional<Contents> parsed;
    if (ok) parsed = parseItems(plain);
    // Wiped whether or not parsing succeeded; parsed holds its own copies. The caller's contents
    // are touched only on success.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!parsed) return errSecInvalidKeychain;
    *contents = std::move(*parsed);
    return errSecSuccess;
}

ns::Data encode(const Contents& contents, const Key& key) {
    ns::Data plain = serializeItems(contents);
    ns::Data out;
    // Keeps encode from producing a file that decode would refuse for its size; the result is
    // empty, as for the other failures.
    if (plain.size() > kMaxFileSize - kHeaderSize - kTagSize) return out;
    out.reserve(kHeaderSize + plain.size() + kTagSize);
    out.insert(out.end(), kMagic, kMagic + sizeof kMagic);
    put32(out, kVersion);
    put32(out, kKdfHkdfSha256);
    out.insert(out.end(), key.salt.begin(), key.salt.end());
    out.insert(out.end(), key.check.begin(), key.check.end());
    uint8_t nonce[12];
    // GCM must never repeat a nonce under one key, and the same Key may encode many times, so a
    // new nonce is drawn on each call.
    if (RAND_bytes(nonce, sizeof nonce) != 1) return {};
    out.insert(out.end(), nonce, nonce + sizeof nonce);
    put32(out, static_cast<uint32_t>(plain.size()));
    // The fields add up to 8 + 4 + 4 + 16 + 16 + 12 + 4 = 64. A changed field that breaks this sum
    // stops here instead of writing a file that cannot be read.
    if (out.size() != kHeaderSize) return {};
    out.resize(kHeaderSize + plain.size() + kTagSize);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, last = 0;
    // The finished header is authenticated as additional data, so it must be complete before this
    // point. The tag can be fetched only after the final step and goes directly behind the body.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.aes.data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &n, out.data(), static_cast<int>(kHeaderSize)) == 1 &&
        EVP_EncryptUpdate(ctx, out.data() + kHeaderSize, &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + kHeaderSize + n, &last) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kHeaderSize + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok) return {};
    return out;
}

std::optional<Contents> parseItems(std::span<const uint8_t> plain) {
    Reader r{plain};
    uint32_t count = 0;
    if (!r.u32(count)) return std::nullopt;
    // Each item takes at least three bytes, so the count cannot ask for more than the bytes hold.
    if (count > plain.size() / 3) return std::nullopt;
    Contents contents;
    contents.items.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t itemClass = 0;
        uint16_t fields = 0;
        if (!r.u8(itemClass) || !r.u16(fields) || fields > kMaxFields) return std::nullopt;
        if (itemClass < 1 || itemClass > 3) return std::nullopt;
        Item item;
        item.itemClass = static_cast<ItemClass>(itemClass);
        uint32_t seen = 0;
        for (uint16_t f = 0; f < fields; ++f) {
            uint8_t tag = 0;
            uint32_t length = 0;
            const uint8_t* p = nullptr;
            if (!r.u8(tag) || !r.u32(length) || !r.take(length, p)) return std::nullopt;
            // The range test comes before the shift, so the shift stays within the mask. A tag
            // that occurs twice in one item is refused rather than letting the later value win.
            if (tag < kAccount || tag > kPrivateKey || (seen & (1u << tag))) return std::nullopt;
            seen |= 1u << tag;
            auto text = [&] { return std::string(reinterpret_cast<const char*>(p), length); };
            auto data = [&] { return ns::Data(p, p + length); };
            switch (tag) {
                case kAccount:
                    item.account = text();
                    break;
                case kService:
                    item.service = text();
                    break;
                case kDescription:
                    item.description = text();
                    break;
                case kLabel:
                    item.label = text();
                    break;
                case kData:
                    item.data = data();
                    break;
                case kIssuer:
                    item.issuer = data();
                    break;
                case kSubject:
                    item.subject = data();
                    break;
                case kSerial:
                    item.serial = data();
                    break;
                case kPublicKeyHash:
                    item.publicKeyHash = data();
                    break;
                case kPrivateKey:
                    if (length != 1 || *p > 1) return std::nullopt;
                    item.privateKey = *p == 1;
                    break;
            }
        }
        // Every item has its value; certificates and keys have the hashes their look-ups use.
        if (!(seen & (1u << kData))) return std::nullopt;
        const uint32_t certificateFields =
            (1u << kIssuer) | (1u << kSubject) | (1u << kSerial) | (1u << kPublicKeyHash);
        if (item.itemClass == ItemClass::Certificate && (seen & certificateFields) != certificateFields)
            return std::nullopt;
        if (item.itemClass == ItemClass::Key && !(seen & (1u << kPublicKeyHash))) return std::nullopt;
        contents.items.push_back(std::move(item));
    }
    // Bytes left over after the last item make the whole body invalid.
    if (r.at != plain.size()) return std::nullopt;
    return contents;
}

ns::Data serializeItems(const Contents& contents) {
    ns::Data out;
    put32(out, static_cast<uint32_t>(contents.items.size()));
    for (const Item& item : contents.items) {
        out.push_back(static_cast<uint8_t>(item.itemClass));
        // Kept as an index, not a pointer, because the appends below may move the buffer. For an
        // item with just an account and data, the two bytes end up as 00 02.
        const size_t countAt = out.size();
        out.resize(out.size() + 2);
        uint16_t count = 0;
        putText(out, kAccount, item.account, count);
        putText(out, kService, item.service, count);
        putText(out, kDescription, item.description, count);
        putText(out, kLabel, item.label, count);
        putData(out, kData, item.data, count);
        if (item.itemClass == ItemClass::Certificate) {
            putData(out, kIssuer, item.issuer, count);
            putData(out, kSubject, item.subject, count);
            putData(out, kSerial, item.serial, count);
        }
        if (item.itemClass != ItemClass::GenericPassword) putData(out, kPublicKeyHash, item.publicKeyHash, count);
        if (item.itemClass == ItemClass::Key) {
            const uint8_t flag = item.privateKey ? 1 : 0;
            putField(out, kPrivateKey, &flag, 1, count);
        }
        out[countAt] = static_cast<uint8_t>(count >> 8);
        out[countAt + 1] = static_cast<uint8_t>(count);
    }
    return out;
}

// Reads only item.data and overwrites the four derived fields. When it returns false some of them
// may already be set, so the item should then be dropped.
bool fillCertificate(Item& item) {
    X509* cert = parseCertificateDer(item.data);
    if (!cert) return false;
    bool ok = true;
    auto nameDer = [](const X509_NAME* name, ns::Data& out) {
        // Starting from null makes the encoder allocate the buffer, which must be freed with
        // OPENSSL_free after copying.
        unsigned char* der = nullptr;
        const int n = i2d_X509_NAME(name, &der);
        if (n <= 0) return false;
        out.assign(der, der + n);
        OPENSSL_free(der);
        return true;
    };
    ok = ok && nameDer(X509_get_issuer_name(cert), item.issuer) && nameDer(X509_get_subject_name(cert), item.subject);
    if (ok) {
        const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
        const unsigned char* bytes = ASN1_STRING_get0_data(serial);
        // The stripped form is what queries compare with: 00 8F is kept as 8F, and a serial of
        // zero becomes empty.
        size_t length = static_cast<size_t>(ASN1_STRING_length(serial));
        while (length > 0 && *bytes == 0) ++bytes, --length;
        item.serial.assign(bytes, bytes + length);
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
        ok = bits != nullptr;
        if (ok) {
            item.publicKeyHash.resize(20);
            // Hashes the contents of the key's bit string. For an RSA key these are the same bytes
            // that i2d_PublicKey gives, so the hash pairs a certificate with a stored key.
            ok = EVP_Digest(ASN1_STRING_get0_data(bits), static_cast<size_t>(ASN1_STRING_length(bits)),
                            item.publicKeyHash.data(), nullptr, EVP_sha1(), nullptr) == 1;
        }
    }
    X509_free(cert);
    return ok;
}

}  // namespace sec::keychainfile
