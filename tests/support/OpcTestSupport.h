#pragma once
// Signed OPC packages for the reader's tests: a throw-away RSA key with a self-signed certificate, the
// package writer of the package tool, and small edits of the written entries.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/bxpackage/OpcWriter.h"
#include "tools/bxpackage/ZipWriter.h"

namespace opctest {

using bxpackage::Bytes;
using bxpackage::ZipEntry;

inline Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string TextOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A PEM key and a PEM certificate for one common name, in a folder the test owns.
struct Signer {
    std::string keyPath;
    std::string chainPath;
    Bytes certificateDer;
};

namespace details {
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Key generation is the slow step: one key per common name and process.
inline EVP_PKEY* KeyFor(const std::string& commonName) {
    static std::map<std::string, std::unique_ptr<EVP_PKEY, KeyFree>> keys;
    auto& key = keys[commonName];
    if (!key) key.reset(EVP_RSA_gen(1024));  // small keys keep the tests fast
    if (!key) throw std::runtime_error("RSA key generation failed");
    return key.get();
}
}  // namespace details

// keyOf names the key's owner, so a certificate can be paired with another signer's key.
inline Signer MakeSigner(const std::filesystem::path& folder, const std::string& commonName,
                         const std::string& keyOf = {}) {
    EVP_PKEY* certificateKey = details::KeyFor(commonName);
    EVP_PKEY* signingKey = details::KeyFor(keyOf.empty() ? commonName : keyOf);
    std::unique_ptr<X509, details::CertFree> cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), certificateKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), certificateKey, EVP_sha256()) <= 0) throw std::runtime_error("X509_sign failed");

    Signer signer;
    const std::string stem = (folder / (commonName + (keyOf.empty() ? "" : "-keyof-" + keyOf))).string();
    signer.keyPath = stem + ".key.pem";
    signer.chainPath = stem + ".cert.pem";
    {
        std::unique_ptr<FILE, details::FileClose> key(std::fopen(signer.keyPath.c_str(), "w"));
        std::unique_ptr<FILE, details::FileClose> chain(std::fopen(signer.chainPath.c_str(), "w"));
        if (!key || !chain || !PEM_write_PrivateKey(key.get(), signingKey, nullptr, nullptr, 0, nullptr, nullptr) ||
            !PEM_write_X509(chain.get(), cert.get()))
            throw std::runtime_error("cannot write the test key or certificate");
    }
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    if (length <= 0) throw std::runtime_error("i2d_X509 failed");
    signer.certificateDer.assign(der, der + length);
    OPENSSL_free(der);
    return signer;
}

inline ZipEntry* FindEntry(std::vector<ZipEntry>& entries, const std::string& name) {
    for (ZipEntry& entry : entries)
        if (entry.name == name) return &entry;
    throw std::runtime_error("no entry " + name);
}

inline const ZipEntry& EntryOf(const std::vector<ZipEntry>& entries, const std::string& name) {
    return *FindEntry(const_cast<std::vector<ZipEntry>&>(entries), name);
}

inline void ReplaceEntry(std::vector<ZipEntry>& entries, const std::string& name, const std::string& text) {
    FindEntry(entries, name)->data = BytesOf(text);
}

inline void RemoveEntry(std::vector<ZipEntry>& entries, const std::string& name) {
    std::erase_if(entries, [&](const ZipEntry& entry) { return entry.name == name; });
}

// Replaces the first occurrence of `from` in the text; the test fails loudly when it is not there.
inline void ReplaceText(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("text not found: " + from);
    text.replace(at, from.size(), to);
}

// Replaces the text from the first `begin` through the next `end` (both included).
inline void ReplaceRange(std::string& text, const std::string& begin, const std::string& end,
                         const std::string& replacement) {
    const size_t from = text.find(begin);
    const size_t to = from == std::string::npos ? from : text.find(end, from);
    if (to == std::string::npos) throw std::runtime_error("text not found: " + begin + " ... " + end);
    text.replace(from, to + end.size() - from, replacement);
}

// Replaces the first occurrence of `from` in an entry's text.
inline void EditEntry(std::vector<ZipEntry>& entries, const std::string& name, const std::string& from,
                      const std::string& to) {
    ZipEntry* entry = FindEntry(entries, name);
    std::string text = TextOf(entry->data);
    ReplaceText(text, from, to);
    entry->data = BytesOf(text);
}

}  // namespace opctest
