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

class OCAgentToEngineProtocol {
public:
    virtual ~OCAgentToEngineProtocol() = default;
    // One-way: the daemon never waits for the engine.
    virtual void doOperation(const std::string& operationId, const std::string& jobId,
                             const std::optional<ns::Data>& operationData) = 0;
    virtual void doNotification(const ns::Value& event) = 0;
};

inline constexpr auto kOCAgentToEngineProtocolMethods = std::tuple{
    xpcprotocol::Method<&OCAgentToEngineProtocol::doOperation>{"doOperation:jobId:operationData:"},
    xpcprotocol::Method<&OCAgentToEngineProtocol::doNotification>{"doNotification:"},
};

std::shared_ptr<ns::NSXPCInterface> OCAgentToEngineProtocolInterface();

class NotificationProtocol {
public:
    virtual ~NotificationProtocol() = default;
    // One-way: an event dictionary for the engine's notification callback.
    virtual void doNotification(const ns::Value& event) = 0;
};

inline constexpr auto kNotificationProtocolMethods = std::tuple{
    xpcprotocol::Method<&NotificationProtocol::doNotification>{"doNotification:"},
};

std::shared_ptr<ns::NSXPCInterface> NotificationProtocolInterface();
