// pk::mqtt::IMqttClient: how the result queues publish the results of MQTT routes; the daemon's
// implementation hands them to the outside MQTT service. Opaque while no queue publishes through it.
#pragma once

namespace pk::mqtt {

class IMqttClient {
public:
    virtual ~IMqttClient() = default;
};

// The client of an agent without MQTT publishing.
class CNoMqttClient final : public IMqttClient {};

}  // namespace pk::mqtt
