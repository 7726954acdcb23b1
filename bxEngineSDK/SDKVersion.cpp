/*
 * Answers two version questions by different routes: the framework's own version is looked up in a
 * local service description, while the daemon's takes a call over a connection that is opened and
 * closed within the function.
 */
#include "bxEngineSDK/SDKVersion.h"

#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/FunctionLayer.h"

namespace bxEngineSDK {

ns::Dictionary presetReply() {
    return ns::Dictionary{{"Error", IPCService::kCommunicationFailed},
                          {"Error Description", IPCService::kCommunicationFailedText}};
}

std::string getSDKVersion() {
    TelemetryRecord record("NSString * _Nonnull getSDKVersion(void)");
    return descriptionText(serviceDescription("EngineSDKProtocolv1_7"), enginesdk::kVersionKey);
}

std::optional<std::string> getSupportedSDK() {
    static constexpr const char* kSignature = "NSString * _Nullable getSupportedSDK(void)";
    TelemetryRecord record(kSignature);
    const NativeLogging& logging = NativeLogging::shared();
    logging.trace(logging.nativeSDKLog(), std::string("[->] ") + kSignature);
    std::optional<std::string> version;
    IPCService service(serviceDescription("EngineSDKProtocolv1_0"));
    // The reply writes into the local `version` by reference, so it must have run before this
    // function returns.
    if (auto proxy = service.vendedService<EngineSDKProtocolv1_0>())
        proxy->getSupportedSDK([&version](std::string answer) { version = std::move(answer); });
    service.closeConnection();
    // Without a proxy or a reply `version` is still empty, which the trace shows as "(null)" and
    // the caller receives as nullopt.
    logging.trace(logging.nativeSDKLog(), std::string("[<-] ") + kSignature + " " + version.value_or("(null)"));
    return version;
}

}  // namespace bxEngineSDK
