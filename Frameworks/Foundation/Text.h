// Text encodings at the edges: strings inside the system are UTF-8; bytes from outside that are not must
// be refused or converted where they come in.
#pragma once

#include <string>
#include <string_view>

namespace ns {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text);
// The bytes read as ISO Latin-1 (every byte is the code point of its value), in UTF-8.
std::string utf8FromLatin1(std::string_view bytes);

}  // namespace ns
