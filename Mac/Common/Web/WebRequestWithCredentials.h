// WebRequestWithCredentials: the daemon's client of the REST download service. Each call opens its own
// connection, sends one request, waits for the reply, checks the HTTP status and turns every failure into
// one of the core's failure types.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Common/PlatformKit/web/WebRequest.h"
#include "Common/PlatformKit/web/WebResponse.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/URLLoading.h"

class WebRequestWithCredentials {
public:
    using GenericThrower = std::function<void(int32_t code, const std::string& text)>;

    // A response with a 2xx status; throws on every failure.
    static pk::web::CWebResponse sendRequest(const pk::web::CWebRequest& request,
                                             const std::optional<ns::NSURLCredential>& credential, double timeout);
    // The path of the downloaded file, which the caller then owns; throws on every failure.
    static std::string downloadFile(const pk::web::CWebRequest& request,
                                    const std::optional<ns::NSURLCredential>& credential, double timeout);

    // Returns for a 2xx status, throws otherwise.
    static void validateNativeResponse(const std::optional<ns::NSHTTPURLResponse>& response,
                                       const std::optional<ns::Data>& data);
    // Seconds to wait: a decimal number of seconds or an HTTP date (0 when unreadable).
    static int32_t parseRetryAfterValue(const std::string& value);
    [[noreturn]] static void throwExceptionForError(const ns::ErrorPtr& error, const std::string& operation,
                                                    const GenericThrower& throwGeneric);

    // The own error of a reply without an HTTP response.
    static constexpr std::string_view kErrorDomain = "Brellix";
    static constexpr int64_t kNoHttpResponseCode = 1111;
    static constexpr std::string_view kNoHttpResponseDescription =
        "No HTTP server response.  Check the log category FetchlingProtocol";
};
