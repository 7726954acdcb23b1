// What the daemon asks of the management of the outside MQTT service: bring it in line with the policy,
// and pass its connection changes on to the engines. The daemon's MQTT service manager implements it (it
// talks to the outside service over XPC, so it lives in the daemon).
#pragma once

#include <string>

namespace ak::mqtt {

class IMqttService {
public:
    virtual ~IMqttService() = default;
    // Starts, restarts or stops the service for the current policy; logs its own failures.
    virtual void configureMQTTForPolicy() = 0;
    // Tells the engines subscribed to framework events: what 256 for "Connected", 512 for any other state.
    virtual void handleConnectionChange(const std::string& state) = 0;
};

}  // namespace ak::mqtt
