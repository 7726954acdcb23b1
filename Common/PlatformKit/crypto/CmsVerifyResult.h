#pragma once
// Signer status and certificate verify result of a CMS signer, in the platform's numbers, and how
// OpenSSL's verification errors map onto them.

#include <cstdint>
#include <vector>

namespace pk::crypto {

inline constexpr int32_t kCMSSignerUnsigned = 0;
inline constexpr int32_t kCMSSignerValid = 1;
inline constexpr int32_t kCMSSignerNeedsDetachedContent = 2;
inline constexpr int32_t kCMSSignerInvalidSignature = 3;
inline constexpr int32_t kCMSSignerInvalidCert = 4;
inline constexpr int32_t kCMSSignerInvalidIndex = 5;

inline constexpr uint32_t kCmsVerifyResultTrusted = 0;
inline constexpr uint32_t kCmsVerifyResultInvalidAnchor = 0x80012112;  // ends in a self-signed root, not an anchor
inline constexpr uint32_t kCmsVerifyResultNotTrusted = 0x8001212A;     // no path to any root
// Rejected chains.
inline constexpr uint32_t kCmsVerifyResultExpired = 0x8001210A;
inline constexpr uint32_t kCmsVerifyResultNotValidYet = 0x8001210B;
inline constexpr uint32_t kCmsVerifyResultRejected = 0x8001210C;

// The verify result of all errors one verification reported (OpenSSL X509_V_ERR_* codes).
uint32_t CmsVerifyResultFor(const std::vector<int>& errors);
const char* CmsVerifyResultText(uint32_t result);

}  // namespace pk::crypto
