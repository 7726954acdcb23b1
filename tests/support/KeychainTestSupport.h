#pragma once
// Temporary keychain folders and certificates for the keychain tests.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Frameworks/Foundation/Value.h"
#include "tests/support/TempDir.h"

namespace keychaintest {

namespace fs = std::filesystem;

// A private temporary folder, with the system keychain and anchor folders of the seams inside it.
class Folders {
public:
    Folders() {
        fs::create_directory(root_ / "system");
        chmod((root_ / "system").c_str(), 0755);
        set("BX_SYSTEM_KEYCHAIN_DIR", root_ / "system");
        set("BX_ADMIN_TRUST_DIR", root_ / "anchors");
        set("BX_SYSTEM_ANCHORS_DIR", root_ / "no-system-anchors");
    }
    ~Folders() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    const fs::path& root() const { return root_; }
    fs::path anchors() const { return root_ / "anchors"; }

private:
    void set(const std::string& name, const fs::path& value) {
        const char* old = getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
    bxtest::TempDir folder_{"bx-keychain", 0755};  // others may enter: tests drop to another user
    fs::path root_ = folder_.path();
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline ns::Data derOf(X509* cert) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    ns::Data out(der, der + n);
    OPENSSL_free(der);
    return out;
}

inline std::string pemOf(const ns::Data& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio, &text);
    std::string out(text, static_cast<size_t>(n));
    BIO_free(bio);
    X509_free(cert);
    return out;
}

// A certificate of `key` for `cn`, signed by `issuerKey` under `issuerCn` (self-signed when they are the
// same), with the given serial number.
inline ns::Data makeCertificate(EVP_PKEY* key, const std::string& cn, long serial, EVP_PKEY* issuerKey = nullptr,
                                const std::string& issuerCn = {}) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_NAME* issuer = X509_NAME_new();
    const std::string& in = issuerKey ? issuerCn : cn;
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(in.c_str()), -1, -1,
                               0);
    X509_set_subject_name(cert, subject);
    X509_set_issuer_name(cert, issuer);
    X509_set_pubkey(cert, key);
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    ns::Data der = derOf(cert);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    X509_free(cert);
    return der;
}

// A fresh EC key: certificates for item tests need no RSA key (those are slow to make).
inline EVP_PKEY* ecKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

}  // namespace keychaintest
