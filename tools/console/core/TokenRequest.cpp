/*
 * Turns the text of a token request into checked values in layers, from raw escapes and Base64 up
 * to an agent's identity. The low-level decoders return an empty optional on malformed input, and
 * the parsers built on them turn that into a result with ok false and a reason. The credentials
 * parser yields the client id that the identity parser then takes apart, and the identity parser
 * hands its query to the form parser. The functions share no mutable state, so their order is set
 * by which output feeds which input.
 */
#include "tools/console/core/TokenRequest.h"

namespace console {

namespace {

// Returns -1 for a character that is not a hexadecimal digit, so callers must test the sign before
// combining digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The inverse of base64Value: the character at index i is the one for which that function returns
// i. A change to one needs the same change in the other.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' is deliberately no digit here and gives -1; DecodeBase64 handles padding itself before
// calling this.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// ok keeps its default of false and the other fields stay empty, so a refusal never carries
// half-parsed values. Callers must test ok before using a field.
template <typename Result>
Result refuse(std::string why) {
    Result result;
    result.error = std::move(why);
    return result;
}

}  // namespace

std::optional<std::string> FormDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // Both digits must exist: "%41" has size 3 and passes at i = 0, while "%4" has size 2
            // and is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            // Skips the two digits; the loop's own increment then steps past the '%'. The decoded
            // character is not scanned again, so "%2541" gives "%41" and not "A".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Works on groups of four characters, each giving 24 bits and so up to three bytes. Empty text is
// valid and gives an empty vector, so a caller that needs content must check for it.
std::optional<std::vector<uint8_t>> DecodeBase64(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding counts only in the last two places of the final group. Anywhere else '='
            // falls through to base64Value and is refused.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++padding;
                continue;
            }
            if (padding != 0) return std::nullopt;  // data after padding
            v[j] = base64Value(c);
            if (v[j] < 0) return std::nullopt;
        }
        // "TQ==" gives 19 and 16, so n is 0x4D0000 and the single byte 0x4D comes out. "TR=="
        // gives 0x4D1000, whose low 16 bits are not zero, and is refused.
        const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        // Bits beyond the last byte must be zero: one text per byte string.
        if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (padding < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (padding < 1) out.push_back(static_cast<uint8_t>(n));
    }
    return out;
}

std::string EncodeBase64(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Rounds up to whole groups: 1 byte needs (1 + 2) / 3 * 4 = 4 characters, and 4 bytes need 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = bytes.size() - i;
        // Absent bytes of the last group stay zero in n, which gives the zero unused bits
        // DecodeBase64 insists on. The byte 0x4D becomes "TQ==".
        uint32_t n = uint32_t(bytes[i]) << 16;
        if (left > 1) n |= uint32_t(bytes[i + 1]) << 8;
        if (left > 2) n |= bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += left > 1 ? kAlphabet[(n >> 6) & 63] : '=';
        out += left > 2 ? kAlphabet[n & 63] : '=';
    }
    return out;
}

std::string EncodeBase64Url(const std::string& bytes) {
    std::string out = EncodeBase64(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// Decodes one code point per round, checks it, then writes one or two 16-bit units, low byte
// first. The strict checks matter because the result is what a signature is verified over:
// malformed text is refused, not replaced by substitute characters.
std::optional<std::vector<uint8_t>> Utf16LeOf(const std::string& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 2);
    const auto unit = [&out](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (size_t i = 0; i < text.size();) {
        const auto b0 = static_cast<uint8_t>(text[i]);
        uint32_t cp;
        size_t length;
        if (b0 < 0x80) {
            cp = b0;
            // The lead byte fixes the sequence length. 0xC0 and 0xC1 are left out because they
            // could only start overlong forms of ASCII, and bytes above 0xF4 because they would
            // lie beyond U+10FFFF.
            length = 1;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            cp = b0 & 0x1F;
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            cp = b0 & 0x0F;
            length = 3;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            cp = b0 & 0x07;
            length = 4;
        } else {
            return std::nullopt;
        }
        // Must come before the loop below, which reads length - 1 further bytes.
        if (i + length > text.size()) return std::nullopt;
        for (size_t j = 1; j < length; ++j) {
            const auto b = static_cast<uint8_t>(text[i + j]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Two-byte overlong forms are already excluded by the lead byte range, so only lengths 3
        // and 4 are tested. Encoded surrogates are refused too, as they are not characters in
        // UTF-8.
        const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00,
            // written as 3D D8 00 DE.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += length;
    }
    return out;
}

BasicCredentials ParseBasicAuthorization(const std::string& header) {
    static const std::string prefix = "Basic ";
    if (header.size() > 4 * kMaxFieldLength) return refuse<BasicCredentials>("authorization too long");
    if (header.compare(0, prefix.size(), prefix) != 0) return refuse<BasicCredentials>("not Basic authorization");
    const auto decoded = DecodeBase64(header.substr(prefix.size()));
    if (!decoded) return refuse<BasicCredentials>("authorization is not Base64");
    const std::string pair(decoded->begin(), decoded->end());
    // The split comes before the form decoding, so a ':' inside the id, as in its URI scheme, has
    // to arrive as %3A. Decoding first would cut the id at its own colon.
    const size_t colon = pair.find(':');
    if (colon == std::string::npos) return refuse<BasicCredentials>("authorization without ':'");
    auto id = FormDecode(pair.substr(0, colon));
    auto secret = FormDecode(pair.substr(colon + 1));
    if (!id || !secret) return refuse<BasicCredentials>("malformed escape in authorization");
    if (id->empty()) return refuse<BasicCredentials>("empty client id");
    BasicCredentials result;
    result.ok = true;
    result.clientId = std::move(*id);
    result.clientSecret = std::move(*secret);
    return result;
}

// Empty items are skipped, so "a=1&&b" gives a with "1" and b with an empty value. An empty body
// is accepted with no fields; callers check for the names they need.
FormFields ParseForm(const std::string& body) {
    if (body.size() > 4 * kMaxFieldLength) return refuse<FormFields>("body too long");
    FormFields result;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string item = body.substr(start, end - start);
        start = end + 1;
        if (item.empty()) {
            if (end == body.size()) break;
            continue;
        }
        const size_t equals = item.find('=');
        // Without '=' equals is npos and substr takes the whole item as the name. Only the first
        // '=' separates, so "x=a=b" has the value "a=b".
        auto name = FormDecode(item.substr(0, equals));
        auto value = FormDecode(equals == std::string::npos ? std::string() : item.substr(equals + 1));
        if (!name || !value) return refuse<FormFields>("malformed escape in body");
        // Names are compared after decoding, so "a" and "%61" count as a repetition.
        if (!result.fields.emplace(std::move(*name), std::move(*value)).second)
            return refuse<FormFields>("repeated form field");
        if (end == body.size()) break;
    }
    result.ok = true;
    return result;
}

// Expects the client id with the form encoding of the header already removed. The agent id and the
// query items carry their own layer of escapes, which is decoded here after the URI has been
// split, so an escaped '?' or '&' cannot move a boundary.
ClientIdentity ParseClientId(const std::string& clientId) {
    static const std::string scheme = "qv.site://";
    if (clientId.size() > kMaxFieldLength) return refuse<ClientIdentity>("client id too long");
    if (clientId.compare(0, scheme.size(), scheme) != 0)
        return refuse<ClientIdentity>("client id is not a qv.site URI");
    const size_t pathStart = clientId.find('/', scheme.size());
    if (pathStart == std::string::npos) return refuse<ClientIdentity>("client id without path");
    const size_t queryStart = clientId.find('?', pathStart);
    if (queryStart == std::string::npos) return refuse<ClientIdentity>("client id without query");
    ClientIdentity result;
    result.host = clientId.substr(scheme.size(), pathStart - scheme.size());
    // Also catches a '?' before the first '/', which the search for the path would otherwise have
    // taken into the host.
    for (const char c : result.host) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed) return refuse<ClientIdentity>("client id host has other characters");
    }
    static const std::string agentPrefix = "/agent/";
    const std::string path = clientId.substr(pathStart, queryStart - pathStart);
    if (path.compare(0, agentPrefix.size(), agentPrefix) != 0)
        return refuse<ClientIdentity>("client id path is not /agent/");
    auto agentId = FormDecode(path.substr(agentPrefix.size()));
    if (!agentId) return refuse<ClientIdentity>("malformed escape in client id path");
    result.agentId = std::move(*agentId);
    const std::string query = clientId.substr(queryStart + 1);
    const FormFields items = ParseForm(query);
    if (!items.ok) return refuse<ClientIdentity>("client id query: " + items.error);
    // The count of two together with both names means exactly these items, so an additional one is
    // refused.
    if (items.fields.size() != 2 || !items.fields.count("createTime") || !items.fields.count("owningConsole"))
        return refuse<ClientIdentity>("client id query must hold createTime and owningConsole");
    result.createTime = items.fields.at("createTime");
    result.owningConsole = items.fields.at("owningConsole");
    // The digits keep the case they were sent in, so a comparison must fold it, as
    // TokenService::handle does.
    if (result.owningConsole.size() != 32) return refuse<ClientIdentity>("owningConsole is not 32 hexadecimal digits");
    for (const char c : result.owningConsole)
        if (hexValue(c) < 0) return refuse<ClientIdentity>("owningConsole is not 32 hexadecimal digits");
    result.ok = true;
    return result;
}

}  // namespace console
