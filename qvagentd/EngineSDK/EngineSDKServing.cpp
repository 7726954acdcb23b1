/*
 * Holds the peer record and daemon core of an engine connection and publishes the results and
 * errors engines send. A publication is traced, then kept local, refused for a bad engine id or
 * handed to the daemon; in each of these cases a result event is posted next and the reply is
 * called last, with the error if there was one. The peer record can change and sits behind a lock,
 * while the daemon pointer is fixed at construction and its absence shows as a throw once a call
 * needs it.
 */
#include "qvagentd/EngineSDK/EngineSDKServing.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"

// Macros rather than functions, so that the file, line and function name logged are those of the
// publishing call.
#define PUBLISH_LOG(level, ...) writeToLog(BXLogCategoryPublish, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define PUBLISH_TRACE(...) \
    writeTraceToLog(BXLogCategoryPublish, BXTraceFunctionMarkerEnter, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

std::string instanceText(const std::optional<std::string>& instanceId) { return instanceId.value_or("(null)"); }

}  // namespace

// Keeps the pointer `missing`, not a copy of its text, so the text has to outlive the object; a
// string literal does.
EngineSDKServing::EngineSDKServing(std::shared_ptr<qvagentd::qvagentd> daemon, const char* missing)
    : daemon_(std::move(daemon)), missing_(missing) {}

// Answers a copy of the pointer taken under the lock, so the caller's record stays alive even if
// setSecurity replaces it meanwhile.
std::shared_ptr<const XPCSecurity> EngineSDKServing::security() const {
    std::lock_guard lock(lock_);
    return security_;
}

void EngineSDKServing::setSecurity(std::shared_ptr<const XPCSecurity> security) {
    std::lock_guard lock(lock_);
    security_ = std::move(security);
}

qvagentd::qvagentd& EngineSDKServing::daemon() const {
    if (!daemon_) throw std::logic_error(missing_);
    return *daemon_;
}

EngineSDKPublishing::EngineSDKPublishing(std::shared_ptr<qvagentd::qvagentd> daemon, const char* missing)
    : EngineSDKServing(std::move(daemon), missing) {}

qvagentd::qvagentd& EngineSDKPublishing::publishingDaemon() const {
    // Goes around daemon(), which would throw the message given by the derived class instead of
    // this one.
    if (!daemonPointer()) throw std::logic_error("the engine SDK's results service was made without its daemon core");
    return *daemonPointer();
}

bool EngineSDKPublishing::dispatchedWithLocalOnly(Dispatcher& dispatcher, const std::string& jobId) {
    const auto id = ns::UUID::fromString(jobId);
    if (!id) return false;
    const RunnableParametersPtr task = dispatcher.findTask(*id);
    return task && task->localOnly();
}

// Tries a signed, an unsigned and then a floating reading. Narrowing keeps the low 32 bits: -1
// becomes 4294967295 and 4294967301 becomes 5. A double is first cut toward zero, so -3.7 counts
// as -3.
uint32_t EngineSDKPublishing::errorNumberValue(const ns::Value& number) {
    if (const auto value = number.int64Value()) return static_cast<uint32_t>(*value);
    if (const auto value = number.uint64Value()) return static_cast<uint32_t>(*value);
    if (const auto value = number.doubleValue()) {
        // Only a value an integer can hold converts; anything else would be undefined.
        const double whole = std::trunc(*value);
        // The upper bound is exclusive because the largest int64_t rounds up to 2^63 as a double,
        // and 2^63 itself no longer fits; the lower bound, -2^63, is exact.
        if (std::isfinite(whole) && whole >= static_cast<double>(std::numeric_limits<int64_t>::min()) &&
            whole < static_cast<double>(std::numeric_limits<int64_t>::max()))
            return static_cast<uint32_t>(static_cast<int64_t>(whole));
    }
    return 0;
}

bool EngineSDKPublishing::staysLocal(bool localOnly, const std::string& jobId) const {
    // The engine's own flag is tested first, which saves the task lookup; either source alone is
    // enough to keep the result local.
    return localOnly || dispatchedWithLocalOnly(publishingDaemon().dispatcher(), jobId);
}

void EngineSDKPublishing::postResultEvent(const std::string& engineId, const std::string& operationId,
                                          const std::string& jobId, const std::string& resultType,
                                          ns::Data resultData) const {
    // The job id goes out as "requestorId" and the result type as "documentId"; a subscriber has
    // to look under those keys.
    publishingDaemon().jobManager().postEventNotification(ns::Dictionary{
        {std::string(kEventTypeKey), ns::Value(static_cast<uint64_t>(kJobEventResult))},
        {"engineId", engineId},
        {"operationId", operationId},
        {"requestorId", jobId},
        {"documentId", resultType},
        {"resultData", std::move(resultData)},
    });
}

void EngineSDKPublishing::publishResultForInstance(const std::string& engineId, const std::string& operationId,
                                                   const std::string& jobId, const std::string& resultType,
                                                   const std::optional<std::string>& instanceId, bool localOnly,
                                                   const std::optional<ns::Data>& results,
                                                   const enginesdk::ValueReply& reply) {
    PUBLISH_TRACE("%@, %@, %@, %@, %@, %d", engineId, operationId, jobId, resultType, instanceText(instanceId),
                  int(localOnly));
    // Absent results become empty data, both for the publication and for the event.
    const ns::Data data = results.value_or(ns::Data{});
    ns::ErrorPtr error;
    // Staying local is not a failure: `error` stays null, so the engine gets a reply without one.
    if (staysLocal(localOnly, jobId)) {
        PUBLISH_LOG(BXLogLevelInfo, "Skipping publish results due to local only being set");
    } else if (const auto engine = ns::UUID::fromString(engineId); !engine) {
        // Nothing can be published under it; subscribers still hear of the result.
        error = enginesdk::replyError(enginesdk::kAgentErrorDomain, kInvalidEngineIdCode, kInvalidEngineId);
        PUBLISH_LOG(BXLogLevelError, "Cannot publish result from task '%@': %@. The result will be discarded.",
                    operationId, error);
    } else {
        PUBLISH_LOG(BXLogLevelInfo, "Publishing result with type %@ for engine %@, operation %@, job %@.", resultType,
                    engineId, operationId, jobId);
        // A failed publication is logged and reaches the engine through `error`, but it does not
        // hold back the event below.
        if (!publishingDaemon().publishResults(data, *engine, resultType, instanceId, &error)) {
            PUBLISH_LOG(BXLogLevelError, "Cannot publish result from task '%@': %@. The result will be discarded.",
                        operationId, error);
        }
    }
    postResultEvent(engineId, operationId, jobId, resultType, data);
    PUBLISH_LOG(BXLogLevelDebug, "publishResults: calling reply handler: error=%@", error);
    reply(ns::Value(), error);
}

void EngineSDKPublishing::publishErrorForInstance(const std::string& engineId, const std::string& operationId,
                                                  const std::string& jobId, const std::string& resultType,
                                                  const std::optional<std::string>& instanceId, bool localOnly,
                                                  const ns::Value& errorNumber, const std::string& errorDescription,
                                                  const enginesdk::ValueReply& reply) {
    const uint32_t number = errorNumberValue(errorNumber);
    // The number is turned back into a signed one for the trace, so 4294967295 reads as -1.
    PUBLISH_TRACE("%@, %@, %@, %@, %@, %d, %@", engineId, operationId, jobId, resultType, instanceText(instanceId),
                  int(localOnly), std::to_string(static_cast<int32_t>(number)));
    ns::ErrorPtr error;
    if (staysLocal(localOnly, jobId)) {
        // Kept on the machine without a line of its own.
    } else if (const auto engine = ns::UUID::fromString(engineId); !engine) {
        error = enginesdk::replyError(enginesdk::kAgentErrorDomain, kInvalidEngineIdCode, kInvalidEngineId);
        PUBLISH_LOG(BXLogLevelError, "Cannot publish result from task '%@': %@. The result will be discarded.",
                    operationId, error);
    } else {
        PUBLISH_LOG(BXLogLevelInfo, "Publishing error result with type %@ for engine %@, operation %@, job %@.",
                    resultType, engineId, operationId, jobId);
        if (!publishingDaemon().publishError(number, errorDescription, *engine, resultType, instanceId, &error)) {
            PUBLISH_LOG(BXLogLevelError, "Cannot publish result from task '%@': %@. The result will be discarded.",
                        operationId, error);
        }
    }
    // The event carries the bytes of the description alone; subscribers do not get the error
    // number.
    postResultEvent(engineId, operationId, jobId, resultType,
                    ns::Data(errorDescription.begin(), errorDescription.end()));
    PUBLISH_LOG(BXLogLevelDebug, "publishError: calling reply handler: error=%@", error);
    reply(ns::Value(), error);
}
