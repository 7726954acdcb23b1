#pragma once
// The one conversion between certificate objects and their DER bytes, for every user of OpenSSL's
// certificates in the agent (OpenSSL's types are only named here, not included).

#include <cstddef>
#include <cstdint>

#include "Frameworks/Foundation/Value.h"

typedef struct x509_st X509;

namespace sec {

// The DER bytes of a certificate object; empty when there is none or it cannot be encoded.
ns::Data certificateDer(const X509* cert);

// A new certificate object (the caller frees it) of bytes that are exactly one DER certificate, else null:
// trailing bytes make them something else.
X509* parseCertificateDer(const uint8_t* der, size_t length);
inline X509* parseCertificateDer(const ns::Data& der) { return parseCertificateDer(der.data(), der.size()); }

}  // namespace sec
