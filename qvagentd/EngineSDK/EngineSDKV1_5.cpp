/*
 * Lets an engine take, renew, query and release reboot locks and request a reboot, by translating
 * between native values and the agent's reboot control. Each call does its work inside guarded,
 * where a refusal is thrown as an exception and comes back as the error for the reply. Most
 * answers are complete when the call returns. A control lock is different: its reply says only
 * whether the request was accepted, and the decision comes later through lockDecided. That goes
 * over a new connection to the listener the engine passed in.
 */
#include "qvagentd/EngineSDK/EngineSDKV1_5.h"

#include <atomic>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Bridge/DateConversions.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "Mac/Common/Bridge/RebootLockException.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "qvagentd/Agent.h"
#include "qvagentd/qvagentd.h"

#define SDK_LOG(level, ...) writeToLog(BXLogCategoryEngineSDK, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
// A macro rather than a function, so that the exception carries the place of the throw.
#define THROW_REBOOT_LOCK(result, message) throw CRebootLockException(result, message, __func__, __FILE__, __LINE__)

namespace {

// Runs one call's work inside the exception-to-error wrapper of the "RebootLocks" domain.
template <class Work>
ns::ErrorPtr guarded(const char* function, int line, Work&& work) {
    // The caller passes its function and line, since __func__ and __LINE__ taken here would name
    // this helper for every failure.
    return __GetLogAndReturnExceptionAsNSErrorImp(function, __FILE__, line)(BXLogCategoryEngineSDK,
                                                                            EngineSDKV1_5::kErrorDomain, work);
}

std::optional<ns::UUID> uuidOf(const pk::CGuid& guid) {
    // A converted value that holds no UUID gives none instead of a made-up id.
    const ns::Value value = convertXToNative(guid);
    if (const ns::UUID* uuid = value.uuid()) return *uuid;
    return std::nullopt;
}

// The engine's listener as a log line shows it: its socket path would let a reader of the log reach it.
const char* shownEndpoint(const EngineSDKProtocolv1_5::Endpoint& endpoint) {
    return endpoint ? "<NSXPCListenerEndpoint>" : "(null)";
}

std::string shownError(const ns::ErrorPtr& error) { return error ? error->description() : std::string("(null)"); }

}  // namespace

EngineSDKV1_5::EngineSDKV1_5(std::shared_ptr<qvagentd::qvagentd> daemon)
    : EngineSDKServing(std::move(daemon), "the engine SDK's reboot service was made without its daemon core") {}

ServingFactory EngineSDKV1_5::servingFactory(std::shared_ptr<qvagentd::qvagentd> daemon) {
    return ServingFactory::of<EngineSDKProtocolv1_5, EngineSDKV1_5>(
        EngineSDKProtocolv1_5Interface,
        [daemon]() -> std::shared_ptr<EngineSDKV1_5> { return std::make_shared<EngineSDKV1_5>(daemon); });
}

uint32_t EngineSDKV1_5::wholeSeconds(double seconds) {
    // Engines send any double: NaN, negatives and huge values must not reach an undefined conversion.
    if (!(seconds > 0)) return 0;
    // Rounds up so that a lock is not shorter than asked: 0.2 becomes 1 and 90.5 becomes 91.
    const double up = std::ceil(seconds);
    // Infinity ends here too. What passes is a whole number from 1 to 4294967294, which fits the
    // conversion below.
    if (up >= double(UINT32_MAX)) return UINT32_MAX;
    return uint32_t(int64_t(up));
}

// Gives the wording for a refusal. 0 has no text of its own and, like anything above 6, reads as
// "unknown error", so callers should ask only after checking for a refusal.
const char* EngineSDKV1_5::lockResultText(uint32_t result) {
    switch (result) {
        case 1:
            return "lock denied due to other locks";
        case 2:
            return "lock denied by user";
        case 3:
            return "lock denied because a reboot is already pending";
        case 4:
            return "lock denied by policy";
        case 5:
            return "timeout waiting for reboot lock";
        case 6:
            return "an internal error occurred";
        default:
            return "unknown error";
    }
}

std::shared_ptr<ak::RebootControl::IRebootLocks> EngineSDKV1_5::rebootLocks() const {
    auto agent = daemon().agent();
    // Thrown as an exception because callers run inside guarded, which turns it into their error
    // reply. The shared pointer returned keeps reboot control alive for the length of the caller's
    // use.
    if (!agent || !agent->m_rebootLocks)
        throw pk::CInvalidOperationException("no core object", __func__, __FILE__, __LINE__);
    return agent->m_rebootLocks;
}

void EngineSDKV1_5::acquireRebootControlLock(const std::string& reason, double lifeTime, double timeout,
                                             const ns::UUID& requestId, const Endpoint& endpoint, ErrorReply reply) {
    acquireRebootControlLock(reason, kDefaultCriticality, lifeTime, timeout, requestId, endpoint, std::move(reply));
}

// Answers in two steps. The reply reports bad arguments and immediate refusals; whether the lock
// was granted, and its id, reach the engine later at its endpoint under the same requestId.
void EngineSDKV1_5::acquireRebootControlLock(const std::string& reason, uint32_t criticality, double lifeTime,
                                             double timeout, const ns::UUID& requestId, const Endpoint& endpoint,
                                             ErrorReply reply) {
    traceEnter([&] { return requestId.UUIDString() + ", criticality " + std::to_string(criticality); },
               BXLogCategoryEngineSDK);
    const ns::ErrorPtr error = guarded(__func__, __LINE__, [&] {
        // A lock granted to no listener would hold reboots back with nobody to release it.
        if (!endpoint)
            throw pk::CArgumentException("engineEndpoint", "Missing engine endpoint", __func__, __FILE__, __LINE__);
        auto locks = rebootLocks();
        // Reboot control may decide long after this connection ended: the completion owns what it uses, and
        // nothing of this object or the core (which owns reboot control), so a pending lock keeps neither alive.
        ak::RebootControl::IRebootLocks::LockCompletion completion =
            [requestId, endpoint](int32_t result, const pk::CGuid& lockId,
                                  const pk::CUtcDateTime& expiration) -> unsigned int {
            // The capture list has no object pointer, so lockDecided and the delivery it calls
            // must stay static.
            return lockDecided(requestId, endpoint, result, lockId, expiration);
        };
        // The lifetime, the timeout and the criticality are all 32-bit counts here, and the
        // criticality comes last, unlike in this method's own parameters. The compiler would not
        // notice a swap.
        const uint32_t result = locks->AcquireRebootControlLock(reason, wholeSeconds(lifeTime), wholeSeconds(timeout),
                                                                criticality, std::move(completion));
        if (result != 0) THROW_REBOOT_LOCK(result, kControlLockFailed);
    });
    reply(error);
    traceExit([&] { return shownError(error); }, BXLogCategoryEngineSDK);
}

// Runs when reboot control has decided, and its return value tells reboot control whether the
// engine could be told. Exceptions are therefore turned into kDeliveryFailed here rather than let
// out into reboot control's code.
unsigned int EngineSDKV1_5::lockDecided(const ns::UUID& requestId, const Endpoint& endpoint, int32_t result,
                                        const pk::CGuid& lockId, const pk::CUtcDateTime& expiration) {
    try {
        SDK_LOG(BXLogLevelVerbose, "Acquired lockId %@ (result: %u)", lockId.ToString('D'), uint32_t(result));
        std::optional<ns::UUID> id;
        ns::Value date;
        ns::ErrorPtr error;
        // The engine gets either an id and a date or an error, not both. A result of 5, for
        // example, leaves id and date empty and sends code 5 with "timeout waiting for reboot
        // lock".
        if (result == 0) {
            id = uuidOf(lockId);
            date = convertXToNative(expiration);
        } else {
            // Going through uint32_t first keeps the code from being negative: a result of -1 is
            // sent as 4294967295 with "unknown error".
            error =
                enginesdk::replyError(kLockResultDomain, int64_t(uint32_t(result)), lockResultText(uint32_t(result)));
        }
        return unsigned(acquireRebootLockRequestCompleted(requestId, id, date, error, endpoint));
    } catch (const std::exception& e) {
        SDK_LOG(BXLogLevelError, "AcquireRebootLockRequestCompleted %@: %s", requestId.UUIDString(), e.what());
    } catch (...) {
        SDK_LOG(BXLogLevelError, "AcquireRebootLockRequestCompleted %@: unknown error", requestId.UUIDString());
    }
    return unsigned(kDeliveryFailed);
}

// Opens a connection for this one message, sends it and schedules the closing. It does not wait
// for the engine to handle the message.
int EngineSDKV1_5::acquireRebootLockRequestCompleted(const ns::UUID& requestId, const std::optional<ns::UUID>& lockId,
                                                     const ns::Value& expiration, const ns::ErrorPtr& error,
                                                     const Endpoint& endpoint) {
    const std::string request = requestId.UUIDString();
    const char* shown = shownEndpoint(endpoint);
    if (!endpoint) {
        SDK_LOG(BXLogLevelInfo, "AcquireRebootLockRequestCompleted %@: endpoint %@ for acquisition callback not found",
                request, shown);
        return kDeliveryFailed;
    }
    // Shared and atomic because the handlers below run on the connection's queue and may still do
    // so after this method has returned; a plain local would be gone by then.
    auto outcome = std::make_shared<std::atomic<int>>(0);
    auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(endpoint);
    static const auto interface = RebootLockRequestProtocolInterface();  // the same for every delivery
    connection->setRemoteObjectInterface(interface);
    // Both the interface and this handler are set before resume, so that a connection which fails
    // at once already has someone to report to.
    connection->setInvalidationHandler([outcome, request, shown] {
        SDK_LOG(BXLogLevelInfo, "AcquireRebootLockRequestCompleted %@: endpoint %@ for acquisition callback not found",
                request, shown);
        outcome->store(kDeliveryFailed);
    });
    connection->resume();
    auto proxy = connection->remoteObjectProxyWithErrorHandler<RebootLockRequestProtocol>(
        [outcome, request, shown](ns::ErrorPtr failure) {
            SDK_LOG(BXLogLevelError,
                    "AcquireRebootLockRequestCompleted %@: Error calling completion handler at endpoint %@: %@",
                    request, shown, shownError(failure));
            outcome->store(kDeliveryFailed);
        });
    SDK_LOG(BXLogLevelDebug,
            "AcquireRebootLockRequestCompleted %@: calling completion handler at endpoint %@: lockID = %@, error = %@",
            request, shown, lockId ? lockId->UUIDString() : std::string("(null)"), shownError(error));
    proxy->acquireRebootLockRequestCompleted(requestId, lockId, expiration, error);
    // A listener that is gone fails the send at once (the connection then has no peer); its handlers run
    // later on the connection's queue, so that is what tells reboot control now.
    if (connection->processIdentifier() < 0) outcome->store(kDeliveryFailed);
    // The captured pointer keeps the connection alive until this block runs, after the local one
    // is gone.
    dispatch::Queue::main()->async([connection, request, shown] {
        SDK_LOG(BXLogLevelDebug, "AcquireRebootLockRequestCompleted %@: closing XPC connection to %@", request, shown);
        // Cleared first, or our own invalidate would be logged as an endpoint that was not found.
        connection->setInvalidationHandler({});
        connection->invalidate();
    });
    // 0 means that no failure is known so far, not that the engine has acted on the message. A
    // handler that runs later still logs its failure, but the value returned here stays as it was.
    return outcome->load();
}

// Unlike the control lock this one is decided during the call, so the id and expiration travel in
// the reply itself and no endpoint is needed.
void EngineSDKV1_5::acquireRebootPreventLock(double lifeTime, LockReply reply) {
    traceEnter([&] { return std::to_string(lifeTime); }, BXLogCategoryEngineSDK);
    std::optional<ns::UUID> id;
    ns::Value date;
    const ns::ErrorPtr error = guarded(__func__, __LINE__, [&] {
        pk::CGuid lockId;
        pk::CUtcDateTime expiration = pk::CUtcDateTime::MinValue();
        const uint32_t result = rebootLocks()->AcquireRebootPreventLock(wholeSeconds(lifeTime), lockId, expiration);
        if (result != 0) THROW_REBOOT_LOCK(result, kPreventLockFailed);
        // Converted only after the result was checked, since the two output values mean something
        // only for a granted lock.
        id = uuidOf(lockId);
        date = convertXToNative(expiration);
    });
    if (error)
        reply(std::nullopt, ns::Value(), error);
    else
        reply(id, date, nullptr);
    traceExit([&] { return shownError(error); }, BXLogCategoryEngineSDK);
}

void EngineSDKV1_5::releaseRebootLock(const ns::UUID& lockId, ErrorReply reply) {
    traceEnter([&] { return lockId.UUIDString(); }, BXLogCategoryEngineSDK);
    const ns::ErrorPtr error = guarded(__func__, __LINE__, [&] {
        const uint32_t result = rebootLocks()->ReleaseRebootLock(convertNativeToX(lockId));
        if (result != 0) THROW_REBOOT_LOCK(result, kReleaseFailed);
    });
    reply(error);
    traceExit([&] { return shownError(error); }, BXLogCategoryEngineSDK);
}

void EngineSDKV1_5::renewRebootLock(const ns::UUID& lockId, double lifeTime, DateReply reply) {
    traceEnter([&] { return lockId.UUIDString(); }, BXLogCategoryEngineSDK);
    ns::Value date;
    const ns::ErrorPtr error = guarded(__func__, __LINE__, [&] {
        pk::CUtcDateTime expiration = pk::CUtcDateTime::MinValue();
        const uint32_t result =
            rebootLocks()->ExtendRebootLockLifeTime(convertNativeToX(lockId), wholeSeconds(lifeTime), expiration);
        if (result != 0) THROW_REBOOT_LOCK(result, kRenewFailed);
        // Reached only on success, so a refused renewal answers an empty date with the error and
        // not the MinValue placeholder.
        date = convertXToNative(expiration);
    });
    reply(error ? ns::Value() : date, error);
    traceExit([&] { return shownError(error); }, BXLogCategoryEngineSDK);
}

void EngineSDKV1_5::getExpirationTimeForRebootLock(const ns::UUID& lockId, DateReply reply) {
    traceEnter([&] { return lockId.UUIDString(); }, BXLogCategoryEngineSDK);
    ns::Value date;
    const ns::ErrorPtr error = guarded(__func__, __LINE__, [&] {
        pk::CUtcDateTime expiration = pk::CUtcDateTime::MinValue();
        const uint32_t result = rebootLocks()->GetRebootLockExpirationTime(convertNativeToX(lockId), expiration);
        if (result != 0) THROW_REBOOT_LOCK(result, kExpirationFailed);
        // As with renewal, the time is converted only once the lookup has succeeded; an unknown
        // lock must not appear to expire at MinValue.
        date = convertXToNative(expiration);
    });
    reply(error ? ns::Value() : date, error);
    traceExit([&] { return shownError(error); }, BXLogCategoryEngineSDK);
}

void EngineSDKV1_5::requestReboot(const std::string& reason, RebootReply reply) {
    requestReboot(reason, kDefaultCriticality, std::move(reply));
}

void EngineSDKV1_5::requestReboot(const std::string& reason, uint32_t criticality, RebootReply reply) {
    traceEnter([&] { return "criticality " + std::to_string(criticality); }, BXLogCategoryEngineSDK);
    // 4 is the failure result of this call. Starting with it means that an exception before
    // RequestReboot returns also leaves a failure here.
    uint32_t result = 4;
    ns::Value estimated;
    const ns::ErrorPtr error = guarded(__func__, __LINE__, [&] {
        // MinValue is "not set": reboot control fills the time only when it knows one.
        const pk::CUtcDateTime unset = pk::CUtcDateTime::MinValue();
        pk::CUtcDateTime time = unset;
        result = rebootLocks()->RequestReboot(reason, criticality, time, {});
        // Only 4 becomes an error. Other results, including nonzero ones, are answers in their own
        // right and go to the engine unchanged with no error.
        if (result == 4) THROW_REBOOT_LOCK(uint32_t(BXErrorCodeGeneralFailure), kRequestFailed);
        // If the time was left untouched, the estimate stays empty, so the engine sees "no time
        // known" instead of a date in year 1.
        if (time != unset) estimated = convertXToNative(time);
    });
    if (error) {
        SDK_LOG(BXLogLevelError, "Error requesting reboot: %@", shownError(error));
        // Fixed at 4 because the conversion after the request can throw too, when result already
        // holds another value; the engine must not get a success beside an error.
        reply(4, ns::Value(), error);
    } else {
        reply(result, estimated, nullptr);
    }
    traceExit([&] { return std::to_string(error ? 4u : result); }, BXLogCategoryEngineSDK);
}
