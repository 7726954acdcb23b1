/*
 * Walks the text one byte at a time, trying every name at the current position before copying a
 * byte.
 */
#include "Mac/Common/Utility/FillTemplate.h"

std::string FillTemplate(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        bool replaced = false;
        for (const auto& [name, value] : values) {
            // An empty name would match without advancing and loop forever.
            if (!name.empty() && text.substr(at, name.size()) == name) {
                out += value;
                at += name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[at++];
    }
    return out;
}
