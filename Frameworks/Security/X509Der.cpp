/*
 * Wraps OpenSSL's DER encoder and decoder, turning failures into empty bytes or null.
 */
#include "Frameworks/Security/X509Der.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/x509.h>

namespace sec {

ns::Data certificateDer(const X509* cert) {
    ns::Data out;
    if (!cert) return out;
    unsigned char* der = nullptr;
    // Given a null der, i2d_X509 allocates the buffer itself, hence the free below.
    const int length = i2d_X509(cert, &der);
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
    return out;
}

X509* parseCertificateDer(const uint8_t* der, size_t length) {
    if (!der || length == 0 || length > static_cast<size_t>(LONG_MAX)) return nullptr;
    // d2i_X509 advances p past what it parsed: 901 bytes holding a 900-byte certificate leave p
    // one short.
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length));
    if (cert && p != der + length) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

}  // namespace sec
