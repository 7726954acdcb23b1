/*
 * Builds keys, certificates and CMS messages in memory with OpenSSL and hands them back as shared
 * handles, DER bytes or PEM text. Keys come from per-process caches, a certificate keeps its key
 * beside it, and that pair is what signs further certificates or CMS messages. An issuer therefore
 * has to be made before whatever it signs. Setup steps that go through check() throw
 * std::runtime_error, while rsaDecrypt reports failure as an empty result.
 */
#include "tests/support/TestPki.h"

#include <arpa/inet.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace testpki {

namespace {
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}
}  // namespace

// `which` tells apart keys of one size: (1024, 0) and (1024, 1) are two keys, and asking for
// either again returns the same one. The lock is held during generation, so threads asking at once
// cannot make a pair twice.
Key rsaKey(int bits, int which) {
    static std::mutex mutex;
    static std::map<std::pair<int, int>, Key> keys;
    std::lock_guard lock(mutex);
    auto& key = keys[{bits, which}];
    if (!key) key = Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), KeyDeleter());
    return key;
}

// One key for the whole process, so certificates made with it share a public key.
Key ecKey() {
    static Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), KeyDeleter());
    return key;
}

Cert makeCert(const CertSpec& spec, const Key& key, const Cert* issuer) {
    X509* cert = X509_new();
    check(cert, "X509_new");
    // The encoded number is one less than the version: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    // The bytes are read big-endian, so {0x01, 0xA0} becomes serial 416.
    BIGNUM* serial = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    BN_free(serial);
    // Both limits count from now: the defaults -1 and 30 give a start 86400 seconds ago and an end
    // 2592000 seconds ahead. A negative notAfterDays makes an expired certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfterDays * 86400L);
    X509_NAME* name = X509_get_subject_name(cert);
    for (const auto& [field, value] : spec.subject)
        check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1,
              "name entry");
    // A self-signed certificate copies its own subject here, so the subject entries must already
    // be in place.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->x509.get()) : name);
    X509_set_pubkey(cert, key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer->x509.get() : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        check(ext, "extension");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (spec.ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        add(NID_key_usage, "critical,digitalSignature,keyEncipherment");
    }
    // "hash" is computed from the certificate's public key, which is why the key is set before the
    // extensions.
    if (spec.ski) add(NID_subject_key_identifier, "hash");
    std::string san;
    for (const auto& n : spec.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
    for (const auto& n : spec.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + n;
    for (const auto& n : spec.emails) san += (san.empty() ? "" : ",") + std::string("email:") + n;
    if (!san.empty()) add(NID_subject_alt_name, san);
    // Signing comes last because the signature covers every field and extension above. Success
    // returns the signature's length, not 1, hence the test for > 0.
    check(X509_sign(cert, issuer ? issuer->key.get() : key.get(), EVP_sha256()) > 0, "X509_sign");
    Cert out;
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    out.der.assign(der, der + length);
    OPENSSL_free(der);
    out.key = key;
    // Ownership of the X509 passes to the shared pointer, so copies of the Cert refer to one
    // object.
    out.x509 = std::shared_ptr<X509>(cert, X509_free);
    return out;
}

std::string pemOf(const Cert& cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.x509.get());
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio, &text);
    std::string pem(text, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string pemOf(const Key& key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio, &text);
    std::string pem(text, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

Bytes cmsSign(const Bytes& content, const std::vector<const Cert*>& signers, const std::vector<const Cert*>& extra,
              bool noCerts, bool noAttributes) {
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // CMS_PARTIAL leaves the structure open so that signers can be added with SHA-256; CMS_final
    // then digests the content and signs. CMS_BINARY keeps line endings in the content untouched.
    unsigned flags = CMS_BINARY | CMS_PARTIAL | (noCerts ? CMS_NOCERTS : 0) | (noAttributes ? CMS_NOATTR : 0);
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
    check(cms, "CMS_sign");
    for (const Cert* signer : signers)
        check(CMS_add1_signer(cms, signer->x509.get(), signer->key.get(), EVP_sha256(), flags), "CMS_add1_signer");
    for (const Cert* cert : extra) CMS_add1_cert(cms, cert->x509.get());
    check(CMS_final(cms, in, nullptr, CMS_BINARY) == 1, "CMS_final");
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return out;
}

Bytes cmsNoSigners(const Bytes& content) {
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_PARTIAL);
    check(cms, "CMS_sign");
    // Without signers there is nothing to digest or sign, so the content is written straight into
    // the structure and CMS_final is not called.
    ASN1_OCTET_STRING** pos = CMS_get0_content(cms);
    check(pos, "content");
    if (!*pos) *pos = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(*pos, content.data(), static_cast<int>(content.size()));
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    return out;
}

Bytes sha1(const Bytes& data) {
    Bytes out(20);
    EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha1(), nullptr);
    return out;
}

Bytes rsaSign(const Key& key, const Bytes& data, const EVP_MD* md) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, key.get());
    // The first call, with no buffer, only yields the largest possible size; the second signs and
    // sets the real length.
    EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size());
    Bytes out(length);
    EVP_DigestSign(ctx, out.data(), &length, data.data(), data.size());
    out.resize(length);
    EVP_MD_CTX_free(ctx);
    return out;
}

Bytes rsaDecrypt(const Key& key, const Bytes& cipher) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    size_t length = 0;
    Bytes out;
    if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_decrypt(ctx, nullptr, &length, cipher.data(), cipher.size()) == 1) {
        // The size query gives an upper bound, 128 bytes for a 1024-bit key; decryption then
        // reports the plaintext's length and the buffer shrinks to it.
        out.resize(length);
        if (EVP_PKEY_decrypt(ctx, out.data(), &length, cipher.data(), cipher.size()) == 1)
            out.resize(length);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

}  // namespace testpki
