#include "Fetchling/Service/ResponseHeaders.h"

#include <strings.h>

#include "Frameworks/Foundation/Text.h"

namespace fetchling {

namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Header fields are bytes; the response carries them as text. Bytes that are not UTF-8 are read as ISO
// Latin-1, the historical charset of field values, rather than travel on as text no peer can decode. A NUL
// (which no text may carry to a client) is dropped.
std::string headerText(std::string_view bytes) {
    std::string text = ns::isValidUTF8(bytes) ? std::string(bytes) : ns::utf8FromLatin1(bytes);
    std::erase(text, '\0');
    return text;
}

}  // namespace

bool ResponseHeaders::addLine(std::string_view line) {
    const size_t length = line.size();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (startsWithNoCase(line, "HTTP/")) {
        fields_.clear();
        bytes_ = 0;
        return true;
    }
    bytes_ += length;
    if (bytes_ > kMaxBytes) return false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return true;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string name = headerText(line.substr(0, colon));
    // The value model reserves "$class" for the kinds a property list lacks: such a field would make the
    // whole response impossible to hand to the client.
    if (name.empty() || name == "$class") return true;
    fields_.emplace_back(std::move(name), headerText(value));
    return true;
}

ns::Dictionary ResponseHeaders::dictionary() const {
    ns::Dictionary fields;
    for (const auto& [name, value] : fields_) {
        auto it = fields.find(name);
        if (it == fields.end())
            fields.emplace(name, ns::Value(value));
        else if (const std::string* s = it->second.string())
            it->second = ns::Value(*s + ", " + value);
    }
    return fields;
}

std::vector<AuthenticationMethod> ResponseHeaders::offeredChallenges() const {
    std::vector<AuthenticationMethod> methods;
    for (const auto& [name, value] : fields_) {
        if (::strcasecmp(name.c_str(), "WWW-Authenticate") != 0) continue;
        if (startsWithNoCase(value, "NTLM"))
            methods.push_back(AuthenticationMethod::NTLM);
        else if (startsWithNoCase(value, "Negotiate"))
            methods.push_back(AuthenticationMethod::Negotiate);
        else if (startsWithNoCase(value, "Basic"))
            methods.push_back(AuthenticationMethod::HTTPBasic);
        else if (startsWithNoCase(value, "Digest"))
            methods.push_back(AuthenticationMethod::HTTPDigest);
    }
    return methods;
}

}  // namespace fetchling
