#pragma once
// pk::CUrl: a server address kept as its components (scheme, host, port, path, query) and assembled
// into text on demand. Nothing here throws: text that is not a URL becomes a fixed https URL that points
// nowhere, and a URL that could not be built at all answers every getter with its empty result.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Common/PlatformKit/core/Optional.h"

namespace pk {

class CUrlImpl;

class CUrl {
public:
    // The same as CUrl("https://").
    CUrl();
    // Text without "://" is read as https:// followed by the text.
    explicit CUrl(const std::string& text);
    CUrl(const CUrl& other);
    CUrl& operator=(const CUrl& other);
    // A moved-from URL may only be destroyed or assigned to.
    CUrl(CUrl&& other) noexcept;
    CUrl& operator=(CUrl&& other) noexcept;
    ~CUrl();

    std::string GetScheme() const;
    // A scheme that is not RFC 3986 scheme text is ignored.
    void SetScheme(const std::string& scheme);
    // Percent-decoded; the setter takes unencoded text.
    std::string GetHostName() const;
    void SetHostName(const std::string& host);
    // -1 when there is none. A port below 1 or above 65535 is ignored: a port can be set, never removed.
    int32_t GetPort() const;
    void SetPort(int32_t port);
    // Percent-decoded; the setter takes unencoded text.
    std::string GetPath() const;
    void SetPath(const std::string& path);
    // Adds one path component with exactly one "/" before it ("/api/" + "/items/" gives "/api/items").
    void AppendPath(const std::string& component);
    // Appends name=value; with replace, the first item of that name (case-sensitive) is replaced instead.
    void AddQueryParameter(const std::string& name, const std::string& value, bool replace);
    // The query as it is written in the URL (percent-encoded), "" when there is none.
    std::string GetQueryString() const;
    // Takes an already encoded query; text that is not one is refused and the URL stays as it was. An
    // empty text removes the query.
    void SetQueryString(const std::string& query);

    std::string ToString() const;
    // No host.
    bool IsEmpty() const;
    // Credentials are never held.
    bool HasCredentials() const { return false; }
    qvstd::optional<std::string> GetUserName() const { return {}; }
    qvstd::optional<std::string> GetPassword() const { return {}; }

    // Percent-encode everything but ASCII letters, digits and "-._~".
    static std::string UrlEncode(const std::string& text);
    // Percent-encode everything but ASCII letters, digits and "-._~:/?#[]@!$&'()*+,;=".
    static std::string UrlEscape(const std::string& text);
    // Replaces every %XX by its byte ("+" stays "+"). A malformed escape or a result that is not UTF-8
    // gives the input unchanged.
    static std::string UrlDecode(const std::string& text);
    // name -> value of a query text, both still encoded; empty names skipped, the last value of a name
    // wins, an item without "=" has an empty value.
    static std::map<std::string, std::string> SplitQuery(const std::string& query);

    // True when the components object is present (for the platform conversions).
    bool HasComponents() const;

private:
    std::unique_ptr<CUrlImpl> m_impl;
};

// Byte-wise equality of the two ToString() texts.
bool operator==(const CUrl& a, const CUrl& b);

}  // namespace pk
