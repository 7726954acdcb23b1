/*
 * Makes X.509 certificates in memory with OpenSSL and writes them to disk as PEM. Each
 * TestCertificate generates its own key and is signed by its issuer's key or by its own, so a
 * chain is built from the root down. writeSigningFiles() and writeAnchors() then turn the finished
 * objects into a key file with its chain and a folder of anchors.
 */
#pragma once

// Certificates for code-signing tests: roots, intermediates and leaves with chosen subject values, written
// as the PEM files the signer reads and as an anchors folder the checks trust.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace bxtest {

class TestCertificate {
public:
    // An empty value leaves its field out of the name.
    struct Subject {
        std::string cn;
        std::string o;
        std::string ou;
        std::string uid;
    };

    // issuer null: self-signed. leafUsage: the extended key usage of a leaf ("codeSigning", "serverAuth",
    // or empty for none).
    TestCertificate(const Subject& subject, const TestCertificate* issuer, bool ca,
                    const std::string& leafUsage = "codeSigning", long validFromSeconds = -3600,
                    long validForSeconds = 86400)
        : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free), cert_(X509_new(), X509_free) {
        if (!key_ || !cert_) throw std::runtime_error("openssl");
        X509* c = cert_.get();
        // The field counts from zero, so 2 means version 3, the one that allows extensions.
        X509_set_version(c, 2);
        // Shared by all certificates of the process, so serial numbers differ even under one
        // issuer; the first is 1001. The counter has no lock.
        static long serial = 1000;
        ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
        X509_gmtime_adj(X509_getm_notBefore(c), validFromSeconds);
        // The lifetime counts from the start of validity, not from now. The defaults begin an hour
        // ago and end 82800 s (23 h) from now; a start of -7200 with a length of 3600 gives a
        // certificate that expired an hour ago.
        X509_gmtime_adj(X509_getm_notAfter(c), validFromSeconds + validForSeconds);
        X509_NAME* name = X509_get_subject_name(c);
        auto add = [&](const char* field, const std::string& value) {
            if (!value.empty())
                X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
        };
        add("UID", subject.uid);
        add("O", subject.o);
        add("OU", subject.ou);
        add("CN", subject.cn);
        // Copies the name as it is now, so a self-signed certificate needs its subject fields
        // added first.
        X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert()) : name);
        X509_set_pubkey(c, key_.get());
        X509* issuerCert = issuer ? issuer->cert() : c;
        extension(issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
        extension(issuerCert, NID_key_usage, ca ? "critical,keyCertSign" : "critical,digitalSignature");
        if (!ca && !leafUsage.empty()) extension(issuerCert, NID_ext_key_usage, leafUsage.c_str());
        // The signature covers everything set above, so it has to come last; a later change would
        // make it invalid.
        if (X509_sign(c, issuer ? issuer->key() : key_.get(), EVP_sha256()) <= 0) throw std::runtime_error("X509_sign");
    }

    // The object keeps ownership of both pointers; callers must not free them or use them after it
    // is gone.
    X509* cert() const { return cert_.get(); }
    EVP_PKEY* key() const { return key_.get(); }

    std::string certificatePem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert_.get());
        return drain(bio);
    }
    std::string keyPem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        // No cipher is given, so the key is written unencrypted and can be read without a
        // passphrase.
        PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
        return drain(bio);
    }

private:
    void extension(X509* issuer, int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // Gives OpenSSL both certificates, for extension values that are derived from the issuer
        // or the subject.
        X509V3_set_ctx(&ctx, issuer, cert_.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) throw std::runtime_error("extension");
        // Adds a copy, so the original still has to be freed here.
        X509_add_ext(cert_.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Takes over the BIO: the text is copied out before it is freed, and the caller must not use
    // it again.
    static std::string drain(BIO* bio) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<size_t>(n));
        BIO_free(bio);
        return out;
    }

    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
    std::unique_ptr<X509, void (*)(X509*)> cert_;
};

inline void writeText(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644) {
    // The temporary stream is closed before the chmod, which sets the exact mode whatever the
    // umask or an existing file's mode was.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// A signing identity on disk: key.pem (0600) and chain.pem (the given certificates in order).
struct SigningFiles {
    // Both members are paths, not PEM text.
    std::string key;
    std::string chain;
};

inline SigningFiles writeSigningFiles(const std::filesystem::path& folder, const std::string& name,
                                      const TestCertificate& signer, const std::vector<const TestCertificate*>& rest) {
    SigningFiles files{(folder / (name + "-key.pem")).string(), (folder / (name + "-chain.pem")).string()};
    writeText(files.key, signer.keyPem(), 0600);
    // The signer's certificate always leads; `rest` follows in the caller's order, normally from
    // its issuer upwards.
    std::string chain = signer.certificatePem();
    for (const TestCertificate* c : rest) chain += c->certificatePem();
    writeText(files.chain, chain);
    return files;
}

// A folder the checks accept as code-signing anchors: owned by this user, writable by no one else.
inline void writeAnchors(const std::filesystem::path& folder, const std::vector<const TestCertificate*>& anchors) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    // The files are named anchor0.pem, anchor1.pem and so on. A second call on the same folder
    // overwrites equal names but leaves surplus files from a longer list, which then still count
    // as part of the folder.
    int i = 0;
    for (const TestCertificate* c : anchors)
        writeText(folder / ("anchor" + std::to_string(i++) + ".pem"), c->certificatePem());
}

}  // namespace bxtest
