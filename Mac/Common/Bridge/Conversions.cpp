/*
 * Converts strings, string lists and byte buffers between ns values and standard C++ types,
 * checking text for UTF-8 on the way. A single string that fails the check is dropped whole, while
 * a list element bound for the platform is repaired by ReplaceInvalidUtf8, so the list keeps its
 * length and order.
 */
#include "Mac/Common/Bridge/Conversions.h"

#include "Frameworks/Foundation/Text.h"
#include "Mac/Common/Bridge/TextRepair.h"

// Keeps every well-formed sequence and replaces each undecodable byte by U+FFFD.
std::string bridge_details::ReplaceInvalidUtf8(const std::string& text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t length = 1;
        const unsigned char lead = static_cast<unsigned char>(text[pos]);
        // The lead byte sets the expected length: 0xC3 gives 2, 0xE2 gives 3. ASCII and stray
        // continuation bytes stay at 1, and the validity check below tells them apart.
        if (lead >= 0xF0)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        const std::string sequence = text.substr(pos, length);
        // substr clips at the end of the text, so the length test keeps pos from running past it.
        if (length <= text.size() - pos && ns::isValidUTF8(sequence)) {
            out += sequence;
            pos += length;
        } else {
            // Stepping one byte, not the whole expected length, lets good bytes after a bad lead
            // survive: in "a\xFFb" the 0xFF asks for 4 bytes, is replaced alone, and "b" is kept.
            out += "\xEF\xBF\xBD";
            pos += 1;
        }
    }
    return out;
}

std::string convertNativeToX(const std::string* string) { return string ? convertNativeToX(*string) : std::string(); }

std::string convertNativeToX(const std::string& string) { return ns::isValidUTF8(string) ? string : std::string(); }

std::vector<std::string> convertNativeToX(const ns::Array* array) {
    return array ? convertNativeToX(*array) : std::vector<std::string>();
}

std::vector<std::string> convertNativeToX(const ns::Array& array) {
    std::vector<std::string> strings;
    strings.reserve(array.size());
    // string() is null for an element of another kind, which selects the pointer overload and adds
    // "", so indices still match the source array.
    for (const auto& element : array) strings.push_back(convertNativeToX(element.string()));
    return strings;
}

std::vector<uint8_t> convertNativeToX(const ns::Data* data) { return data ? *data : std::vector<uint8_t>(); }

std::vector<uint8_t> convertNativeToX(const ns::Data& data) { return data; }

ns::Value convertXToNative(const std::string& string) {
    return ns::isValidUTF8(string) ? ns::Value(string) : ns::Value();
}

ns::Value convertXToNative(const std::vector<std::string>& strings) {
    ns::Array array;
    array.reserve(strings.size());
    for (const auto& string : strings)
        array.emplace_back(ns::isValidUTF8(string) ? string : bridge_details::ReplaceInvalidUtf8(string));
    return ns::Value(std::move(array));
}

ns::Value convertXToNative(const std::vector<uint8_t>& bytes) { return ns::Value(ns::Data(bytes)); }
