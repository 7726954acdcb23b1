/*
 * Forwards jobs from the engine SDK to the daemon's control service over XPC. registerAndServe
 * registers one engine with a single operation, then blocks in the wait; its handler passes each
 * job to requestReport, which builds the service name, connects, makes one call and drops the
 * connection. What goes wrong within a job is only logged, so the returned bool speaks for the
 * registration alone.
 */
#include "qvtelemetryreporter/TelemetryReporter.h"

#include <utility>
#include <vector>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Mac/Common/IPC/AgentCtlProtocol.h"
#include "Mac/Common/Logging/BXLog.h"

namespace telemetryreporter {

namespace {

#define REPORTER_LOG(level, ...) writeToLog(BXLogCategoryTelemetry, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

}  // namespace

std::shared_ptr<ns::NSXPCConnection> privilegedConnection(const std::string& serviceName) {
    return ns::NSXPCConnection::connectionWithMachServiceName(serviceName, ns::NSXPCConnectionPrivileged);
}

std::string controlServiceName(const std::string& manufacturerId) {
    return manufacturerId + ".qvagentd" + std::string(kAgentCtlServiceNameSuffix);
}

void requestReport(const ns::Data& jobData, const std::optional<std::string>& manufacturerId,
                   const ConnectionFactory& connect) {
    traceEnter(BXLogCategoryTelemetry);
    // An empty id counts as missing: it would otherwise give a service name that starts with
    // ".qvagentd".
    if (!manufacturerId || manufacturerId->empty()) {
        REPORTER_LOG(BXLogLevelError, "Failed to extract a Manufacturer Id");
        traceExit(BXLogCategoryTelemetry);
        return;
    }
    const std::string serviceName = controlServiceName(*manufacturerId);
    traceWithin([&] { return "Connecting to Service: " + serviceName; }, BXLogCategoryTelemetry);

    // Built by the first job that gets this far and shared by later ones; only the connection is
    // made anew.
    static const std::shared_ptr<ns::NSXPCInterface> interface = AgentCtlProtocolInterface();
    auto connection = connect(serviceName);
    // Set before resume, so the connection knows the protocol before any message flows.
    connection->setRemoteObjectInterface(interface);
    connection->resume();
    // Synchronous: the call returns after the reply or the error handler ran.
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler<AgentCtlProtocol>([](ns::ErrorPtr error) {
        REPORTER_LOG(BXLogLevelError, "Could not connect to XPCservice. Error:  %@",
                     error ? error->localizedDescription() : std::string());
    });
    if (proxy) {
        proxy->reportTelemetry(jobData, [](ns::Dictionary reply) {
            traceWithin(
                [&] { return "report telemetry call requested - " + ns::Value(std::move(reply)).description(); },
                BXLogCategoryTelemetry);
        });
    }
    // Reached with or without a proxy; the synchronous call is over by now, so no reply is cut
    // off.
    connection->invalidate();
    traceExit(BXLogCategoryTelemetry);
}

bool registerAndServe(const Engine& engine) {
    traceEnter(BXLogCategoryTelemetry);
    const ns::UUID engineId(ak::ids::AgentTelemetryEngineBytes);
    const ns::UUID operationId(ak::ids::SendTelemetryDataOperationBytes);
    // The job handler captures copies of the id and the factory, so it holds no reference to the
    // caller's engine.
    auto registration = bxEngineSDK::OCEngineRegistration::create(
        engineId, std::vector<ns::UUID>{operationId},
        [manufacturerId = engine.manufacturerId, connect = engine.connect](const bxEngineSDK::JobPtr& job) {
            requestReport(job->operationData(), manufacturerId, connect);
        },
        engine.process, engine.waits);
    const bool registered = registration->registerEngine();
    if (registered) {
        registration->waitForJobs();
    } else {
        REPORTER_LOG(BXLogLevelError, "Engine registration failed");
    }
    traceExit(BXLogCategoryTelemetry);
    return registered;
}

}  // namespace telemetryreporter
