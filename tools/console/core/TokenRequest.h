#pragma once
// The token service's reading of a client-credentials request: the Basic authorization header, the form
// body and the agent's identity URI. Everything here reads outside bytes: bounded, and every refusal says why.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace console {

inline constexpr size_t kMaxFieldLength = 16 * 1024;

struct ParseResult {
    bool ok = false;
    std::string error;  // why not, when !ok
};

// "Basic <Base64 of form-encoded id ':' form-encoded secret>".
struct BasicCredentials : ParseResult {
    std::string clientId;
    std::string clientSecret;
};
BasicCredentials ParseBasicAuthorization(const std::string& header);

// application/x-www-form-urlencoded pairs; a repeated name is refused (RFC 6749 3.1).
struct FormFields : ParseResult {
    std::map<std::string, std::string> fields;
};
FormFields ParseForm(const std::string& body);

// qv.site://<host>/agent/<agent id>?createTime=<round-trip time>&owningConsole=<32 hex digits>
struct ClientIdentity : ParseResult {
    std::string host;
    std::string agentId;
    std::string createTime;
    std::string owningConsole;
};
ClientIdentity ParseClientId(const std::string& clientId);

// Percent-decoding of a form value ('+' is a blank); none for a malformed escape.
std::optional<std::string> FormDecode(const std::string& text);
// Canonical standard Base64 with padding (unused bits zero), nothing else; none otherwise.
std::optional<std::vector<uint8_t>> DecodeBase64(const std::string& text);
std::string EncodeBase64(const std::vector<uint8_t>& bytes);
std::string EncodeBase64Url(const std::string& bytes);  // no padding
// UTF-16LE code units of UTF-8 text; none for text that is not UTF-8.
std::optional<std::vector<uint8_t>> Utf16LeOf(const std::string& text);

}  // namespace console
