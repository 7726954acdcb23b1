// The URL-loading value classes that travel between the daemon and its transfer service: a URL request,
// an HTTP response and a credential. Each is a secure-coding value class (coder keys = property names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

namespace ns {

// NSMutableURLRequest: method, URL, header fields (names compared without regard to case, one value
// each, in the order first set) and body.
class NSURLRequest {
public:
    using HeaderFields = std::vector<std::pair<std::string, std::string>>;

    NSURLRequest() = default;
    explicit NSURLRequest(std::optional<ns::URL> url) : url_(std::move(url)) {}

    const std::optional<ns::URL>& URL() const { return url_; }
    void setURL(std::optional<ns::URL> url) { url_ = std::move(url); }
    const std::string& HTTPMethod() const { return method_; }
    void setHTTPMethod(std::string method) { method_ = std::move(method); }
    const std::optional<Data>& HTTPBody() const { return body_; }
    void setHTTPBody(std::optional<Data> body) { body_ = std::move(body); }

    const HeaderFields& allHTTPHeaderFields() const { return headers_; }
    void setAllHTTPHeaderFields(const HeaderFields& fields);  // a later duplicate name wins
    std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
    // nullopt removes the field.
    void setValueForHTTPHeaderField(std::optional<std::string> value, std::string_view name);

    // "<NSURLRequest: URL: <url>, method: <method>>"; header values and the body are never shown.
    std::string description() const;

    static constexpr std::string_view kClassName = "NSURLRequest";
    Value encode() const;
    static std::optional<NSURLRequest> decode(const Value& value);

private:
    std::optional<ns::URL> url_;
    std::string method_ = "GET";
    HeaderFields headers_;
    std::optional<Data> body_;
};

// NSHTTPURLResponse: the final URL, the status code and the header fields as received (repeated names
// joined with ", ", as the platform does).
class NSHTTPURLResponse {
public:
    NSHTTPURLResponse() = default;
    NSHTTPURLResponse(std::optional<ns::URL> url, int64_t statusCode, Dictionary headerFields)
        : url_(std::move(url)), statusCode_(statusCode), headers_(std::move(headerFields)) {}

    const std::optional<ns::URL>& URL() const { return url_; }
    int64_t statusCode() const { return statusCode_; }
    // Header name → string value.
    const Dictionary& allHeaderFields() const { return headers_; }
    std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;

    // "<NSHTTPURLResponse: URL: <url>, status code: <n>>"
    std::string description() const;

    static constexpr std::string_view kClassName = "NSHTTPURLResponse";
    Value encode() const;
    static std::optional<NSHTTPURLResponse> decode(const Value& value);

private:
    std::optional<ns::URL> url_;
    int64_t statusCode_ = 0;
    Dictionary headers_;
};

// NSURLCredential for a user name and password. The password is wiped when the object goes away.
class NSURLCredential {
public:
    NSURLCredential() = default;
    NSURLCredential(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}
    NSURLCredential(const NSURLCredential&) = default;
    NSURLCredential& operator=(const NSURLCredential&) = default;
    NSURLCredential(NSURLCredential&&) = default;
    NSURLCredential& operator=(NSURLCredential&&) = default;
    ~NSURLCredential();

    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    bool hasPassword() const { return !password_.empty(); }

    static constexpr std::string_view kClassName = "NSURLCredential";
    Value encode() const;
    static std::optional<NSURLCredential> decode(const Value& value);

private:
    std::string user_;
    std::string password_;
};

// Texts for log lines: a URL's query values (signed URLs carry their signature there) and the values of
// credential and cookie headers (Authorization, Proxy-Authorization, Cookie, Set-Cookie) are replaced by
// "<redacted>".
std::string redactedURLText(std::string_view urlText);
bool isSecretHeaderField(std::string_view name);
std::string redactedHeaderFieldsDescription(const Dictionary& fields);

// NSURLErrorDomain and the codes of its failures that the agent tells apart.
inline constexpr int64_t NSURLErrorUnknown = -1;
inline constexpr int64_t NSURLErrorCancelled = -999;
inline constexpr int64_t NSURLErrorBadURL = -1000;
inline constexpr int64_t NSURLErrorTimedOut = -1001;
inline constexpr int64_t NSURLErrorUnsupportedURL = -1002;
inline constexpr int64_t NSURLErrorCannotFindHost = -1003;
inline constexpr int64_t NSURLErrorCannotConnectToHost = -1004;
inline constexpr int64_t NSURLErrorNetworkConnectionLost = -1005;
inline constexpr int64_t NSURLErrorDNSLookupFailed = -1006;
inline constexpr int64_t NSURLErrorHTTPTooManyRedirects = -1007;
inline constexpr int64_t NSURLErrorNotConnectedToInternet = -1009;
inline constexpr int64_t NSURLErrorRedirectToNonExistentLocation = -1010;
inline constexpr int64_t NSURLErrorDataLengthExceedsMaximum = -1103;
inline constexpr int64_t NSURLErrorSecureConnectionFailed = -1200;
inline constexpr int64_t NSURLErrorServerCertificateUntrusted = -1202;
inline constexpr int64_t NSURLErrorClientCertificateRejected = -1205;
inline constexpr int64_t NSURLErrorCannotCreateFile = -3000;
inline constexpr std::string_view NSURLErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";

}  // namespace ns
