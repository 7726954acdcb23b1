// The peer download backend's client of the outside download service (declared by AgentKit): one connection
// per call, reached by the service's name.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/AgentKit/download/ZQDownload/ZQDownloadBackendImpl.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/String.h"
#include "Frameworks/Foundation/UserDefaults.h"
#include "Frameworks/Foundation/ValueReading.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/IPC/DownloadServiceIPC.h"
#include "Mac/Common/IPC/DownloadServiceProtocol.h"
#include "Mac/Common/Platform/PlatformBinding.h"

namespace ak::download::zqdownload {

namespace {

// A macro and not a function, so that file, line and function are those of the place that logs.
#define ZQ_LOG(level, ...) writeToLog(BXLogCategoryDownload, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Both switches are looked up in the defaults suite named by the manufacturer ID.
constexpr std::string_view kUseZQDownloadKey = "UseZQDownload";
constexpr std::string_view kZQDownloadDebugKey = "ZQDownloadDebug";

// "<marker> <function> <text>"; the text is only made while trace logging is on.
template <class F>
void Trace(BXTraceFunctionMarker marker, const char* function, F&& text) {
    // The function name comes in as a parameter because __func__ in here would name this helper.
    // The text is a callable, so callers can format freely without cost while tracing is off.
    pk::ILogSink& sink = pk::PlatformLogSink();
    if (!sink.TraceLoggingEnabled()) return;
    sink.LogTraceString(std::string(marker) + " " + function + " " + std::string(text()), BXLogCategoryDownload, marker,
                        __FILE__, __LINE__, function);
}

// Read on every call, so a changed switch applies to the next one.
std::optional<bool> GetBoolFromPrefs(std::string_view key) {
    const auto& manufacturerID = programContext().configuration().manufacturerID();
    // Without a manufacturer ID there is no suite to open, and the switch counts as not set.
    const auto defaults = manufacturerID ? ns::UserDefaults::initWithSuiteName(*manufacturerID) : nullptr;
    if (!defaults) return std::nullopt;
    const std::optional<ns::Value> value = defaults->objectForKey(key);
    if (!value) return std::nullopt;
    // This tests whether the value could be converted, not whether it is true: a stored false also
    // enters the branch and is returned as a set value, distinct from the empty optional.
    if (const std::optional<bool> flag = ns::objectBoolValue(*value)) {
        ZQ_LOG(BXLogLevelInfo, "Found a %@ defaults value: %s.", std::string(key), *flag ? "true" : "false");
        return flag;
    }
    // A value of an unusable type is reported and then treated like a missing one, so the caller's
    // normal behaviour applies.
    ZQ_LOG(BXLogLevelWarning, "Found a %@ prefs value of type %@, but it's not convertible to Bool: %@",
           std::string(key), ns::classNameOfValue(*value), value->description());
    return std::nullopt;
}

// Turns a failed translation into an exception. Callers use it before they open a connection, so a
// failure leaves none to close.
DownloadSettings NativeSettings(const CZQDownloadSettings& settings) {
    std::optional<DownloadSettings> native = DownloadSettings::initWithXplatSettings(settings);
    if (!native) throw pk::CNotSupportedException("error translating settings", __func__, __FILE__, __LINE__);
    return std::move(*native);
}

// The type's number when it is one of the four, else 0 (the vendor).
DownloadSettingsSourceType SourceTypeOf(const CDownloadSource& source) {
    // Compared as an unsigned number, so one upper bound is enough to reject everything outside
    // the known range.
    const auto type = static_cast<uint32_t>(source.GetType());
    return type <= static_cast<uint32_t>(DownloadSourceType::HierarchicalDistributionServer) ? type : 0;
}

}  // namespace

// Translates everything first, then makes one request to the service and passes the outcome to the
// completion. A service failure is turned into one failed result per request, so the caller hears
// about each of them. The callbacks capture locals by reference, which requires that the service's
// answer arrives before this method returns.
void ZQDownloadBackendImpl::StartDownload(const std::vector<pk::CDownloadRequest>& requests,
                                          const CDownloadSource& source, const std::string& requestId,
                                          const CZQDownloadSettings& settings, bool useDownloadCache,
                                          const DownloadCompletionCallback& completion) {
    Trace(BXTraceFunctionMarkerEnter, __func__, [&] {
        return std::string(
            pk::CString::Format("requestId %s - %u requests", requestId, static_cast<unsigned>(requests.size())));
    });
    // Checked before anything is translated or sent, since there would be nobody to receive the
    // results.
    if (!completion) throw pk::CArgumentException("\"no completion callback\"", "", __func__, __FILE__, __LINE__);
    const DownloadSettings native = NativeSettings(settings);
    Trace(BXTraceFunctionMarkerInside, __func__, [&] { return std::string("settings: " + native.description()); });

    // Kept beside the encoded array, because the array is moved into the call and the failure path
    // still needs the requests to name each file and URL.
    std::vector<DownloadRequest> sent;
    ns::Array array;
    sent.reserve(requests.size());
    for (const pk::CDownloadRequest& request : requests) {
        std::optional<DownloadRequest> converted = DownloadRequest::initWithXplatRequest(request);
        // The platform would stop at a nil element; nothing is sent and nothing is reported as downloaded.
        if (!converted) throw pk::CNotSupportedException("error translating request", __func__, __FILE__, __LINE__);
        // Encoding has to come before the move in the next line, which leaves the converted
        // request without its contents.
        array.push_back(converted->encode());
        sent.push_back(std::move(*converted));
    }

    // Tells whether the service answered at all, and is set even if handling that answer fails. It
    // decides after the call whether a failure still has to be reported.
    bool replied = false;
    // Used for both the service's answer and the failures found after the call, so the two take
    // the same path to the completion.
    const auto reply = [&](const ns::Value& results, const ns::ErrorPtr& error) {
        replied = true;
        // Tells whether the completion was started, which is a different question from whether a
        // reply came in.
        bool called = false;
        // Exceptions from decoding or from the completion are caught here and come back as an
        // error object, so they do not pass through the code that delivers the reply.
        const ns::ErrorPtr caught = __GetReturnExceptionAsNSErrorImp(__func__, __FILE__, __LINE__)(
            BXLogCategoryDownload, "ZQDownloadBackend", [&] {
                std::vector<pk::CDownloadResult> converted;
                if (!error) {
                    // Without an error, a value that is not an array leaves the list empty, and
                    // the completion still gets that empty list.
                    if (const ns::Array* items = results.array()) {
                        converted.reserve(items->size());
                        for (const ns::Value& item : *items) {
                            const std::optional<DownloadResult> result = DownloadResult::decode(item);
                            // One undecodable item gives up the whole answer: the exception ends
                            // the loop, the results already converted are dropped and the
                            // completion gets an empty list.
                            if (!result)
                                throw pk::CInvalidOperationException("invalid download result", __func__, __FILE__,
                                                                     __LINE__);
                            converted.push_back(result->xplatResult());
                        }
                    }
                } else {
                    ZQ_LOG(BXLogLevelError, "Error in download service: %@", error);
                    converted.reserve(sent.size());
                    // Each request gets a result with its own file name and URL, no path and the
                    // error's code as its status. Two requests and code 4099 give two results with
                    // status 4099. The code is cast to unsigned, so -1 would arrive as 4294967295.
                    for (const DownloadRequest& request : sent) {
                        const pk::CDownloadRequest core = request.xplatRequest();
                        converted.emplace_back(core.filename, core.downloadUrl, "",
                                               static_cast<uint32_t>(error->code()), 0);
                    }
                }
                // Set first: a completion that throws is not called a second time.
                called = true;
                completion(converted);
            });
        if (caught) {
            ZQ_LOG(BXLogLevelError, "Error processing results: %@", caught->localizedDescription());
            // Reached with called still false only when converting the results failed, so the
            // completion hears once that there is nothing to use.
            if (!called) completion({});
        }
    };

    const std::shared_ptr<IPCService> connection = DownloadServiceIPC::init();
    // No proxy means nothing was sent; the checks after this block then report the failure.
    if (const auto proxy = connection->vendedService<DownloadServiceProtocol>()) {
        // The requests, settings and source type go over in their service form, while the original
        // request ID is passed unchanged so that a later cancel can name the same download.
        proxy->download(ns::Value(std::move(array)), SourceTypeOf(source), requestId, native, useDownloadCache,
                        [&](ns::Value results, ns::ErrorPtr error) { reply(results, error); });
    }
    // An answer that already arrived takes precedence: a connection error seen after it is not
    // reported, as the completion would otherwise run twice.
    if (const ns::ErrorPtr error = connection->error(); error && !replied) {
        ZQ_LOG(BXLogLevelError, "Error calling the download service: %@", error);
        reply(ns::Value(), error);
    } else if (!replied) {
        // No reply and no recorded failure (the connection was gone before the call): still one result each.
        reply(ns::Value(), ns::Error::make("ZQDownloadBackend", 4099, "The download service could not be reached."));
    }
    // Closed only after the outcome was handled, because the connection's error is read above.
    connection->closeConnection();
    Trace(BXTraceFunctionMarkerLeave, __func__, [&] { return std::string(requestId); });
}

// True only when the service answered without an error. A missing proxy, a failed connection or an
// error from the service all give false, with the last two logged.
bool ZQDownloadBackendImpl::CancelDownload(const std::string& requestId) {
    Trace(BXTraceFunctionMarkerEnter, __func__, [&] { return std::string("requestId " + requestId); });
    bool cancelled = false;
    const std::shared_ptr<IPCService> connection = DownloadServiceIPC::init();
    if (const auto proxy = connection->vendedService<DownloadServiceProtocol>()) {
        // The flag is a local captured by reference, so the answer has to come before the method
        // returns for it to count.
        proxy->cancelDownload(requestId, [&](ns::ErrorPtr error) {
            if (!error)
                cancelled = true;
            else
                ZQ_LOG(BXLogLevelError, "Error returned by download service: %@", error);
        });
    }
    if (const ns::ErrorPtr error = connection->error())
        ZQ_LOG(BXLogLevelError, "Error calling the download service: %@", error);
    connection->closeConnection();
    Trace(BXTraceFunctionMarkerLeave, __func__,
          [&] { return std::string("requestId " + requestId + " - " + (cancelled ? "True" : "False")); });
    return cancelled;
}

// Asks the service to update its multicast settings. Nothing is returned or thrown for an error
// from the service; it is only logged.
void ZQDownloadBackendImpl::ConfigurePeerDownloadService() {
    Trace(BXTraceFunctionMarkerEnter, __func__, [] { return std::string(); });
    const std::shared_ptr<IPCService> connection = DownloadServiceIPC::init();
    if (const auto proxy = connection->vendedService<DownloadServiceProtocol>()) {
        proxy->updateMulticastSettings([](ns::ErrorPtr error) {
            if (error) ZQ_LOG(BXLogLevelError, "Error notifying download service about configuration: %@", error);
        });
    }
    // A connection failure was logged by the connection itself.
    connection->closeConnection();
    Trace(BXTraceFunctionMarkerLeave, __func__, [] { return std::string(); });
}

void ZQDownloadBackendImpl::RemoveExpiredCacheFiles(const CZQDownloadSettings& settings) {
    Trace(BXTraceFunctionMarkerEnter, __func__, [] { return std::string(); });
    // Translated before the connection is opened, so settings that cannot be translated throw
    // without involving the service.
    const DownloadSettings native = NativeSettings(settings);
    const std::shared_ptr<IPCService> connection = DownloadServiceIPC::init();
    if (const auto proxy = connection->vendedService<DownloadServiceProtocol>()) {
        // The answer carries only an error, and there is no result to pass on, so logging is all
        // that happens with it.
        proxy->removeExpiredCacheFiles(native, [](ns::ErrorPtr error) {
            if (error) ZQ_LOG(BXLogLevelError, "Error cleaning cache: %@", error);
        });
    }
    // Separate from the error in the callback: that one comes from the service's own work, this
    // one from the connection.
    if (const ns::ErrorPtr error = connection->error())
        ZQ_LOG(BXLogLevelError, "Error calling the download service: %@", error);
    connection->closeConnection();
    Trace(BXTraceFunctionMarkerLeave, __func__, [] { return std::string(); });
}

// An empty result means that no usable override is set and the caller's own rule applies; true and
// false both force the setting.
std::optional<bool> ZQDownloadBackendImpl::OverrideZQDownloadEnabled() {
    const std::optional<bool> enabled = GetBoolFromPrefs(kUseZQDownloadKey);
    // Tests for presence, so an override of false is logged as "disabled" and not passed over.
    if (enabled)
        ZQ_LOG(BXLogLevelInfo, "Found an ZQDownload defaults override. Forcing ZQDownload to be %s.",
               *enabled ? "enabled" : "disabled");
    return enabled;
}

// Debugging has to be switched on explicitly: a missing or unconvertible value counts as false.
bool ZQDownloadBackendImpl::ZQDownloadDebugEnabled() { return GetBoolFromPrefs(kZQDownloadDebugKey).value_or(false); }

}  // namespace ak::download::zqdownload
