// The daemon's publisher of Mqtt routes' results: hands each one to the MQTT service manager. Failures that
// pass (the service down or restarting, its broker connection lost) are transient, so the queue keeps the
// file until the route's time to live; a message the service refuses is final.
#pragma once

#include <memory>

#include "Common/PlatformKit/mqtt/MqttClient.h"
#include "Frameworks/Foundation/Error.h"

namespace qvagentd {

class MQTTService;

class MqttClient final : public pk::mqtt::IMqttClient {
public:
    explicit MqttClient(std::shared_ptr<MQTTService> manager) : manager_(std::move(manager)) {}
    void PublishResult(const std::string& topic, const uint8_t* bytes, size_t count) override;

    // Whether a publish failure is worth retrying.
    static bool isTransient(const ns::Error& error);

private:
    const std::shared_ptr<MQTTService> manager_;
};

}  // namespace qvagentd
