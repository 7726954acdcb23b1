// Certificate parsing: every getter over DER bytes and over the same bytes read as text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/PlatformKit/crypto/Certificate.h"

namespace {
// The results are discarded, since only the running of the getters matters. The data and signature
// for VerifySignature are fixed, so the key taken from the input is what varies there.
void exercise(const pk::crypto::CCertificate& cert) {
    (void)cert.GetSubject();
    (void)cert.GetSubjectName();
    (void)cert.GetIssuer();
    (void)cert.GetIssuerName();
    (void)cert.GetNotBefore();
    (void)cert.GetNotOnOrAfter();
    (void)cert.GetSubjectKeyIdentifier();
    (void)cert.GetSubjectAlternateNames();
    (void)cert.IsEmpty();
    (void)cert.GetThumbprint();
    (void)cert.GetPublicKeyLength();
    (void)cert.VerifySignature({1, 2, 3}, {4, 5, 6}, pk::crypto::SignatureHashAlgorithm::SHA256);
}
}  // namespace

// The string is built with an explicit length, so zero bytes in the input reach the text
// constructor as well.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    exercise(pk::crypto::CCertificate(std::vector<uint8_t>(data, data + size)));
    exercise(pk::crypto::CCertificate(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
