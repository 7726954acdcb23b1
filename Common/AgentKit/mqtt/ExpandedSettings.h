#pragma once
// ak::mqtt::CMqttExpandedSettings: the policy's MQTT settings made concrete for this agent (placeholders in
// the client id and topics filled, subscriptions ordered, message formats parsed), as the MQTT service is
// started with them.

#include <string>
#include <vector>

#include "Common/AgentKit/policy/MqttSettings.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/Optional.h"

namespace ak::policy {
class CPolicy;
}

namespace ak::mqtt {

// The formats of one subscription's messages, each kept as its parts between "/".
class CMqttMessageParser {
public:
    explicit CMqttMessageParser(const std::vector<std::string>& formats);
    void SetIncomingMessageFormat(const std::vector<std::string>& formats);
    // The formats joined again with "/", in the order given.
    std::vector<std::string> GetMessageFormats() const;

private:
    std::vector<std::vector<std::string>> m_formats;
};

class CMqttSubscription {
public:
    CMqttSubscription(std::string topic, const std::vector<std::string>& formats);

    std::string topic;
    CMqttMessageParser parser;
};

// What the placeholders "[tenantid]", "[agentid]" and "[policyid]" are made of.
struct CMqttIdentity {
    std::string consoleId;  // hyphenated
    std::string agentId;
    std::string policyId;  // hyphenated
};

class CMqttExpandedSettings {
public:
    // The source settings (the QA override's file, else the policy's), this agent's ids from the default
    // environment and the policy's id. Throws CInvalidOperationException "Missing MQTT settings" when there
    // are none, and what reading the ids throws.
    explicit CMqttExpandedSettings(const ak::policy::CPolicy& policy);
    // The expansion of given settings for given ids.
    CMqttExpandedSettings(const ak::policy::CMqttSettings& source, const CMqttIdentity& identity);

    // The settings to expand: read from the file that the "mqttconfigfile" override names when it has a
    // value, else the policy's; without either, "Missing MQTT settings".
    static ak::policy::CMqttSettings SourceSettings(const qvstd::optional<ak::policy::CMqttSettings>& policySettings,
                                                    const qvstd::optional<pk::CJsonValue>& overrideFile);

    ak::policy::CMqttSettings settings;
    std::string clientId;
    std::vector<CMqttSubscription> subscriptions;  // longest topic first; equal lengths keep policy order
    std::string deviceStatusTopic;
};

}  // namespace ak::mqtt
