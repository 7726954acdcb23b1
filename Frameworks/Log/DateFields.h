// A guard for parsing outside text with the date library (date::parse, date::from_stream).
#pragma once

#include <string>
#include <string_view>

namespace datetext {

// The date library reads the seconds of %S and %T into an uninitialised local and converts it even when
// that read failed, and negates the never-read offset of a %z after a lone '-': undefined behaviour on
// outside text. True when each such field of `format` starts in `text` with what that read needs (the text
// read up to it with the format before it); only then may the text be handed to the library.
bool fieldsReadable(const std::string& text, std::string_view format);

}  // namespace datetext
