#pragma once
// Which request header fields may be sent: a field is written as "name: value" followed by CR LF, so a
// control character would end it early and start another, and a name that is not a token is no name.

#include <string_view>

namespace pk::http {

// RFC 9110 token: one or more of ASCII letters, digits and "!#$%&'*+-.^_`|~".
bool IsToken(std::string_view text);
// Any byte below 0x20 (CR, LF, NUL, TAB among them) or DEL.
bool HasControlCharacter(std::string_view text);
// A token name and a value without a control character.
bool IsSafeHeaderField(std::string_view name, std::string_view value);

}  // namespace pk::http
