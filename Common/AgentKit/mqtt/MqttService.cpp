#include "Common/AgentKit/mqtt/MqttService.h"

#include <cstdint>
#include <utility>

#include "Common/PlatformKit/core/LogSink.h"

namespace ak::mqtt {

namespace {
constexpr uint64_t kFrameworkEvent = 1;
constexpr uint64_t kConnected = 256;
constexpr uint64_t kNotConnected = 512;
}  // namespace

ns::Dictionary connectionChangeEvent(const std::string& state) {
    return ns::Dictionary{{"eventType", ns::Value(kFrameworkEvent)},
                          {"what", ns::Value(state == "Connected" ? kConnected : kNotConnected)}};
}

NoMqttService::NoMqttService(std::function<void(ns::Dictionary event)> postEvent) : postEvent_(std::move(postEvent)) {}

void NoMqttService::configureMQTTForPolicy() {
    writeToLog(BXLogCategoryMqtt, BXLogLevelDebug, __FILE__, __LINE__, __func__,
               "No MQTT service in this agent: nothing to configure.");
}

void NoMqttService::handleConnectionChange(const std::string& state) {
    writeToLog(BXLogCategoryMqtt, BXLogLevelDebug, __FILE__, __LINE__, __func__,
               "No MQTT service in this agent: connection state %s passed on to the engines.", state);
    if (postEvent_) postEvent_(connectionChangeEvent(state));
}

}  // namespace ak::mqtt
