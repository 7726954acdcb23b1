#pragma once
// What both package writers need: the parts of a folder, and a signing key with its certificate chain.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/bxpackage/ZipWriter.h"

struct evp_pkey_st;
struct x509_st;

namespace bxpackage {

// Every regular file below the folder, by its path relative to the folder ("Policy/a.xml"), in byte order.
std::map<std::string, Bytes> ReadPartsFolder(const std::string& folder);

Bytes ReadFileBytes(const std::string& path);

class SigningIdentity {
public:
    // keyPath: a PEM private key (RSA or EC); chainPath: PEM certificates, the signing certificate first.
    SigningIdentity(const std::string& keyPath, const std::string& chainPath);
    // A key and chain held in memory (OpenSSL's EVP_PKEY and X509, each referenced, not taken over).
    SigningIdentity(evp_pkey_st* key, const std::vector<x509_st*>& chain);
    ~SigningIdentity();
    SigningIdentity(const SigningIdentity&) = delete;
    SigningIdentity& operator=(const SigningIdentity&) = delete;

    // DER bytes of the chain's certificates, signing certificate first.
    const std::vector<Bytes>& ChainDer() const { return chain_; }
    // RSA PKCS#1 v1.5 (ECDSA for an EC key) over data with the named digest ("SHA1", "SHA256", "SHA384", "SHA512").
    Bytes Sign(const Bytes& data, const std::string& digest) const;
    // A CMS SignedData message in DER that encapsulates content, signed by the signing certificate, with
    // the rest of the chain included.
    Bytes CmsSign(const Bytes& content) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<Bytes> chain_;
};

std::string Base64(const Bytes& data);
Bytes ToBytes(const std::string& text);
// Text safe inside a double-quoted XML attribute or element.
std::string XmlEscape(const std::string& text);
Bytes Sha256(const Bytes& data);
Bytes Sha1(const Bytes& data);

}  // namespace bxpackage
