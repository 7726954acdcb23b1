#pragma once
// CMS (PKCS#7) SignedData messages with encapsulated content: verification of their signers.
// A signer is accepted when its signature verifies, even if its certificate chain does not reach a trusted
// anchor (the caller establishes who the signer is); an expired, not yet valid or otherwise bad chain
// rejects it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Common/PlatformKit/crypto/Certificate.h"

namespace pk::crypto {

class CCmsMessage {
public:
    // True when a signer of the message is the reference certificate (byte for byte) and its signature
    // verifies (S/MIME policy); the content is then written to `content`, else `content` is left as it was.
    // Never throws for a bad message.
    static bool TryVerifyMessage(const uint8_t* message, size_t length, const CCertificate& reference,
                                 std::vector<uint8_t>& content);
};

struct CSignedCms {
    std::vector<uint8_t> content;            // empty when the message carries none
    std::vector<CCertificate> certificates;  // every certificate carried, in message order
    std::vector<CCertificate> signers;       // the certificate of each signer, in signer order

    // Verifies every signer (basic X.509 policy); any failure throws CInvalidOperationException.
    static CSignedCms DecodeAndVerify(const uint8_t* message, size_t length);
};

}  // namespace pk::crypto
