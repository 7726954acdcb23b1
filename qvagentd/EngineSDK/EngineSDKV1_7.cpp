/*
 * Downloads files for engines, either from a URL the engine supplies or by a key looked up in the
 * agent's manifest, into folders made from the agent's data folder and the engine's target path.
 * Both entry points do their work inside bridged, which turns exceptions into errors, and fill an
 * Outcome that answer sends back as a value or an error. They check the target first, then the
 * download service, and create folders only after those checks. The work runs on the calling
 * thread, so a call lasts as long as its download.
 */
#include "qvagentd/EngineSDK/EngineSDKV1_7.h"

#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Common/AgentKit/download/AgentDownload.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "Mac/Common/Bridge/MultipleUnderlyingErrors.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "Mac/Common/EngineSDK/EngineSDKValueClasses.h"
#include "qvagentd/EngineSDK/EngineDownloadTargets.h"

#define SDK_LOG(level, ...) writeToLog(BXLogCategoryEngineSDK, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr const char* kManifestUnavailable = "Failed to download the file because the manifest was not available";

ns::ErrorPtr downloadError(int64_t code, std::string_view description) {
    return enginesdk::replyError(EngineSDKV1_7::kDownloadErrorDomain, code, description);
}

// One error serves two cases: a target that targetOf refuses and folders that makeFolders could
// not provide.
ns::ErrorPtr invalidTarget() {
    return downloadError(enginedownload::kInvalidTargetCode, enginedownload::kInvalidTargetPath);
}

// What a call answers: a result or an error (or neither, when the agent download returned nothing).
struct Outcome {
    std::optional<OCDownloadResult> result;
    ns::ErrorPtr error;
};

// The body inside the bridge that keeps the exception's details; a caught error is logged with `subject`
// and answered as "DownloadError" with its code, the error underneath.
Outcome bridged(const char* domain, const char* failureLine, const std::string& subject,
                const std::function<void(Outcome&)>& work,
                std::source_location where = std::source_location::current()) {
    Outcome outcome;
    // The default argument is evaluated where bridged is called, so the bridge and the log line
    // name the calling method and its line, not this helper.
    const ns::ErrorPtr caught =
        __GetReturnExceptionAsNSErrorImp(where.function_name(), where.file_name(), static_cast<int>(where.line()))(
            BXLogCategoryEngineSDK, domain, [&] { work(outcome); });
    // No caught error means the work ran to its end. An error it stored in the outcome itself
    // passes through here unchanged and is not logged.
    if (!caught) return outcome;
    writeToLog(BXLogCategoryEngineSDK, BXLogLevelError, where.file_name(), where.line(), where.function_name(),
               failureLine, subject, caught->localizedDescription());
    // The work may have stored a result before it threw; dropping it keeps a result from
    // travelling with an error.
    outcome.result.reset();
    // The outer error repeats the caught code. If the bridge returns code 5 in the domain
    // "agentDownloadFile", the engine sees code 5 in the download domain, with the original error
    // underneath for the details.
    outcome.error = bxErrorWithDomain(
        EngineSDKV1_7::kDownloadErrorDomain, caught->code(),
        ns::Dictionary{{std::string(ns::NSLocalizedDescriptionKey), "Download failed with unexpected error"}},
        std::vector<ns::ErrorPtr>{caught});
    return outcome;
}

// The error is tested first. An outcome with neither part is sent as an empty value through the
// success path, so the engine gets no error for it.
void answer(const EngineSDKProtocolv1_7::ValueReply& reply, Outcome outcome) {
    if (outcome.error)
        enginesdk::replyFailure(reply, std::move(outcome.error));
    else
        enginesdk::replyValues(reply, outcome.result ? outcome.result->encode() : ns::Value());
}

// A missing callback, a missing folder and an empty folder all throw, so makeFolders is not called
// without a base. Call it inside bridged, which turns the exception into the reply's error.
std::string engineDataFolder(const EngineAgentServices& agent) {
    const auto folder = agent.dataFolder ? agent.dataFolder() : std::nullopt;
    if (!folder || folder->empty()) throw std::runtime_error("the agent has no data folder");
    return *folder;
}

OCDownloadResult resultOf(const pk::CDownloadResult& result) {
    return OCDownloadResult::downloadResultWithFilePath(result.downloadedFile,
                                                        static_cast<int64_t>(result.downloadSourceIndex));
}

// Text for the trace only. A dictionary with an integer handleIndex of 3 shows as "{handleIndex:
// 3}"; other dictionaries show as "{...}", which keeps their contents out of the log.
std::string sourceText(const ns::Value& source) {
    if (source.isEmpty() || source.isNull()) return "(null)";
    if (const auto* dictionary = source.dictionary()) {
        const auto index = dictionary->find("handleIndex");
        if (index != dictionary->end() && index->second.int64Value())
            return "{handleIndex: " + std::to_string(*index->second.int64Value()) + "}";
        return "{...}";
    }
    return "<not a dictionary>";
}

}  // namespace

// Agent services are required and their absence throws here. A missing download service is
// accepted and shows up only when a request reaches agentDownload.
EngineSDKV1_7::EngineSDKV1_7(std::shared_ptr<ak::download::IAgentDownload> download,
                             std::shared_ptr<const EngineAgentServices> agent)
    : EngineSDKServing(nullptr, "the engine SDK's download service needs no daemon core"),
      download_(std::move(download)),
      agent_(agent ? std::move(agent)
                   : throw std::invalid_argument(
                         "the engine SDK's download service was made without its agent services")) {}

ServingFactory EngineSDKV1_7::servingFactory(std::shared_ptr<ak::download::IAgentDownload> download,
                                             std::shared_ptr<const EngineAgentServices> agent) {
    // The constructor makes the same check, but testing here reports missing services when the
    // factory is made instead of when the first object is created.
    if (!agent) throw std::invalid_argument("the engine SDK's download service was made without its agent services");
    return ServingFactory::of<EngineSDKProtocolv1_7, EngineSDKV1_7>(
        EngineSDKProtocolv1_7Interface, [download, agent]() -> std::shared_ptr<EngineSDKV1_7> {
            return std::make_shared<EngineSDKV1_7>(download, agent);
        });
}

// Call this inside bridged: the exception for a missing service then fails only the request at
// hand and is answered as a download error.
ak::download::IAgentDownload& EngineSDKV1_7::agentDownload() const {
    if (!download_) throw std::logic_error("the engine SDK's download service was made without its agent download");
    return *download_;
}

void EngineSDKV1_7::agentDownloadFile(const ns::Value& url, const std::string& target, const ns::Value& digest,
                                      const ns::Value& source, ValueReply reply) {
    // The "(null)" text is only ever traced, since a value that holds no URL is refused below
    // before the text could be used for a download.
    const std::string urlText = url.url() ? url.url()->absoluteString() : std::string("(null)");
    const std::optional<OCDigest> expected = OCDigest::decode(digest);
    traceEnter(
        [&] {
            return enginedownload::shownUrl(urlText) + ", " + enginedownload::shownText(target) + ", " +
                   (expected ? expected->description() : std::string("(null)")) + ", " + sourceText(source);
        },
        BXLogCategoryEngineSDK);
    Outcome outcome;
    // A nil text arrives empty: both count as missing.
    if (!url.url() || target.empty()) {
        outcome.error = downloadError(enginedownload::kInvalidTargetCode, "Invalid NULL parameter");
    } else {
        outcome = bridged(
            "agentDownloadFile", "Unexpected error while downloading from %@: %@", enginedownload::shownUrl(urlText),
            [&](Outcome& out) {
                // The whole path comes in as one text, so the folder argument stays empty and
                // targetOf splits the path into folders and a file name. A place without a file
                // name is refused because the request needs a name to store the file under.
                const auto place = enginedownload::targetOf({}, target);
                if (!place || place->fileName.empty()) {
                    out.error = invalidTarget();
                    return;
                }
                // Stays empty when no digest was decoded, and the request then carries no digest
                // to check.
                qvstd::optional<pk::crypto::CDigest> check;
                if (expected) {
                    const std::string name = expected->hashAlgorithm.value_or("(null)");
                    try {
                        check.emplace(pk::crypto::SignatureHashAlgorithmExt::Parse(
                                          expected->hashAlgorithm ? name.c_str() : nullptr),
                                      expected->data.value_or(ns::Data{}));
                    } catch (const pk::CArgumentOutOfRangeException& e) {
                        // Handled here so the engine gets kUnsupportedDigestCode and the
                        // algorithm's name. Other exceptions leave the work and get the general
                        // answer from bridged.
                        SDK_LOG(BXLogLevelError, "Unsupported digest algorithm %@: %s", enginedownload::shownText(name),
                                e.what());
                        out.error = downloadError(kUnsupportedDigestCode, "Unsupported digest algorithm " + name);
                        return;
                    }
                }
                // Fetched before makeFolders, so a missing download service leaves no new folders
                // behind.
                auto& download = agentDownload();
                const auto folder = enginedownload::makeFolders(engineDataFolder(*agent_), place->folders);
                if (!folder) {
                    out.error = invalidTarget();
                    return;
                }
                std::vector<pk::CDownloadRequest> requests;
                requests.emplace_back(place->fileName, pk::CUrl(urlText), *folder, std::move(check),
                                      qvstd::zeromemory_string(), qvstd::zeromemory_string());
                const auto results = download.GetFiles(requests);
                // No result at all is not treated as a failure: the outcome stays without result
                // and error, and the engine receives an empty value.
                if (results.empty()) return;
                // Exactly one request was passed in, so only the first result matters. A nonzero
                // code becomes the error's code as it is.
                if (results.front().errorCode != 0)
                    out.error = downloadError(results.front().errorCode, "Download failed");
                else
                    out.result = resultOf(results.front());
            });
    }
    // Taken before the outcome is moved into answer. An outcome with neither part counts as
    // "done".
    const bool failed = bool(outcome.error);
    answer(reply, std::move(outcome));
    traceExit([&] { return std::string(failed ? "failed" : "done"); }, BXLogCategoryEngineSDK);
}

// Works like the URL form, but the manifest key chooses what to download while the sandbox path
// and file name choose where it is stored. The manifest is requested anew for each call.
void EngineSDKV1_7::agentDownloadFileForManifestKey(const std::string& manifestKey, const std::string& sandboxPath,
                                                    const std::string& sandboxFilename, const ns::Value&,
                                                    uint32_t downloadStrategy, ValueReply reply) {
    traceEnter(
        [&] {
            return enginedownload::shownText(manifestKey) + ", " + enginedownload::shownText(sandboxPath) + ", " +
                   enginedownload::shownText(sandboxFilename) + ", " + std::to_string(downloadStrategy);
        },
        BXLogCategoryEngineSDK);
    Outcome outcome =
        bridged("agentDownloadFileForManifestKey", "Unexpected error while downloading %@: %@",
                enginedownload::shownText(manifestKey), [&](Outcome& out) {
                    const auto place = enginedownload::targetOf(sandboxPath, sandboxFilename);
                    if (!place) {
                        out.error = invalidTarget();
                        return;
                    }
                    auto& download = agentDownload();
                    const auto manifest = download.UpdateAndGetManifest();
                    // Checked before any folder is made, so a request without a manifest leaves
                    // nothing on disk from this method.
                    if (!manifest) {
                        out.error = enginesdk::replyError("", 2, kManifestUnavailable);
                        return;
                    }
                    // Only 1 is passed on as 1; every other number falls back to 0, so 2 or 7 acts
                    // like 0 and is not refused.
                    const int32_t strategy = downloadStrategy == 1 ? 1 : 0;
                    const auto folder = enginedownload::makeFolders(engineDataFolder(*agent_), place->folders);
                    if (!folder) {
                        out.error = invalidTarget();
                        return;
                    }
                    const pk::CDownloadResult result =
                        download.DownloadAgentManagedFile(manifestKey, *manifest, strategy, *folder, place->fileName);
                    // The message names the file as the download result reports it, which need not
                    // be the name the engine chose for storing it.
                    if (result.errorCode != 0)
                        out.error = downloadError(result.errorCode, "Failed to download " + result.requestedFilename +
                                                                        " because an error occurred.");
                    else
                        out.result = resultOf(result);
                });
    const bool failed = bool(outcome.error);
    answer(reply, std::move(outcome));
    traceExit([&] { return std::string(failed ? "failed" : "done"); }, BXLogCategoryEngineSDK);
}
