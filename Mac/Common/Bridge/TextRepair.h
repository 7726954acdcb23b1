#pragma once
// Library-internal: texts that must reach the platform even when they are not valid UTF-8.

#include <string>

namespace bridge_details {
// The text with every undecodable byte replaced by U+FFFD.
std::string ReplaceInvalidUtf8(const std::string& text);
}  // namespace bridge_details
