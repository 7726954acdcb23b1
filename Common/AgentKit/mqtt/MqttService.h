// What the daemon asks of the management of the outside MQTT service: bring it in line with the policy,
// and pass its connection changes on to the engines. The daemon's MQTT service manager implements it (it
// talks to the outside service over XPC, so it lives in the daemon); until then NoMqttService stands in.
#pragma once

#include <string>

namespace ak::mqtt {

class IMqttService {
public:
    virtual ~IMqttService() = default;
    // Starts, restarts or stops the service for the current policy; logs its own failures.
    virtual void configureMQTTForPolicy() = 0;
    virtual void handleConnectionChange(const std::string& state) = 0;
};

// An agent without MQTT: both calls are logged and ignored.
class NoMqttService final : public IMqttService {
public:
    void configureMQTTForPolicy() override;
    void handleConnectionChange(const std::string& state) override;
};

}  // namespace ak::mqtt
