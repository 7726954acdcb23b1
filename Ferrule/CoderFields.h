// Reading and writing the coder keys of Ferrule's classes, with the platform coder's rules for absent keys:
// an absent object is nil, an absent integer 0, an absent BOOL NO.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Frameworks/Foundation/Value.h"

namespace ferrule {

// The object of a class, or nullptr for nil, another kind or another class.
inline const ns::CodedObject* objectOfClass(const ns::Value& value, std::string_view className) {
    const ns::CodedObject* object = value.object();
    return object && object->className == className ? object : nullptr;
}

inline const ns::Value* field(const ns::CodedObject& object, std::string_view key) {
    auto it = object.fields.find(key);
    return it == object.fields.end() ? nullptr : &it->second;
}

// A text under the key, else nil (absent or of another class).
inline std::optional<std::string> textField(const ns::CodedObject& object, std::string_view key) {
    const ns::Value* value = field(object, key);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

inline std::optional<ns::URL> urlField(const ns::CodedObject& object, std::string_view key) {
    const ns::Value* value = field(object, key);
    if (!value || !value->url()) return std::nullopt;
    return *value->url();
}

// An integer key: 0 when absent; nullopt when it holds anything but a signed 64-bit integer.
inline std::optional<int64_t> integerField(const ns::CodedObject& object, std::string_view key) {
    const ns::Value* value = field(object, key);
    if (!value) return 0;
    if (!value->isInteger()) return std::nullopt;
    return value->int64Value();  // nullopt above INT64_MAX
}

// A BOOL key: NO when absent; nullopt when it holds anything but a boolean or an integer.
inline std::optional<bool> boolField(const ns::CodedObject& object, std::string_view key) {
    const ns::Value* value = field(object, key);
    if (!value) return false;
    if (!value->isBool() && !value->isInteger()) return std::nullopt;
    return value->boolValue();
}

// Writes an object under its key; nil writes nothing (a coded object's fields hold no nil).
inline void put(ns::Dictionary& fields, std::string_view key, ns::Value value) {
    if (!value.isEmpty()) fields.emplace(std::string(key), std::move(value));
}

// The length of a text as the platform's strings count it (UTF-16 units), from UTF-8.
inline std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char byte : text) {
        if ((byte & 0xC0) == 0x80) continue;  // continuation byte
        units += (byte >= 0xF0) ? 2 : 1;      // four-byte sequences need a surrogate pair
    }
    return units;
}

}  // namespace ferrule
