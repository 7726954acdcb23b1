/*
 * Passes a named event with text properties from an engine to the daemon over the version 1.2
 * protocol. The C function turns its array of pairs into a dictionary and calls the C++ function,
 * which opens a connection for this one event, sends it and closes the connection again. The
 * resulting error travels back the same way, and the C function logs it and maps it to a code.
 */
#include "bxEngineSDK/AppInsights.h"

#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"
#include "bxEngineSDK/CFrame.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/LibraryLifetime.h"
#include "bxEngineSDK/ServiceDescriptions.h"
#include "bxEngineSDK/TraceText.h"

namespace bxEngineSDK {

ns::ErrorPtr submitAppInsightsEvent(const std::string& instrumentationKey, const std::string& eventName,
                                    const ns::Dictionary& properties) {
    static constexpr const char* kSignature =
        "NSError * _Nullable submitAppInsightsEvent(NSString *__strong _Nonnull, NSString *__strong _Nonnull, "
        "NSDictionary<NSString *,NSString *> *__strong _Nonnull)";
    LibraryLifetime::startOnFirstUse();
    TelemetryRecord record(kSignature);
    const NativeLogging& logging = NativeLogging::shared();
    // A key may be a connection text with a secret in it: the line shows its length only.
    logging.trace(logging.nativeSDKLog(), std::string("[->] ") + kSignature + " " +
                                              traceArgument(ns::Value(instrumentationKey), true) + ",  " + eventName +
                                              ",  " + ns::Value(properties).description());
    // Declared before service so that it outlives the connection, since the reply block writes
    // into it by reference.
    ns::ErrorPtr error;
    IPCService service(serviceDescription("EngineSDKProtocolv1_2"));
    if (auto proxy = service.vendedService<EngineSDKProtocolv1_2>())
        proxy->SubmitAppInsightsEvent(instrumentationKey, eventName, ns::Value(properties),
                                      [&error](ns::Value, ns::ErrorPtr answer) { error = std::move(answer); });
    service.closeConnection();
    // The daemon's own error takes precedence. If no proxy was available, the block never ran and
    // the connection's error is the only one there can be.
    if (!error) error = service.error();
    logging.trace(logging.nativeSDKLog(), std::string("[<-] ") + kSignature + " " + cframe::errorText(error));
    return error;
}

}  // namespace bxEngineSDK

uint32_t SubmitAppInsightsEvent(QVNullTerminatedString instrumentationKey, QVNullTerminatedString eventName,
                                QVKeyValuePairArray properties) {
    static constexpr const char* kSignature =
        "uint32_t SubmitAppInsightsEvent(QVNullTerminatedString, QVNullTerminatedString, QVKeyValuePairArray)";
    bxEngineSDK::TelemetryRecord record(kSignature);
    if (!instrumentationKey || !eventName) {
        bxEngineSDK::cframe::log(oslog::Type::Error, "SubmitAppInsightsEvent: invalid NULL param");
        return QV_INVALID_PARAMETER;
    }
    ns::Dictionary data;
    // A null pairs pointer ends the loop at once whatever the count, and the event is then sent
    // without properties.
    for (uint64_t i = 0; i < properties.count && properties.pairs; ++i) {
        const QVKeyValuePair& pair = properties.pairs[i];
        // A bad pair is logged and left out, and the event still goes out: of three pairs with a
        // null value in #1, #0 and #2 are sent. If both halves are null, the log names the key.
        if (!pair.key || !pair.value) {
            bxEngineSDK::cframe::log(oslog::Type::Error, std::string(kSignature) + ": invalid key-value pair #" +
                                                             std::to_string(uint32_t(i)) + ": " +
                                                             (!pair.key ? "key" : "value") + " is NULL");
            continue;
        }
        // With duplicate keys the last one wins: color=red followed by color=blue sends blue.
        data.insert_or_assign(std::string(pair.key), ns::Value(std::string(pair.value)));
    }
    ns::ErrorPtr error = bxEngineSDK::submitAppInsightsEvent(instrumentationKey, eventName, data);
    if (error)
        bxEngineSDK::cframe::log(oslog::Type::Error,
                                 std::string(kSignature) + ": error " + bxEngineSDK::cframe::errorText(error));
    return bxEngineSDK::cframe::errorCode(error);
}
