#include "Common/AgentKit/mqtt/MqttService.h"

#include "Common/PlatformKit/core/LogSink.h"

namespace ak::mqtt {

void NoMqttService::configureMQTTForPolicy() {
    writeToLog(BXLogCategoryMqtt, BXLogLevelDebug, __FILE__, __LINE__, __func__,
               "No MQTT service in this agent: nothing to configure.");
}

void NoMqttService::handleConnectionChange(const std::string& state) {
    writeToLog(BXLogCategoryMqtt, BXLogLevelDebug, __FILE__, __LINE__, __func__,
               "No MQTT service in this agent: connection state %s ignored.", state);
}

}  // namespace ak::mqtt
