// How the platform's objects answer boolValue and longLongValue: a number as ns::Value reads it, or a text
// read from its start after blanks. Settings read from user defaults and dictionaries go through these.
#pragma once

#include <cstdint>
#include <optional>

#include "Frameworks/Foundation/Value.h"

namespace ns {

// A number (not 0); a text that begins with Y, y, T, t or a digit 1-9 (true) or anything else (false);
// nullopt for every other kind.
std::optional<bool> objectBoolValue(const Value& value);
// A number (reals truncated); a text's leading decimal integer, saturated, or 0 when there is none; nullopt
// for every other kind.
std::optional<int64_t> longLongValue(const Value& value);

}  // namespace ns
