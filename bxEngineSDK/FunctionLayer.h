// The frame of one call of the dictionary-returning layer: timed, traced, one connection, the preset reply
// unless the daemon answered, and the connection's error folded in.
#pragma once

#include <string>

#include "Frameworks/Foundation/Value.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/NativeLogging.h"
#include "bxEngineSDK/ServiceDescriptions.h"
#include "bxEngineSDK/Telemetry.h"
#include "bxEngineSDK/TraceText.h"

namespace bxEngineSDK {

// {"Error": -6265, "Error Description": "Communication with the agent via XPC failed"}.
ns::Dictionary presetReply();

// Calls `send(proxy, reply)` on the protocol P of `protocolName`; `arguments` is the entry line's text
// (already safe for a trace line).
template <class P, class Send>
ns::Dictionary dictionaryCall(const char* signature, std::string_view protocolName, const std::string& arguments,
                              StringValue stringValue, Send&& send) {
    TelemetryRecord record(signature);
    const NativeLogging& logging = NativeLogging::shared();
    logging.trace(logging.nativeSDKLog(), std::string("[->] ") + signature + " " + arguments);
    ns::Dictionary reply = presetReply();
    IPCService service(serviceDescription(protocolName));
    if (auto proxy = service.template vendedService<P>())
        send(*proxy, [&reply](ns::Dictionary answer) { reply = std::move(answer); });
    service.closeConnection();
    logging.trace(logging.nativeSDKLog(), std::string("[<-] ") + signature + " " + traceReply(reply, stringValue));
    return service.checkErrorAndFormReply(std::move(reply));
}

}  // namespace bxEngineSDK
