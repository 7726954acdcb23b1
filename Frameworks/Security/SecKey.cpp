/*
 * Creates, exports and uses RSA keys by way of OpenSSL's EVP interface. Each operation first
 * checks that the key is RSA and fits the algorithm, then brings its input to a digest or a block,
 * and runs it through a context made for that one call. A generated pair starts as one private
 * key, from which the public half is derived through its DER form, and both can be stored in a
 * keychain before they are handed out. Failures come back as a status, a null key, or an empty
 * result with an error object, and no state is shared between calls.
 */
#include "Frameworks/Security/SecKey.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "Frameworks/Security/KeychainPrivate.h"
#include "Frameworks/Security/SecKeyAlgorithm.h"

namespace sec {

namespace {

// The one size SecKeyGeneratePair accepts; it makes blocks and signatures of 256 bytes.
constexpr int kKeyBits = 2048;

ns::ErrorPtr keyError(OSStatus status, std::string_view text) {
    return ns::Error::make(ns::NSOSStatusErrorDomain, status, text);
}

// Lets a failing function set its error and return in one statement. T appears in no argument, so
// callers must name it, and a null error pointer is allowed.
template <class T>
std::optional<T> fail(ns::ErrorPtr* error, OSStatus status, std::string_view text) {
    if (error) *error = keyError(status, text);
    return std::nullopt;
}

// The returned digest descriptions belong to OpenSSL and must not be freed.
const EVP_MD* mdOf(SecDigest digest) {
    switch (digest) {
        case SecDigest::SHA1:
            return EVP_sha1();
        case SecDigest::SHA224:
            return EVP_sha224();
        case SecDigest::SHA256:
            return EVP_sha256();
        case SecDigest::SHA384:
            return EVP_sha384();
        case SecDigest::SHA512:
            return EVP_sha512();
    }
    return nullptr;
}

// The order matters: the key and its handle are tested for null before OpenSSL sees them. Keys
// restricted to PSS have another type name and answer false.
bool isRsa(const SecKeyRef& key) { return key && key->pkey() && EVP_PKEY_is_a(key->pkey(), "RSA"); }

// Gives the PKCS#1 DER of either half, or empty bytes when OpenSSL cannot encode it. Asking for
// the private form needs a key that holds the private numbers.
ns::Data pkcs1(EVP_PKEY* pkey, bool isPrivate) {
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself and answers its length, or zero or less
    // on failure.
    const int n = isPrivate ? i2d_PrivateKey(pkey, &der) : i2d_PublicKey(pkey, &der);
    ns::Data out;
    if (n > 0) out.assign(der, der + n);
    // The buffer may hold a private key, so it is wiped before it is freed. After a failure the
    // length passed is 0.
    OPENSSL_clear_free(der, n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

ns::Data sha1(const ns::Data& bytes) {
    ns::Data hash(20);
    EVP_Digest(bytes.data(), bytes.size(), hash.data(), nullptr, EVP_sha1(), nullptr);
    return hash;
}

// Frees the context on every return path. Creation can fail and leave ctx null, so users test it
// before the first call.
struct PkeyCtx {
    EVP_PKEY_CTX* ctx;
    explicit PkeyCtx(EVP_PKEY* key) : ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)) {}
    ~PkeyCtx() { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

SecKey::~SecKey() { EVP_PKEY_free(pkey_); }

// Takes over the caller's reference to pkey, which the destructor releases. Null passes through as
// a null key, so results of OpenSSL calls can be handed in unchecked. The isPrivate flag is taken
// on the caller's word.
SecKeyRef SecKey::make(evp_pkey_st* pkey, bool isPrivate) {
    if (!pkey) return nullptr;
    return SecKeyRef(new SecKey(pkey, isPrivate));
}

OSStatus SecIdentityCopyPrivateKey(const SecIdentityRef& identity, SecKeyRef* privateKey) {
    // The output is written only on success, so on errSecParam the caller's old value remains.
    if (!identity || !privateKey || !identity->privateKey()) return errSecParam;
    *privateKey = identity->privateKey();
    return errSecSuccess;
}

OSStatus SecIdentityCopyCertificate(const SecIdentityRef& identity, SecCertificateRef* certificate) {
    if (!identity || !certificate || !identity->certificate()) return errSecParam;
    *certificate = identity->certificate();
    return errSecSuccess;
}

// Reads all parameters first, then checks them together, generates, stores if asked, and sets the
// outputs last. No failing path touches publicKey or privateKey.
OSStatus SecKeyGeneratePair(const SecDictionary& parameters, SecKeyRef* publicKey, SecKeyRef* privateKey) {
    std::string label;
    bool permanent = false;
    SecKeychainRef keychain;
    bool rsa = false;
    int64_t bits = 0;
    for (const auto& [name, value] : parameters) {
        // An entry may carry no plain value; v is then null, and each branch that needs one
        // answers errSecParam.
        const ns::Value* v = value.value();
        if (name == kSecAttrKeyType) {
            const std::string* text = v ? v->string() : nullptr;
            if (!text || *text != kSecAttrKeyTypeRSA) return errSecParam;
            rsa = true;
        } else if (name == kSecAttrKeySizeInBits) {
            auto n = v && v->isInteger() ? v->int64Value() : std::nullopt;
            if (!n) return errSecParam;
            bits = *n;
        } else if (name == kSecAttrIsPermanent) {
            auto b = v && (v->isBool() || v->isInteger()) ? v->boolValue() : std::nullopt;
            if (!b) return errSecParam;
            permanent = *b;
        } else if (name == kSecAttrLabel) {
            if (!v || !v->string()) return errSecParam;
            label = *v->string();
        } else if (name == kSecUseKeychain) {
            // Two nulls are possible here: the entry holds no keychain at all, or it holds an
            // empty reference.
            if (!value.keychain() || !*value.keychain()) return errSecParam;
            keychain = *value.keychain();
        } else {
            // An unknown name is refused rather than ignored, so a misspelt parameter cannot pass
            // unnoticed.
            return errSecParam;
        }
    }
    // These checks wait for the end of the loop because they combine entries that may come in any
    // order. A keychain without the permanent flag is accepted, and nothing is stored in it.
    if (!rsa || (permanent && !keychain)) return errSecParam;
    // A missing size leaves bits at 0 and is refused here too.
    if (bits != kKeyBits) return errSecKeySizeNotAllowed;
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kKeyBits));
    if (!pkey) return errSecInternalComponent;
    // From here secret owns pkey, so the early returns below release it.
    SecKeyRef secret = SecKey::make(pkey, true);
    // The public key is a separate object without the private numbers, not a second view of
    // secret.
    SecKeyRef shared = SecKeyCopyPublicKey(secret);
    if (!shared) return errSecInternalComponent;
    if (permanent) {
        keychainfile::Item privateItem;
        privateItem.itemClass = keychainfile::ItemClass::Key;
        privateItem.label = label;
        privateItem.privateKey = true;
        privateItem.data = pkcs1(secret->pkey(), true);
        // Both items carry the hash of the public DER, so the two halves of a pair can be matched
        // by it.
        privateItem.publicKeyHash = sha1(pkcs1(secret->pkey(), false));
        keychainfile::Item publicItem = privateItem;
        publicItem.privateKey = false;
        publicItem.data = pkcs1(secret->pkey(), false);
        OSStatus status = detail::addItem(keychain, privateItem);
        OPENSSL_cleanse(privateItem.data.data(), privateItem.data.size());
        // The public half is tried only after the private one is stored, and the first failing
        // status is the one answered.
        if (status == errSecSuccess) status = detail::addItem(keychain, publicItem);
        if (status != errSecSuccess) return status;
    }
    if (publicKey) *publicKey = shared;
    if (privateKey) *privateKey = secret;
    return errSecSuccess;
}

// Works from either half: the public numbers are encoded and parsed again into a new key.
SecKeyRef SecKeyCopyPublicKey(const SecKeyRef& key) {
    if (!isRsa(key)) return nullptr;
    const ns::Data der = pkcs1(key->pkey(), false);
    // The parser advances the pointer it is given, so it gets a copy rather than the start of der.
    const unsigned char* p = der.data();
    return SecKey::make(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())), false);
}

// The form follows the key: a private key is exported with its private numbers, a public one with
// modulus and exponent only.
std::optional<ns::Data> SecKeyCopyExternalRepresentation(const SecKeyRef& key, ns::ErrorPtr* error) {
    if (error) *error = nullptr;
    if (!isRsa(key)) return fail<ns::Data>(error, errSecParam, "not an RSA key");
    ns::Data der = pkcs1(key->pkey(), key->isPrivate());
    if (der.empty()) return fail<ns::Data>(error, errSecInternalComponent, "the key cannot be exported");
    return der;
}

// The modulus length in bytes: 256 for a 2048-bit key, and 0 for a null or non-RSA key.
size_t SecKeyGetBlockSize(const SecKeyRef& key) {
    return isRsa(key) ? static_cast<size_t>(EVP_PKEY_get_size(key->pkey())) : 0;
}

// An algorithm serves either signatures or encryption, never both. Signing and decrypting also
// need the private half, while verifying and encrypting accept either half.
bool SecKeyIsAlgorithmSupported(const SecKeyRef& key, SecKeyOperationType operation, std::string_view algorithm) {
    auto info = secKeyAlgorithmInfo(algorithm);
    if (!info || !isRsa(key)) return false;
    switch (operation) {
        case kSecKeyOperationTypeSign:
            return info->isSignature && key->isPrivate();
        case kSecKeyOperationTypeVerify:
            return info->isSignature;
        case kSecKeyOperationTypeDecrypt:
            return !info->isSignature && key->isPrivate();
        case kSecKeyOperationTypeEncrypt:
            return !info->isSignature;
    }
    return false;
}

std::optional<ns::Data> SecKeyCreateSignature(const SecKeyRef& key, std::string_view algorithm, const ns::Data& data,
                                              ns::ErrorPtr* error) {
    if (error) *error = nullptr;
    if (!SecKeyIsAlgorithmSupported(key, kSecKeyOperationTypeSign, algorithm))
        return fail<ns::Data>(error, errSecParam, "algorithm not supported by the key: " + std::string(algorithm));
    // The check above has already shown that the name is known and the key is a private RSA key,
    // so neither is tested again.
    const auto info = *secKeyAlgorithmInfo(algorithm);
    const EVP_MD* md = mdOf(info.digest);
    ns::Data digest = data;
    // Message algorithms hash the data here; digest algorithms take it as it is, but only at the
    // exact length. With SHA-256, 32 bytes pass and 33 are refused.
    if (!info.inputIsDigest) {
        digest.resize(secDigestLength(info.digest));
        if (EVP_Digest(data.data(), data.size(), digest.data(), nullptr, md, nullptr) != 1)
            return fail<ns::Data>(error, errSecInternalComponent, "digest failed");
    } else if (digest.size() != secDigestLength(info.digest)) {
        return fail<ns::Data>(error, errSecParam, "the input is not a digest of the algorithm's length");
    }
    PkeyCtx c(key->pkey());
    ns::Data signature(SecKeyGetBlockSize(key));
    size_t length = signature.size();
    // Initialisation must come first, since it fixes the operation the settings apply to. Setting
    // the digest makes OpenSSL wrap the hash with its algorithm identifier; without it the bare
    // bytes would be padded and signed.
    if (!c.ctx || EVP_PKEY_sign_init(c.ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(c.ctx, md) != 1 ||
        EVP_PKEY_sign(c.ctx, signature.data(), &length, digest.data(), digest.size()) != 1)
        return fail<ns::Data>(error, errSecInternalComponent, "signing failed");
    signature.resize(length);
    return signature;
}

bool SecKeyVerifySignature(const SecKeyRef& key, std::string_view algorithm, const ns::Data& data,
                           const ns::Data& signature, ns::ErrorPtr* error) {
    if (error) *error = nullptr;
    auto info = secKeyAlgorithmInfo(algorithm);
    // An unsuitable key or algorithm gives false with the same status as a wrong signature; only
    // the error text tells them apart.
    if (!info || !info->isSignature || !isRsa(key)) {
        if (error) *error = keyError(errSecParam, "algorithm not supported by the key");
        return false;
    }
    const EVP_MD* md = mdOf(info->digest);
    ns::Data digest = data;
    if (!info->inputIsDigest) {
        digest.resize(secDigestLength(info->digest));
        EVP_Digest(data.data(), data.size(), digest.data(), nullptr, md, nullptr);
    }
    PkeyCtx c(key->pkey());
    // Each call must answer exactly 1. A mismatch gives 0 and some errors a negative number, which
    // a plain truth test would take for success.
    const bool ok = c.ctx && EVP_PKEY_verify_init(c.ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(c.ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(c.ctx, md) == 1 &&
                    EVP_PKEY_verify(c.ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    if (!ok && error) *error = keyError(errSecParam, "the signature does not verify");
    return ok;
}

std::optional<ns::Data> SecKeyCreateDecryptedData(const SecKeyRef& key, std::string_view algorithm,
                                                  const ns::Data& cipherText, ns::ErrorPtr* error) {
    if (error) *error = nullptr;
    if (algorithm != kSecKeyAlgorithmRSAEncryptionPKCS1 ||
        !SecKeyIsAlgorithmSupported(key, kSecKeyOperationTypeDecrypt, algorithm))
        return fail<ns::Data>(error, errSecParam, "algorithm not supported by the key: " + std::string(algorithm));
    // RSA works on whole blocks, so a 2048-bit key takes exactly 256 bytes.
    if (cipherText.size() != SecKeyGetBlockSize(key))
        return fail<ns::Data>(error, errSecParam, "the cipher text is not one block of the key");
    PkeyCtx c(key->pkey());
    // The plain text will be shorter, but OpenSSL wants room for a full block; length then tells
    // how much was written.
    ns::Data plain(cipherText.size());
    size_t length = plain.size();
    if (!c.ctx || EVP_PKEY_decrypt_init(c.ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.ctx, RSA_PKCS1_PADDING) != 1)
        return fail<ns::Data>(error, errSecInternalComponent, "decryption failed");
    // Newer OpenSSL answers a bad padding with random bytes (implicit rejection) unless told not to; the
    // platform reports the failure, so ask for that where the setting exists.
    if (EVP_PKEY_CTX_ctrl_str(c.ctx, "rsa_pkcs1_implicit_rejection", "0") <= 0) ERR_clear_error();
    // The separate status distinguishes input that does not decrypt from a context that could not
    // be set up.
    if (EVP_PKEY_decrypt(c.ctx, plain.data(), &length, cipherText.data(), cipherText.size()) != 1)
        return fail<ns::Data>(error, errSecDecode, "decryption failed");
    plain.resize(length);
    return plain;
}

std::optional<ns::Data> SecKeyCreateEncryptedData(const SecKeyRef& key, std::string_view algorithm,
                                                  const ns::Data& plainText, ns::ErrorPtr* error) {
    if (error) *error = nullptr;
    if (algorithm != kSecKeyAlgorithmRSAEncryptionPKCS1 || !isRsa(key))
        return fail<ns::Data>(error, errSecParam, "algorithm not supported by the key: " + std::string(algorithm));
    // PKCS#1 padding takes at least 11 bytes: with 256-byte blocks, 245 bytes fit and 246 do not.
    // Adding on the left avoids an unsigned subtraction that could wrap for a tiny block.
    if (plainText.size() + 11 > SecKeyGetBlockSize(key))
        return fail<ns::Data>(error, errSecParam, "the plain text is too long for the key");
    PkeyCtx c(key->pkey());
    ns::Data cipher(SecKeyGetBlockSize(key));
    size_t length = cipher.size();
    // The padding is random, so encrypting the same text twice gives different bytes; do not
    // compare cipher texts.
    if (!c.ctx || EVP_PKEY_encrypt_init(c.ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(c.ctx, cipher.data(), &length, plainText.data(), plainText.size()) != 1)
        return fail<ns::Data>(error, errSecInternalComponent, "encryption failed");
    cipher.resize(length);
    return cipher;
}

}  // namespace sec
