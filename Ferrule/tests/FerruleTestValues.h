// Values the unit tests and the test service share: settings with every value set, and the failures the
// test service answers a start with.
#pragma once

#include <string>
#include <vector>

#include "Ferrule/MQTTConnectionFailure.h"
#include "Ferrule/MQTTSettings.h"

namespace ferruletest {

inline ns::URL url(const std::string& text) { return *ns::URL::URLWithString(text); }

inline MQTTBroker fullBroker() {
    return MQTTBroker(url("https://sts.example.com/oauth2/token"), url("mqtts://broker.example.com:8883"),
                      int64_t(MQTTBrokerAuthentication::token), std::string("alice"), std::string("hunter2"),
                      std::string("mqtt/publish"), std::string("-----BEGIN CERTIFICATE-----"));
}

// Every value set; the client id names what the test service answers.
inline MQTTSettings fullSettings(const std::string& clientId = "client-1") {
    MQTTBroker second(std::nullopt, url("mqtt://10.0.0.2:1883"), int64_t(MQTTBrokerAuthentication::anonymous),
                      std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    MQTTConfig config(clientId, MQTTTopics{{"agents/1/jobs", {"json", "protobuf"}}, {"agents/1/empty", {}}},
                      std::string("agents/1/status"),
                      MQTTEnvironment(std::string("tenant-7"), std::string("agent-42")));
    return MQTTSettings({fullBroker(), second}, config);
}

// What the test service answers a start with "Started".
inline std::vector<MQTTConnectionFailure> startFailures() {
    return {MQTTConnectionFailure(url("mqtts://broker.example.com:8883"), 10004, true),
            MQTTConnectionFailure(std::string(), 10011, false)};
}

}  // namespace ferruletest
