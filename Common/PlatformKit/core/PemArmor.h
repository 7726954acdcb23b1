#pragma once

#include <string>
#include <string_view>

namespace pk {

// The Base64 body of a PEM certificate or certificate request on one line.
std::string StripPEMArmor(std::string_view text);

}  // namespace pk
