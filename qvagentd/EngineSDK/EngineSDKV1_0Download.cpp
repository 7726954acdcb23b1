// Version 1.0's downloads for engines: the agent download's sources, a URL and a manifest item, each into a
// folder below the data folder. The whole download runs before the call answers.
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Common/AgentKit/download/AgentDownload.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/EngineSDK/EngineSDKConstants.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "qvagentd/EngineSDK/EngineDownloadTargets.h"
#include "qvagentd/EngineSDK/EngineSDKV1_0.h"

namespace {

// Used both as the log line and as the reply text, so the two stay the same.
constexpr const char* kInvalidNullParameter = "Invalid NULL parameter";
constexpr const char* kDownloadFailed = "Download Failed";
constexpr const char* kNoManifest = "Failed to download the file because the manifest was not available.";

// Handles three cases as one: no dataFolder function set, no folder returned, and an empty path.
// It throws instead of returning an error because its callers run inside serveDownload's work,
// where the exception is turned into a failure reply.
std::string dataFolderOf(const EngineAgentServices& agent) {
    const auto folder = agent.dataFolder ? agent.dataFolder() : std::nullopt;
    if (!folder || folder->empty()) throw std::runtime_error("the agent has no data folder");
    return *folder;
}

// One download call: entry line, the work inside the exception bridge (a caught error is logged with
// `subject` and answered with its code, 2 for 0, after "Download failed with error: "), exactly one reply,
// exit line.
void serveDownload(const EngineSDKV1_0::DictionaryReply& reply, const std::string& detail, const char* failureLine,
                   const std::string& subject, const std::function<ns::Dictionary()>& work,
                   std::source_location where = std::source_location::current()) {
    // `where` is a default argument, so it holds the position of the calling method. The entry,
    // error and exit lines therefore name the public call and not this helper.
    traceEnter([&] { return detail; }, BXLogCategoryEngineSDK, where.file_name(), where.function_name(), where.line());
    // Stays empty if `work` throws, since the assignment in the block below is then never reached.
    // The error branch fills it in that case.
    ns::Dictionary answer;
    const ns::ErrorPtr error = __GetLogAndReturnExceptionAsNSErrorImp(where.function_name(), where.file_name(),
                                                                      static_cast<int>(where.line()))(
        BXLogCategoryEngineSDK, enginesdk::kAgentErrorDomain, [&] { answer = work(); });
    // Only an exception gets here. A failure reply that `work` returned by itself is an ordinary
    // answer and skips this log line.
    if (error) {
        // failureLine needs two %@ places, the first for the subject and the second for the
        // error's description.
        writeToLog(BXLogCategoryEngineSDK, BXLogLevelError, where.file_name(), where.line(), where.function_name(),
                   failureLine, subject, error->localizedDescription());
        answer = enginesdk::bridgedFailureReply(*error, enginesdk::BridgedCode::DownloadCodeOrTwo);
    }
    const auto code = answer.find(RDK_Error);
    // Has to be worked out before the reply, which moves `answer` away. A reply with code 0 gives
    // "Error 0" on the exit line, one without a code gives "Error ?", and a code that is no number
    // gives "Error -1".
    const std::string exit = code == answer.end() ? "?" : std::to_string(code->second.int64Value().value_or(-1));
    reply(std::move(answer));
    traceExit([&] { return "Error " + exit; }, BXLogCategoryEngineSDK, where.file_name(), where.function_name(),
              where.line());
}

// The path is the one the download reports, not one put together again from the requested target,
// so it stays right if the download chose the final name.
ns::Dictionary downloaded(const char* description, const pk::CDownloadResult& result) {
    return enginesdk::successReply(
        description, {{RDK_DownloadPath, ns::Value(result.downloadedFile)},
                      {RDK_DownloadSourceIndex, ns::Value(static_cast<int64_t>(result.downloadSourceIndex))}});
}

}  // namespace

void EngineSDKV1_0::getDownloadSources(DictionaryReply reply) {
    serve(reply, {}, enginesdk::BridgedCode::CodeOrOne, [&] {
        ns::Array sources;
        // Raised before use, so numbering starts at 1: three sources get the handle indexes 1, 2
        // and 3, in the order in which the download lists them.
        int64_t index = 0;
        for (const auto& source : agentDownload().GetDownloadSources())
            sources.emplace_back(ns::Dictionary{{"sourceName", ns::Value(source.name)},
                                                {"sourceType", ns::Value(static_cast<int64_t>(source.kind))},
                                                {"handleIndex", ns::Value(++index)}});
        return enginesdk::successReply("Download Sources", RDK_ArrayValue, ns::Value(std::move(sources)));
    });
}

void EngineSDKV1_0::agentDownloadFile(const std::string& url, const std::string& target, DictionaryReply reply) {
    // A nil text arrives empty: both count as missing.
    const std::string detail = enginedownload::shownUrl(url) + ", " + enginedownload::shownText(target);
    // The URL is passed on in its shown form for the detail and the subject alike; the raw text is
    // used only for the request itself.
    serveDownload(reply, detail, "Unexpected error while downloading from %@: %@", enginedownload::shownUrl(url), [&] {
        // Checked before anything is parsed or created, so a call with a missing text leaves no
        // folders behind.
        if (url.empty() || target.empty()) {
            writeToLog(BXLogCategoryEngineSDK, BXLogLevelError, __FILE__, __LINE__, __func__, kInvalidNullParameter);
            return enginesdk::failureReply(enginedownload::kInvalidTargetCode, kInvalidNullParameter);
        }
        // The target is one text holding folders and file name together, so the separate folder
        // argument is empty. A place without a file name is refused, because the request below
        // needs one.
        const auto place = enginedownload::targetOf({}, target);
        if (!place || place->fileName.empty())
            return enginesdk::failureReply(enginedownload::kInvalidTargetCode, enginedownload::kInvalidTargetPath);
        // Obtained before the folders are made, so that an exception here leaves the disk
        // untouched.
        auto& download = agentDownload();
        // The folders are made below the data folder only after the target was accepted. An empty
        // result means they could not be provided, and is answered like an invalid target.
        const auto folder = enginedownload::makeFolders(dataFolderOf(*agent_), place->folders);
        if (!folder)
            return enginesdk::failureReply(enginedownload::kInvalidTargetCode, enginedownload::kInvalidTargetPath);
        std::vector<pk::CDownloadRequest> requests;
        requests.emplace_back(place->fileName, pk::CUrl(url), *folder, qvstd::optional<pk::crypto::CDigest>(),
                              qvstd::zeromemory_string(), qvstd::zeromemory_string());
        const auto results = download.GetFiles(requests);
        // front() on an empty vector is undefined, so this test has to stay ahead of it. One
        // request was made, so the first result is the one that counts.
        if (results.empty()) return enginesdk::failureReply(1, kDownloadFailed);
        const pk::CDownloadResult& result = results.front();
        // The download's own error code becomes the reply's code, while the text stays the same
        // for each of them.
        if (result.errorCode != 0) return enginesdk::failureReply(result.errorCode, kDownloadFailed);
        return downloaded("Download complete", result);
    });
}

void EngineSDKV1_0::agentDownloadFileForManifestKey(const std::string& manifestKey, const std::string& folder,
                                                    const std::string& fileName, const ns::Value& option,
                                                    DictionaryReply reply) {
    const std::string detail = enginedownload::shownText(manifestKey) + ", " + enginedownload::shownText(folder) +
                               ", " + enginedownload::shownText(fileName);
    serveDownload(
        reply, detail, "Unexpected error while downloading %@: %@", enginedownload::shownText(manifestKey), [&] {
            // Folder and file name come separately here. Unlike in agentDownloadFile, a place with
            // an empty file name is not refused and goes on to the download.
            const auto place = enginedownload::targetOf(folder, fileName);
            if (!place)
                return enginesdk::failureReply(enginedownload::kInvalidTargetCode, enginedownload::kInvalidTargetPath);
            auto& download = agentDownload();
            // The manifest is fetched before the folders are made, so a call that fails for want
            // of a manifest creates nothing.
            const auto manifest = download.UpdateAndGetManifest();
            if (!manifest) return enginesdk::failureReply(2, kNoManifest);
            // Option 0 keeps a valid file already there; anything else downloads again.
            const int32_t strategy = option.int64Value().value_or(0) == 0 ? 1 : 0;
            const auto made = enginedownload::makeFolders(dataFolderOf(*agent_), place->folders);
            if (!made)
                return enginesdk::failureReply(enginedownload::kInvalidTargetCode, enginedownload::kInvalidTargetPath);
            const pk::CDownloadResult result =
                download.DownloadAgentManagedFile(manifestKey, *manifest, strategy, *made, place->fileName);
            if (result.errorCode != 0) {
                // A 32-bit value has at most eight hex digits, so 16 characters hold it with its
                // end mark. The code 404 appears in the text as 0x194, while the reply's code
                // field keeps the number itself.
                char code[16];
                std::snprintf(code, sizeof code, "%x", result.errorCode);
                return enginesdk::failureReply(result.errorCode, "Failed to download " + result.requestedFilename +
                                                                     " because an error (0x" + code + ") occurred.");
            }
            return downloaded("Agent downloaded file", result);
        });
}
