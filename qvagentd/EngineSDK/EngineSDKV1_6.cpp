/*
 * Answers engines' requests for managed content. getManagedContent numbers and traces a request on
 * the calling thread, then hands it to the object's concurrent queue, where the work item converts
 * the id, has the agent fetch the file and lets replyOf turn the outcome into a value or an error.
 * Exceptions raised in the work item become errors of the same domain, so both kinds of failure
 * meet in one pair before the reply goes out. Objects from one factory share the request counter.
 */
#include "qvagentd/EngineSDK/EngineSDKV1_6.h"

#include <utility>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Bridge/DateConversions.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "Mac/Common/EngineSDK/EngineSDKValueClasses.h"
#include "qvagentd/Agent.h"
#include "qvagentd/qvagentd.h"

#define SDK_LOG(level, ...) writeToLog(BXLogCategoryEngineSDK, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

using ak::ManagedContent::CManagedContentResult;
using ak::ManagedContent::ManagedContentState;

std::optional<ns::Date> dateOf(const std::optional<pk::CUtcDateTime>& dateTime) {
    if (!dateTime) return std::nullopt;
    return pk::CUtcDateTimeExtensions::ToNSDate(*dateTime);
}

// Three kinds have fixed codes; any other kind passes its platform code through. For
// DownloadFailed the platform code reaches only the log line in replyOf. kDownloadFailedCode is a
// 64-bit constant, so it is the positive 2147500037, not the negative number the same bits give as
// an int32_t.
int64_t codeOfKind(const CManagedContentResult::ErrorDetails& details) {
    switch (details.errorKind) {
        case CManagedContentResult::ErrorDetails::ContentNotFound:
            return EngineSDKV1_6::kNotFoundCode;
        case CManagedContentResult::ErrorDetails::UnsupportedProtocol:
            return EngineSDKV1_6::kUnsupportedProtocolCode;
        case CManagedContentResult::ErrorDetails::DownloadFailed:
            return EngineSDKV1_6::kDownloadFailedCode;
        default:
            return details.platformErrorCode;
    }
}

}  // namespace

EngineSDKV1_6::EngineSDKV1_6(std::shared_ptr<qvagentd::qvagentd> daemon, std::shared_ptr<RequestCounter> counter)
    : EngineSDKServing(std::move(daemon), "the engine SDK's content service was made without its daemon core"),
      counter_(counter ? std::move(counter) : std::make_shared<RequestCounter>(1)),
      queue_(dispatch::Queue::createConcurrent(kQueueLabel)) {}

ServingFactory EngineSDKV1_6::servingFactory(std::shared_ptr<qvagentd::qvagentd> daemon) {
    // The lambda keeps the counter alive along with the factory, so numbering runs on across
    // connections: if one connection's object takes #1, the next request on another gets #2.
    auto counter = std::make_shared<RequestCounter>(1);
    return ServingFactory::of<EngineSDKProtocolv1_6, EngineSDKV1_6>(
        EngineSDKProtocolv1_6Interface, [daemon, counter]() -> std::shared_ptr<EngineSDKV1_6> {
            return std::make_shared<EngineSDKV1_6>(daemon, counter);
        });
}

std::string EngineSDKV1_6::kindName(uint32_t kind) {
    switch (kind) {
        case CManagedContentResult::ErrorDetails::ContentNotFound:
            return "ContentNotFound";
        case CManagedContentResult::ErrorDetails::UnsupportedProtocol:
            return "UnsupportedProtocol";
        case CManagedContentResult::ErrorDetails::DownloadFailed:
            return "DownloadFailed";
        case CManagedContentResult::ErrorDetails::Other:
            return "Other";
        default:
            return std::to_string(kind);
    }
}

std::pair<ns::Value, ns::ErrorPtr> EngineSDKV1_6::replyOf(const ns::UUID& contentId,
                                                          const CManagedContentResult& result) {
    // Error details alone decide a failure: when they are present, the state, dates and path of
    // the result are not looked at.
    if (const auto& details = result.errorDetails) {
        SDK_LOG(BXLogLevelError, "Error downloading managed content %@: (%s, %u, %s)", contentId.UUIDString(),
                kindName(details->errorKind), details->platformErrorCode, details->message);
        return {ns::Value(), enginesdk::replyError(kErrorDomain, codeOfKind(*details), details->message)};
    }
    OCManagedContentResultInternal internal;
    const auto state = static_cast<int32_t>(result.state);
    // States 0 and 1 go out unchanged and any other value becomes 2, so 3 and -1 both arrive as 2.
    internal.status = state == 0 || state == 1 ? state : 2;
    internal.contentDateTime = dateOf(result.contentDateTime);
    internal.expirationDateTime = dateOf(result.expirationDateTime);
    // No file is nothing for the engine to remove.
    if (result.contentFilePath.empty()) {
        internal.isManagedFile = true;
    } else {
        internal.contentFilePath = result.contentFilePath;
        internal.isManagedFile = result.managedFile;
    }
    return {internal.encode(), nullptr};
}

void EngineSDKV1_6::getManagedContent(const ns::UUID& contentId, ValueReply reply) {
    // Taken before queueing, so numbers follow the order of the calls even though the work items
    // may overlap and finish in another order.
    const uint64_t number = counter_->fetch_add(1);
    traceEnter([&] { return "#" + std::to_string(number) + ": " + contentId.UUIDString(); }, BXLogCategoryEngineSDK);
    // The work item holds what it needs itself: the connection's object may go before a long download ends.
    queue_->async([daemon = daemonPointer(), number, contentId, reply = std::move(reply)] {
        traceWithin([&] { return "#" + std::to_string(number) + ": async execution of " + contentId.UUIDString(); },
                    BXLogCategoryEngineSDK);
        std::pair<ns::Value, ns::ErrorPtr> answer;
        const ns::ErrorPtr error = __GetLogAndReturnExceptionAsNSErrorImp(__func__, __FILE__, __LINE__)(
            BXLogCategoryEngineSDK, kErrorDomain, [&] {
                const pk::CGuid id = convertNativeToX(contentId);
                // The local shared pointer keeps the agent alive until the download call has
                // returned.
                std::shared_ptr<QVAgent::CAgent> agent = daemon ? daemon->agent() : nullptr;
                if (!agent || !agent->m_managedContent)
                    throw pk::CInvalidOperationException("No agent instance", __func__, __FILE__, __LINE__);
                answer = replyOf(contentId, agent->m_managedContent->DownloadContentFile(id));
            });
        // A caught exception means the assignment above did not complete, so the whole pair is
        // replaced and no value accompanies the error.
        if (error) answer = {ns::Value(), error};
        // Read now because the reply below moves the pair away.
        const bool failed = static_cast<bool>(answer.second);
        // Traced before the answer, so whoever got the answer finds the outcome in the log.
        traceExit(
            [&] {
                return "#" + std::to_string(number) + ": async execution of " + contentId.UUIDString() + " -> " +
                       (failed ? "error" : "ok");
            },
            BXLogCategoryEngineSDK);
        reply(std::move(answer.first), std::move(answer.second));
    });
}
