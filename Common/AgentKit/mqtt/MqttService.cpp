/*
 * Builds the event dictionary for a connection change; the state is compared exactly, with its
 * case, so "connected" or an empty text gives 512 and not 256.
 */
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

}  // namespace ak::mqtt
