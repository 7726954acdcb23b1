/*
 * Parses, edits and reassembles URLs. The constructor and SetScheme run text through
 * CUrlComponents::Parse, which checks each part and stores it still percent-encoded; ToString
 * joins the parts again through Assemble. Host and path are decoded by their getters and encoded
 * by their setters, while the query string passes through in encoded form. The accessors test
 * HasComponents first, since an object can be without components. Setters given unusable values
 * leave the URL as it was.
 */
#include "Common/PlatformKit/core/Url.h"

#include <optional>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/Text.h"
#include "Frameworks/Foundation/Value.h"

namespace pk {

namespace {

// Host of the URL that stands in for text that is not a URL (a reserved name, RFC 2606).
constexpr const char* kPlaceholderUrl = "https://invalid";

// None of these character sets includes "%": IsEncoded reads it as the start of an escape, and
// Encode turns a literal one into %25.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool IsPchar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@'; }
bool IsQueryChar(char c) { return IsPchar(c) || c == '/' || c == '?'; }
bool IsRegNameChar(char c) { return IsUnreserved(c) || IsSubDelim(c); }
bool IsPathChar(char c) { return IsPchar(c) || c == '/'; }
// "[...]" holding only name characters and colons: what the parser reads as an IP literal.
bool IsIpLiteral(std::string_view host) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2))
        if (!IsRegNameChar(c) && c != ':') return false;
    return true;
}
// What a query item's name or value may hold unencoded: "&" and "=" would split it, and "+" is read as a
// blank by form decoders.
bool IsQueryItemChar(char c) { return IsQueryChar(c) && c != '&' && c != '=' && c != '+'; }
bool IsEscapeChar(char c) {
    return IsUnreserved(c) || std::string_view(":/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Text made of allowed characters and well-formed %XX escapes.
template <typename Allowed>
bool IsEncoded(std::string_view text, Allowed allowed) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

// Works byte by byte, so é (C3 A9) becomes %C3%A9. Text that is already encoded gets encoded
// again: "%20" becomes "%2520".
template <typename Allowed>
std::string Encode(std::string_view text, Allowed allowed) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (allowed(c)) {
            out += c;
        } else {
            auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

// Every %XX replaced by its byte; nothing when an escape is malformed or the result is not UTF-8.
std::optional<std::string> Decode(std::string_view text) {
    auto out = ns::percentDecoded(text);
    if (!out) return std::nullopt;
    if (!ns::isValidUTF8(*out)) return std::nullopt;
    return out;
}

bool IsScheme(std::string_view text) {
    if (text.empty() || !IsAlpha(text[0])) return false;
    for (char c : text)
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// The items are views into query, which must outlive them. Empty items are kept, so "a&&b" gives
// three, but an empty query gives none.
std::vector<std::string_view> SplitItems(std::string_view query) {
    std::vector<std::string_view> items;
    if (query.empty()) return items;
    size_t start = 0;
    while (true) {
        size_t amp = query.find('&', start);
        items.push_back(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return items;
}

}  // namespace

// The components, all but the port in their percent-encoded form. Absent and empty differ: "https://"
// has an empty host, "a/b" none.
struct CUrlComponents {
    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<int32_t> port;
    std::string path;
    std::optional<std::string> query;

    // An RFC 3986 URI reference. User information and fragment are checked, then dropped: the class
    // holds neither.
    static std::optional<CUrlComponents> Parse(std::string_view text) {
        CUrlComponents result;
        std::string_view rest = text;

        // A colon ends a scheme only ahead of the first "/", "?" or "#"; in "a/b:c" it belongs to
        // the path.
        size_t colon = rest.find(':');
        size_t delimiter = rest.find_first_of("/?#");
        if (colon != std::string_view::npos && (delimiter == std::string_view::npos || colon < delimiter)) {
            // A colon in the first segment makes that segment the scheme; a relative reference may
            // not have one there.
            if (!IsScheme(rest.substr(0, colon))) return std::nullopt;
            result.scheme = std::string(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }

        size_t hash = rest.find('#');
        if (hash != std::string_view::npos) {
            if (!IsEncoded(rest.substr(hash + 1), IsQueryChar)) return std::nullopt;
            rest = rest.substr(0, hash);
        }
        size_t question = rest.find('?');
        if (question != std::string_view::npos) {
            std::string_view query = rest.substr(question + 1);
            if (!IsEncoded(query, IsQueryChar)) return std::nullopt;
            result.query = std::string(query);
            rest = rest.substr(0, question);
        }

        if (rest.substr(0, 2) == "//") {
            rest.remove_prefix(2);
            size_t slash = rest.find('/');
            std::string_view authority = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
            if (!ParseAuthority(authority, result)) return std::nullopt;
        }
        if (!IsEncoded(rest, IsPathChar)) return std::nullopt;
        result.path = std::string(rest);
        return result;
    }

    static bool ParseAuthority(std::string_view authority, CUrlComponents& result) {
        // User information is cut off before the port is sought, as it may hold a colon itself: in
        // "u:p@h:80" the port is 80.
        size_t at = authority.find('@');
        if (at != std::string_view::npos) {
            auto isUserInfo = [](char c) { return IsRegNameChar(c) || c == ':'; };
            if (!IsEncoded(authority.substr(0, at), isUserInfo)) return false;
            authority.remove_prefix(at + 1);
        }
        std::string_view host;
        std::string_view port;
        bool hasPort = false;
        if (!authority.empty() && authority[0] == '[') {
            size_t close = authority.find(']');
            if (close == std::string_view::npos || !IsIpLiteral(authority.substr(0, close + 1))) return false;
            host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return false;
                hasPort = true;
                port = after.substr(1);
            }
        } else {
            size_t portColon = authority.find(':');
            host = authority.substr(0, portColon);
            if (portColon != std::string_view::npos) {
                hasPort = true;
                port = authority.substr(portColon + 1);
            }
            if (!IsEncoded(host, IsRegNameChar)) return false;
        }
        result.host = std::string(host);
        // A colon with nothing after it, as in "h:", is accepted as no port.
        if (hasPort && !port.empty()) {
            int32_t value = 0;
            for (char c : port) {
                if (!IsDigit(c)) return false;
                value = value * 10 + (c - '0');
                // Testing after each digit keeps value from overflowing on a long run of digits;
                // "65536" fails at its last one.
                if (value > 65535) return false;
            }
            result.port = value;
        }
        return true;
    }

    std::string Assemble() const {
        std::string text;
        if (scheme) text += *scheme + ":";
        if (host) {
            text += "//" + *host;
            if (port) text += ":" + std::to_string(*port);
        }
        text += path;
        if (query) text += "?" + *query;
        return text;
    }
};

class CUrlImpl {
public:
    std::optional<CUrlComponents> components;
};

// Parses to the scheme https with an empty host, so IsEmpty() is true for a default object.
CUrl::CUrl() : CUrl(std::string("https://")) {}

CUrl::CUrl(const std::string& text) : m_impl(std::make_unique<CUrlImpl>()) {
    auto components = CUrlComponents::Parse(text);
    // "10.0.0.1:8443" is no reference (its first segment is no scheme) but is a host and port all the same.
    if (!components && text.find("://") == std::string::npos) components = CUrlComponents::Parse("https://" + text);
    if (!components) components = CUrlComponents::Parse(kPlaceholderUrl);
    if (components->Assemble().find("://") == std::string::npos) components = CUrlComponents::Parse("https://" + text);
    m_impl->components = std::move(components);
}

CUrl::CUrl(const CUrl& other) : m_impl(std::make_unique<CUrlImpl>()) {
    if (other.m_impl) *m_impl = *other.m_impl;
}

// The copy is complete before m_impl changes, so an exception while copying leaves this URL
// intact. Assigning from a moved-from object leaves this one without components.
CUrl& CUrl::operator=(const CUrl& other) {
    if (this != &other) {
        auto copy = std::make_unique<CUrlImpl>();
        if (other.m_impl) *copy = *other.m_impl;
        m_impl = std::move(copy);
    }
    return *this;
}

// Defaulted here, where CUrlImpl is a complete type, which destroying a std::unique_ptr to it
// requires.
CUrl::CUrl(CUrl&& other) noexcept = default;
CUrl& CUrl::operator=(CUrl&& other) noexcept = default;
CUrl::~CUrl() = default;

bool CUrl::HasComponents() const { return m_impl && m_impl->components; }

std::string CUrl::GetScheme() const {
    if (!HasComponents() || !m_impl->components->scheme) return {};
    if (ToString().find("://") == std::string::npos) return {};
    return *m_impl->components->scheme;
}

void CUrl::SetScheme(const std::string& scheme) {
    if (!IsScheme(scheme)) return;
    if (HasComponents() && m_impl->components->scheme) {
        m_impl->components->scheme = scheme;
        return;
    }
    if (!m_impl) m_impl = std::make_unique<CUrlImpl>();
    m_impl->components = CUrlComponents::Parse(scheme + "://" + ToString());
}

std::string CUrl::GetHostName() const {
    if (!HasComponents() || !m_impl->components->host) return {};
    return Decode(*m_impl->components->host).value_or(std::string());
}

void CUrl::SetHostName(const std::string& host) {
    if (!HasComponents()) return;
    // A bracketed IP literal keeps its colons, and is refused (the URL left as it is) where the parser
    // would refuse it; anything else is a registered name.
    const bool bracketed = !host.empty() && host.front() == '[' && host.back() == ']';
    if (bracketed && !IsIpLiteral(host)) return;
    auto& components = *m_impl->components;
    // Encoding turns ":" into %3A and "/" into %2F, so a name cannot bring in a port or a path.
    components.host = bracketed ? host : Encode(host, IsRegNameChar);
    // Behind a host a relative path would read as part of the host.
    if (!components.path.empty() && components.path.front() != '/') components.path.insert(0, "/");
}

// -1 means that the URL names no port; the scheme's default is not filled in.
int32_t CUrl::GetPort() const {
    if (!HasComponents() || !m_impl->components->port) return -1;
    return *m_impl->components->port;
}

// Values outside the range are ignored, so a port that is set can be changed here but not cleared.
void CUrl::SetPort(int32_t port) {
    // Above 65535 the URL's text would no longer parse.
    if (!HasComponents() || port < 1 || port > 65535) return;
    m_impl->components->port = port;
}

std::string CUrl::GetPath() const {
    if (!HasComponents()) return {};
    return Decode(m_impl->components->path).value_or(std::string());
}

// Takes unencoded text: a "%" in it becomes %25.
void CUrl::SetPath(const std::string& path) {
    if (!HasComponents()) return;
    std::string encoded = Encode(path, IsPathChar);
    // Beside an authority a path is either empty or starts with "/"; without one "https://hostapi" would
    // name another host.
    const auto& components = *m_impl->components;
    if (components.host) {
        if (!encoded.empty() && encoded.front() != '/') encoded.insert(0, "/");
    } else {
        // Without a host, "//" would start one, and without a scheme either a ":" in the first segment
        // would end one; escaped, they read back as the same path.
        if (encoded.compare(0, 2, "//") == 0) encoded.replace(1, 1, "%2F");
        // The first segment's colons are escaped one at a time, so "a:b:c/d:e" becomes
        // "a%3Ab%3Ac/d:e". Without a slash find gives npos, and then every colon counts.
        if (!components.scheme) {
            size_t colon = encoded.find(':');
            while (colon != std::string::npos && colon < encoded.find('/')) {
                encoded.replace(colon, 1, "%3A");
                colon = encoded.find(':', colon);
            }
        }
    }
    m_impl->components->path = std::move(encoded);
}

// Joins on the decoded path, folds runs of slashes and drops a trailing one: "/api/" with "/v1/"
// makes "/api///v1/" and ends as "/api/v1". A lone "/" is kept. The existing path is folded too,
// and SetPath encodes the whole again.
void CUrl::AppendPath(const std::string& component) {
    if (!HasComponents()) return;
    std::string joined = GetPath() + "/" + component;
    std::string path;
    path.reserve(joined.size());
    for (char c : joined)
        if (c != '/' || path.empty() || path.back() != '/') path += c;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    SetPath(path);
}

// Rebuilds the query from its items. With replace, the first item of that name is overwritten in
// place and later ones stay; with no match the item goes to the end. On "a=1&b=2", replacing "a"
// with the value "x&y" gives "a=x%26y&b=2".
void CUrl::AddQueryParameter(const std::string& name, const std::string& value, bool replace) {
    if (!HasComponents()) return;
    auto& query = m_impl->components->query;
    const std::string current = query.value_or(std::string());
    std::vector<std::string> items;
    for (auto item : SplitItems(current)) items.emplace_back(item);
    std::string item = Encode(name, IsQueryItemChar) + "=" + Encode(value, IsQueryItemChar);

    bool replaced = false;
    if (replace) {
        for (auto& existing : items) {
            std::string_view encodedName = std::string_view(existing).substr(0, existing.find('='));
            auto decoded = Decode(encodedName);
            // Names are compared decoded, so "a%20b" matches "a b"; a name that will not decode is
            // compared as written.
            if ((decoded ? *decoded : std::string(encodedName)) == name) {
                existing = item;
                replaced = true;
                break;
            }
        }
    }
    if (!replaced) items.push_back(std::move(item));

    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) joined += '&';
        joined += items[i];
    }
    query = std::move(joined);
}

std::string CUrl::GetQueryString() const {
    if (!HasComponents() || !m_impl->components->query) return {};
    return *m_impl->components->query;
}

// Takes text that is already encoded; a blank or a bad escape in it leaves the old query in place.
// An empty string removes the query together with its "?".
void CUrl::SetQueryString(const std::string& query) {
    if (!HasComponents()) return;
    if (query.empty()) {
        m_impl->components->query.reset();
        return;
    }
    if (!IsEncoded(query, IsQueryChar)) return;
    m_impl->components->query = query;
}

std::string CUrl::ToString() const {
    if (!HasComponents()) return {};
    return m_impl->components->Assemble();
}

// Looks at the host alone: a URL with a path but an empty host counts as empty.
bool CUrl::IsEmpty() const { return GetHostName().empty(); }

// Encodes separators too, for use inside one component: "a/b c" becomes "a%2Fb%20c", where
// UrlEscape gives "a/b%20c".
std::string CUrl::UrlEncode(const std::string& text) { return Encode(text, IsUnreserved); }

std::string CUrl::UrlEscape(const std::string& text) { return Encode(text, IsEscapeChar); }

// Text that does not decode comes back unchanged, so the caller cannot tell a failure from text
// without escapes.
std::string CUrl::UrlDecode(const std::string& text) { return Decode(text).value_or(text); }

// Parsing behind the placeholder checks the characters and ends the query at a "#"; a refused
// query gives an empty map. Names and values stay encoded, items without a name are skipped and a
// repeated name keeps its last value: "a=1&b&=3&a=2" gives a as "2" and b as "".
std::map<std::string, std::string> CUrl::SplitQuery(const std::string& query) {
    std::map<std::string, std::string> result;
    auto components = CUrlComponents::Parse(std::string(kPlaceholderUrl) + "?" + query);
    if (!components || !components->query) return result;
    for (auto item : SplitItems(*components->query)) {
        size_t equals = item.find('=');
        std::string_view name = item.substr(0, equals);
        if (name.empty()) continue;
        result[std::string(name)] =
            equals == std::string_view::npos ? std::string() : std::string(item.substr(equals + 1));
    }
    return result;
}

bool operator==(const CUrl& a, const CUrl& b) { return a.ToString() == b.ToString(); }

}  // namespace pk
