// The daemon's two small services through which engines feed the job manager: event subscriptions with a
// notification endpoint of the engine, and a service engine's endpoint for operations. Declared once for
// the daemon and the engine framework; both answer with the version 1.0 reply dictionary.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"

inline constexpr std::string_view kEventNotificationProtocolName = "EventNotificationProtocol";
inline constexpr std::string_view kEventNotificationProtocolVersion = "v1.0.0";
inline constexpr std::string_view kOperationRequestProtocolName = "OperationRequestProtocol";
inline constexpr std::string_view kOperationRequestProtocolVersion = "v1.0.0";
inline constexpr std::string_view kEventNotificationServiceNameSuffix = ".C8878D7B-2A9F-4AFC-A72B-C810DAE5870A";
inline constexpr std::string_view kOperationRequestServiceNameSuffix = ".3DCF1649-8170-4FEF-B362-6A39FFA651E6";

// request: a dictionary with "eventType", "requestID" and "requestorID".
#define EVENT_NOTIFICATION_PROTOCOL_METHODS(M)                                                               \
    M(subscribe, (const ns::Value&, const Endpoint&, DictionaryReply),                                       \
      "subscribe:engineEndpoint:reply:", xpcprotocol::argument(0, {"NSDictionary", "NSString", "NSNumber"})) \
    M(unsubscribe, (const std::string&, DictionaryReply), "unsubscribe:reply:")

class EventNotificationProtocol {
public:
    using Endpoint = enginesdk::Endpoint;
    using DictionaryReply = enginesdk::DictionaryReply;
    virtual ~EventNotificationProtocol() = default;
    XPC_PROTOCOL_METHODS(EVENT_NOTIFICATION_PROTOCOL_METHODS)
};

inline constexpr auto kEventNotificationProtocolMethods =
    XPC_PROTOCOL_TABLE(EventNotificationProtocol, EVENT_NOTIFICATION_PROTOCOL_METHODS);

std::shared_ptr<ns::NSXPCInterface> EventNotificationProtocolInterface();

// engineId: a GUID text; the endpoint serves OCAgentToEngineProtocol.
#define OPERATION_REQUEST_PROTOCOL_METHODS(M)                                    \
    M(requestOperations, (const std::string&, const Endpoint&, DictionaryReply), \
      "requestOperations:engineEndpoint:reply:")

class OperationRequestProtocol {
public:
    using Endpoint = enginesdk::Endpoint;
    using DictionaryReply = enginesdk::DictionaryReply;
    virtual ~OperationRequestProtocol() = default;
    XPC_PROTOCOL_METHODS(OPERATION_REQUEST_PROTOCOL_METHODS)
};

inline constexpr auto kOperationRequestProtocolMethods =
    XPC_PROTOCOL_TABLE(OperationRequestProtocol, OPERATION_REQUEST_PROTOCOL_METHODS);

std::shared_ptr<ns::NSXPCInterface> OperationRequestProtocolInterface();
