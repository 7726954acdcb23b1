#pragma once
// Delivers the files of a custom Mqtt route: each file is published on the route's topic through the
// daemon's MQTT client.

#include <string>

#include "Common/AgentKit/results/ResultImportClient.h"
#include "Common/PlatformKit/mqtt/MqttClient.h"

namespace ak::results {

class CResultImportClientMqtt : public IResultImportClient {
public:
    // The client is not owned and outlives this object. The topic may hold "[instanceId]".
    CResultImportClientMqtt(std::string topic, pk::mqtt::IMqttClient& client)
        : m_topic(std::move(topic)), m_client(client) {}

    // A transient publish failure keeps the file (CResultImportTransientError); every other failure of the
    // platform kit, an unreadable file included, drops it (CResultImportError).
    void SendResult(const std::string& filePath, const std::string& instanceId) override;

    // The topic of a file with this instance id.
    std::string TopicFor(const std::string& instanceId) const;

private:
    const std::string m_topic;
    pk::mqtt::IMqttClient& m_client;
};

}  // namespace ak::results
