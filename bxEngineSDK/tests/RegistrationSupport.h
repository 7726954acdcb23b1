#pragma once
// What the registration and C interface tests share: the engine SDK test daemon's services for the framework,
// a task held running by the real dispatcher and the daemon's side of an engine's listener.

#include <memory>
#include <string>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "bxEngineSDK/EngineRegistration.h"
#include "bxEngineSDK/Telemetry.h"
#include "bxEngineSDK/tests/SdkTestSupport.h"
#include "tests/support/EngineSDKTestDaemon.h"

namespace sdktest {

inline PublishedServices::Delegates registrationServices(const enginesdktest::EngineSDKTestDaemon& daemon) {
    return {{"EngineSDKProtocolv1_0", daemon.delegate("EngineSDKV1_0")},
            {"EngineSDKProtocolv1_1", daemon.delegate("EngineSDKV1_1")},
            {"EngineSDKProtocolv1_3", daemon.delegate("EngineSDKV1_3")}};
}

// The process a registration sees: "--rpc_endpoint <instance>" and no engine type.
inline bxEngineSDK::OCEngineRegistration::Process instance(const std::string& instanceId) {
    return {{"/made-up/engine", "--rpc_endpoint", instanceId}, std::nullopt};
}

// How often the framework completed a job so far (every completion is timed).
inline int64_t completions() {
    auto counts = bxEngineSDK::TelemetryCollector::shared().apiCount();
    auto found = counts.find("- (BOOL)completeJob");
    return found == counts.end() ? 0 : found->second.callCounter;
}

// The daemon's side of an engine's listener: a connection of this process's user (root in the tests).
class AgentSide {
public:
    explicit AgentSide(std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint)
        : connection_(ns::NSXPCConnection::connectionWithListenerEndpoint(std::move(endpoint))) {
        connection_->setRemoteObjectInterface(OCAgentToEngineProtocolInterface());
        connection_->resume();
        proxy_ = connection_->remoteObjectProxy<OCAgentToEngineProtocol>();
    }
    ~AgentSide() { connection_->invalidate(); }
    AgentSide(const AgentSide&) = delete;
    AgentSide& operator=(const AgentSide&) = delete;
    OCAgentToEngineProtocol& engine() { return *proxy_; }

private:
    std::shared_ptr<ns::NSXPCConnection> connection_;
    std::shared_ptr<OCAgentToEngineProtocol> proxy_;
};

// A task the real dispatcher holds Running until the test ends.
class RunningTask {
public:
    explicit RunningTask(enginesdktest::EngineSDKTestDaemon& daemon, const std::string& data = "job data")
        : task_(enginesdktest::makeTask(RunnableParameters::kRPC, ns::UUID::random(), data)),
          held_(std::make_shared<enginesdktest::HeldOperation>(task_)) {
        daemon.dispatch({held_}, *task_->jobId());
        held_->waitUntilHeld();
    }
    ~RunningTask() { held_->release(); }
    RunningTask(const RunningTask&) = delete;
    RunningTask& operator=(const RunningTask&) = delete;
    const RunnableParametersPtr& task() const { return task_; }
    std::string taskId() const { return task_->taskId()->UUIDString(); }
    ns::UUID operationId() const { return *task_->operationId(); }
    void release() { held_->release(); }

private:
    RunnableParametersPtr task_;
    std::shared_ptr<enginesdktest::HeldOperation> held_;
};

}  // namespace sdktest
