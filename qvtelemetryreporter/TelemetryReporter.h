// The telemetry reporter engine: registered as the agent's telemetry engine, it hands each job's data,
// unread, to the daemon's control service, whose telemetry report sends the queued events. It keeps nothing
// between jobs and never touches the telemetry file or the network itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "bxEngineSDK/EngineRegistration.h"

namespace telemetryreporter {

// Makes the (unresumed) connection to a mach service: the daemon's global service by default.
using ConnectionFactory = std::function<std::shared_ptr<ns::NSXPCConnection>(const std::string& serviceName)>;
std::shared_ptr<ns::NSXPCConnection> privilegedConnection(const std::string& serviceName);

// "<manufacturer id>.qvagentd" and the control service's suffix.
std::string controlServiceName(const std::string& manufacturerId);

// One job: the data goes to the control service's telemetry report over a connection of its own, closed
// after the reply or the error. Without a manufacturer id nothing is called.
void requestReport(const ns::Data& jobData, const std::optional<std::string>& manufacturerId,
                   const ConnectionFactory& connect = privilegedConnection);

// What a run of the engine needs: the process as the engine SDK reads it, its waits, and the jobs' work.
struct Engine {
    bxEngineSDK::OCEngineRegistration::Process process = bxEngineSDK::OCEngineRegistration::Process::current();
    bxEngineSDK::OCEngineRegistration::Waits waits;
    std::optional<std::string> manufacturerId;
    ConnectionFactory connect = privilegedConnection;
};

// Registers the engine and serves its jobs until the engine SDK ends the wait; false when the registration
// failed ("Engine registration failed" logged).
bool registerAndServe(const Engine& engine);

}  // namespace telemetryreporter
