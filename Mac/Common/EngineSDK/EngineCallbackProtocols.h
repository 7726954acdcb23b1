// The callback protocols an engine serves on its anonymous listeners: the daemon asks a service engine to
// run an operation and delivers job events to subscribers. Declared once for the daemon and the engines.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"

// The operation text a service engine gets when its task is no longer running.
inline constexpr const char* kOperationCancelled = "CANCELLED";

// Both one-way: the daemon never waits for the engine.
#define OC_AGENT_TO_ENGINE_PROTOCOL_METHODS(M)                                               \
    M(doOperation, (const std::string&, const std::string&, const std::optional<ns::Data>&), \
      "doOperation:jobId:operationData:")                                                    \
    M(doNotification, (const ns::Value&), "doNotification:")

class OCAgentToEngineProtocol {
public:
    virtual ~OCAgentToEngineProtocol() = default;
    XPC_PROTOCOL_METHODS(OC_AGENT_TO_ENGINE_PROTOCOL_METHODS)
};

inline constexpr auto kOCAgentToEngineProtocolMethods =
    XPC_PROTOCOL_TABLE(OCAgentToEngineProtocol, OC_AGENT_TO_ENGINE_PROTOCOL_METHODS);

std::shared_ptr<ns::NSXPCInterface> OCAgentToEngineProtocolInterface();

// One-way: an event dictionary for the engine's notification callback.
#define NOTIFICATION_PROTOCOL_METHODS(M) M(doNotification, (const ns::Value&), "doNotification:")

class NotificationProtocol {
public:
    virtual ~NotificationProtocol() = default;
    XPC_PROTOCOL_METHODS(NOTIFICATION_PROTOCOL_METHODS)
};

inline constexpr auto kNotificationProtocolMethods =
    XPC_PROTOCOL_TABLE(NotificationProtocol, NOTIFICATION_PROTOCOL_METHODS);

std::shared_ptr<ns::NSXPCInterface> NotificationProtocolInterface();
