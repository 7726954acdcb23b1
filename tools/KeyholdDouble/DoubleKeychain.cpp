#include "tools/KeyholdDouble/DoubleKeychain.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Security/SecKeyAlgorithm.h"
#include "Frameworks/Security/X509Der.h"
#include "Mac/Common/IPC/KeyholdSerialNumber.h"
#include "Mac/Common/IPC/TrustSetting.h"

namespace {

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr int kRequestKeyBits = 2048;

ns::ErrorPtr status(int64_t code, std::string_view text) {
    return ns::Error::make(ns::NSOSStatusErrorDomain, code, text);
}
ns::ErrorPtr notFound() {
    return status(DoubleKeychain::errSecItemNotFound, "Certificate could not be found in the keychain");
}
ns::ErrorPtr badSerial() { return status(DoubleKeychain::errSecParam, "The serial number text is not valid."); }

Cert parse(const ns::Data& der) { return Cert(sec::parseCertificateDer(der), X509_free); }

ns::Data derOf(X509* cert) { return sec::certificateDer(cert); }

std::string commonName(X509* cert) {
    const X509_NAME* name = X509_get_subject_name(cert);
    int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return {};
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) return {};
    std::string text(reinterpret_cast<char*>(utf8), size_t(length));
    OPENSSL_free(utf8);
    return text;
}

std::vector<uint8_t> serialValue(X509* cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    const unsigned char* bytes = ASN1_STRING_get0_data(serial);
    return KeyholdSerialNumber::valueOfOctets(std::vector<uint8_t>(bytes, bytes + ASN1_STRING_length(serial)));
}

std::string thumbprint(const ns::Data& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0f];
    }
    return text;
}

std::string upper(std::string text) {
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string base64(const ns::Data& data) {
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(), int(data.size()));
    text.resize(size_t(length));
    return text;
}

ns::Data privateKeyDer(EVP_PKEY* key) {
    unsigned char* buffer = nullptr;
    int length = i2d_PrivateKey(key, &buffer);
    if (length <= 0) return {};
    ns::Data der(buffer, buffer + length);
    OPENSSL_clear_free(buffer, size_t(length));
    return der;
}

Key keyOfDer(const ns::Data& der) {
    const unsigned char* p = der.data();
    return Key(d2i_AutoPrivateKey(nullptr, &p, long(der.size())), EVP_PKEY_free);
}

// The keychain layer's report of a missing identity: one-entry dictionaries of texts.
ns::Value noIdentity() {
    return ns::Value(ns::Dictionary{
        {"Errors",
         ns::Value(ns::Array{ns::Value(ns::Dictionary{
             {"SecItemCopyMatching", ns::Value(" The specified item could not be found in the keychain.")}})})}});
}

const EVP_MD* mdOf(sec::SecDigest kind) {
    switch (kind) {
        case sec::SecDigest::SHA1:
            return EVP_sha1();
        case sec::SecDigest::SHA224:
            return EVP_sha224();
        case sec::SecDigest::SHA256:
            return EVP_sha256();
        case sec::SecDigest::SHA384:
            return EVP_sha384();
        case sec::SecDigest::SHA512:
            return EVP_sha512();
    }
    return EVP_sha256();
}

// The service makes the digest itself only for SHA-1 and SHA-256; other "digest" algorithms get the data.
ns::Data digest(const ns::Data& data, sec::SecDigest kind) {
    if (kind != sec::SecDigest::SHA1 && kind != sec::SecDigest::SHA256) return data;
    ns::Data out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, mdOf(kind), nullptr);
    out.resize(length);
    return out;
}

}  // namespace

struct DoubleKeychain::Contents {
    struct Item {
        ns::Data der;
        std::optional<uint32_t> trust;
    };
    std::vector<Item> certificates;  // in the order they were added
    std::vector<ns::Data> keys;      // private keys of the requests, DER

    // The private key whose public half is the certificate's, or null.
    Key keyFor(X509* cert) const {
        EVP_PKEY* publicKey = X509_get0_pubkey(cert);
        if (!publicKey) return Key(nullptr, EVP_PKEY_free);
        for (const auto& der : keys) {
            Key key = keyOfDer(der);
            if (key && EVP_PKEY_eq(key.get(), publicKey) == 1) return key;
        }
        return Key(nullptr, EVP_PKEY_free);
    }
};

DoubleKeychain::DoubleKeychain(std::filesystem::path file, std::filesystem::path plantedKeys)
    : file_(std::move(file)), plantedKeys_(std::move(plantedKeys)) {}

std::optional<DoubleKeychain::Contents> DoubleKeychain::load(ns::ErrorPtr& error) const {
    Contents contents;
    std::error_code ignored;
    if (!std::filesystem::exists(file_, ignored)) return contents;
    auto dictionary = ns::dictionaryWithContentsOfFile(file_);
    if (!dictionary) {
        error = status(errSecNoSuchKeychain, "Keychain could not be opened or is missing.");
        return std::nullopt;
    }
    ns::Value root(*dictionary);
    if (const ns::Value* items = root.find("certificates"); items && items->array()) {
        for (const auto& item : *items->array()) {
            const ns::Value* der = item.find("der");
            if (!der || !der->data()) continue;
            Contents::Item entry{*der->data(), std::nullopt};
            if (const ns::Value* trust = item.find("trust"); trust && trust->uint64Value())
                entry.trust = uint32_t(*trust->uint64Value());
            contents.certificates.push_back(std::move(entry));
        }
    }
    if (const ns::Value* keys = root.find("keys"); keys && keys->array())
        for (const auto& key : *keys->array())
            if (key.data()) contents.keys.push_back(*key.data());
    return contents;
}

ns::ErrorPtr DoubleKeychain::save(const Contents& contents) const {
    ns::Array certificates, keys;
    for (const auto& item : contents.certificates) {
        ns::Dictionary entry{{"der", ns::Value(item.der)}};
        if (item.trust) entry["trust"] = ns::Value(uint64_t(*item.trust));
        certificates.push_back(ns::Value(std::move(entry)));
    }
    for (const auto& key : contents.keys) keys.push_back(ns::Value(key));
    std::error_code ignored;
    std::filesystem::create_directories(file_.parent_path(), ignored);
    ns::ErrorPtr error;
    // Private keys: readable by the owner only.
    if (!ns::writePropertyListToFile(ns::Value(ns::Dictionary{{"certificates", ns::Value(std::move(certificates))},
                                                              {"keys", ns::Value(std::move(keys))}}),
                                     file_, &error, 0600))
        return error ? error : status(errSecIO, "The keychain file could not be written.");
    return nullptr;
}

DoubleKeychain::Result<std::optional<std::string>> DoubleKeychain::certificateSigningRequest(
    const std::string& subject) {
    if (subject.empty()) return {std::nullopt, status(errSecParam, "No subject for the certificate request.")};
    ns::ErrorPtr error;
    auto contents = load(error);
    if (!contents) return {std::nullopt, error};

    Key key(EVP_RSA_gen(kRequestKeyBits), EVP_PKEY_free);
    Cert cert(X509_new(), X509_free);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), X509_REQ_free);
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    bool ok = key && cert && request && name &&
              X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(subject.data()), int(subject.size()),
                                         -1, 0) == 1;
    // The temporary certificate: serial number 1, its own issuer, the key identifier of the new key.
    ok = ok && X509_set_version(cert.get(), 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
         X509_set_subject_name(cert.get(), name.get()) == 1 && X509_set_issuer_name(cert.get(), name.get()) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
         X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400) && X509_set_pubkey(cert.get(), key.get()) == 1;
    if (ok) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ski = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash");
        ok = ski && X509_add_ext(cert.get(), ski, -1) == 1;
        X509_EXTENSION_free(ski);
    }
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    ok = ok && X509_REQ_set_version(request.get(), 0) == 1 &&
         X509_REQ_set_subject_name(request.get(), name.get()) == 1 &&
         X509_REQ_set_pubkey(request.get(), key.get()) == 1 &&
         X509_REQ_sign(request.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) return {std::nullopt, status(errSecParam, "The certificate request could not be made.")};

    int length = i2d_X509_REQ(request.get(), nullptr);
    ns::Data requestDer(size_t(std::max(length, 0)));
    unsigned char* p = requestDer.data();
    i2d_X509_REQ(request.get(), &p);

    contents->keys.push_back(privateKeyDer(key.get()));
    std::erase_if(contents->certificates, [&](const Contents::Item& item) {
        Cert held = parse(item.der);
        return held && X509_NAME_cmp(X509_get_issuer_name(held.get()), X509_get_issuer_name(cert.get())) == 0 &&
               serialValue(held.get()) == serialValue(cert.get());
    });
    contents->certificates.push_back({derOf(cert.get()), std::nullopt});
    if (auto failure = save(*contents)) return {std::nullopt, failure};
    return {base64(requestDer), nullptr};
}

DoubleKeychain::Result<bool> DoubleKeychain::importCertificate(const ns::Data& der) {
    Cert cert = parse(der);
    if (!cert) return {false, status(errSecUnknownFormat, "The data is not a certificate.")};
    ns::ErrorPtr error;
    auto contents = load(error);
    if (!contents) return {false, error};
    for (const auto& item : contents->certificates)
        if (item.der == der) return {true, nullptr};
    std::erase_if(contents->certificates, [&](const Contents::Item& item) {
        Cert held = parse(item.der);
        return held && X509_NAME_cmp(X509_get_issuer_name(held.get()), X509_get_issuer_name(cert.get())) == 0 &&
               serialValue(held.get()) == serialValue(cert.get());
    });
    contents->certificates.push_back({der, std::nullopt});
    if (auto failure = save(*contents)) return {false, failure};
    return {true, nullptr};
}

DoubleKeychain::Result<std::optional<ns::Data>> DoubleKeychain::certificateForSerialNumber(
    const std::string& serialText) {
    auto serial = KeyholdSerialNumber::valueOfText(serialText);
    if (!serial) return {std::nullopt, badSerial()};
    ns::ErrorPtr error;
    auto contents = load(error);
    if (!contents) return {std::nullopt, error};
    for (auto it = contents->certificates.rbegin(); it != contents->certificates.rend(); ++it) {
        Cert cert = parse(it->der);
        if (cert && serialValue(cert.get()) == *serial) return {it->der, nullptr};
    }
    return {std::nullopt, notFound()};
}

DoubleKeychain::Result<bool> DoubleKeychain::removeCertificateForSerialNumber(const std::string& serialText) {
    auto serial = KeyholdSerialNumber::valueOfText(serialText);
    if (!serial) return {false, badSerial()};
    ns::ErrorPtr error;
    auto contents = load(error);
    if (!contents) return {false, error};
    for (auto it = contents->certificates.rbegin(); it != contents->certificates.rend(); ++it) {
        Cert cert = parse(it->der);
        if (cert && serialValue(cert.get()) == *serial) {
            contents->certificates.erase(std::next(it).base());
            if (auto failure = save(*contents)) return {false, failure};
            return {true, nullptr};
        }
    }
    return {false, notFound()};
}

DoubleKeychain::Result<bool> DoubleKeychain::deleteCertificateMatchingFingerprint(const std::string& fingerprint) {
    ns::ErrorPtr error;
    auto contents = load(error);
    if (!contents) return {false, error};
    const std::string wanted = upper(fingerprint);
    for (auto it = contents->certificates.begin(); it != contents->certificates.end(); ++it) {
        if (thumbprint(it->der) == wanted) {
            contents->certificates.erase(it);
            if (auto failure = save(*contents)) return {false, failure};
            return {true, nullptr};
        }
    }
    return {false, notFound()};
}

DoubleKeychain::Result<bool> DoubleKeychain::setTrust(uint32_t setting, const std::string& fingerprint) {
    if (setting > 4) return {false, status(errSecParam, "The trust setting is not valid.")};
    ns::ErrorPtr error;
    auto contents = load(error);
    if (!contents) return {false, error};
    const std::string wanted = upper(fingerprint);
    for (auto& item : contents->certificates) {
        if (thumbprint(item.der) == wanted) {
            // Result 0 (invalid) means no trust settings.
            item.trust = setting == 0 ? std::nullopt : std::optional<uint32_t>(setting);
            if (auto failure = save(*contents)) return {false, failure};
            return {true, nullptr};
        }
    }
    return {false, notFound()};
}

DoubleKeychain::Result<ns::Value> DoubleKeychain::trustForFingerprint(const std::string& fingerprint) {
    ns::ErrorPtr error;
    auto contents = load(error);
    if (!contents) return {ns::Value(), error};
    const std::string wanted = upper(fingerprint);
    for (const auto& item : contents->certificates) {
        if (thumbprint(item.der) != wanted) continue;
        if (!item.trust) return {ns::Value(), status(errSecNoTrustSettings, "No Trust Settings were found.")};
        return {TrustSetting(*item.trust).encode(), nullptr};
    }
    return {ns::Value(), notFound()};
}

DoubleKeychain::Result<ns::Value> DoubleKeychain::trustForNameAndSerialNumber(const std::string& name,
                                                                              const std::string& serialText) {
    auto serial = KeyholdSerialNumber::valueOfText(serialText);
    if (!serial) return {ns::Value(), badSerial()};
    ns::ErrorPtr error;
    auto contents = load(error);
    if (!contents) return {ns::Value(), error};
    for (auto it = contents->certificates.rbegin(); it != contents->certificates.rend(); ++it) {
        Cert cert = parse(it->der);
        if (cert && commonName(cert.get()) == name && serialValue(cert.get()) == *serial)
            return {TrustSetting(it->trust.value_or(0)).encode(), nullptr};
    }
    return {ns::Value(), notFound()};
}

// The identity of a common name: a keychain certificate of that name whose key the keychain holds
// (oldest first, as the service: during a renewal the agent's certificate is the older), else a planted
// key file.
std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> DoubleKeychain::identityKey(const std::string& name) const {
    ns::ErrorPtr error;
    if (auto contents = load(error)) {
        for (auto it = contents->certificates.begin(); it != contents->certificates.end(); ++it) {
            Cert cert = parse(it->der);
            if (!cert || commonName(cert.get()) != name) continue;
            if (Key key = contents->keyFor(cert.get())) return key;
        }
    }
    Key key(nullptr, EVP_PKEY_free);
    if (plantedKeys_.empty() || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return key;
    std::ifstream file(plantedKeys_ / (name + ".pem"));
    std::stringstream text;
    text << file.rdbuf();
    const std::string pem = text.str();
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

ns::Value DoubleKeychain::sign(const ns::Data& input, const std::string& name, const std::string& algorithm) {
    Key key = identityKey(name);
    if (!key) return noIdentity();
    auto info = sec::secKeyAlgorithmInfo(algorithm);
    if (!info || !info->isSignature)
        return ns::Value(ns::Dictionary{{"SecKeyCreateSignature", ns::Value("algorithm not supported: " + algorithm)}});
    // A "digest" algorithm signs a digest: the service makes it from the data it is given.
    const ns::Data data = algorithm.find("digest") != std::string::npos ? digest(input, info->digest) : input;
    const EVP_MD* md = mdOf(info->digest);
    ns::Data signature(size_t(EVP_PKEY_get_size(key.get())));
    size_t length = signature.size();
    bool ok = false;
    if (info->inputIsDigest) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
        ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
             EVP_PKEY_sign(ctx, signature.data(), &length, data.data(), data.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
    } else {
        EVP_MD_CTX* mdctx = EVP_MD_CTX_new();
        ok = mdctx && EVP_DigestSignInit(mdctx, nullptr, md, nullptr, key.get()) == 1 &&
             EVP_DigestSign(mdctx, signature.data(), &length, data.data(), data.size()) == 1;
        EVP_MD_CTX_free(mdctx);
    }
    if (!ok) return ns::Value(ns::Dictionary{{"SecKeyCreateSignature", ns::Value("signing failed")}});
    signature.resize(length);
    return ns::Value(ns::Dictionary{{"signature", ns::Value(signature)}});
}

ns::Value DoubleKeychain::decrypt(const ns::Data& cipher, const std::string& name) {
    Key key = identityKey(name);
    if (!key) return noIdentity();
    ns::Dictionary result{{"algorithmSupported", ns::Value("YES")}};
    if (cipher.size() != size_t(EVP_PKEY_get_size(key.get()))) {
        result["dataLengthOK"] = ns::Value("errSecBufferTooSmall");
        return ns::Value(result);
    }
    result["dataLengthOK"] = ns::Value("YES");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    ns::Data plain(cipher.size());
    size_t length = plain.size();
    const bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, plain.data(), &length, cipher.data(), cipher.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (ok) {
        plain.resize(length);
    } else {
        plain.clear();
        result["SecKeyCreateDecryptedData"] = ns::Value("The operation couldn't be completed. (RSA decryption failed)");
    }
    result["plainText"] = ns::Value(plain);
    return ns::Value(result);
}
