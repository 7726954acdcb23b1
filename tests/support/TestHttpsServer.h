// A test certificate authority made with OpenSSL and a local HTTP(S) server for the tests of the REST
// service and its clients.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/HttpServer.h"
#include "tests/support/TempDir.h"

namespace httpstest {

struct Key {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ~Key() { EVP_PKEY_free(key); }
};

struct Cert {
    X509* cert = nullptr;
    ~Cert() { X509_free(cert); }
    std::vector<uint8_t> der() const {
        int n = i2d_X509(cert, nullptr);
        std::vector<uint8_t> out(static_cast<size_t>(n));
        unsigned char* p = out.data();
        i2d_X509(cert, &p);
        return out;
    }
    std::string pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<size_t>(n));
        BIO_free(bio);
        return text;
    }
};

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `name`, signed by the issuer (self-signed without one). `san` like "DNS:localhost,IP:127.0.0.1".
inline std::unique_ptr<Cert> makeCert(const std::string& name, const Key& key, const Cert* issuer, const Key* issuerKey,
                                      bool ca, const std::string& san, long serial) {
    auto out = std::make_unique<Cert>();
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert) : subject);
    X509_set_pubkey(cert, key.key);
    X509* issuerCert = issuer ? issuer->cert : cert;
    addExtension(cert, issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(cert, issuerCert, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (!ca) addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) addExtension(cert, issuerCert, NID_subject_alt_name, san.c_str());
    X509_sign(cert, issuerKey ? issuerKey->key : key.key, EVP_sha256());
    out->cert = cert;
    return out;
}

// A root, an intermediate and a server certificate for localhost and 127.0.0.1.
struct Pki {
    Key rootKey, intermediateKey, serverKey, otherKey;
    std::unique_ptr<Cert> root = makeCert("Test Root", rootKey, nullptr, nullptr, true, "", 1);
    std::unique_ptr<Cert> intermediate =
        makeCert("Test Intermediate", intermediateKey, root.get(), &rootKey, true, "", 0x01A0);
    std::unique_ptr<Cert> server =
        makeCert("localhost", serverKey, intermediate.get(), &intermediateKey, false, "DNS:localhost,IP:127.0.0.1", 3);
    std::unique_ptr<Cert> otherName =
        makeCert("other.example", otherKey, intermediate.get(), &intermediateKey, false, "DNS:other.example", 4);

    // Writes the root into `folder` (the folder of certificates the agent trusts).
    void trustRootIn(const std::filesystem::path& folder) const {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "root.pem") << root->pem();
    }
};

// A server on 127.0.0.1 at a free port, listening on its own thread until destroyed.
class Server : public bxtest::http::Server {
public:
    // HTTPS with the leaf and the intermediate (or the leaf of another name) as its chain.
    explicit Server(const Pki& pki, bool wrongName = false)
        : bxtest::http::Server(wrongName ? pki.otherName->cert : pki.server->cert,
                               wrongName ? pki.otherKey.key : pki.serverKey.key, {pki.intermediate->cert}) {}
    // Plain HTTP.
    Server() = default;
};

// A fresh temporary folder, removed with its contents.
struct TempFolder : bxtest::TempDir {
    TempFolder() : TempDir("bxweb") {}
};

}  // namespace httpstest
