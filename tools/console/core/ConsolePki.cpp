/*
 * Provides the console's keys and certificates and the OpenSSL helpers around them. Constructing
 * the PKI loads each identity from the state folder or makes and stores it: first the authority,
 * then the server and console certificates it signs. The console id is read from the console
 * certificate, and the token key is kept beside it. One more server identity, from an authority
 * that is never stored, is made afresh each time. The free functions issue, share, save and encode
 * identities, read public keys from text and check signatures; most failures inside OpenSSL are
 * thrown as StateError.
 */
#include "tools/console/core/ConsolePki.h"

#include <openssl/bio.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include "tools/console/core/TokenRequest.h"

namespace console {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void fail(const std::string& what) { throw StateError("console PKI: " + what); }

KeyPtr newEcKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("cannot make an EC key");
    return key;
}

// The console's key both signs and has data encrypted to it, which RSA allows with a single key;
// the TLS server keys are EC.
KeyPtr newRsaKey() {
    KeyPtr key(EVP_RSA_gen(2048));
    if (!key) fail("cannot make an RSA key");
    return key;
}

// The context lets OpenSSL compute values from the certificates: "hash" reads the subject's public
// key and "keyid" the issuer's key identifier. Both must therefore be set before the call.
// X509_add_ext stores a copy, so the extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!extension || X509_add_ext(cert, extension, -1) != 1) fail("cannot add an extension");
    X509_EXTENSION_free(extension);
}

// Issued by `issuer` (self-signed when null), valid from a day ago for ten years.
CertPtr makeCertificate(const std::string& commonName, EVP_PKEY* key, const Identity* issuer, bool authority,
                        bool server, const std::string& givenSerial = {},
                        const std::string& altNames = "DNS:localhost,IP:127.0.0.1") {
    CertPtr cert(X509_new());
    if (!cert) fail("out of memory");
    // The field counts from zero: 2 means version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    // A given serial is raw bytes, highest first, not hex text. For a random one the top bit is
    // cleared, because DER would otherwise put a zero byte in front to keep the number positive,
    // making it 17 bytes long.
    const std::string serial = givenSerial.empty() ? RandomBytes(16) : givenSerial;
    BIGNUM* number = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), int(serial.size()), nullptr);
    if (givenSerial.empty()) BN_clear_bit(number, 127);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Starting a day back lets a peer whose clock is somewhat behind accept a new certificate at
    // once.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // For a self-signed certificate the issuer is the certificate itself, so its subject name has
    // to be filled in before it is copied as the issuer name.
    X509* issuerCert = issuer ? issuer->certificate.get() : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
    addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    if (issuer) addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
    if (authority) {
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    }
    if (server) {
        addExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
        // TLS clients match the host against these names rather than the common name.
        addExtension(cert.get(), issuerCert, NID_subject_alt_name, altNames.c_str());
    }
    EVP_PKEY* signingKey = issuer ? issuer->key.get() : key;
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's size, so zero or less is a failure.
    if (X509_sign(cert.get(), signingKey, EVP_sha256()) <= 0) fail("cannot sign a certificate");
    return cert;
}

// The PEM text is not encrypted: no cipher or passphrase is given. The memory belongs to the BIO,
// so it is copied into the string before the BIO is freed.
std::string keyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("cannot write a key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(size));
}

// The identity the two files hold, or a new one written to them.
Identity loadOrMake(const StateFolder& folder, const std::string& certName, const std::string& keyName,
                    const std::function<Identity()>& make) {
    const auto certText = folder.read(certName);
    const auto keyText = folder.read(keyName);
    // Both files are needed; if either is missing, a new pair replaces whatever is there. A pair
    // that is present but does not parse is an error instead, so a damaged identity is not
    // silently exchanged for another.
    if (certText && keyText) {
        BioPtr certBio(BIO_new_mem_buf(certText->data(), int(certText->size())));
        BioPtr keyBio(BIO_new_mem_buf(keyText->data(), int(keyText->size())));
        Identity identity{CertPtr(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)),
                          KeyPtr(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr))};
        if (!identity.certificate || !identity.key) fail(certName + " or " + keyName + " does not read");
        return identity;
    }
    Identity identity = make();
    // On a first run, stopping between the two writes leaves a key without a certificate, which
    // the next start treats as missing and makes anew.
    folder.write(keyName, keyPem(identity.key.get()));
    folder.write(certName, PemOf(identity.certificate.get()));
    return identity;
}

// Sixteen random bytes with the version and variant bits of a version 4 GUID set: a byte 6 of 0xFF
// becomes 0x4F and a byte 8 of 0xFF becomes 0xBF. The text has 36 lower-case characters; the
// buffer's 37th is the NUL.
std::string newGuid() {
    std::string bytes = RandomBytes(16);
    bytes[6] = char((bytes[6] & 0x0F) | 0x40);
    bytes[8] = char((bytes[8] & 0x3F) | 0x80);
    char text[37];
    // Read as unsigned, since a negative char would be widened and print as "ffffff80" instead of
    // "80".
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// Gives an empty string when there is no common name, as the buffer starts zeroed, and cuts names
// after 255 bytes.
std::string commonNameOf(X509* cert) {
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    return name;
}

}  // namespace

// An end certificate for signing and key encipherment, without server names. `serial` is raw
// bytes; when empty, a random serial is used.
Identity IssueIdentity(const std::string& commonName, const Identity& issuer, const std::string& serial) {
    KeyPtr key = newRsaKey();
    CertPtr cert = makeCertificate(commonName, key.get(), &issuer, false, false, serial);
    return Identity{std::move(cert), std::move(key)};
}

// Self-signed and held in memory alone; each call makes a new key, so two authorities of the same
// name are still different.
Identity IssueAuthority(const std::string& commonName) {
    KeyPtr key = newRsaKey();
    CertPtr cert = makeCertificate(commonName, key.get(), nullptr, true, false);
    return Identity{std::move(cert), std::move(key)};
}

Identity IssueServerIdentity(const std::vector<std::string>& names, const Identity& issuer) {
    if (names.empty()) fail("a server certificate needs a name");
    std::string altNames;
    for (const std::string& name : names) {
        // Commas and colons are syntax in the extension text: a name such as "a,DNS:b" would
        // otherwise add a second entry. Two valid names "a" and "b" give "DNS:a,DNS:b", and the
        // first also becomes the common name.
        if (name.empty() || name.find_first_of(",: \t\r\n") != std::string::npos) fail("not a host name: " + name);
        altNames += (altNames.empty() ? "DNS:" : ",DNS:") + name;
    }
    KeyPtr key = newEcKey();
    CertPtr cert = makeCertificate(names.front(), key.get(), &issuer, false, true, {}, altNames);
    return Identity{std::move(cert), std::move(key)};
}

// Copies no key material: both identities point to the same OpenSSL objects, each holding its own
// reference, so either may be destroyed first. The certificate and key must both be set.
Identity ShareIdentity(const Identity& identity) {
    X509_up_ref(identity.certificate.get());
    EVP_PKEY_up_ref(identity.key.get());
    return Identity{CertPtr(identity.certificate.get()), KeyPtr(identity.key.get())};
}

// Writes the format loadOrMake reads, so an identity saved as "console.pem" and "console-key.pem"
// is the console's at the next construction.
void SaveIdentity(const StateFolder& folder, const std::string& certName, const std::string& keyName,
                  const Identity& identity) {
    folder.write(keyName, keyPem(identity.key.get()));
    folder.write(certName, PemOf(identity.certificate.get()));
}

// Throws when the generator fails, so callers never go on with the zero-filled string.
std::string RandomBytes(size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(count)) != 1) fail("no random bytes");
    return bytes;
}

std::string PemOf(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) fail("cannot write a certificate");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(size));
}

// With a null pointer passed in, i2d_X509 allocates the buffer itself, which is why it is released
// with OPENSSL_free.
std::string Base64DerOf(X509* certificate) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    if (size <= 0) fail("cannot encode a certificate");
    const std::string text = EncodeBase64(std::vector<uint8_t>(der, der + size));
    OPENSSL_free(der);
    return text;
}

// The order matters: the makers of the server and console identities sign with m_ca, which must be
// complete by then.
ConsolePki::ConsolePki(const StateFolder& folder) {
    m_ca = loadOrMake(folder, "ca.pem", "ca-key.pem", [] {
        KeyPtr key = newEcKey();
        CertPtr cert = makeCertificate("Local Console Test Authority", key.get(), nullptr, true, false);
        return Identity{std::move(cert), std::move(key)};
    });
    m_server = loadOrMake(folder, "server.pem", "server-key.pem", [this] {
        KeyPtr key = newEcKey();
        CertPtr cert = makeCertificate("localhost", key.get(), &m_ca, false, true);
        return Identity{std::move(cert), std::move(key)};
    });
    m_console = loadOrMake(folder, "console.pem", "console-key.pem", [this] {
        KeyPtr key = newRsaKey();
        // The certificate's common name is the new console id; there is no other source for it.
        CertPtr cert = makeCertificate(newGuid(), key.get(), &m_ca, false, false);
        return Identity{std::move(cert), std::move(key)};
    });
    // Taking the id from the certificate keeps the two in step, also after another console
    // certificate was stored. The "console-id" file is a copy for readers of the folder, rewritten
    // when it is missing or differs.
    m_consoleId = commonNameOf(m_console.certificate.get());
    // Checks just the length: a GUID in text form has 32 digits and 4 hyphens.
    if (m_consoleId.size() != 36) fail("console.pem does not name a console id");
    if (folder.read("console-id") != m_consoleId) folder.write("console-id", m_consoleId);

    const auto key = folder.read("token.key");
    // The file holds the 32 raw bytes. Any other length, even 33, counts as no key and is
    // overwritten with a new one.
    if (key && key->size() == 32) {
        m_tokenKey = *key;
    } else {
        m_tokenKey = RandomBytes(32);
        folder.write("token.key", m_tokenKey);
    }

    // This authority signs one certificate and is then dropped. The result has the right host name
    // and dates, so a client that trusts m_ca alone has just the unknown issuer to refuse it for.
    Identity otherAuthority{nullptr, newEcKey()};
    otherAuthority.certificate =
        makeCertificate("Untrusted Test Authority", otherAuthority.key.get(), nullptr, true, false);
    KeyPtr untrustedKey = newEcKey();
    m_untrusted.certificate = makeCertificate("localhost", untrustedKey.get(), &otherAuthority, false, true);
    m_untrusted.key = std::move(untrustedKey);
}

// The id without hyphens: 32 digits from the 36 characters.
std::string ConsolePki::consoleIdN() const {
    std::string digits;
    for (const char c : m_consoleId)
        if (c != '-') digits += c;
    return digits;
}

// Takes a certificate or a PKCS#10 request, as PEM or as Base64 DER, and returns null for anything
// else. It extracts the key and nothing more: dates, issuer and the request's own signature are
// not looked at here.
KeyPtr PublicKeyOf(const std::string& text) {
    if (text.size() > 64 * 1024) return nullptr;
    std::string der;
    if (text.find("-----BEGIN") != std::string::npos) {
        BioPtr bio(BIO_new_mem_buf(text.data(), int(text.size())));
        // The PEM reader skips blocks of other kinds, so a certificate anywhere in the text is
        // preferred to a request.
        if (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            KeyPtr key(X509_get_pubkey(cert));
            X509_free(cert);
            return key;
        }
        // The first attempt has consumed its BIO, so the search for a request needs a new one over
        // the same text.
        BioPtr again(BIO_new_mem_buf(text.data(), int(text.size())));
        if (X509_REQ* request = PEM_read_bio_X509_REQ(again.get(), nullptr, nullptr, nullptr)) {
            KeyPtr key(X509_REQ_get_pubkey(request));
            X509_REQ_free(request);
            return key;
        }
        return nullptr;
    }
    const auto bytes = DecodeBase64(text);
    if (!bytes || bytes->empty()) return nullptr;
    const unsigned char* p = bytes->data();
    if (X509* cert = d2i_X509(nullptr, &p, long(bytes->size()))) {
        // d2i_X509 moves p past what it parsed. If bytes remain, the input is more than one
        // certificate and the result is null, without trying it as a request.
        const bool whole = p == bytes->data() + bytes->size();
        KeyPtr key(whole ? X509_get_pubkey(cert) : nullptr);
        X509_free(cert);
        return key;
    }
    // Parsing works through p, so it is set back to the first byte before the second attempt.
    p = bytes->data();
    if (X509_REQ* request = d2i_X509_REQ(nullptr, &p, long(bytes->size()))) {
        const bool whole = p == bytes->data() + bytes->size();
        KeyPtr key(whole ? X509_REQ_get_pubkey(request) : nullptr);
        X509_REQ_free(request);
        return key;
    }
    return nullptr;
}

bool VerifySha256(EVP_PKEY* key, const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* keyContext = nullptr;
    bool ok = ctx && EVP_DigestVerifyInit(ctx, &keyContext, EVP_sha256(), nullptr, key) == 1;
    if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
        ok = EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1;
    // EVP_DigestVerify returns 0 for a mismatch and may return a negative number for an error, so
    // the result is compared with 1 rather than used as a truth value.
    ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Returns the 32 raw bytes, not text. Lengths are passed along, so zero bytes in the key or data
// count like any others.
std::string HmacSha256(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &size))
        fail("HMAC failed");
    return std::string(reinterpret_cast<char*>(out), size);
}

}  // namespace console
