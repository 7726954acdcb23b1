// The callback protocols an engine serves on its anonymous listeners: the daemon asks a service engine to
// run an operation, delivers job events to subscribers, drives an engine's updater and answers a reboot
// control lock request. Declared once for the daemon and the engines.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/IPC/AgentCtlProtocol.h"  // the coder of reply dictionaries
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

// Served by an engine's updater; every reply is one dictionary ("Description", or "Key/Values" for the
// short status). mode and flag: numbers.
#define ENGINE_UPDATE_PROTOCOL_METHODS(M)                                                                     \
    M(prepareBinary, (const ns::Value&, DictionaryReply),                                                     \
      "prepareBinary:reply:", xpcprotocol::argument(0, {"NSNumber"}))                                         \
    M(shortStatusPair, (DictionaryReply), "shortStatusPair:")                                                 \
    M(updated, (const ns::Value&, DictionaryReply), "updated:reply:", xpcprotocol::argument(0, {"NSNumber"})) \
    M(updateCatalogData, (DictionaryReply), "updateCatalogData:")                                             \
    M(unload, (DictionaryReply), "unload:")

class EngineUpdateProtocol {
public:
    using DictionaryReply = std::function<void(ns::Dictionary)>;
    virtual ~EngineUpdateProtocol() = default;
    XPC_PROTOCOL_METHODS(ENGINE_UPDATE_PROTOCOL_METHODS)
};

inline constexpr auto kEngineUpdateProtocolMethods =
    XPC_PROTOCOL_TABLE(EngineUpdateProtocol, ENGINE_UPDATE_PROTOCOL_METHODS);

std::shared_ptr<ns::NSXPCInterface> EngineUpdateProtocolInterface();

// One-way, once per request: the request id, then the lock id and expiration date, or an error.
#define REBOOT_LOCK_REQUEST_PROTOCOL_METHODS(M)                                                 \
    M(acquireRebootLockRequestCompleted,                                                        \
      (const ns::UUID&, const std::optional<ns::UUID>&, const ns::Value&, const ns::ErrorPtr&), \
      "acquireRebootLockRequestCompleted:lockID:expirationTime:error:", xpcprotocol::argument(2, {"NSDate"}))

class RebootLockRequestProtocol {
public:
    virtual ~RebootLockRequestProtocol() = default;
    XPC_PROTOCOL_METHODS(REBOOT_LOCK_REQUEST_PROTOCOL_METHODS)
};

inline constexpr auto kRebootLockRequestProtocolMethods =
    XPC_PROTOCOL_TABLE(RebootLockRequestProtocol, REBOOT_LOCK_REQUEST_PROTOCOL_METHODS);

std::shared_ptr<ns::NSXPCInterface> RebootLockRequestProtocolInterface();
