// EngineSDKProtocolv1_2: the daemon's engine SDK interface of version 1.2, declared once for the daemon and
// every process that submits telemetry through it (engines and the secure store service), with the names
// of the built-in diagnostics events and the default instrumentation key both sides share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"

// Built-in diagnostics events: their names and the keys of their data.
inline constexpr const char* BXTelemetryEventNameCriticalError = "builtin:diagostics:CriticalState";
inline constexpr const char* BXTelemetryEventNameInfoSuccess = "builtin:diagostics:InfoSuccess";
inline constexpr const char* BXTelemetryEventParamEventText = "EventText";
inline constexpr const char* BXTelemetryEventParamOrigin = "Origin";
inline constexpr const char* BXTelemetryEventParamOptions = "Options";
inline constexpr const char* BXTelemetryEventOptionIdentifier = "Identifier";
inline constexpr const char* BXTelemetryEventOptionMinReportingInterval = "MinReportingInterval";

namespace enginesdk {

// The agent's own instrumentation key; a submission whose key is kDefaultKeyMarker asks for it.
inline constexpr const char* kDefaultInstrumentationKey = "5d1f3b7a-92c4-4e08-b6a1-0c7e93d2f418";
inline constexpr const char* kUseDefaultKeyPrefix = "Use Default: ";
// "Use Default: " followed by the default key, compared as a whole text.
std::string defaultKeyMarker();

// The version entry of EngineSDKProtocolv1_2 and the service description made from it.
const ProtocolVersion& protocolVersion1_2();
ns::Dictionary EngineSDKProtocolv1_2Description();
// "<manufacturer id>.qvagentd" and the version's suffix: the mach service of the system domain.
std::string machServiceName(const ProtocolVersion& version, const std::string& manufacturerID);

}  // namespace enginesdk

// key: an instrumentation key, a connection string or the default-key marker (nil is answered with an
// error, not dropped); eventData: a dictionary.
#define ENGINESDK_PROTOCOL_V1_2_METHODS(M)                                                                      \
    M(SubmitAppInsightsEvent, (const std::optional<std::string>&, const std::string&, const ns::Value&, Reply), \
      "SubmitAppInsightsEvent:eventName:eventData:reply:")

class EngineSDKProtocolv1_2 {
public:
    // (result, error): the result is always nil; the error is nil on success.
    using Reply = std::function<void(ns::Value, ns::ErrorPtr)>;
    virtual ~EngineSDKProtocolv1_2() = default;
    XPC_PROTOCOL_METHODS(ENGINESDK_PROTOCOL_V1_2_METHODS)
};

inline constexpr auto kEngineSDKProtocolv1_2Methods =
    XPC_PROTOCOL_TABLE(EngineSDKProtocolv1_2, ENGINESDK_PROTOCOL_V1_2_METHODS);

std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_2Interface();
