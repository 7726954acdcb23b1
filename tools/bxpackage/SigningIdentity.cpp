/*
 * Loads what a signed package is made from, a tree of files and a private key with its
 * certificates, and turns byte buffers into signatures, digests and text for XML. A
 * SigningIdentity keeps the OpenSSL objects in Impl for signing and a parallel DER copy in chain_
 * for writing the certificates out. Both follow the order in which the certificates were given,
 * and index 0 is the signer. The constructors refuse to finish without a key and at least one
 * certificate, so Sign and CmsSign use them without checking again.
 */
#include "tools/bxpackage/SigningIdentity.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Frameworks/Security/X509Der.h"

namespace bxpackage {

namespace fs = std::filesystem;

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    // Stream-buffer iterators copy raw bytes, whitespace included; an empty file gives an empty
    // buffer.
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::map<std::string, Bytes> ReadPartsFolder(const std::string& folder) {
    std::map<std::string, Bytes> parts;
    if (!fs::is_directory(folder)) throw std::runtime_error("not a folder: " + folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        // Keys use forward slashes and the map sorts by them, so the result does not depend on the
        // order in which the directory is walked.
        parts[fs::relative(entry.path(), folder).generic_string()] = ReadFileBytes(entry.path().string());
    }
    return parts;
}

struct SigningIdentity::Impl {
    EVP_PKEY* key = nullptr;
    std::vector<X509*> certs;
    // The constructors create Impl before anything else, so objects already stored in it are
    // released even when construction throws halfway. EVP_PKEY_free accepts the null key of an
    // early failure.
    ~Impl() {
        EVP_PKEY_free(key);
        for (X509* c : certs) X509_free(c);
    }
};

SigningIdentity::SigningIdentity(const std::string& keyPath, const std::string& chainPath)
    : impl_(std::make_unique<Impl>()) {
    FILE* kf = std::fopen(keyPath.c_str(), "r");
    if (!kf) throw std::runtime_error("cannot read key " + keyPath);
    impl_->key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    std::fclose(kf);
    if (!impl_->key) throw std::runtime_error("not a PEM private key: " + keyPath);
    FILE* cf = std::fopen(chainPath.c_str(), "r");
    if (!cf) throw std::runtime_error("cannot read chain " + chainPath);
    while (X509* cert = PEM_read_X509(cf, nullptr, nullptr, nullptr)) impl_->certs.push_back(cert);
    std::fclose(cf);
    // CmsSign takes element 0 as the signer, so an empty chain must not get past this point.
    if (impl_->certs.empty()) throw std::runtime_error("no PEM certificate in " + chainPath);
    for (X509* cert : impl_->certs) {
        ns::Data der = sec::certificateDer(cert);
        if (der.empty()) throw std::runtime_error("cannot encode a certificate of " + chainPath);
        chain_.emplace_back(der.begin(), der.end());
    }
}

SigningIdentity::SigningIdentity(EVP_PKEY* key, const std::vector<X509*>& chain) : impl_(std::make_unique<Impl>()) {
    if (!key || chain.empty()) throw std::runtime_error("a signing identity needs a key and a certificate");
    // Impl's destructor drops one reference per object, so the constructor takes its own here and
    // the caller keeps theirs.
    EVP_PKEY_up_ref(key);
    impl_->key = key;
    for (X509* cert : chain) {
        X509_up_ref(cert);
        impl_->certs.push_back(cert);
        ns::Data der = sec::certificateDer(cert);
        if (der.empty()) throw std::runtime_error("cannot encode a certificate of the chain");
        chain_.emplace_back(der.begin(), der.end());
    }
}

SigningIdentity::~SigningIdentity() = default;

Bytes SigningIdentity::Sign(const Bytes& data, const std::string& digest) const {
    const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
    if (!md) throw std::runtime_error("unknown digest " + digest);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    Bytes signature;
    // The first EVP_DigestSign call has no output buffer and reports the largest size the
    // signature can have; the second one, below, writes it.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, md, nullptr, impl_->key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size()) == 1;
    if (ok) {
        signature.resize(length);
        ok = EVP_DigestSign(ctx, signature.data(), &length, data.data(), data.size()) == 1;
        // The second call sets the real length, which can be shorter for ECDSA: a P-256 signature
        // may need up to 72 bytes yet come out as 70 or 71.
        signature.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("signing failed");
    return signature;
}

Bytes SigningIdentity::CmsSign(const Bytes& content) const {
    STACK_OF(X509)* extra = sk_X509_new_null();
    // Starts at 1 because CMS_sign adds the signing certificate itself. The stack borrows its
    // pointers, so sk_X509_free below frees the stack and leaves the certificates to Impl.
    for (size_t i = 1; i < impl_->certs.size(); ++i) sk_X509_push(extra, impl_->certs[i]);
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // CMS_BINARY keeps OpenSSL from translating line endings, which would change the bytes being
    // signed.
    CMS_ContentInfo* cms = CMS_sign(impl_->certs[0], impl_->key, extra, in, CMS_BINARY);
    BIO_free(in);
    sk_X509_free(extra);
    if (!cms) throw std::runtime_error("CMS signing failed");
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer, hence the OPENSSL_free after
    // the copy.
    const int n = i2d_CMS_ContentInfo(cms, &der);
    CMS_ContentInfo_free(cms);
    if (n <= 0) throw std::runtime_error("CMS encoding failed");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

std::string Base64(const Bytes& data) {
    // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes.
    // A 32-byte digest gets 4 * 11 + 1 = 45 characters and is cut to 44 below.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string XmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Replacements go to a separate string, so their own ampersands are not escaped again.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

namespace {
Bytes Digest(const Bytes& data, const EVP_MD* md) {
    // Sized for the largest digest OpenSSL supports, then cut to the real length: 32 bytes for
    // SHA-256, 20 for SHA-1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    out.resize(n);
    return out;
}
}  // namespace

Bytes Sha256(const Bytes& data) { return Digest(data, EVP_sha256()); }
Bytes Sha1(const Bytes& data) { return Digest(data, EVP_sha1()); }

}  // namespace bxpackage
