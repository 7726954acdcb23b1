/*
 * Requests are built by writing straight into the platform request held by CWebRequestImpl, so
 * method, URL, header fields and body have no second copy to keep in step. Callers may first
 * assemble headers in an HttpHeaders list and pass its pairs to SetHeaders. Verbs pass through
 * ConvertVerb, which rejects values outside the enumeration, and the body setters end in SetBody,
 * which supplies a missing content type. A moved-from request has no implementation and may only
 * be assigned to or destroyed.
 */
#include "Common/PlatformKit/web/WebRequest.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/web/WebImpl.h"

namespace pk::web {

namespace {

// Indexed by the numeric value of HTTPVerb, so the order must match the enumeration; the limits 4
// and 5 in the two conversions below depend on its length.
constexpr const char* kVerbTexts[] = {"GET", "POST", "PUT", "DELETE", "HEAD"};

// Turns the empty result for an unknown verb into an exception: a verb of 7 is reported as
// parameter "verb" with the actual value "7".
std::string ConvertVerb(HTTPVerb verb) {
    auto text = HttpVerbToString(verb);
    if (!text)
        throw pk::CArgumentOutOfRangeException("verb", std::to_string(static_cast<int32_t>(verb)), "Unknown HTTP Verb",
                                               "ConvertVerb", __FILE__, __LINE__);
    return *text;
}

bool SameName(const std::string& a, const std::string& b) {
    return pk::CString::RawCaseInsensitiveCompare(a.c_str(), b.c_str()) == 0;
}

}  // namespace

qvstd::optional<std::string> HttpVerbToString(HTTPVerb verb) {
    const auto index = static_cast<int32_t>(verb);
    // The index is signed, so a cast value such as -1 is stopped by the lower bound instead of
    // reading before the table.
    if (index < 0 || index > 4) return {};
    return std::string(kVerbTexts[index]);
}

qvstd::optional<HTTPVerb> StringToHttpVerb(const std::string& text) {
    for (int32_t i = 0; i < 5; ++i)
        if (pk::CString::RawCaseInsensitiveCompare(text.c_str(), kVerbTexts[i]) == 0) return static_cast<HTTPVerb>(i);
    return {};
}

qvstd::optional<std::string> HttpHeaders::GetHeaderValue(const std::string& name) const {
    // The first match in insertion order wins: after adding Y: 2 and Y: 4 the answer is 2, whereas
    // a request given the same list keeps 4.
    for (const auto& [n, v] : m_headers)
        if (SameName(n, name)) return v;
    return {};
}

void HttpHeaders::AddHeader(std::string name, std::string value) {
    m_headers.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::AddOrReplaceHeader(std::string name, std::string value) {
    // The old entries must go before name is moved from below. The new pair lands at the end in
    // its new spelling: X: 1, Y: 2 with x: 3 put in becomes Y: 2, x: 3.
    std::erase_if(m_headers, [&](const auto& pair) { return SameName(pair.first, name); });
    m_headers.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::RemoveHeaderValue(const std::string& name) {
    std::erase_if(m_headers, [&](const auto& pair) { return SameName(pair.first, name); });
}

std::optional<std::string> CWebRequestImpl::GetHeaderValue(const ns::NSURLRequest& request, const std::string& name) {
    return request.valueForHTTPHeaderField(name);
}

CWebRequest::CWebRequest() : m_impl(std::make_unique<CWebRequestImpl>()) {}

CWebRequest::CWebRequest(HTTPVerb verb, const pk::CUrl& url) : CWebRequest() {
    m_impl->request.setHTTPMethod(ConvertVerb(verb));
    SetUrl(url);
}

// The moves and the destructor are defaulted here because the header only declares
// CWebRequestImpl, and unique_ptr needs the complete type to delete it.
CWebRequest::CWebRequest(CWebRequest&& other) noexcept = default;
CWebRequest& CWebRequest::operator=(CWebRequest&& other) noexcept = default;
CWebRequest::~CWebRequest() = default;

void CWebRequest::SetVerb(HTTPVerb verb) { m_impl->request.setHTTPMethod(ConvertVerb(verb)); }

pk::CUrl CWebRequest::GetUrl() const {
    const auto& url = m_impl->request.URL();
    // A missing URL and an empty one both come back as a default CUrl, so the caller cannot tell
    // them apart.
    if (!url || url->absoluteString().empty()) return pk::CUrl();
    return pk::CUrl(url->absoluteString());
}

void CWebRequest::SetUrl(const pk::CUrl& url) {
    // A URL without components, or one the platform cannot read, leaves the request without one.
    m_impl->request.setURL(url.HasComponents() ? ns::URL::URLWithString(url.ToString()) : std::nullopt);
}

void CWebRequest::SetHeaders(const HeaderList& headers) { m_impl->request.setAllHTTPHeaderFields(headers); }

bool CWebRequest::HasHeaderValue(const std::string& name) const {
    return CWebRequestImpl::GetHeaderValue(m_impl->request, name).has_value();
}

void CWebRequest::SetHeaderValue(const std::string& name, const std::string& value) {
    m_impl->request.setValueForHTTPHeaderField(value, name);
}

void CWebRequest::RemoveHeaderValue(const std::string& name) {
    // The field stays in the request, so HasHeaderValue still answers true afterwards.
    m_impl->request.setValueForHTTPHeaderField(std::string(), name);
}

namespace {

// The default type is written only if the field is absent. A type set by an earlier body setter
// counts as present, so a text body followed by a JSON body keeps "text/plain; charset=utf-8".
void SetBody(CWebRequestImpl& impl, ns::Data body, const char* defaultContentType) {
    impl.request.setHTTPBody(std::move(body));
    if (!CWebRequestImpl::GetHeaderValue(impl.request, "Content-Type"))
        impl.request.setValueForHTTPHeaderField(defaultContentType, "Content-Type");
}

}  // namespace

void CWebRequest::SetBodyFromString(const std::string& body) {
    SetBody(*m_impl, ns::Data(body.begin(), body.end()), "text/plain; charset=utf-8");
}

void CWebRequest::SetBodyFromBinary(const std::vector<uint8_t>& body) {
    SetBody(*m_impl, body, "application/octet-stream");
}

void CWebRequest::SetBodyFromJson(const pk::CJsonObject& body) {
    const std::string text = body.Serialize();
    SetBody(*m_impl, ns::Data(text.begin(), text.end()), "application/json");
}

void CWebRequest::SetBodyFromJson(const pk::CJsonArray& body) {
    const std::string text = body.Serialize();
    SetBody(*m_impl, ns::Data(text.begin(), text.end()), "application/json");
}

void CWebRequest::SetBodyFromJson(const pk::CJsonValue& body) {
    // Only objects and arrays are accepted. For a scalar the exception leaves before SetBody runs,
    // so the request's body and content type stay as they were.
    if (body.type() == pk::CJsonValue::ValueType::Object) return SetBodyFromJson(body.as_object());
    if (body.type() == pk::CJsonValue::ValueType::Array) return SetBodyFromJson(body.as_array());
    throw pk::CArgumentNullException("body", "Unsupported JSON type", __func__, __FILE__, __LINE__);
}

}  // namespace pk::web
