/*
 * Sends job requests to the daemon in two layers. The dictionary functions each pass one message
 * through v1_0Call() and return the reply dictionary. The C functions check their pointers,
 * convert ids and blobs to strings and data, call the dictionary function of the same purpose, and
 * reduce the reply to a status code plus an output value. No state is kept between calls.
 */
#include "bxEngineSDK/JobDispatch.h"

#include <cstring>

#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/CFrame.h"
#include "bxEngineSDK/CInterface.h"
#include "bxEngineSDK/FunctionLayer.h"
#include "bxEngineSDK/LibraryLifetime.h"

namespace bxEngineSDK {
namespace {

using DispatchReply = std::function<void(ns::Dictionary)>;

// The arguments text serves only the trace line; the real values travel in what send has captured.
// Capturing them by reference works because dictionaryCall() runs send before it returns and does
// not store it. The library's end is registered first, before the connection and the logging are
// used.
template <class Send>
ns::Dictionary v1_0Call(const char* signature, const std::string& arguments, Send&& send) {
    LibraryLifetime::startOnFirstUse();
    return dictionaryCall<EngineSDKProtocolv1_0>(signature, "EngineSDKProtocolv1_0", arguments, StringValue::shown,
                                                 std::forward<Send>(send));
}

}  // namespace

ns::Dictionary cancelJob(const std::string& jobId) {
    return v1_0Call(
        "NSDictionary * _Nonnull cancelJob(NSString *__strong _Nonnull)", jobId,
        [&](EngineSDKProtocolv1_0& proxy, DispatchReply reply) { proxy.cancelJob(jobId, std::move(reply)); });
}

ns::Dictionary dispatchJobById(const std::string& engineId, const std::string& operationId,
                               const std::string& parameterName, bool localOnly) {
    // For the ids "E" and "O", the name "P" and localOnly true, the traced arguments read "E O P
    // 1".
    return v1_0Call(
        "NSDictionary * _Nonnull dispatchJobById(NSString *__strong _Nonnull, NSString *__strong _Nonnull, "
        "NSString *__strong _Nonnull, _Bool)",
        engineId + " " + operationId + " " + parameterName + (localOnly ? " 1" : " 0"),
        [&](EngineSDKProtocolv1_0& proxy, DispatchReply reply) {
            proxy.dispatchJobById(engineId, operationId, parameterName, localOnly, std::move(reply));
        });
}

ns::Dictionary dispatchCheckInAndUpdateAll(const std::optional<std::string>& unused) {
    // A missing value is traced as "(null)", but the daemon is sent the empty optional, not that
    // text.
    return v1_0Call("NSDictionary * _Nonnull dispatchCheckInAndUpdateAll(NSString *__strong _Nonnull)",
                    unused.value_or("(null)"), [&](EngineSDKProtocolv1_0& proxy, DispatchReply reply) {
                        proxy.dispatchCheckInAndUpdateAll(unused, std::move(reply));
                    });
}

ns::Dictionary dispatchJob(const std::string& engineId, const std::string& operationId, const ns::Data& parameterData,
                           bool localOnly) {
    // Only the trace line gets the data in its traceArgument() form; the proxy is handed
    // parameterData itself.
    return v1_0Call(
        "NSDictionary * _Nonnull dispatchJob(NSString *__strong _Nonnull, NSString *__strong _Nonnull, NSData "
        "*__strong _Nonnull, _Bool)",
        engineId + " " + operationId + " " + traceArgument(ns::Value(parameterData)) + (localOnly ? " 1" : " 0"),
        [&](EngineSDKProtocolv1_0& proxy, DispatchReply reply) {
            proxy.dispatchJob(engineId, operationId, parameterData, localOnly, std::move(reply));
        });
}

ns::Dictionary getRunningJobs() {
    return v1_0Call("NSDictionary * _Nonnull getRunningJobs(void)", "",
                    [&](EngineSDKProtocolv1_0& proxy, DispatchReply reply) { proxy.getRunningJobs(std::move(reply)); });
}

}  // namespace bxEngineSDK

namespace {

// Success needs an "Error" entry that reads as the integer 0. A missing entry fails, and so does
// one without an integer value, since an empty optional does not equal 0. The code itself is not
// passed on: a reply with -6265 gives QV_E_CALL_FAILED like any other failure.
uint32_t dispatchSucceeded(const ns::Dictionary& reply) {
    auto error = reply.find("Error");
    return error != reply.end() && error->second.int64Value() == 0 ? QV_SUCCESS : QV_E_CALL_FAILED;
}

// Leaves *jobId as the caller had it when the reply has no "String Value" or it is not a text. It
// does not look at "Error", so callers must go by the returned status before using the id.
void writeDispatchedJobId(const ns::Dictionary& reply, QVGuid* jobId) {
    auto value = reply.find("String Value");
    if (value != reply.end() && value->second.string())
        *jobId = bxEngineSDK::QVGuidFromNSString(*value->second.string());
}

}  // namespace

uint32_t CancelJob(const QVGuid* jobId) {
    bxEngineSDK::cframe::Call call("uint32_t CancelJob(const QVGuid *)");
    // Checked before the conversion and before any message is sent, so a null id costs no
    // connection.
    if (!jobId) return QV_E_POINTER;
    return dispatchSucceeded(bxEngineSDK::cancelJob(bxEngineSDK::QVGuidToNSString(jobId)));
}

uint32_t DispatchJobById(const QVGuid* engineId, const QVGuid* operationId, QVNullTerminatedString parameterName,
                         QVBOOL localOnly, QVGuid* jobId) {
    bxEngineSDK::cframe::Call call(
        "uint32_t DispatchJobById(const QVGuid *, const QVGuid *, QVNullTerminatedString, QVBOOL, QVGuid *)");
    if (!engineId || !operationId || !jobId) return QV_E_POINTER;
    // A null parameterName is sent as an empty string, and a localOnly other than 0, such as 2,
    // counts as true.
    const ns::Dictionary reply = bxEngineSDK::dispatchJobById(bxEngineSDK::QVGuidToNSString(engineId),
                                                              bxEngineSDK::QVGuidToNSString(operationId),
                                                              parameterName ? parameterName : "", localOnly != 0);
    writeDispatchedJobId(reply, jobId);
    return dispatchSucceeded(reply);
}

uint32_t DispatchCheckInAndUpdateAll(QVGuid* unused) {
    bxEngineSDK::cframe::Call call("uint32_t DispatchCheckInAndUpdateAll(QVGuid *)");
    // Unlike the other id parameters here, this one may be null; it then goes out as an empty
    // optional.
    return dispatchSucceeded(bxEngineSDK::dispatchCheckInAndUpdateAll(
        unused ? std::optional(bxEngineSDK::QVGuidToNSString(unused)) : std::nullopt));
}

uint32_t DispatchJob(const QVGuid* engineId, const QVGuid* operationId, const QVBlob* parameterData, QVBOOL localOnly,
                     QVGuid* jobId) {
    bxEngineSDK::cframe::Call call(
        "uint32_t DispatchJob(const QVGuid *, const QVGuid *, const QVBlob *, QVBOOL, QVGuid *)");
    // A blob may have null bytes only when its length is 0: {null, 0} is sent as empty data,
    // {null, 4} is refused with QV_E_POINTER. A refusal leaves *jobId untouched.
    if (!engineId || !operationId || !parameterData || !jobId || (!parameterData->bytes && parameterData->length))
        return QV_E_POINTER;
    ns::Data data;
    // The bytes are copied, so the request does not refer to the caller's buffer.
    if (parameterData->length) data.assign(parameterData->bytes, parameterData->bytes + parameterData->length);
    const ns::Dictionary reply = bxEngineSDK::dispatchJob(
        bxEngineSDK::QVGuidToNSString(engineId), bxEngineSDK::QVGuidToNSString(operationId), data, localOnly != 0);
    writeDispatchedJobId(reply, jobId);
    return dispatchSucceeded(reply);
}

uint32_t GetRunningJobs(QVDispatchJobInfoArray** jobs) {
    bxEngineSDK::cframe::Call call("uint32_t GetRunningJobs(QVDispatchJobInfoArray **)");
    if (!jobs) return QV_E_POINTER;
    const ns::Dictionary reply = bxEngineSDK::getRunningJobs();
    // *jobs is written even when the call failed: without a "Dictionary Value" the array is built
    // from an empty dictionary. The status is worked out separately from "Error".
    auto value = reply.find("Dictionary Value");
    *jobs = bxEngineSDK::helperAllocQVDispatchJobInfoArray(
        value != reply.end() && value->second.dictionary() ? *value->second.dictionary() : ns::Dictionary{});
    return dispatchSucceeded(reply);
}
