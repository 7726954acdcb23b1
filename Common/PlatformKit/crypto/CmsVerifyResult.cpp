/*
 * Reduces the list of OpenSSL errors from one verification to a single platform result, and turns
 * such a result into a sentence for messages. A fault in a certificate outweighs a missing anchor,
 * whatever their order in the list.
 */
#include "Common/PlatformKit/crypto/CmsVerifyResult.h"

#include <openssl/x509_vfy.h>

namespace pk::crypto {

// Anchor problems are only noted while the loop goes on; any other error returns at once, so the
// first of those decides. An unknown issuer followed by an expired certificate gives Expired, the
// unknown issuer alone NotTrusted, and an empty list Trusted.
uint32_t CmsVerifyResultFor(const std::vector<int>& errors) {
    bool selfSignedRoot = false, noPath = false;
    for (const int error : errors) {
        switch (error) {
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
                selfSignedRoot = true;
                break;
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            case X509_V_ERR_CERT_UNTRUSTED:
                noPath = true;
                break;
            // Anything wrong with a certificate itself rejects the signer, whatever the anchor.
            case X509_V_ERR_CERT_HAS_EXPIRED:
                return kCmsVerifyResultExpired;
            case X509_V_ERR_CERT_NOT_YET_VALID:
                return kCmsVerifyResultNotValidYet;
            default:
                return kCmsVerifyResultRejected;
        }
    }
    // If both were noted, the self-signed root wins, being the more specific finding.
    if (selfSignedRoot) return kCmsVerifyResultInvalidAnchor;
    if (noPath) return kCmsVerifyResultNotTrusted;
    return kCmsVerifyResultTrusted;
}

const char* CmsVerifyResultText(uint32_t result) {
    switch (result) {
        case kCmsVerifyResultTrusted:
            return "The certificate chain is trusted.";
        case kCmsVerifyResultInvalidAnchor:
            return "The certificate chain ends in an anchor that is not trusted.";
        case kCmsVerifyResultNotTrusted:
            return "The certificate chain is not trusted.";
        case kCmsVerifyResultExpired:
            return "A certificate of the chain has expired.";
        case kCmsVerifyResultNotValidYet:
            return "A certificate of the chain is not yet valid.";
        // Shared by kCmsVerifyResultRejected and numbers not listed above.
        default:
            return "The certificate chain was rejected.";
    }
}

}  // namespace pk::crypto
