// Text encodings at the edges: strings inside the system are UTF-8; bytes from outside that are not must
// be refused or converted where they come in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ns {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text);
// Strict UTF-8 without a NUL, as every text inside the system is: both checks in one pass.
bool isCleanText(std::string_view text);
// The bytes read as ISO Latin-1 (every byte is the code point of its value), in UTF-8.
std::string utf8FromLatin1(std::string_view bytes);

// A text's integer value as the platform's strings read it: leading blanks, an optional sign, then digits
// up to the first other character; 0 without digits; saturated at the limits.
int64_t integerValue(std::string_view text);
// The same, saturated at the limits of 32 bits.
int32_t intValue(std::string_view text);

}  // namespace ns
