#pragma once
// The one place where platform values and portable values cross: convertNativeToX (platform →
// portable) and convertXToNative (portable → platform). Other value types (GUIDs, date-times, URLs) add
// their own overloads beside their types.
//
// A nil platform value is a null pointer: pass the pointers ns::Value hands out
// (convertNativeToX(value.string()), value.array(), value.data()).

#include <cstdint>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Value.h"

// Platform → portable. nil gives the empty portable value; nothing throws.
std::string convertNativeToX(const std::string* string);  // "" when nil or not UTF-8
std::string convertNativeToX(const std::string& string);
std::vector<std::string> convertNativeToX(const ns::Array* array);  // elements that are not strings give ""
std::vector<std::string> convertNativeToX(const ns::Array& array);
std::vector<uint8_t> convertNativeToX(const ns::Data* data);
std::vector<uint8_t> convertNativeToX(const ns::Data& data);

// Portable → platform.
ns::Value convertXToNative(const std::string& string);  // nil when the bytes are not UTF-8
// An element that is not UTF-8 keeps its place, its undecodable bytes replaced by U+FFFD.
ns::Value convertXToNative(const std::vector<std::string>& strings);
ns::Value convertXToNative(const std::vector<uint8_t>& bytes);  // empty bytes give empty data, not nil
