// HTTP methods, requests and header lists of the portable code. Nothing here sends anything.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/Url.h"

namespace pk {
class CJsonObject;
class CJsonArray;
class CJsonValue;
}  // namespace pk

namespace pk::web {

enum class HTTPVerb : int32_t { GET = 0, POST = 1, PUT = 2, DELETE = 3, HEAD = 4 };

// The method text of the verb; empty for a value outside the enumeration.
qvstd::optional<std::string> HttpVerbToString(HTTPVerb verb);
// The first of GET, POST, PUT, DELETE, HEAD equal to the text without regard to case.
qvstd::optional<HTTPVerb> StringToHttpVerb(const std::string& text);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An ordered list of header pairs that callers assemble before handing it to a request; names may repeat.
class HttpHeaders {
public:
    qvstd::optional<std::string> GetHeaderValue(const std::string& name) const;
    void AddHeader(std::string name, std::string value);
    void AddOrReplaceHeader(std::string name, std::string value);
    // Removes every header of that name (compared without regard to case).
    void RemoveHeaderValue(const std::string& name);
    const HeaderList& GetHeaders() const { return m_headers; }

private:
    HeaderList m_headers;
};

class CWebRequestImpl;

class CWebRequest {
public:
    CWebRequest();
    CWebRequest(HTTPVerb verb, const pk::CUrl& url);
    CWebRequest(CWebRequest&& other) noexcept;
    CWebRequest& operator=(CWebRequest&& other) noexcept;
    CWebRequest(const CWebRequest&) = delete;
    CWebRequest& operator=(const CWebRequest&) = delete;
    ~CWebRequest();

    void SetVerb(HTTPVerb verb);
    pk::CUrl GetUrl() const;
    void SetUrl(const pk::CUrl& url);

    // Replaces every header field; of repeated names the later value wins.
    void SetHeaders(const HeaderList& headers);
    bool HasHeaderValue(const std::string& name) const;
    void SetHeaderValue(const std::string& name, const std::string& value);
    // Leaves the header with an empty value.
    void RemoveHeaderValue(const std::string& name);

    // Each body setter sets a default "Content-Type" unless the request already has one.
    void SetBodyFromString(const std::string& body);
    void SetBodyFromBinary(const std::vector<uint8_t>& body);
    void SetBodyFromJson(const pk::CJsonObject& body);
    void SetBodyFromJson(const pk::CJsonArray& body);
    void SetBodyFromJson(const pk::CJsonValue& body);

    // The platform request (for the platform layer that sends it).
    CWebRequestImpl& GetImpl() const { return *m_impl; }

private:
    std::unique_ptr<CWebRequestImpl> m_impl;
};

}  // namespace pk::web
