/*
 * A response starts empty and is filled through its implementation: SetUrlResponse brings status
 * and header fields, and the body is assigned separately. A status of 0 marks a response with
 * nothing attached, which makes the code and body getters throw. The header list is built from the
 * platform dictionary on first request and then served from a cache.
 */
#include "Common/PlatformKit/web/WebResponse.h"

#include <algorithm>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/web/WebImpl.h"

namespace pk::web {

void CWebResponseImpl::SetUrlResponse(const ns::NSHTTPURLResponse& response) {
    status = static_cast<uint16_t>(response.statusCode());
    headerFields = response.allHeaderFields();
    // Without this, GetResponseHeaders would go on returning the list of the previous response.
    // The body is left alone here and is replaced only by assigning it.
    headerCache.clear();
}

std::optional<std::string> CWebResponseImpl::GetHeaderValue(const ns::NSHTTPURLResponse& response,
                                                            const std::string& name) {
    return response.valueForHTTPHeaderField(name);
}

CWebResponse::CWebResponse() : m_impl(std::make_unique<CWebResponseImpl>()) {}
CWebResponse::CWebResponse(CWebResponse&& other) noexcept = default;
CWebResponse& CWebResponse::operator=(CWebResponse&& other) noexcept = default;
CWebResponse::~CWebResponse() = default;

uint16_t CWebResponse::GetResponseCode() const {
    if (m_impl->status == 0)
        throw pk::CInvalidOperationException("URLResponse is not set. (GetResponseCode)", "GetResponseCode", __FILE__,
                                             __LINE__);
    return m_impl->status;
}

std::string CWebResponse::GetResponseBodyAsString() const {
    if (m_impl->status == 0)
        throw pk::CInvalidOperationException("URLResponse is not set. (GetResponseBodyAsString)",
                                             "GetResponseBodyAsString", __FILE__, __LINE__);
    // An attached response without a body, such as a 204, gives empty text and no exception.
    if (!m_impl->body) return {};
    // The UTF-16 conversion below serves only as a validity test: the bytes ff fe 61 convert to
    // nothing although the text is not empty, so the result is empty.
    std::string text(m_impl->body->begin(), m_impl->body->end());
    // A body that is not UTF-8 has no text.
    if (pk::CString::ToUtf16String(text).empty() && !text.empty()) return {};
    return text;
}

// A missing or non-UTF-8 body reaches the JSON parser as empty text, so the failure then comes
// from the parser.
pk::CJsonObject CWebResponse::GetResponseBodyAsJson() const { return pk::CJsonObject(GetResponseBodyAsString()); }

HeaderList CWebResponse::GetResponseHeaders() const {
    // A fresh response has no dictionary and returns the empty cache, so this getter does not
    // throw where the others do.
    if (!m_impl->headerCache.empty() || !m_impl->headerFields) return m_impl->headerCache;
    // Header values need not be strings in the dictionary; one that is not is listed by its
    // description.
    HeaderList list;
    // The dictionary keeps its keys in byte order, which is code point order for UTF-8.
    for (const auto& [name, value] : *m_impl->headerFields)
        list.emplace_back(name, value.string() ? *value.string() : value.description());
    m_impl->headerCache = list;
    return list;
}

}  // namespace pk::web
