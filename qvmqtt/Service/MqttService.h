// The MQTT service: serves QVMQTTProtocol to the daemon of its bundle. One broker connection per process,
// shared by every XPC connection (the daemon opens one per call); the service stays busy from a successful
// start to its quit, so it does not idle out while it holds the broker.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Ferrule/QVMQTTProtocol.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Log/Log.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "qvmqtt/Service/BrokerClient.h"

namespace qvmqtt {

// A bearer token for a broker: the token service's URL and the scope. Throws when there is none.
using TokenSource = std::function<std::string(const std::string& stsUrl, const std::string& scope)>;

// The certificates a broker's chain may end in when its settings name none.
using AnchorSource = std::function<std::string()>;

class MqttService final : public QVMQTTProtocol, public std::enable_shared_from_this<MqttService> {
public:
    MqttService(std::weak_ptr<ns::NSXPCListener> listener, TokenSource tokens, AnchorSource anchors);
    ~MqttService() override;

    void startWithSettings(MQTTSettings settings, QVMQTTEndpoint endpoint, QVMQTTStartReply reply) override;
    void sendResult(std::string topic, ns::Data message, QVMQTTTextReply reply) override;
    void status(QVMQTTTextReply reply) override;
    void quit(QVMQTTQuitReply reply) override;

private:
    enum class State { NotStarted, Connecting, Connected };

    std::unique_ptr<BrokerClient> tryBroker(const MQTTBroker& broker, const MQTTConfig& config, int64_t& failure);
    void connectionChanged(bool connected);
    void notify(std::string status);

    std::weak_ptr<ns::NSXPCListener> listener_;
    TokenSource tokens_;
    AnchorSource anchors_;
    oslog::Log log_;
    std::shared_ptr<dispatch::Queue> notifications_;

    std::mutex startLock_;  // one start or quit at a time
    std::mutex lock_;
    std::shared_ptr<BrokerClient> client_;
    State state_ = State::NotStarted;
    QVMQTTEndpoint endpoint_;
    std::unique_ptr<ns::NSXPCListener::Transaction> busy_;
};

// Exports one shared service on every connection.
class ServiceDelegate final : public ns::NSXPCListenerDelegate {
public:
    ServiceDelegate(TokenSource tokens, AnchorSource anchors);
    bool shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                   std::shared_ptr<ns::NSXPCConnection> connection) override;

private:
    TokenSource tokens_;
    AnchorSource anchors_;
    // Made once: the daemon connects for every call, and an interface is immutable once used.
    const std::shared_ptr<ns::NSXPCInterface> interface_;
    std::mutex lock_;
    std::shared_ptr<MqttService> service_;
};

}  // namespace qvmqtt
