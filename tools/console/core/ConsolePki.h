#pragma once
// The console's keys and certificates: a test authority it makes on first start (kept in the state
// folder), the TLS server certificate it issues for localhost and 127.0.0.1, the console certificate
// whose common name is the console id, and an untrusted server certificate (made at every start, never
// stored) that tests switch to.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/console/core/StateFolder.h"

namespace console {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

struct Identity {
    CertPtr certificate;
    KeyPtr key;
};

class ConsolePki {
public:
    // Loads what the folder holds and makes what it lacks: "ca.pem", "ca-key.pem", "server.pem",
    // "server-key.pem", "console.pem", "console-key.pem", "console-id", "token.key" (all 0600).
    explicit ConsolePki(const StateFolder& folder);

    const Identity& server() const { return m_server; }
    const Identity& untrustedServer() const { return m_untrusted; }
    // The test authority, which issues agent certificates too, and the console certificate.
    const Identity& authority() const { return m_ca; }
    const Identity& console() const { return m_console; }
    // The console id, GUID "D" form in lower case, and its 32 digits ("N" form).
    const std::string& consoleId() const { return m_consoleId; }
    std::string consoleIdN() const;
    const std::string& tokenKey() const { return m_tokenKey; }

private:
    Identity m_ca;
    Identity m_server;
    Identity m_console;
    Identity m_untrusted;
    std::string m_consoleId;
    std::string m_tokenKey;
};

// A new RSA-2048 identity for signing (not an authority), issued by `issuer`, valid from a day ago for ten
// years, with a random serial number unless one (its big-endian bytes) is given; a replacement console
// certificate keeps the console id as its common name.
Identity IssueIdentity(const std::string& commonName, const Identity& issuer, const std::string& serial = {});
// A new self-signed authority (RSA-2048), kept nowhere: what another vendor would sign with.
Identity IssueAuthority(const std::string& commonName);
// A TLS server identity (EC P-256) for these host names, issued by `issuer` (made at every start, never stored).
Identity IssueServerIdentity(const std::vector<std::string>& names, const Identity& issuer);
// Another reference to the same certificate and key.
Identity ShareIdentity(const Identity& identity);
// Writes the identity's certificate and key as PEM files of the folder.
void SaveIdentity(const StateFolder& folder, const std::string& certName, const std::string& keyName,
                  const Identity& identity);

std::string PemOf(X509* certificate);
// Base64 of the certificate's DER bytes.
std::string Base64DerOf(X509* certificate);
// A public key from a certificate or a PKCS#10 request, PEM or Base64 DER; null when it is neither.
KeyPtr PublicKeyOf(const std::string& certificateOrRequest);
// RSASSA-PKCS1-v1_5 (or ECDSA) with SHA-256 over the data.
bool VerifySha256(EVP_PKEY* key, const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature);
std::string HmacSha256(const std::string& key, const std::string& data);
std::string RandomBytes(size_t count);

}  // namespace console
