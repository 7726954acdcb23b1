/*
 * Reduces PEM text to its Base64 body by deleting certificate boundary markers and line breaks;
 * other characters, spaces included, stay.
 */
#include "Common/PlatformKit/core/PemArmor.h"

namespace pk {

namespace {

void removeAll(std::string& text, std::string_view what) {
    // Searching resumes at the cut, so adjacent matches also go; the searched text must not be
    // empty, or the loop would never end.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

}  // namespace

std::string StripPEMArmor(std::string_view text) {
    std::string out(text);
    for (std::string_view boundary : {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----",
                                      "-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----"})
        removeAll(out, boundary);
    removeAll(out, "\n");
    removeAll(out, "\r");
    return out;
}

}  // namespace pk
