/*
 * Encrypts and decrypts byte buffers with AES-CBC through OpenSSL's EVP interface. Both Create
 * functions fill a CAesImpl with a key and an initialization vector, given or random, and CAes
 * then only reads them. Encrypt and Decrypt pass through Transform to TransformAesCbc, which
 * reports a failure as nullopt; the two methods turn that into an empty result. Only creation
 * throws exceptions of its own.
 */
#include "Common/PlatformKit/crypto/Aes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace pk::crypto {

class CAesImpl {
public:
    qvstd::zeromemory_bytes key;
    std::vector<uint8_t> iv;

    // Each call starts again from the stored initialization vector, so no chaining state carries
    // over between calls.
    std::optional<qvstd::zeromemory_bytes> Transform(const uint8_t* input, size_t length, bool encrypt) const {
        return TransformAesCbc(key.data(), key.size(), iv.data(), iv.size(), input, length, encrypt);
    }
};

namespace {

// Takes the length in bytes. The null for other lengths is what makes TransformAesCbc refuse the
// key.
const EVP_CIPHER* CipherFor(size_t keyLength) {
    switch (keyLength) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

// Frees the context on each way out of TransformAesCbc; EVP_CIPHER_CTX_free accepts the null left
// by a failed allocation.
struct CipherContext {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

std::optional<qvstd::zeromemory_bytes> TransformAesCbc(const uint8_t* key, size_t keyLength, const uint8_t* iv,
                                                       size_t ivLength, const uint8_t* input, size_t length,
                                                       bool encrypt) {
    const EVP_CIPHER* cipher = CipherFor(keyLength);
    // OpenSSL counts in int: larger inputs would have to be fed in pieces, and no caller has such data.
    if (!cipher || ivLength != 16 || length > static_cast<size_t>(INT_MAX) - 32) return std::nullopt;
    CipherContext ctx;
    if (!ctx.context || EVP_CipherInit_ex(ctx.context, cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
        return std::nullopt;
    }
    // Room for the padded result plus one spare block: 20 input bytes give (1 + 1) * 16 + 16 = 48.
    // The total is at most length + 32, which the limit above keeps within int.
    qvstd::zeromemory_bytes output((length / 16 + 1) * 16 + 16);
    int written = 0;
    int last = 0;
    // Final writes behind what Update produced, hence the offset. When decrypting, Update holds
    // back the last block until Final has checked and removed its padding.
    if (EVP_CipherUpdate(ctx.context, output.data(), &written, input, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(ctx.context, output.data() + written, &last) != 1) {
        return std::nullopt;
    }
    // Cuts the buffer to the real size: 20 bytes encrypt to 16 + 16 = 32, and those decrypt to 16
    // + 4 = 20.
    output.resize(static_cast<size_t>(written) + static_cast<size_t>(last));
    return output;
}

CAes::CAes(std::unique_ptr<CAesImpl> impl) : m_impl(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete CAesImpl.
CAes::~CAes() = default;

std::unique_ptr<CAes> CAes::Create(const qvstd::zeromemory_bytes& key, const std::vector<uint8_t>& iv) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
        throw CArgumentException("key", "Unsupported key size", "Create", __FILE__, __LINE__);
    }
    if (iv.size() != 16) throw CArgumentException("iv", "Unsupported IV size", "Create", __FILE__, __LINE__);
    auto impl = std::make_unique<CAesImpl>();
    impl->key = key;
    impl->iv = iv;
    return std::unique_ptr<CAes>(new CAes(std::move(impl)));
}

std::unique_ptr<CAes> CAes::Create(AesKeySize size) {
    auto impl = std::make_unique<CAesImpl>();
    // The enum counts bits, so 256 gives 32 bytes. A value below 8 gives an empty key, for which
    // the random fill is skipped.
    impl->key.resize(static_cast<uint32_t>(size) / 8);
    impl->iv.resize(16);
    if (!impl->key.empty()) {
        const int status = RAND_bytes(impl->key.data(), static_cast<int>(impl->key.size()));
        if (status != 1) {
            throw CInvalidOperationException(CString::Format("Failed to generate key. Error: '%d'", status), "Create",
                                             __FILE__, __LINE__);
        }
    }
    const int status = RAND_bytes(impl->iv.data(), static_cast<int>(impl->iv.size()));
    if (status != 1) {
        throw CInvalidOperationException(
            CString::Format("Failed to generate initialization vector. Error: '%d'", status), "Create", __FILE__,
            __LINE__);
    }
    return std::unique_ptr<CAes>(new CAes(std::move(impl)));
}

const qvstd::zeromemory_bytes& CAes::GetKey() const { return m_impl->key; }
const std::vector<uint8_t>& CAes::GetIV() const { return m_impl->iv; }

// Padding adds 1 to 16 bytes, so a successful encryption is not empty and an empty result means
// failure.
std::vector<uint8_t> CAes::Encrypt(const qvstd::zeromemory_bytes& plain) const {
    std::optional<qvstd::zeromemory_bytes> result = m_impl->Transform(plain.data(), plain.size(), true);
    if (!result) return {};
    return std::vector<uint8_t>(result->begin(), result->end());
}

// An empty result is ambiguous here: either the cipher failed or the plain text itself was empty.
qvstd::zeromemory_bytes CAes::Decrypt(const std::vector<uint8_t>& cipher) const {
    std::optional<qvstd::zeromemory_bytes> result = m_impl->Transform(cipher.data(), cipher.size(), false);
    if (!result) return {};
    return std::move(*result);
}

}  // namespace pk::crypto
