// The MQTT settings the daemon hands the MQTT service: the brokers to try and the client configuration.
// A wire format between two processes: class names, coder keys and decoding rules are fixed on both sides.
// Every class is immutable and built only by its one constructor (or by decoding).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/Value.h"

// How the service logs in to a broker. At the class interface it is a plain signed integer, so other
// numbers can be carried; they never decode.
enum class MQTTBrokerAuthentication : int64_t {
    anonymous = 1,
    usernamePassword = 2,
    token = 3,
};

std::optional<MQTTBrokerAuthentication> MQTTBrokerAuthenticationFromRawValue(int64_t raw);
// The case's name, or the number's decimal text for any other number.
std::string MQTTBrokerAuthenticationDescription(int64_t raw);

class MQTTBroker {
public:
    static constexpr std::string_view kClassName = "MQTTBroker";

    // Nil texts become empty texts; only the token-service URL may be absent.
    MQTTBroker(std::optional<ns::URL> stsUri, ns::URL rpUri, int64_t authType, std::optional<std::string> username,
               std::optional<std::string> password, std::optional<std::string> tokenScope,
               std::optional<std::string> certificate);
    MQTTBroker() = delete;

    const std::optional<ns::URL>& stsUri() const { return stsUri_; }
    const ns::URL& rpUri() const { return rpUri_; }
    int64_t authType() const { return authType_; }
    // Nil only when decoded from an archive without them.
    const std::optional<std::string>& username() const { return username_; }
    const std::optional<std::string>& password() const { return password_; }
    const std::optional<std::string>& tokenScope() const { return tokenScope_; }
    const std::optional<std::string>& certificate() const { return certificate_; }

    ns::Value encode() const;
    // Nothing for another class, a missing URL of the broker or an authentication outside 1 to 3; those two
    // write their line to the default log at error level.
    static std::optional<MQTTBroker> decode(const ns::Value& value);
    // Never shows the user name or the password, only that they are set, and the certificate as its length.
    std::string description() const;

    friend bool operator==(const MQTTBroker&, const MQTTBroker&) = default;

private:
    struct Decoded {};
    MQTTBroker(Decoded, std::optional<ns::URL> stsUri, ns::URL rpUri, int64_t authType,
               std::optional<std::string> username, std::optional<std::string> password,
               std::optional<std::string> tokenScope, std::optional<std::string> certificate);

    std::optional<ns::URL> stsUri_;
    ns::URL rpUri_;
    int64_t authType_;
    std::optional<std::string> username_;
    std::optional<std::string> password_;
    std::optional<std::string> tokenScope_;
    std::optional<std::string> certificate_;
};

class MQTTEnvironment {
public:
    static constexpr std::string_view kClassName = "MQTTEnvironment";

    MQTTEnvironment(std::optional<std::string> tenantId, std::optional<std::string> agentId);
    MQTTEnvironment() = delete;

    const std::optional<std::string>& tenantId() const { return tenantId_; }
    const std::optional<std::string>& agentId() const { return agentId_; }

    ns::Value encode() const;
    // Nothing only for another class: a missing or wrong id is nil.
    static std::optional<MQTTEnvironment> decode(const ns::Value& value);
    std::string description() const;

    friend bool operator==(const MQTTEnvironment&, const MQTTEnvironment&) = default;

private:
    std::optional<std::string> tenantId_;
    std::optional<std::string> agentId_;
};

// Topic → the formats of the messages expected on it.
using MQTTTopics = std::map<std::string, std::vector<std::string>>;

class MQTTConfig {
public:
    static constexpr std::string_view kClassName = "MQTTConfig";

    // A nil client id becomes the empty text.
    MQTTConfig(std::optional<std::string> clientId, std::optional<MQTTTopics> topics,
               std::optional<std::string> deviceStatusTopic, std::optional<MQTTEnvironment> environment);
    MQTTConfig() = delete;

    const std::string& clientId() const { return clientId_; }
    const std::optional<MQTTTopics>& topics() const { return topics_; }
    const std::optional<std::string>& deviceStatusTopic() const { return deviceStatusTopic_; }
    const std::optional<MQTTEnvironment>& environment() const { return environment_; }

    ns::Value encode() const;
    // Nothing for another class or without a client id (no log line); topics of another shape, a device
    // status topic that is not a text and an environment of another class are nil.
    static std::optional<MQTTConfig> decode(const ns::Value& value);
    std::string description() const;

    friend bool operator==(const MQTTConfig&, const MQTTConfig&) = default;

private:
    std::string clientId_;
    std::optional<MQTTTopics> topics_;
    std::optional<std::string> deviceStatusTopic_;
    std::optional<MQTTEnvironment> environment_;
};

class MQTTSettings {
public:
    static constexpr std::string_view kClassName = "MQTTSettings";

    MQTTSettings(std::vector<MQTTBroker> brokers, MQTTConfig config);
    MQTTSettings() = delete;

    const std::vector<MQTTBroker>& brokers() const { return brokers_; }
    const MQTTConfig& config() const { return config_; }

    ns::Value encode() const;
    // Nothing for another class, brokers that are not an array of brokers that all decode, or a config that
    // does not decode.
    static std::optional<MQTTSettings> decode(const ns::Value& value);

    friend bool operator==(const MQTTSettings&, const MQTTSettings&) = default;

private:
    std::vector<MQTTBroker> brokers_;
    MQTTConfig config_;
};
