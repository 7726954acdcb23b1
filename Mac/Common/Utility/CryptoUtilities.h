#pragma once
// Small digest and cipher helpers of the platform layer: hexadecimal and Base64 fingerprints of texts,
// text-keyed AES for protected data, and the registration error for an untrusted server certificate.
//
// encryptData/decryptData: AES-256-CBC, PKCS#7 padding, all-zero IV. The key is the text's UTF-8 bytes
// followed by zero bytes up to 32 when the text has at most 31 bytes; a longer text (a UUID text, the
// usual case) is replaced by the SHA-256 of its UTF-8 bytes. Data protected under one rule is readable
// only under the same rule.

#include <optional>
#include <string>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

// Lower-case hexadecimal, two characters per byte, no separators.
std::string base16(const ns::Data& data);
// SHA-1 of the text's UTF-8 bytes as 40 lower-case hexadecimal characters.
std::string sha1Base16String(const std::string& text);
// SHA-256 of the text's UTF-8 bytes in Base64 (44 characters); nothing when the text is not UTF-8.
std::optional<std::string> sha256Base64String(const std::string& text);
// Nothing when the cipher fails (for decryption: data that was not encrypted under this key).
std::optional<ns::Data> encryptData(const ns::Data& data, const std::string& key);
std::optional<ns::Data> decryptData(const ns::Data& data, const std::string& key);
// Domain "com.brellix.qvagentd.registration", code -999, "Certificate" = the text ("Certificate not
// available" when empty).
ns::ErrorPtr formUntrustedCertificateError(const std::string& base64Certificate);

class CryptoUtilities {
public:
    static std::string sha1Base16String(const std::string& text) { return ::sha1Base16String(text); }
};
