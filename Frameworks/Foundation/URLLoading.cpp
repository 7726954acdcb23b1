/*
 * Holds the header handling, printable descriptions and coding of URL requests, responses and
 * credentials. Header names are matched without regard to case, both in lookups and when deciding
 * which values to hide. Descriptions pass the URL through the query redaction before printing it.
 * Each encode packs the members into a CodedObject under the class name, and the matching decode
 * checks that name and then the fields, giving nullopt instead of a half-filled object when one
 * has the wrong kind.
 */
#include "Frameworks/Foundation/URLLoading.h"

#include <string.h>
#include <strings.h>

namespace ns {

namespace {

// The sizes are compared first because strncasecmp is bounded by a's length: without that test
// "Cookie" would match "Cookie2". The explicit length is also needed because a string_view need
// not end in a NUL.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// No URL becomes an empty Value, which readURL takes back as absent.
Value urlValue(const std::optional<ns::URL>& url) { return url ? Value(*url) : Value(); }

// A member that must be absent or a URL; false when it is something else.
bool readURL(const Dictionary& fields, std::string_view key, std::optional<ns::URL>& out) {
    auto it = fields.find(key);
    // A missing key and an empty value count alike, since a property list leaves nil members out
    // of a dictionary. `out` is then left as it was.
    if (it == fields.end() || it->second.isEmpty()) return true;
    const ns::URL* url = it->second.url();
    if (!url) return false;
    out = *url;
    return true;
}

}  // namespace

std::string redactedURLText(std::string_view urlText) {
    const size_t query = urlText.find('?');
    if (query == std::string_view::npos) return std::string(urlText);
    const size_t fragment = urlText.find('#', query);
    std::string out(urlText.substr(0, query + 1));
    std::string_view items =
        urlText.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos : fragment - query - 1);
    size_t start = 0;
    // `<=` lets an empty last item through. For "a=1&" the second round starts at 4, the size,
    // adds nothing and moves start to 5, which ends the loop.
    while (start <= items.size()) {
        size_t end = items.find('&', start);
        if (end == std::string_view::npos) end = items.size();
        std::string_view item = items.substr(start, end - start);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            // An item without '=' may itself be the value, so it is hidden whole; an empty one, as
            // in "a=1&&b=2", stays empty.
            out += item.empty() ? std::string() : "<redacted>";
        } else {
            out.append(item.substr(0, eq));
            out += "=<redacted>";
        }
        if (end < items.size()) out += '&';
        start = end + 1;
    }
    return out;
}

bool isSecretHeaderField(std::string_view name) {
    for (std::string_view secret : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"})
        if (sameName(name, secret)) return true;
    return false;
}

std::string redactedHeaderFieldsDescription(const Dictionary& fields) {
    std::string out = "{";
    for (const auto& [name, value] : fields) {
        out += "\n    \"" + name + "\" = \"";
        // The name is tested before the value is looked at. For other fields, a value that is not
        // a string prints as empty quotes.
        if (isSecretHeaderField(name))
            out += "<redacted>";
        else if (const std::string* s = value.string())
            out += *s;
        out += "\";";
    }
    out += fields.empty() ? "}" : "\n}";
    return out;
}

void NSURLRequest::setAllHTTPHeaderFields(const HeaderFields& fields) {
    headers_.clear();
    // Going through the setter folds names that differ only in case into one entry, with the first
    // one's spelling and place and the last one's value.
    for (const auto& [name, value] : fields) setValueForHTTPHeaderField(value, name);
}

std::optional<std::string> NSURLRequest::valueForHTTPHeaderField(std::string_view name) const {
    for (const auto& [n, v] : headers_)
        if (sameName(n, name)) return v;
    return std::nullopt;
}

// Replaces the value in place, so the entry keeps its position and original spelling. Nullopt
// removes the field, or does nothing when there is none.
void NSURLRequest::setValueForHTTPHeaderField(std::optional<std::string> value, std::string_view name) {
    for (auto it = headers_.begin(); it != headers_.end(); ++it) {
        if (!sameName(it->first, name)) continue;
        if (value)
            it->second = std::move(*value);
        else
            headers_.erase(it);
        // Returning here is required after the erase, which invalidates `it`; one match is enough
        // because this setter keeps names unique.
        return;
    }
    if (value) headers_.emplace_back(std::string(name), std::move(*value));
}

std::string NSURLRequest::description() const {
    return "<NSURLRequest: URL: " + (url_ ? redactedURLText(url_->absoluteString()) : std::string("(null)")) +
           ", method: " + method_ + ">";
}

Value NSURLRequest::encode() const {
    // Two parallel arrays keep the header order: names[i] belongs to values[i], and decode relies
    // on equal lengths.
    Array names, values;
    for (const auto& [n, v] : headers_) {
        names.emplace_back(n);
        values.emplace_back(v);
    }
    Dictionary fields{{"URL", urlValue(url_)},
                      {"HTTPMethod", Value(method_)},
                      {"HTTPHeaderNames", Value(std::move(names))},
                      {"HTTPHeaderValues", Value(std::move(values))}};
    // The key is left out when there is no body, so decode leaves body_ unset.
    if (body_) fields["HTTPBody"] = Value(*body_);
    return Value(CodedObject{std::string(kClassName), std::move(fields)});
}

std::optional<NSURLRequest> NSURLRequest::decode(const Value& value) {
    const CodedObject* object = value.object();
    if (!object || object->className != kClassName) return std::nullopt;
    NSURLRequest request;
    if (!readURL(object->fields, "URL", request.url_)) return std::nullopt;
    auto method = value.stringForKey("HTTPMethod");
    // The method is required and may not be empty, unlike the URL, headers and body, which may be
    // absent.
    if (!method || method->empty()) return std::nullopt;
    request.method_ = *method;
    const Value* names = value.find("HTTPHeaderNames");
    const Value* values = value.find("HTTPHeaderValues");
    if (names && values) {
        // The size check must come before the loop, which indexes both arrays by the names' count.
        if (!names->array() || !values->array() || names->array()->size() != values->array()->size())
            return std::nullopt;
        for (size_t i = 0; i < names->array()->size(); ++i) {
            const std::string* n = (*names->array())[i].string();
            const std::string* v = (*values->array())[i].string();
            if (!n || !v) return std::nullopt;
            request.setValueForHTTPHeaderField(*v, *n);
        }
    } else if (names || values) {
        // One array without the other cannot be paired up, so the whole request is refused.
        return std::nullopt;
    }
    if (const Value* body = value.find("HTTPBody"); body && !body->isEmpty()) {
        if (!body->data()) return std::nullopt;
        request.body_ = *body->data();
    }
    return request;
}

std::optional<std::string> NSHTTPURLResponse::valueForHTTPHeaderField(std::string_view name) const {
    for (const auto& [n, v] : headers_)
        if (sameName(n, name))
            if (const std::string* s = v.string()) return *s;
    return std::nullopt;
}

std::string NSHTTPURLResponse::description() const {
    return "<NSHTTPURLResponse: URL: " + (url_ ? redactedURLText(url_->absoluteString()) : std::string("(null)")) +
           ", status code: " + std::to_string(statusCode_) + ">";
}

Value NSHTTPURLResponse::encode() const {
    return Value(CodedObject{
        std::string(kClassName),
        Dictionary{{"URL", urlValue(url_)}, {"statusCode", Value(statusCode_)}, {"allHeaderFields", Value(headers_)}}});
}

std::optional<NSHTTPURLResponse> NSHTTPURLResponse::decode(const Value& value) {
    const CodedObject* object = value.object();
    if (!object || object->className != kClassName) return std::nullopt;
    NSHTTPURLResponse response;
    if (!readURL(object->fields, "URL", response.url_)) return std::nullopt;
    auto status = value.int64ForKey("statusCode");
    // The status is required, and 0 to 999 inclusive is accepted.
    if (!status || *status < 0 || *status > 999) return std::nullopt;
    response.statusCode_ = *status;
    if (const Value* headers = value.find("allHeaderFields"); headers && !headers->isEmpty()) {
        if (!headers->dictionary()) return std::nullopt;
        for (const auto& [n, v] : *headers->dictionary())
            if (!v.string()) return std::nullopt;
        // Reached only once every value has proved to be a string; a single other kind refuses the
        // response.
        response.headers_ = *headers->dictionary();
    }
    return response;
}

NSURLCredential::~NSURLCredential() {
    // explicit_bzero is used because a plain memset just before the string is freed could be
    // optimized away.
    if (!password_.empty()) ::explicit_bzero(password_.data(), password_.size());
}

Value NSURLCredential::encode() const {
    return Value(
        CodedObject{std::string(kClassName), Dictionary{{"user", Value(user_)}, {"password", Value(password_)}}});
}

std::optional<NSURLCredential> NSURLCredential::decode(const Value& value) {
    const CodedObject* object = value.object();
    if (!object || object->className != kClassName) return std::nullopt;
    auto user = value.stringForKey("user");
    auto password = value.stringForKey("password");
    // Both fields must be present as strings, though either may be empty.
    if (!user || !password) return std::nullopt;
    NSURLCredential credential(std::move(*user), std::move(*password));
    ::explicit_bzero(password->data(), password->size());
    return credential;
}

}  // namespace ns
