#pragma once
// What the jobs and frame tests of version 1.0 share (with the test daemon's held task): task records, a
// serving class served over a real anonymous connection, and a bare serving class that answers every call
// with one fixed dictionary (the reference the real class is measured against).

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "Mac/Common/EngineSDK/RunnableParameters.h"
#include "qvagentd/EngineSDK/EngineSDKV1_0.h"
#include "qvagentd/dispatcher/DispatchOperation.h"
#include "tests/support/EngineSDKTestDaemon.h"

namespace enginesdktest {

// A pending task of its own job (the job id is the task id, as the daemon's dispatcher makes them).
inline RunnableParametersPtr task(int64_t engineType, const std::string& data) {
    RunnableParameters::Values v;
    v.jobId = ns::UUID::random();
    v.taskId = v.jobId;
    v.engineId = ns::UUID::random();
    v.operationId = ns::UUID::random();
    v.engineType = engineType;
    v.engineData = ns::Data(data.begin(), data.end());
    v.status = RunnableParameters::kPending;
    return RunnableParameters::create(std::move(v));
}

// Every accepted connection gets a new object of the factory with the peer record given, as the
// publication's delegate attaches one after its check.
class FactoryDelegate final : public ns::NSXPCListenerDelegate {
public:
    FactoryDelegate(ServingFactory factory, std::shared_ptr<const XPCSecurity> peer)
        : factory_(std::move(factory)), peer_(std::move(peer)) {}
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        ServingFactory::Instance instance = factory_.create();
        if (!instance.object) return false;
        if (instance.security) instance.security->setSecurity(peer_);
        connection->setExportedInterface(factory_.exportedInterface());
        instance.exportTo(*connection);
        connection->resume();
        return true;
    }

private:
    const ServingFactory factory_;
    const std::shared_ptr<const XPCSecurity> peer_;
};

// One listener serving the factory's class and one connection to it.
class ServedOverConnection {
public:
    explicit ServedOverConnection(ServingFactory factory,
                                  std::shared_ptr<const XPCSecurity> peer = XPCSecurity::madeUpPeer(false))
        : delegate_(std::make_shared<FactoryDelegate>(std::move(factory), std::move(peer))) {
        listener_->setDelegate(delegate_);
        listener_->resume();
        connection_ = ns::NSXPCConnection::connectionWithListenerEndpoint(listener_->endpoint());
        connection_->setRemoteObjectInterface(EngineSDKProtocolv1_0Interface());
        connection_->resume();
        proxy_ = connection_->synchronousRemoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_0>(
            [state = state_](ns::ErrorPtr e) {
                std::lock_guard lock(state->mutex);
                state->error = std::move(e);
            });
    }
    ~ServedOverConnection() {
        connection_->invalidate();
        listener_->invalidate();
    }
    ServedOverConnection(const ServedOverConnection&) = delete;
    ServedOverConnection& operator=(const ServedOverConnection&) = delete;

    // Calls wait for their reply.
    EngineSDKProtocolv1_0* proxy() const { return proxy_.get(); }
    ns::ErrorPtr error() const {
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }

private:
    struct State {
        mutable std::mutex mutex;
        ns::ErrorPtr error;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<FactoryDelegate> delegate_;
    std::shared_ptr<ns::NSXPCListener> listener_ = ns::NSXPCListener::anonymousListener();
    std::shared_ptr<ns::NSXPCConnection> connection_;
    std::shared_ptr<EngineSDKProtocolv1_0> proxy_;
};

// Answers every call of version 1.0 with one dictionary (getSupportedSDK: with "v1.7.0"), doing nothing else.
class EchoingService final : public EngineSDKProtocolv1_0 {
public:
    explicit EchoingService(ns::Dictionary reply) : reply_(std::move(reply)) {}
    static ServingFactory factory(ns::Dictionary reply) {
        return ServingFactory::of<EngineSDKProtocolv1_0, EchoingService>(
            EngineSDKProtocolv1_0Interface,
            [reply]() -> std::shared_ptr<EchoingService> { return std::make_shared<EchoingService>(reply); });
    }

// Each method's arguments arrive reply first (the protocol table's own forwarding order).
#define ENGINESDKTEST_ECHO(name, types, selector, ...) \
    void name(XPCPROTOCOL_DETAIL_PARAMETERS types) override { answer(XPCPROTOCOL_DETAIL_ARGUMENTS types); }
    ENGINESDK_PROTOCOL_V1_0_METHODS(ENGINESDKTEST_ECHO)
#undef ENGINESDKTEST_ECHO

private:
    template <class... Rest>
    void answer(const TextReply& reply, const Rest&...) const {
        reply("v1.7.0");
    }
    template <class... Rest>
    void answer(const DictionaryReply& reply, const Rest&...) const {
        reply(reply_);
    }

    const ns::Dictionary reply_;
};

}  // namespace enginesdktest
