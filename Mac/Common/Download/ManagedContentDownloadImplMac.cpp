/*
 * Downloads managed content through the REST service process and moves the delivered file to the
 * caller's target path. Both kinds of download go through CallService, which sends the request,
 * runs a handler inside the reply block and carries its result or exception back to the calling
 * frame. The plain HTTP download makes one such call; the blob download first posts to the source
 * for a signed URL and then fetches that. Failures mostly come back as error results with a code
 * and message. Two settings for cache access are read from the manufacturer's user defaults.
 */
#include "Mac/Common/Download/ManagedContentDownloadImplMac.h"

#include <cctype>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "Common/AgentKit/download/DownloadException.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/io/File.h"
#include "Common/PlatformKit/web/WebClient.h"
#include "Common/PlatformKit/web/WebImpl.h"
#include "Frameworks/Foundation/FileManager.h"
#include "Frameworks/Foundation/UserDefaults.h"
#include "Mac/Common/IPC/FetchlingProtocol.h"
#include "Mac/Common/IPC/IPCService.h"

namespace ak::ManagedContent {

namespace {

// A macro rather than a function, so that file, line and function name are those of the place that
// logs.
#define MC_LOG(level, ...) writeToLog(BXLogCategoryManagedContent, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// One tick is 100 nanoseconds; GetCacheRequestTimeout() answers in this unit.
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kDefaultRequestTimeoutSeconds = 600;
constexpr const char* kNotAuthorized = "Not authorized to download managed content.";
constexpr const char* kInvalidSasAnswer = "Blob SAS request returned invalid response.";

// Gives null when there is no manufacturer ID; both readers of the settings treat that like a
// setting that is not there.
std::shared_ptr<ns::UserDefaults> ManufacturerDefaults(const std::optional<std::string>& manufacturerID) {
    if (!manufacturerID) return nullptr;
    return ns::UserDefaults::initWithSuiteName(*manufacturerID);
}

// Query values hold signatures: never in a line.
std::string ForLog(const std::string& urlText) { return ns::redactedURLText(urlText); }

// Repeated names are joined into one list value, so every given header is sent.
void AddHeaders(pk::web::CWebRequest& request, const pk::web::HttpHeaders& headers) {
    ns::NSURLRequest& native = request.GetImpl().request;
    for (const auto& [name, value] : headers.GetHeaders()) {
        // Setting a field replaces its earlier value, so the present one is read first: "a" and
        // then "b" under one name are sent as "a, b".
        const auto present = native.valueForHTTPHeaderField(name);
        native.setValueForHTTPHeaderField(present ? *present + ", " + value : value, name);
    }
}

// A value that is not a URL, a URL that is not a file URL and an empty path all count as no
// delivered file, so the handlers have a single case to test.
std::optional<std::string> DeliveredPath(const ns::Value& file) {
    const ns::URL* url = file.url();
    if (!url || !url->isFileURL()) return std::nullopt;
    std::string path = url->path();
    if (path.empty()) return std::nullopt;
    return path;
}

void RemoveDelivered(const std::optional<std::string>& path) {
    if (!path) return;
    ns::ErrorPtr error;
    // A failed removal is worth a warning only if the item is still there; a file that is already
    // gone is the wanted state.
    if (!ns::FileManager::removeItemAtPath(*path, &error) && ns::FileManager::itemExistsAtPath(*path))
        MC_LOG(BXLogLevelWarning, "After download error: could not remove downloaded file %@: %@", *path,
               error ? error->description() : std::string("unknown error"));
}

// Over the target; never across volumes (the service writes on the Data folder's volume).
void MoveInPlace(const std::string& from, const std::string& targetPath) {
    pk::io::CFile::Move(from, targetPath, true, false);
}

std::string StatusMessage(long status) {
    return bxformat::format(
        "Failed to download managed content. HTTP status: %ld. Check the log category FetchlingProtocol.", status);
}

// What the reply block left for the caller's frame: a result, or the failure it raised.
template <typename Result>
struct ReplySlot {
    // At most one of the two is set. When both are empty the reply block did not run, and
    // CallService reports a connection error or a missing reply.
    std::optional<Result> result;
    std::exception_ptr failure;
};

// One download through the REST service. `handle` turns the reply (file URL, response, error) into a
// result; it runs inside the reply block, and what it throws is raised again in the caller's frame.
template <typename Result, typename Handle>
Result CallService(const pk::web::CWebRequest& request, const char* noReplyMessage, Handle handle) {
    const ns::NSURLRequest& native = request.GetImpl().request;
    const std::string urlText = native.URL() ? native.URL()->absoluteString() : std::string();
    traceEnter([&] { return bxformat::format("%s", ForLog(urlText)); }, BXLogCategoryManagedContent);

    // The reply block holds a share of the slot, so the memory it writes to stays valid even if
    // the block outlives this call.
    auto slot = std::make_shared<ReplySlot<Result>>();
    const std::shared_ptr<IPCService> service = connectToFetchling();
    if (auto proxy = service->vendedService<FetchlingProtocol>()) {
        // Nothing here waits for the reply: the slot is read right after the connection is closed,
        // so a reply counts only if the block has finished by then.
        proxy->downloadFile(
            native, std::nullopt, ns::Value(),
            [slot, urlText, handle](ns::Value file, std::optional<ns::NSHTTPURLResponse> response, ns::ErrorPtr error) {
                traceEnter([&] { return bxformat::format("completionHandler for %@", ForLog(urlText)); },
                           BXLogCategoryManagedContent);
                // An exception must not unwind through the connection's code that invokes the
                // block, so it is stored and raised again once the connection is closed.
                try {
                    slot->result.emplace(handle(file, response, error));
                } catch (...) {
                    slot->failure = std::current_exception();
                }
                traceExit([] { return std::string("completionHandler"); }, BXLogCategoryManagedContent);
            });
    }
    // Taken before closeConnection(), so that it holds what the call itself left behind.
    const ns::ErrorPtr connectionError = service->error();
    service->closeConnection();
    // For the blob download this lands in the catch clauses at its end, which turn it into an
    // error result.
    if (slot->failure) std::rethrow_exception(slot->failure);

    // A reply takes precedence over a connection error, since the block already has an outcome by
    // then. Only without a reply is the connection error reported, and without either the caller's
    // noReplyMessage is used.
    Result result = [&] {
        if (slot->result) return std::move(*slot->result);
        if (connectionError) {
            const std::string message = bxformat::format("XPC error while downloading file: %@", *connectionError);
            MC_LOG(BXLogLevelError, "%s", message);
            return Result::FromError(downloaderror::Failed, message);
        }
        MC_LOG(BXLogLevelError, "no reply, no xpc service error");
        return Result::FromError(downloaderror::Failed, noReplyMessage);
    }();
    traceExit([&] { return bxformat::format("%s -> %s", ForLog(urlText), result.result ? "Success" : "Error"); },
              BXLogCategoryManagedContent);
    return result;
}

template <typename Result>
Result NoResponse(const ns::ErrorPtr& error) {
    // The error may be null as well, when the service sent neither a response nor a reason; the
    // message then says "(null)".
    const std::string message =
        bxformat::format("Failed to download managed content: %@. Check the log category FetchlingProtocol.",
                         error ? error->description() : std::string("(null)"));
    MC_LOG(BXLogLevelError, "%s", message);
    return Result::FromError(downloaderror::Failed, message);
}

void TraceStatus(long status) {
    traceWithin([&] { return bxformat::format("response status code = %ld", status); }, BXLogCategoryManagedContent);
}

// Being noreturn, it lets BlobUrlOf() go on after each check as if the check had passed, with no
// return statement of its own. The message is a fixed text and repeats nothing of the answer.
[[noreturn]] void ThrowInvalidSasAnswer() {
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
        pk::CTrace::Trace('E', __FILE__, __LINE__, "Failed to retrieve SaS - cannot download file.");
    throw CContentDownloadFailedException(static_cast<int32_t>(downloaderror::Unexpected), kInvalidSasAnswer,
                                          "DownloadContentFileFromAzureBlobStorage", __FILE__, __LINE__);
}

bool StartsWithHttps(const std::string& text) {
    static constexpr std::string_view kHttps = "https://";
    if (text.size() <= kHttps.size()) return false;
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 127; hence the cast to unsigned char.
    for (size_t i = 0; i < kHttps.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))) != kHttps[i]) return false;
    return true;
}

// The signed blob URL of the source's answer: "blobUri" (https only: the URL carries its signature and
// the bytes are unchecked), then "?" and "credentials" unless that is empty. A body that is no JSON object
// of text members is refused without its text, which may hold a signature.
std::string BlobUrlOf(const std::string& body) {
    // An optional lets the object be built inside the try block and used after it.
    std::optional<pk::CJsonObject> answer;
    try {
        answer.emplace(body);
    } catch (const std::exception&) {
        ThrowInvalidSasAnswer();
    }
    const auto blobUri = answer->find("blobUri");
    // find() returns a found flag and the value. The type is checked before as_string(), so a
    // number or null under this name is refused in the same way as a missing member.
    if (!blobUri.first || blobUri.second.type() != pk::CJsonValue::ValueType::String) ThrowInvalidSasAnswer();
    std::string url = blobUri.second.as_string();
    if (!StartsWithHttps(url)) ThrowInvalidSasAnswer();
    const auto credentials = answer->find("credentials");
    if (credentials.first) {
        if (credentials.second.type() != pk::CJsonValue::ValueType::String) ThrowInvalidSasAnswer();
        const std::string query = credentials.second.as_string();
        if (!query.empty()) {
            // "sig=1" is appended as "?sig=1", and "?sig=1" is appended as it stands, so both
            // forms of credentials give the same URL.
            if (query.front() != '?') url += '?';
            url += query;
        }
    }
    return url;
}

}  // namespace

HttpContentDownloadResult CManagedContentDownloadImplMac::DownloadContentFileFromHTTPServer(
    const pk::CUrl& url, const pk::web::HttpHeaders& headers, const std::string& targetPath) {
    pk::web::CWebRequest request;
    request.SetUrl(url);
    AddHeaders(request, headers);
    // A 401 is the only status judged by its number here. With any other status the delivered file
    // decides: if there is one it is moved and the response goes to the caller with its status,
    // otherwise the status is reported as a failure.
    return CallService<HttpContentDownloadResult>(
        request, "No HTTP server response. Check the log category FetchlingProtocol.",
        [targetPath](const ns::Value& file, const std::optional<ns::NSHTTPURLResponse>& response,
                     const ns::ErrorPtr& error) {
            if (!response) return NoResponse<HttpContentDownloadResult>(error);
            const long status = static_cast<long>(response->statusCode());
            TraceStatus(status);
            const std::optional<std::string> delivered = DeliveredPath(file);
            try {
                pk::web::CWebResponse answer;
                answer.GetImpl().SetUrlResponse(*response);
                if (status == 401) {
                    // The file that came with a refusal is dropped and the target path is left
                    // untouched.
                    RemoveDelivered(delivered);
                    return HttpContentDownloadResult::FromError(downloaderror::AccessDenied, kNotAuthorized);
                }
                if (!delivered)
                    return HttpContentDownloadResult::FromError(downloaderror::Failed, StatusMessage(status));
                // The move comes before the result is made, so a success means the file is at
                // targetPath; a move that throws ends in the catch below.
                MoveInPlace(*delivered, targetPath);
                return HttpContentDownloadResult::FromResult(std::move(answer));
            } catch (const std::exception& e) {
                // Handled inside the block, because this method has no try around CallService and
                // a rethrown exception would reach its caller.
                const std::string message =
                    bxformat::format("Exception while handling download response: %s", std::string(e.what()));
                MC_LOG(BXLogLevelError, "%s", message);
                return HttpContentDownloadResult::FromError(downloaderror::Unexpected, message);
            }
        });
}

AzureBlobContentDownloadResult CManagedContentDownloadImplMac::DownloadContentFileFromAzureBlobStorage(
    const pk::CUrl& sourceUrl, const pk::web::HttpHeaders& headers, const qvstd::optional<std::string>& eTag,
    const std::string& targetPath) {
    using Result = AzureBlobContentDownloadResult;
    // Covers both requests and the reply handler, whose exceptions CallService raises again in
    // this frame.
    try {
        const std::string sourceText = sourceUrl.ToString();
        MC_LOG(BXLogLevelVerbose, "Requesting SAS token from server '%s'.", ForLog(sourceText));
        // This first request goes out directly through CWebClient, not through the service, and
        // its answer is needed before the blob request can be built.
        pk::web::CWebRequest sasRequest(pk::web::HTTPVerb::POST, sourceUrl);
        AddHeaders(sasRequest, headers);
        const pk::web::CWebResponse sasAnswer = pk::web::CWebClient().SendRequest(sasRequest);
        const uint16_t sasStatus = sasAnswer.GetResponseCode();
        if (sasStatus != 200) {
            MC_LOG(BXLogLevelError, "Failed to retrieve SAS token from server '%s': %d", ForLog(sourceText),
                   static_cast<int>(sasStatus));
            throw CContentDownloadFailedException(
                static_cast<int32_t>(downloaderror::Unexpected),
                bxformat::format("Failed to retrieve SAS token: server returned status %u", unsigned(sasStatus)),
                __func__, __FILE__, __LINE__);
        }
        // The caller's headers were meant for the source server and are not copied to this
        // request; the signature in the URL authorizes it.
        pk::web::CWebRequest blobRequest(pk::web::HTTPVerb::GET,
                                         pk::CUrl(BlobUrlOf(sasAnswer.GetResponseBodyAsString())));
        // With the tag of a cached copy the server can answer 304 and send no content when the
        // blob is unchanged.
        if (eTag) blobRequest.SetHeaderValue("If-None-Match", *eTag);
        return CallService<Result>(
            blobRequest, "No response from blob server. Check the log category FetchlingProtocol.",
            [targetPath](const ns::Value& file, const std::optional<ns::NSHTTPURLResponse>& response,
                         const ns::ErrorPtr& error) {
                if (!response) return NoResponse<Result>(error);
                const long status = static_cast<long>(response->statusCode());
                TraceStatus(status);
                const std::optional<std::string> delivered = DeliveredPath(file);
                // Both conditions are needed: a 200 without a delivered file goes on to the
                // failure at the end, whose message then names status 200.
                if (status == 200 && delivered) {
                    MoveInPlace(*delivered, targetPath);
                    CAzureBlobResponse answer;
                    answer.statusCode = 200;
                    // A response without the header leaves eTag unset, so the caller can see that
                    // there is no tag to send next time.
                    if (auto tag = pk::web::CWebResponseImpl::GetHeaderValue(*response, "ETag")) answer.eTag = *tag;
                    return Result::FromResult(std::move(answer));
                }
                // From here on the file is not wanted, whatever the status, so it is removed once
                // for all the cases below.
                RemoveDelivered(delivered);
                if (status == 304) {
                    MC_LOG(BXLogLevelVerbose, "Content was not modified compared to the cached version");
                    // Counts as a result, not an error, although nothing was written: the caller
                    // tells it from a download by statusCode and keeps using its cached copy.
                    CAzureBlobResponse answer;
                    answer.statusCode = 304;
                    return Result::FromResult(std::move(answer));
                }
                if (status == 401) return Result::FromError(downloaderror::AccessDenied, kNotAuthorized);
                return Result::FromError(downloaderror::Failed, StatusMessage(status));
            });
    } catch (const pk::CRestHttpUnauthorizedException& e) {
        // Clauses are tried from top to bottom, so the more specific ones come first. An
        // unauthorized token request ends in AccessDenied, the same code as a 401 for the blob.
        // The exception's own text goes to the log, while the result carries a fixed message.
        MC_LOG(BXLogLevelError, "Blob download failed with 'unauthorized' exception: %s.", e.GetErrorMessage());
        return Result::FromError(downloaderror::AccessDenied, "Failed to download: unauthorized");
    } catch (const pk::CRestHttpException& e) {
        MC_LOG(BXLogLevelError, "Blob download failed with download exception: %s.", e.GetErrorMessage());
        return Result::FromError(downloaderror::Failed, "Failed to download");
    } catch (const ak::download::CDownloadException& e) {
        MC_LOG(BXLogLevelError, "Blob download failed with download exception: %s.", e.GetErrorMessage());
        // The exception's own code is passed on; the cast from signed to unsigned keeps its bits,
        // so codes such as 0x80004005 stay the same.
        return Result::FromError(static_cast<uint32_t>(e.GetErrorCode()), "Failed to download");
    } catch (const std::exception& e) {
        MC_LOG(BXLogLevelError, "Blob download failed with exception: %s.", std::string(e.what()));
        return Result::FromError(downloaderror::Unexpected, "Unexpected failure");
    }
}

// False unless the setting exists: a missing ID, suite or key gives no trace.
bool CManagedContentDownloadImplMac::ShouldTraceCacheAccess() const {
    const auto defaults = ManufacturerDefaults(manufacturerID_);
    return defaults && defaults->boolForKey("TraceManagedDownloadCacheAccess").value_or(false);
}

// Converts the setting from seconds to ticks: 30 gives 300,000,000, and without a setting the
// default of 600 gives 6,000,000,000.
int64_t CManagedContentDownloadImplMac::GetCacheRequestTimeout() const {
    const auto defaults = ManufacturerDefaults(manufacturerID_);
    const std::optional<int64_t> seconds =
        defaults ? defaults->integerForKey("ManagedDownloadCacheRequestTimeout") : std::nullopt;
    if (!seconds) return kDefaultRequestTimeoutSeconds * kTicksPerSecond;
    // Saturated: a huge setting is a long wait, not an overflow.
    if (*seconds > std::numeric_limits<int64_t>::max() / kTicksPerSecond) return std::numeric_limits<int64_t>::max();
    // The division truncates, so the limits are 922,337,203,685 seconds either way; a value within
    // them can be multiplied without overflow.
    if (*seconds < std::numeric_limits<int64_t>::min() / kTicksPerSecond) return std::numeric_limits<int64_t>::min();
    // Zero and negative settings are passed on too: -1 becomes -10,000,000.
    return *seconds * kTicksPerSecond;
}

}  // namespace ak::ManagedContent
