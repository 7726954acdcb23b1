// One broker connection through the asynchronous MQTT client library: connect with a time limit, subscribe,
// publish at QoS 1 until the broker acknowledges, and reconnect by itself after a loss (1 s doubling to 60 s).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/ZeroMemory.h"
#include "Ferrule/MQTTConnectionFailure.h"

namespace qvmqtt {

// Why a broker could not be used: Ferrule's failure codes, with the causes the service gives them.
enum FailureCode : int64_t {
    kFailureOther = int64_t(MQTTConnectionFailureCode::code10000),
    // no TCP connection (refused, no route, name not resolved)
    kFailureUnreachable = int64_t(MQTTConnectionFailureCode::code10001),
    // the TLS handshake or the server's certificate or host name
    kFailureTls = int64_t(MQTTConnectionFailureCode::code10002),
    // a broker URL the service cannot use
    kFailureBadUrl = int64_t(MQTTConnectionFailureCode::code10003),
    // no answer within the connect limit
    kFailureTimeout = int64_t(MQTTConnectionFailureCode::code10004),
    // user name or password refused
    kFailureBadCredentials = int64_t(MQTTConnectionFailureCode::code10005),
    // the broker refused this client
    kFailureNotAuthorized = int64_t(MQTTConnectionFailureCode::code10006),
    // protocol version or client id refused
    kFailureProtocolRefused = int64_t(MQTTConnectionFailureCode::code10007),
    // the broker said it is unavailable
    kFailureServerUnavailable = int64_t(MQTTConnectionFailureCode::code10008),
    // no token from the token service
    kFailureToken = int64_t(MQTTConnectionFailureCode::code10009),
    // a subscription was refused
    kFailureSubscription = int64_t(MQTTConnectionFailureCode::code10010),
};

// "mqtts://host[:port][/…]" → "ssl://host:port" (port 8883 when none), "wss://…" as it is; nothing for
// any other URL.
std::optional<std::string> clientUri(const std::string& brokerUrl);

// The broker URL as it may be logged and reported: user information, if any, shown as "****".
std::string serverText(const std::string& brokerUrl);

// PEM text of a certificate given as PEM or as its bare Base64 body.
std::string certificatePem(const std::string& text);

struct BrokerLogin {
    std::optional<std::string> username;
    qvstd::zeromemory_string password;  // sent only with a user name
    std::string anchorsPem;             // the only certificates the broker's chain may end in
};

class BrokerClient {
public:
    struct Events {
        std::function<void(bool connected)> connectionChanged;  // after the first connection only
        std::function<void(const std::string& topic, size_t size)> messageArrived;
    };

    // Connected and subscribed, or nothing with the failure code set.
    static std::unique_ptr<BrokerClient> connect(const std::string& uri, const std::string& clientId,
                                                 const BrokerLogin& login, const std::vector<std::string>& topics,
                                                 Events events, int64_t& failure);
    ~BrokerClient();
    BrokerClient(const BrokerClient&) = delete;
    BrokerClient& operator=(const BrokerClient&) = delete;

    // Nothing once the broker acknowledged the message; else why not.
    std::optional<std::string> publish(const std::string& topic, const std::vector<uint8_t>& payload);
    bool isConnected() const;

    struct State;

private:
    explicit BrokerClient(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace qvmqtt
