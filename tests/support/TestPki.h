#pragma once
// Keys, certificates and CMS messages made with OpenSSL for the certificate tests.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace testpki {

using Bytes = std::vector<uint8_t>;

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::shared_ptr<EVP_PKEY>;

// Made once per process and size.
Key rsaKey(int bits = 1024, int which = 0);
Key ecKey();

struct CertSpec {
    std::vector<std::pair<std::string, std::string>> subject{{"CN", "Test Leaf"}};
    Bytes serial{0x01};
    long notBeforeDays = -1;
    long notAfterDays = 30;
    bool ca = false;
    bool ski = true;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    std::vector<std::string> emails;
};

inline CertSpec specFor(const std::string& cn, bool ca = false, long notBeforeDays = -1, long notAfterDays = 30) {
    CertSpec spec;
    spec.subject = {{"CN", cn}};
    spec.ca = ca;
    spec.notBeforeDays = notBeforeDays;
    spec.notAfterDays = notAfterDays;
    return spec;
}

struct Cert {
    Bytes der;
    Key key;
    std::shared_ptr<X509> x509;
};

// Signed by the issuer (its key), or self-signed without one.
Cert makeCert(const CertSpec& spec, const Key& key, const Cert* issuer = nullptr);
std::string pemOf(const Cert& cert);
// The private key as unencrypted PEM, for servers a test starts (brokers, TLS listeners).
std::string pemOf(const Key& key);

struct Signer {
    const Cert* cert;
};
// SignedData over the content with encapsulated content; certificates of the signers and the extra ones
// are carried unless noCerts.
Bytes cmsSign(const Bytes& content, const std::vector<const Cert*>& signers, const std::vector<const Cert*>& extra = {},
              bool noCerts = false, bool noAttributes = false);
// A SignedData with no signer carrying the content.
Bytes cmsNoSigners(const Bytes& content);

Bytes sha1(const Bytes& data);
Bytes rsaSign(const Key& key, const Bytes& data, const EVP_MD* md);
Bytes rsaDecrypt(const Key& key, const Bytes& cipher);

}  // namespace testpki
