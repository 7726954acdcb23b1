// The daemon's client of one registered engine updater: one method per call of the updater protocol. Each
// call opens its own connection to the updater's listener, runs under a watchdog that cuts the connection
// when the call's time is up, and closes it again. Only the status call's answer is used; the others' are
// logged. A connection whose peer is not the process the agent started fails like an updater that does not
// answer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"

class BXTimer;

namespace ns {
class NSXPCConnection;
class NSXPCListenerEndpoint;
}  // namespace ns

// Time limits of the calls, in seconds; tests shorten them.
struct UpdaterCallLimits {
    double standard = 300.0;
    double catalogData = 43200.0;
};

class UpdaterEngineCalls final : public std::enable_shared_from_this<UpdaterEngineCalls> {
public:
    // `peer` is the process the updater was started as (-1: any).
    UpdaterEngineCalls(std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint, std::string identifier,
                       pid_t peer = -1, UpdaterCallLimits limits = {});
    ~UpdaterEngineCalls();
    UpdaterEngineCalls(const UpdaterEngineCalls&) = delete;
    UpdaterEngineCalls& operator=(const UpdaterEngineCalls&) = delete;

    const std::shared_ptr<const ns::NSXPCListenerEndpoint>& endpoint() const { return endpoint_; }
    const std::string& identifier() const { return identifier_; }
    pid_t peer() const { return peer_; }
    double standardTimeout() const { return limits_.standard; }
    std::string currentMethodName() const;
    // "<UpdaterEngineCalls @ 0x… : endpoint = …, identifier = …, method = …>"; the endpoint only as present.
    std::string description() const;

    // A synchronous proxy on a new connection, under a watchdog of `timeout` seconds.
    std::shared_ptr<EngineUpdateProtocol> connectWithTimeout(double timeout, const std::string& methodName);
    void disconnect();

    // One at a time on one object: each blocks until the reply, a failure or the watchdog.
    void prepareBinary(uint32_t mode);
    // The reply's "Key/Values", or none.
    std::optional<ns::Dictionary> shortStatusPair();
    void updateCatalogData();
    void updated(uint32_t mask);
    // The updater ends its process after replying.
    void unload();

private:
    const std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint_;
    const std::string identifier_;
    const pid_t peer_;
    const UpdaterCallLimits limits_;
    mutable std::mutex mutex_;  // the connection, the watchdog and the method name: the watchdog fires elsewhere
    std::shared_ptr<ns::NSXPCConnection> connection_;
    std::shared_ptr<BXTimer> connectionTimer_;
    std::string currentMethodName_;
};
