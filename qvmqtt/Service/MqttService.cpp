/*
 * Offers one shared broker connection to the XPC clients of this process. A start tries the
 * configured brokers in order and keeps the first that connects; later sends go through that
 * client, and changes in its connection are reported back to the endpoint given at the start.
 * `startLock_` makes start and quit take turns for their whole length, while `lock_` guards the
 * state, client and endpoint for short moments only, so that status can answer during a slow
 * connect. Where both are needed, `startLock_` is taken first.
 */
#include "qvmqtt/Service/MqttService.h"

#include <unistd.h>

#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"

namespace qvmqtt {

// The listener is held weakly, so the service does not keep it alive; its users lock it and skip
// their step if it has gone.
MqttService::MqttService(std::weak_ptr<ns::NSXPCListener> listener, TokenSource tokens, AnchorSource anchors)
    : listener_(std::move(listener)),
      tokens_(std::move(tokens)),
      anchors_(std::move(anchors)),
      log_(oslog::create("com.brellix.qvmqtt", "Service")),
      notifications_(dispatch::Queue::createSerial("com.brellix.qvmqtt.notifications")) {}

MqttService::~MqttService() = default;

// Turns one broker's settings into a login and tries to connect; on null, `failure` says why.
// Blocks for the token request, the connection and the subscription.
std::unique_ptr<BrokerClient> MqttService::tryBroker(const MQTTBroker& broker, const MQTTConfig& config,
                                                     int64_t& failure) {
    const auto uri = clientUri(broker.rpUri().absoluteString());
    if (!uri) {
        failure = kFailureBadUrl;
        return nullptr;
    }
    BrokerLogin login;
    switch (broker.authType()) {
        case int64_t(MQTTBrokerAuthentication::usernamePassword):
            // Set even when empty, because BrokerClient sends a password only along with a user
            // name.
            login.username = broker.username().value_or("");
            if (const auto& password = broker.password()) login.password.assign(password->begin(), password->end());
            break;
        case int64_t(MQTTBrokerAuthentication::token):
            if (!broker.stsUri()) {
                failure = kFailureToken;
                return nullptr;
            }
            try {
                const std::string token = tokens_(broker.stsUri()->absoluteString(), broker.tokenScope().value_or(""));
                login.password.assign(token.begin(), token.end());
            } catch (const std::exception&) {
                // The token client logs its own failure; its text may name the request.
                failure = kFailureToken;
                // Gives up on this broker only; startWithSettings records the failure and goes on
                // to the next.
                return nullptr;
            }
            if (login.password.empty()) {
                failure = kFailureToken;
                return nullptr;
            }
            // The token travels as the password, so a user name is needed here too, if only an
            // empty one.
            login.username = broker.username().value_or("");
            break;
        default:
            break;
    }
    const std::string certificate = broker.certificate().value_or("");
    // A broker's own certificate replaces the general anchors and does not add to them; anchors_
    // is called only when the broker has none.
    login.anchorsPem = certificate.empty() ? anchors_() : certificatePem(certificate);

    std::vector<std::string> topics;
    if (config.topics())
        for (const auto& [topic, formats] : *config.topics()) topics.push_back(topic);

    // The service owns the client, and the client owns these events; a strong reference here would
    // form a cycle and neither would ever be freed.
    std::weak_ptr<MqttService> weak = weak_from_this();
    BrokerClient::Events events;
    events.connectionChanged = [weak](bool connected) {
        if (auto self = weak.lock()) self->connectionChanged(connected);
    };
    events.messageArrived = [weak](const std::string& topic, size_t size) {
        if (auto self = weak.lock())
            oslog::write(self->log_, oslog::Type::Default,
                         "Message on " + topic + " (" + std::to_string(size) + " bytes)");
    };
    return BrokerClient::connect(*uri, config.clientId(), login, topics, std::move(events), failure);
}

void MqttService::startWithSettings(MQTTSettings settings, QVMQTTEndpoint endpoint, QVMQTTStartReply reply) {
    // Held through all the attempts: a second start waits, then finds the state changed and
    // answers that the service is already running. If the first one failed, the second tries the
    // brokers afresh.
    std::lock_guard start(startLock_);
    {
        std::lock_guard guard(lock_);
        if (state_ != State::NotStarted) {
            reply(std::string(QVMQTTStartupResultAlreadyRunning), MQTTConnectionFailures{});
            return;
        }
    }
    // Sent with success as well: if the first of two brokers is unreachable and the second
    // connects, the reply is "started" with one failure in the list.
    MQTTConnectionFailures failures;
    for (const MQTTBroker& broker : settings.brokers()) {
        const std::string server = serverText(broker.rpUri().absoluteString());
        oslog::write(log_, oslog::Type::Default, "Connecting to " + server);
        int64_t failure = 0;
        std::unique_ptr<BrokerClient> client = tryBroker(broker, settings.config(), failure);
        if (client) {
            oslog::write(log_, oslog::Type::Default, "Connected to " + server);
            {
                std::lock_guard guard(lock_);
                client_ = std::move(client);
                state_ = State::Connected;
                // Moved at most once although it stands in a loop, since the success branch
                // returns. A failed start stores nothing.
                endpoint_ = std::move(endpoint);
                // The broker connection is this process's: keep it past the daemon's connections.
                if (auto listener = listener_.lock()) busy_ = listener->beginTransaction();
            }
            reply(std::string(QVMQTTStartupResultStarted), failures);
            return;
        }
        oslog::write(log_, oslog::Type::Error,
                     "Could not connect to " + server + ": failure " + std::to_string(failure));
        failures.emplace_back(server, failure, false);
    }
    reply(std::string(QVMQTTStartupResultError), failures);
}

// Copies the client pointer under the lock and publishes without it, because publish can wait 10 s
// for the broker and status or a connection event must not wait with it. The copy also keeps the
// client alive if quit runs meanwhile.
void MqttService::sendResult(std::string topic, ns::Data message, QVMQTTTextReply reply) {
    std::shared_ptr<BrokerClient> client;
    {
        std::lock_guard guard(lock_);
        // While a lost connection is being retried the state is Connecting, so the message is
        // turned away at once and not queued.
        if (state_ == State::Connected) client = client_;
    }
    if (!client) {
        reply(std::string(QVMQTTSendResultNotConnected));
        return;
    }
    const std::vector<uint8_t> payload(message.begin(), message.end());
    if (const auto refused = client->publish(topic, payload)) {
        oslog::write(log_, oslog::Type::Error, "Publishing on " + topic + " failed: " + *refused);
        reply(*refused);
        return;
    }
    reply(std::string(QVMQTTSendResultAttempted));
}

// Connecting stands for a lost connection that is being retried. A first start still working
// through its brokers answers NotStarted, as the state changes only on success.
void MqttService::status(QVMQTTTextReply reply) {
    std::lock_guard guard(lock_);
    switch (state_) {
        case State::Connected:
            reply(std::string(MQTTServiceStatusConnected));
            break;
        case State::Connecting:
            reply(std::string(MQTTServiceStatusConnecting));
            break;
        case State::NotStarted:
            reply(std::string(MQTTServiceStatusNotStarted));
            break;
    }
}

// Waits for a running start to finish, then takes the client out under the lock and lets it go
// outside it: disconnecting may take up to 2 s, and a connection event arriving meanwhile needs
// `lock_`.
void MqttService::quit(QVMQTTQuitReply reply) {
    std::lock_guard start(startLock_);
    std::shared_ptr<BrokerClient> client;
    // Released when this function returns, so the transaction lasts until the reply is sent and
    // the listener is invalidated.
    std::unique_ptr<ns::NSXPCListener::Transaction> busy;
    {
        std::lock_guard guard(lock_);
        client = std::move(client_);
        busy = std::move(busy_);
        state_ = State::NotStarted;
        endpoint_.reset();
    }
    // Disconnects from the broker (unless a publication still holds the client; it lets go when done).
    client.reset();
    oslog::write(log_, oslog::Type::Default, "Quitting");
    reply(std::string("Quitting"), int32_t(::getpid()));
    // The reply is written: the service ends, whoever else is connected.
    if (auto listener = listener_.lock()) listener->invalidate();
}

void MqttService::connectionChanged(bool connected) {
    std::string status;
    {
        std::lock_guard guard(lock_);
        // Drops events that arrive once quit has reset the state. The comparison below drops
        // repeats, so the daemon hears of real changes only.
        if (state_ == State::NotStarted) return;
        const State next = connected ? State::Connected : State::Connecting;
        if (next == state_) return;
        state_ = next;
        status = std::string(connected ? MQTTServiceStatusConnected : MQTTServiceStatusConnecting);
    }
    oslog::write(log_, connected ? oslog::Type::Default : oslog::Type::Error, "Connection changed: " + status);
    notify(std::move(status));
}

void MqttService::notify(std::string status) {
    std::weak_ptr<MqttService> weak = weak_from_this();
    // Not on the library's thread: the call waits for the daemon's reply.
    notifications_->async([weak, status = std::move(status)] {
        auto self = weak.lock();
        if (!self) return;
        QVMQTTEndpoint endpoint;
        {
            std::lock_guard guard(self->lock_);
            // Read when the report runs, not when it was queued; after a quit it is empty and the
            // change is only logged.
            endpoint = self->endpoint_;
        }
        if (!endpoint) {
            oslog::write(self->log_, oslog::Type::Error, "No endpoint to report the connection change " + status);
            return;
        }
        auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(endpoint);
        connection->setRemoteObjectInterface(EngineSDKProtocolv1_0Interface());
        connection->resume();
        ns::ErrorPtr error;
        bool answered = false;
        // The proxy is synchronous: both handlers run before the call returns, so they may refer
        // to locals. `answered` is what decides success, and `error` only adds its code to the log
        // line.
        auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_0>(
            [&error](ns::ErrorPtr e) { error = std::move(e); });
        proxy->notifyMQTTConnectionChange(status, [&answered](ns::Dictionary) { answered = true; });
        connection->invalidate();
        if (!answered)
            oslog::write(self->log_, oslog::Type::Error,
                         "Reporting the connection change " + status + " failed" +
                             (error ? ": " + std::to_string(error->code()) : std::string()));
    });
}

ServiceDelegate::ServiceDelegate(TokenSource tokens, AnchorSource anchors)
    : tokens_(std::move(tokens)), anchors_(std::move(anchors)), interface_(QVMQTTProtocolInterface()) {}

// The first connection creates the service, since its constructor needs the listener; later ones
// share it, so all clients see the same broker connection. The lock keeps two first connections
// from each making one.
bool ServiceDelegate::shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                                std::shared_ptr<ns::NSXPCConnection> connection) {
    std::shared_ptr<MqttService> service;
    {
        std::lock_guard guard(lock_);
        if (!service_) service_ = std::make_shared<MqttService>(listener.shared_from_this(), tokens_, anchors_);
        service = service_;
    }
    connection->setExportedInterface(interface_);
    connection->setExportedObject<QVMQTTProtocol>(service);
    connection->resume();
    return true;
}

}  // namespace qvmqtt
