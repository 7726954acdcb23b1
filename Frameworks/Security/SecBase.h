#pragma once
// The status type of the Security stand-in, the statuses it and its callers use (the platform's numbers,
// so that reports read the same), and the one text for each.

#include <cstdint>
#include <string>

namespace sec {

using OSStatus = int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecUnimplemented = -4;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecAllocate = -108;
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecReadOnly = -25292;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecNoSuchKeychain = -25294;
inline constexpr OSStatus errSecInvalidKeychain = -25295;
inline constexpr OSStatus errSecDuplicateKeychain = -25296;
inline constexpr OSStatus errSecDuplicateCallback = -25297;
inline constexpr OSStatus errSecInvalidCallback = -25298;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecBufferTooSmall = -25301;
inline constexpr OSStatus errSecNoSuchClass = -25306;
inline constexpr OSStatus errSecNoDefaultKeychain = -25307;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecKeySizeNotAllowed = -25311;
inline constexpr OSStatus errSecDataNotAvailable = -25316;
inline constexpr OSStatus errSecUnknownFormat = -25257;
inline constexpr OSStatus errSecPassphraseRequired = -25260;
inline constexpr OSStatus errSecNoTrustSettings = -25263;
inline constexpr OSStatus errSecInternalComponent = -2070;
inline constexpr OSStatus errSecNoConfigurationPath = -2063;
inline constexpr OSStatus errSecInvalidCertificateRef = -67690;
inline constexpr OSStatus errSecDecode = -26275;
inline constexpr OSStatus errAuthorizationDenied = -60007;

// Code signing.
inline constexpr OSStatus errSecCSUnimplemented = -67072;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
inline constexpr OSStatus errSecCSUnsupportedGuestAttributes = -67067;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSGuestInvalid = -67063;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSSignatureUnsupported = -67059;
inline constexpr OSStatus errSecCSReqInvalid = -67052;
inline constexpr OSStatus errSecCSReqFailed = -67050;
// The signer's chain does not end in a code-signing anchor, or a certificate of it is unusable.
inline constexpr OSStatus CSSMERR_TP_NOT_TRUSTED = static_cast<OSStatus>(0x8001212A);
inline constexpr OSStatus CSSMERR_TP_CERT_EXPIRED = static_cast<OSStatus>(0x8001210A);
inline constexpr OSStatus CSSMERR_TP_CERT_NOT_VALID_YET = static_cast<OSStatus>(0x8001210B);

// A text for every status above; "OSStatus <n>" for any other.
std::string SecCopyErrorMessageString(OSStatus status);

}  // namespace sec
