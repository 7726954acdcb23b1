/*
 * Sends HTTP requests and file downloads through the fetchling service and turns the answer into a
 * result or a typed exception. sendRequest and downloadFile open a ServiceCall, collect the answer
 * in a ServiceReply and close the connection before looking at it. An error is mapped to an
 * exception, mostly by throwExceptionForError; without one, validateNativeResponse judges the
 * status, and only a 2xx response yields a body or a file path. Nothing is kept between calls.
 */
#include "Mac/Common/Web/WebRequestWithCredentials.h"

#include <date/date.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <string_view>

#include "Common/AgentKit/download/DownloadException.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/web/WebImpl.h"
#include "Frameworks/Log/DateFields.h"
#include "Mac/Common/IPC/FetchlingProtocol.h"
#include "Mac/Common/IPC/IPCService.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

constexpr BXLogCategory kCategory = BXLogCategoryFetchlingProtocol;

// A macro, so that file, line and function are those of the place that logs.
#define WR_LOG(level, ...) writeToLog(kCategory, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

ns::Value makeOptions(double timeout) {
    return ns::Value(ns::Dictionary{{std::string(kFetchlingRequestTimeoutKey), ns::Value(timeout)}});
}

// For logging only: the header fields go through the redacting description, not out as they are.
std::string headerDescription(const std::optional<ns::NSHTTPURLResponse>& response) {
    return response ? ns::redactedHeaderFieldsDescription(response->allHeaderFields()) : std::string("(null)");
}

// Gives only a description stored in the error's user info as a string. Callers can then put in
// their own fallback text where none was set.
std::optional<std::string> explicitDescription(const ns::Error& error) {
    auto it = error.userInfo().find(ns::NSLocalizedDescriptionKey);
    if (it == error.userInfo().end()) return std::nullopt;
    if (const std::string* text = it->second.string()) return *text;
    return std::nullopt;
}

// Stands in for a missing error. throwExceptionForError recognises it by its domain and code, so
// both must stay the same in the two places.
ns::ErrorPtr noHttpResponseError() {
    return ns::Error::make(WebRequestWithCredentials::kErrorDomain, WebRequestWithCredentials::kNoHttpResponseCode,
                           WebRequestWithCredentials::kNoHttpResponseDescription);
}

// One connection to the service for one call; closed when the call is over. When the service cannot be
// reached, the proxy is missing or its error handler runs, and the reply block does not.
class ServiceCall {
public:
    ServiceCall() : service_(connectToFetchling()) {}
    // Closing in the destructor covers the case where the call throws, too.
    ~ServiceCall() { service_->closeConnection(); }
    std::shared_ptr<FetchlingProtocol> proxy() const { return service_->vendedService<FetchlingProtocol>(); }

private:
    std::shared_ptr<IPCService> service_;
};

// What one call answered: its payload (the body or the file), the HTTP response and the error. A reply
// without an HTTP response is an error: the service's own, or "No HTTP server response".
template <typename Payload>
struct ServiceReply {
    Payload payload{};
    std::optional<ns::NSHTTPURLResponse> response;
    ns::ErrorPtr error;

    // The returned block writes through this, so the ServiceReply must stay in place and outlive
    // the ServiceCall it is handed to.
    auto handler() {
        return [this](Payload p, std::optional<ns::NSHTTPURLResponse> r, ns::ErrorPtr e) {
            // Stored before the response is checked, because an error can come with a payload that
            // matters: sendRequest reads the rejected certificate from it.
            payload = std::move(p);
            if (!r) {
                error = e ? std::move(e) : noHttpResponseError();
                return;
            }
            // Reads the status code from r, so it has to come before r is moved away below.
            traceWithin(
                [&] { return bxformat::format("Response status code: %ld", static_cast<long>(r->statusCode())); },
                kCategory);
            // An error that comes along with a response is kept, and callers look at the error
            // first.
            error = std::move(e);
            response = std::move(r);
        };
    }
};

// Seconds from now until the date in text, negative for a date in the past, or nothing if no
// pattern fits the whole text.
std::optional<int64_t> secondsUntil(const std::string& text) {
    using namespace std::chrono;
    // Tried in order. The last two differ only in the offset: %Ez reads "+01:00" and %z reads
    // "+0100".
    const char* const patterns[] = {"%a, %d %b %Y %H:%M:%S %Z", "%A, %d-%b-%y %H:%M:%S %Z", "%a %b %d %H:%M:%S %Y",
                                    "%Y-%m-%dT%H:%M:%SZ",       "%Y-%m-%dT%H:%M:%S%Ez",     "%Y-%m-%dT%H:%M:%S%z"};
    for (const char* pattern : patterns) {
        if (!datetext::fieldsReadable(text, pattern)) continue;
        std::istringstream in(text);
        // Day and month names are matched in English, whatever the global locale is.
        in.imbue(std::locale::classic());
        date::sys_time<milliseconds> when;
        std::string zone;
        // A zone name is only handed back in zone and does not shift the time, unlike a numeric
        // offset, which date::parse applies itself.
        if (std::strstr(pattern, "%Z"))
            in >> date::parse(pattern, when, zone);
        else
            in >> date::parse(pattern, when);
        // Checked before white space is skipped, because std::ws may set the fail bit on a stream
        // that is already at its end.
        if (in.fail()) continue;
        in >> std::ws;
        // Text left over after the date means that the pattern does not fit.
        if (!in.eof()) continue;
        // Other zone names are refused, since their time would be taken for UTC: "EST" would come
        // out five hours off.
        if (!zone.empty() && zone != "GMT" && zone != "UTC" && zone != "Z") continue;
        const auto difference = duration_cast<milliseconds>(when - time_point_cast<milliseconds>(system_clock::now()));
        // 1999 ms gives 1 and -1999 ms gives -1.
        return difference.count() / 1000;  // toward zero
    }
    return std::nullopt;
}

}  // namespace

// Accepts both forms of the header, a number of seconds or a date. The result is limited to the
// int32_t range, and a date in the past gives a negative number.
int32_t WebRequestWithCredentials::parseRetryAfterValue(const std::string& value) {
    size_t begin = value.find_first_not_of(" \t");
    size_t end = value.find_last_not_of(" \t");
    const std::string text = begin == std::string::npos ? std::string() : value.substr(begin, end - begin + 1);
    // Also true for empty text, which skips the loop and gives 0 without a warning. "-5" is not
    // all digits, goes on to the date patterns and ends as 0 with a warning.
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        int64_t seconds = 0;
        for (char c : text) {
            seconds = seconds * 10 + (c - '0');
            // Stopping at the first value over the limit keeps a long row of digits from
            // overflowing: seconds never gets above 2147483647 * 10 + 9, which fits in 64 bits.
            if (seconds > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
        }
        return static_cast<int32_t>(seconds);
    }
    if (auto seconds = secondsUntil(text)) {
        if (*seconds > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
        if (*seconds < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(*seconds);
    }
    WR_LOG(BXLogLevelWarning, "Could not parse retry-after date value '%@'", text);
    return 0;
}

// Returns only for a status from 200 to 299 and throws for everything else, so a caller may use
// the response without a further check afterwards.
void WebRequestWithCredentials::validateNativeResponse(const std::optional<ns::NSHTTPURLResponse>& response,
                                                       const std::optional<ns::Data>& data) {
    traceEnter([&] { return bxformat::format("headers: %@", headerDescription(response)); }, kCategory);
    // A missing response counts as status 0, which ends in the general failure at the bottom.
    const long status = response ? static_cast<long>(response->statusCode()) : 0;
    WR_LOG(BXLogLevelInfo, "response code: %ld", status);
    if (status >= 200 && status <= 299) {
        traceExit([&] { return bxformat::format("All good (%ld)", status); }, kCategory);
        return;
    }
    const std::string unauthorized = "REST call Failed with error 'Unauthorized'";
    if (status == 401) {
        WR_LOG(BXLogLevelError, "%s", unauthorized.c_str());
        throw pk::CRestHttpUnauthorizedException(unauthorized, __func__, __FILE__, __LINE__);
    }
    if (status == 429) {
        WR_LOG(BXLogLevelError, "REST call Failed with error 'Too many requests'");
        int32_t retryAfter = 0;
        // The response can be dereferenced here because status 429 can only have come from a real
        // one.
        auto header = pk::web::CWebResponseImpl::GetHeaderValue(*response, "Retry-After");
        // Without the header, or with an empty one, the exception carries 0.
        if (header && !header->empty()) retryAfter = parseRetryAfterValue(*header);
        WR_LOG(BXLogLevelVerbose, "retryAfter = %d", retryAfter);
        throw pk::CRestHttpTooManyRequestsException("Too Many Requests", retryAfter, __func__, __FILE__, __LINE__);
    }
    std::string text = data ? std::string(data->begin(), data->end()) : std::string();
    // A 400 whose JSON body has "error" set to "invalid_client" is reported like a 401, so callers
    // handle both as one case. A CJsonException is dropped on purpose: the body then just becomes
    // the text of the general message.
    if (status == 400 && data) {
        try {
            pk::CJsonObject body(text);
            auto member = body.find("error");
            if (member.first && member.second.type() == pk::CJsonValue::ValueType::String &&
                member.second.as_string() == "invalid_client") {
                WR_LOG(BXLogLevelError, "%s", unauthorized.c_str());
                throw pk::CRestHttpUnauthorizedException(unauthorized, __func__, __FILE__, __LINE__);
            }
        } catch (const pk::CJsonException&) {
        }
    }
    if (!text.empty() && pk::CString::ToUtf16String(text).empty()) text.clear();  // not UTF-8
    // Covers no data, an empty body and one that could not be read as text.
    if (text.empty()) text = "Unknown error";
    const std::string message =
        pk::CString::Format("REST call Failed with status '%ld' and message '%s'", status, text.c_str());
    WR_LOG(BXLogLevelError, "%s", message.c_str());
    throw pk::CRestHttpException(message, __func__, __FILE__, __LINE__);
}

// Maps a service error to an exception. Every path throws, and sendRequest depends on it, having
// no return after its call. throwGeneric lets the caller choose the exception type for the general
// URL errors; timeouts and rejected client certificates have fixed types.
void WebRequestWithCredentials::throwExceptionForError(const ns::ErrorPtr& error, const std::string& operation,
                                                       const GenericThrower& throwGeneric) {
    const ns::ErrorPtr e = error ? error : noHttpResponseError();
    // The full description goes to the log, while the exception text uses the shorter one from the
    // user info or a fallback.
    const std::string details = e->description();
    auto description = [&](const char* fallback) { return explicitDescription(*e).value_or(fallback); };
    if (e->domain() == ns::NSURLErrorDomain) {
        const int64_t code = e->code();
        if (code == ns::NSURLErrorTimedOut) {
            WR_LOG(BXLogLevelError, "%@ failed with timeout error: %@", operation, details);
            throw pk::CTimeoutException(
                pk::CString::Format("%s timed out: %s", operation.c_str(), description("request timed out").c_str()),
                __func__, __FILE__, __LINE__);
        }
        if (code == ns::NSURLErrorClientCertificateRejected) {
            WR_LOG(BXLogLevelError, "%@ client certificate rejected: %@", operation, details);
            throw pk::CRestHttpUnauthorizedException(
                pk::CString::Format("%s client certificate rejected: %s", operation.c_str(),
                                    description("unknown reason").c_str()),
                __func__, __FILE__, __LINE__);
        }
        // The cases sort the code into a class with its own number and wording; other codes leave
        // through default and get the general number below the switch.
        switch (code) {
            case ns::NSURLErrorCannotFindHost:
            case ns::NSURLErrorCannotConnectToHost:
            case ns::NSURLErrorNetworkConnectionLost:
            case ns::NSURLErrorDNSLookupFailed:
            case ns::NSURLErrorHTTPTooManyRedirects:
            case ns::NSURLErrorNotConnectedToInternet:
            case ns::NSURLErrorRedirectToNonExistentLocation:
            case ns::NSURLErrorSecureConnectionFailed:
                WR_LOG(BXLogLevelError, "%@ connection error: %@", operation, details);
                // The constant is above the int32_t range, so the cast makes it negative;
                // sendRequest casts it back to unsigned for printing.
                throwGeneric(static_cast<int32_t>(0xC00D0006u),
                             bxformat::format("%@ connection error: %@", operation, description("unknown reason")));
                break;
            case ns::NSURLErrorDataLengthExceedsMaximum:
                WR_LOG(BXLogLevelError, "%@ max. data length exceeded: %@", operation, details);
                throwGeneric(223, bxformat::format("%@ max. data length exceeded: %@", operation,
                                                   description("max. data length exceeded")));
                break;
            default:
                break;
        }
        WR_LOG(BXLogLevelError, "%@ failed with error: %@", operation, details);
        // throwGeneric is expected to throw. If one returned, control would still reach the
        // CInvalidOperationException at the end.
        throwGeneric(static_cast<int32_t>(0x80004005u),
                     bxformat::format("%@ failed with error: %@", operation, description("unknown error")));
    } else if (e->domain() == kErrorDomain && e->code() == kNoHttpResponseCode) {
        // The service answered without an HTTP response and gave no reason of its own, which
        // counts as a REST failure even for a download.
        WR_LOG(BXLogLevelError, "%@ failed with error: %@", operation, details);
        throw pk::CRestHttpException(
            pk::CString::Format("%s failed with error: %s", operation.c_str(), description("unknown error").c_str()),
            __func__, __FILE__, __LINE__);
    }
    // Errors from other domains. Here localizedDescription supplies the text, so no fallback is
    // passed.
    WR_LOG(BXLogLevelError, "%@ failed with error: %@", operation, details);
    throw pk::CInvalidOperationException(
        pk::CString::Format("%s failed: %s", operation.c_str(), e->localizedDescription().c_str()), __func__, __FILE__,
        __LINE__);
}

// Returns the response with its body for a 2xx status and throws in all other cases.
pk::web::CWebResponse WebRequestWithCredentials::sendRequest(const pk::web::CWebRequest& request,
                                                             const std::optional<ns::NSURLCredential>& credential,
                                                             double timeout) {
    const ns::NSURLRequest& native = request.GetImpl().request;
    traceEnter([&] { return native.description(); }, kCategory);
    // Declared outside the block, so that it is still there when the connection closes and the
    // answer is read.
    ServiceReply<std::optional<ns::Data>> reply;
    {
        ServiceCall call;
        if (auto proxy = call.proxy()) proxy->sendRequest(native, credential, makeOptions(timeout), reply.handler());
    }
    auto& [data, response, error] = reply;
    // No error does not prove that there was an answer. If the proxy was missing or the handler
    // did not run, response is empty as well, and validateNativeResponse throws for status 0
    // before *response is reached.
    if (!error) {
        validateNativeResponse(response, data);
        pk::web::CWebResponse result;
        result.GetImpl().SetUrlResponse(*response);
        result.GetImpl().body = std::move(data);
        traceExit(kCategory);
        return result;
    }
    // A cancelled request with a payload means that the server's certificate was not accepted; the
    // payload is that certificate, passed on in Base64 so the caller can show or compare it. A
    // cancelled request without a payload is treated like other errors.
    if (error->code() == ns::NSURLErrorCancelled && data) {
        const std::string certificate = pk::CConvert::ToBase64String(*data);
        traceExit([] { return std::string("Throw Network error: Untrusted certificate"); }, kCategory);
        throw CUntrustedCertException("Untrusted certificate", certificate, __func__, __FILE__, __LINE__);
    }
    // clang 14 (the fuzz builds) cannot capture a structured binding.
    traceExit([&failure = error] { return bxformat::format("Throw exception for %@", failure->description()); },
              kCategory);
    throwExceptionForError(error, "REST call", [](int32_t code, const std::string& text) {
        // The number is put in front of the text as eight hex digits: 223 becomes [0x000000DF].
        throw pk::CRestHttpException(pk::CString::Format("[0x%08X] %s", static_cast<uint32_t>(code), text.c_str()),
                                     "operator()", __FILE__, __LINE__);
    });
}

// Returns the path of the downloaded file, which then belongs to the caller; here it is removed
// only when the status check fails.
std::string WebRequestWithCredentials::downloadFile(const pk::web::CWebRequest& request,
                                                    const std::optional<ns::NSURLCredential>& credential,
                                                    double timeout) {
    const ns::NSURLRequest& native = request.GetImpl().request;
    traceEnter([&] { return native.description(); }, kCategory);
    // The payload is a general value that should hold a file URL, so its kind is checked before
    // use.
    ServiceReply<ns::Value> reply;
    {
        ServiceCall call;
        if (auto proxy = call.proxy()) proxy->downloadFile(native, credential, makeOptions(timeout), reply.handler());
    }
    const auto& [file, response, error] = reply;
    if (error) {
        // Unlike sendRequest, the number stays a separate field of the exception and is not
        // written into the text.
        throwExceptionForError(error, "File download", [](int32_t code, const std::string& text) {
            throw ak::download::CDownloadException(code, text, "operator()", __FILE__, __LINE__);
        });
    }
    const ns::URL* fileUrl = file.url();
    try {
        // No body is passed, so a 400 is not searched for "invalid_client" and the message says
        // "Unknown error".
        validateNativeResponse(response, std::nullopt);
    } catch (...) {
        // The caller gets an exception in place of the path, so the file has to be removed here. A
        // file that is already gone is fine, and a failed removal is only logged, so that the
        // original exception is the one that gets out.
        if (fileUrl && fileUrl->isFileURL() && ::unlink(fileUrl->path().c_str()) != 0 && errno != ENOENT)
            WR_LOG(BXLogLevelWarning, "After download error: could not remove downloaded file %@: %@", *fileUrl,
                   ns::Error::posix(errno)->description());
        throw;
    }
    if (fileUrl && fileUrl->isFileURL() && !fileUrl->path().empty()) {
        traceExit(kCategory);
        return fileUrl->path();
    }
    // The status was good but the value holds no file URL or an empty path, so there is nothing to
    // return.
    WR_LOG(BXLogLevelError, "Unexpected error: no result file path - %@", file);
    traceExit([] { return std::string("Throw 'no result file' error"); }, kCategory);
    throw pk::CInvalidOperationException("no result file", __func__, __FILE__, __LINE__);
}
