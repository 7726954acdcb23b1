/*
 * Asks the agent to download files for the engine and turns its answers into C++ results or C
 * blocks. The version 1.7 and version 1.0 calls each run through one template that opens a
 * service, hands the proxy to the caller's lambda, closes the connection and then reads what the
 * reply handler stored. The C functions at the end sit on top: DownloadFile widens its request and
 * passes it to DownloadFile2, which picks a method of OCDownload, while GetDownloadSources uses
 * the dictionary call. The sandbox name goes along with each download request.
 */
#include "bxEngineSDK/Downloads.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "Mac/Common/EngineSDK/EngineSDKConstants.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/CFrame.h"
#include "bxEngineSDK/CInterface.h"
#include "bxEngineSDK/EngineEnvironment.h"
#include "bxEngineSDK/FunctionLayer.h"
#include "bxEngineSDK/LibraryLifetime.h"

namespace bxEngineSDK {
namespace {

// These texts only name a call in the telemetry record and the trace lines. Which message is sent
// is decided by the lambdas below, so a changed text changes the logs and nothing else.
constexpr const char* kFromSignature = "+[OCDownload downloadFileFrom:to:digest:source:error:]";
constexpr const char* kForKeySignature = "+[OCDownload downloadFileForManifestKey:to:source:force:error:]";
constexpr const char* kSourcesSignature = "NSDictionary * _Nonnull getDownloadSources(void)";
constexpr const char* kDownloadFileSignature =
    "NSDictionary * _Nonnull downloadFile(NSString *__strong _Nonnull, NSString *__strong _Nonnull)";
constexpr const char* kDownloadForKeySignature =
    "NSDictionary * _Nonnull downloadFileForManifestKey(NSString *__strong _Nonnull, NSString *__strong _Nonnull, "
    "NSString *__strong _Nonnull, BOOL)";
constexpr int64_t kAgentUnreachableCode = 17;
constexpr const char* kAgentUnreachableText = "Error communicating with agent";

// A URL as a trace line shows it: a query or fragment may carry a signature.
std::string shownUrl(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// Names the file when the caller gives no path. The query is cut first, because a slash inside it
// would otherwise count as the last one: "/pkg/a.zip?next=/b" gives "a.zip", not "b". A path that
// ends in a slash gives an empty string.
std::string lastPathComponent(const std::string& url) {
    const std::string path = shownUrl(url);
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty rest adds no slash, so the target is then the sandbox itself; "tool" with "a/b.zip"
// gives "tool/a/b.zip".
std::string joined(const std::string& sandbox, const std::string& rest) {
    return rest.empty() ? sandbox : sandbox + "/" + rest;
}

void traceNative(const char* marker, const char* signature, const std::string& rest) {
    const NativeLogging& logging = NativeLogging::shared();
    logging.trace(logging.nativeSDKLog(), std::string(marker) + " " + signature + " " + rest);
}

// One version 1.7 call: the daemon's (value, error), the connection's error in place of the daemon's.
template <class Send>
std::optional<OCDownloadResult> v1_7Call(const char* signature, const std::string& arguments, ns::ErrorPtr* out,
                                         Send&& send) {
    LibraryLifetime::startOnFirstUse();
    TelemetryRecord record(signature);
    traceNative("[->]", signature, arguments);
    // Tells a reply with a null error from no reply at all; both leave the error null.
    bool replied = false;
    ns::Value value;
    ns::ErrorPtr error;
    IPCService service(serviceDescription("EngineSDKProtocolv1_7"));
    // The handler only stores what it gets. Without a proxy `send` does not run, and the outcome
    // comes from the checks below. The handler captures locals by reference, so it must not run
    // after this function has returned.
    if (auto proxy = service.vendedService<EngineSDKProtocolv1_7>())
        send(*proxy, [&](ns::Value answer, ns::ErrorPtr answerError) {
            replied = true;
            value = std::move(answer);
            error = std::move(answerError);
        });
    service.closeConnection();
    // Three outcomes, in this order: a connection error replaces whatever the daemon sent, a
    // missing reply without such an error becomes kCommunicationFailed, and otherwise the daemon's
    // own error stands, null on success.
    if (auto connectionError = service.error()) {
        error = std::move(connectionError);
    } else if (!replied && !error) {
        error = ns::Error::make("NSCocoaErrorDomain", IPCService::kCommunicationFailed,
                                IPCService::kCommunicationFailedText);
    }
    std::optional<OCDownloadResult> result;
    // A value that arrives together with an error is dropped, so a caller gets a result or an
    // error but not both.
    if (!error) result = OCDownloadResult::decode(value);
    traceNative("[<-]", signature, result ? result->description() : cframe::errorText(error));
    // Written on success too, where it clears an error left in the caller's variable by an earlier
    // call.
    if (out) *out = error;
    return result;
}

// One version 1.0 call whose preset stays when the connection fails.
template <class Send>
ns::Dictionary v1_0Call(const char* signature, const std::string& arguments, ns::Dictionary preset, Send&& send) {
    LibraryLifetime::startOnFirstUse();
    TelemetryRecord record(signature);
    traceNative("[->]", signature, arguments);
    // The caller sees the preset unless the handler replaces it. The service's error is not read
    // here, so the preset's own entries must already describe the failure.
    ns::Dictionary reply = std::move(preset);
    IPCService service(serviceDescription("EngineSDKProtocolv1_0"));
    if (auto proxy = service.vendedService<EngineSDKProtocolv1_0>())
        send(*proxy, [&reply](ns::Dictionary answer) { reply = std::move(answer); });
    service.closeConnection();
    traceNative("[<-]", signature, traceReply(reply));
    return reply;
}

ns::Dictionary unreachable() {
    return ns::Dictionary{{RDK_Error, kAgentUnreachableCode}, {RDK_Description, kAgentUnreachableText}};
}

}  // namespace

// Only a non-empty string counts as the key; a missing entry, another type or an empty string
// falls through to the program's file name. "/opt/x/tool" gives "tool", and a path without a slash
// is used whole.
std::string OCDownload::downloadSandboxNameOf(const ns::Bundle& bundle, const std::string& programPath) {
    const ns::Value key = bundle.objectForInfoDictionaryKey("ManifestKey");
    if (key.string() && !key.string()->empty()) return *key.string();
    const size_t slash = programPath.find_last_of('/');
    return slash == std::string::npos ? programPath : programPath.substr(slash + 1);
}

std::string OCDownload::downloadSandboxName() {
    return downloadSandboxNameOf(ns::Bundle::mainBundle(), EngineEnvironment::programArgument0());
}

std::optional<OCDownloadResult> OCDownload::downloadFileFrom(const ns::URL& url, const std::string& relativePath,
                                                             const std::optional<OCDigest>& digest,
                                                             const std::optional<ns::Dictionary>& source,
                                                             ns::ErrorPtr* error) {
    // The sandbox is put in front here, so the agent gets one joined path. For "/pkg/a.zip?sig=1"
    // with no path and the sandbox "tool" it is "tool/a.zip". The trace line gets the cut URL, the
    // proxy the whole one.
    const std::string target =
        joined(downloadSandboxName(), relativePath.empty() ? lastPathComponent(url.absoluteString()) : relativePath);
    return v1_7Call(kFromSignature, shownUrl(url.absoluteString()) + ", " + relativePath, error,
                    [&](EngineSDKProtocolv1_7& proxy, EngineSDKProtocolv1_7::ValueReply reply) {
                        // An absent digest or source is sent as an empty value, since the message
                        // has a fixed list of arguments.
                        proxy.agentDownloadFile(ns::Value(url), target, digest ? digest->encode() : ns::Value(),
                                                source ? ns::Value(*source) : ns::Value(), std::move(reply));
                    });
}

std::optional<OCDownloadResult> OCDownload::downloadFileForManifestKey(const std::string& manifestKey,
                                                                       const std::optional<std::string>& relativePath,
                                                                       const std::optional<ns::Dictionary>& source,
                                                                       bool force, ns::ErrorPtr* error) {
    // An absent path is traced as "(null)" but sent as an empty string, so only the trace tells it
    // from a path given as empty. The sandbox goes as an argument of its own instead of being
    // joined to the path.
    return v1_7Call(kForKeySignature, manifestKey + ", " + relativePath.value_or("(null)"), error,
                    [&](EngineSDKProtocolv1_7& proxy, EngineSDKProtocolv1_7::ValueReply reply) {
                        proxy.agentDownloadFileForManifestKey(
                            manifestKey, downloadSandboxName(), relativePath.value_or(std::string()),
                            source ? ns::Value(*source) : ns::Value(), force ? 0u : 1u, std::move(reply));
                    });
}

ns::Dictionary getDownloadSources() {
    return v1_0Call(kSourcesSignature, {}, presetReply(),
                    [](EngineSDKProtocolv1_0& proxy, EngineSDKProtocolv1_0::DictionaryReply reply) {
                        proxy.getDownloadSources(std::move(reply));
                    });
}

// Follows the same target rule as OCDownload::downloadFileFrom, but sends the URL as plain text
// without parsing it and has no place for a digest or a source.
ns::Dictionary downloadFile(const std::string& url, const std::string& relativePath) {
    const std::string target =
        joined(OCDownload::downloadSandboxName(), relativePath.empty() ? lastPathComponent(url) : relativePath);
    return v1_0Call(kDownloadFileSignature, shownUrl(url) + ", " + relativePath, unreachable(),
                    [&](EngineSDKProtocolv1_0& proxy, EngineSDKProtocolv1_0::DictionaryReply reply) {
                        proxy.agentDownloadFile(url, target, std::move(reply));
                    });
}

ns::Dictionary downloadFileForManifestKey(const std::string& manifestKey, const std::optional<std::string>& folder,
                                          const std::optional<std::string>& fileName, bool force) {
    const std::string sandbox = OCDownload::downloadSandboxName();
    // With the sandbox "tool" the folder "sub" is sent as "tool/sub"; no folder and an empty one
    // both send "tool".
    const std::string sentFolder = folder ? joined(sandbox, *folder) : sandbox;
    return v1_0Call(kDownloadForKeySignature, manifestKey + ", " + folder.value_or("(null)"), unreachable(),
                    [&](EngineSDKProtocolv1_0& proxy, EngineSDKProtocolv1_0::DictionaryReply reply) {
                        // Here 1 stands for a forced download and 0 for an ordinary one, the
                        // reverse of the numbers the version 1.7 call sends, so the two must not
                        // be shared.
                        proxy.agentDownloadFileForManifestKey(manifestKey, sentFolder, fileName.value_or(std::string()),
                                                              ns::Value(int64_t{force ? 1 : 0}), std::move(reply));
                    });
}

}  // namespace bxEngineSDK

namespace {

// Puts the struct and the path's bytes into one allocation, the text directly behind the struct:
// "a/b" takes sizeof(QVDownloadResult) + 4 bytes with its terminator. Freeing the block releases
// the path with it, so `path` must not be freed on its own. Returns null when there is no memory.
QVDownloadResult* allocDownloadResult(const std::string& path, uint32_t code) {
    auto* block = static_cast<QVDownloadResult*>(std::calloc(1, sizeof(QVDownloadResult) + path.size() + 1));
    if (!block) return nullptr;
    char* text = reinterpret_cast<char*>(block + 1);
    std::memcpy(text, path.c_str(), path.size() + 1);
    block->path = text;
    block->errorCode = code;
    return block;
}

}  // namespace

// Writes `*sources` only on success; after any other return code the caller's pointer is
// unchanged.
uint32_t GetDownloadSources(QVDownloadSourceArray** sources) {
    bxEngineSDK::cframe::Call call("uint32_t GetDownloadSources(QVDownloadSourceArray **)");
    if (!sources) return QV_E_POINTER;
    const ns::Dictionary reply = bxEngineSDK::getDownloadSources();
    const auto error = reply.find(RDK_Error);
    // A reply must carry an error entry even on success, with the value 0. An entry that is not an
    // integer is read as -1 and so counts as a failed call.
    if (error == reply.end()) return QV_E_COMMUNICATION;
    if (error->second.int64Value().value_or(-1) != 0) return QV_E_CALL_FAILED;
    const auto listed = reply.find(RDK_ArrayValue);
    // A successful reply without an array is treated as an empty list, not as a failure.
    const ns::Array* array = listed == reply.end() ? nullptr : listed->second.array();
    *sources = bxEngineSDK::helperAllocQVDownloadSourceArray(array ? *array : ns::Array{});
    return QV_SUCCESS;
}

uint32_t DownloadFile2(const QVDownloadSpecification2* request, QVDownloadResult** result) {
    using namespace bxEngineSDK;
    cframe::Call call("uint32_t DownloadFile2(const QVDownloadSpecification2 *, QVDownloadResult **)");
    // Both pointers are checked before `*result` is cleared. From then on an early return leaves
    // the caller with null instead of an old pointer.
    if (!request || !result) {
        cframe::log(oslog::Type::Error, "DownloadFile2: Invalid NULL parameter");
        return QV_E_INVALIDARG;
    }
    *result = nullptr;
    // Null and empty folders are the same here. The folder "sub" and the file "a.zip" give
    // "sub/a.zip", either one alone gives just itself, and neither gives an empty path, which
    // leaves the name to the defaults of the methods called below.
    std::string relativePath = request->folder ? request->folder : "";
    if (request->fileName)
        relativePath = relativePath.empty() ? std::string(request->fileName) : relativePath + "/" + request->fileName;
    // Index 0 means that the caller prefers no source, so no dictionary is sent for it.
    std::optional<ns::Dictionary> source;
    if (request->sourceIndex != 0)
        source = ns::Dictionary{{"handleIndex", ns::Value(static_cast<int64_t>(request->sourceIndex))}};
    ns::ErrorPtr error;
    std::optional<OCDownloadResult> downloaded;
    // A manifest key wins over a URL given as well, and the URL and digest are then not read. A
    // keepExisting of 0 becomes force.
    if (request->manifestKey) {
        downloaded = OCDownload::downloadFileForManifestKey(
            request->manifestKey, relativePath.empty() ? std::nullopt : std::optional(relativePath), source,
            request->keepExisting == 0, &error);
    } else if (request->url) {
        const auto url = ns::URL::URLWithString(request->url);
        if (!url) {
            cframe::log(oslog::Type::Error, std::string("DownloadFile2: Invalid file URI: ") + request->url);
            return QV_E_INVALIDARG;
        }
        std::optional<OCDigest> digest;
        if (const QVDownloadDigest* given = request->digest) {
            // A null pointer or a length of 0 leaves the bytes empty, which keeps the pointer
            // arithmetic from touching a null digest.
            ns::Data bytes;
            if (given->digest && given->length) bytes.assign(given->digest, given->digest + given->length);
            digest = OCDigest::digestWithAlgorithm(given->algorithm ? given->algorithm : "", std::move(bytes));
        }
        downloaded = OCDownload::downloadFileFrom(*url, relativePath, digest, source, &error);
    } else {
        cframe::log(oslog::Type::Error, "DownloadFile2: No download source defined.");
        return QV_E_INVALIDARG;
    }
    if (error)
        cframe::log(oslog::Type::Error, "DownloadFile2: Error downloading file: " + cframe::errorText(error) + ".");
    // A failed download also ends in QV_SUCCESS: its block has an empty path and the error's code
    // in errorCode. Callers have to look at errorCode, not only at the returned value.
    const std::optional<std::string> path = downloaded ? downloaded->filePath() : std::nullopt;
    *result = allocDownloadResult(path.value_or(std::string()), cframe::errorCode(error));
    return QV_SUCCESS;
}

// Checks the request itself because it copies from it before DownloadFile2 can check; a null
// `result` is left to DownloadFile2.
uint32_t DownloadFile(const QVDownloadSpecification* request, QVDownloadResult** result) {
    if (!request) return QV_E_INVALIDARG;
    QVDownloadSpecification2 withoutDigest{};
    // The copy relies on QVDownloadSpecification having the same layout as the start of
    // QVDownloadSpecification2. A field added or moved in only one of them breaks this. The digest
    // is cleared afterwards, so no copied byte can be taken for its pointer.
    std::memcpy(&withoutDigest, request, sizeof *request);
    withoutDigest.digest = nullptr;
    return DownloadFile2(&withoutDigest, result);
}
