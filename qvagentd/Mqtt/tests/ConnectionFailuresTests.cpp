// The service's connection failures as the diagnostics report them: the common code, not the service's.
#include <gtest/gtest.h>

#include "qvagentd/Mqtt/ConnectionFailures.h"

namespace {

using pk::mqtt::CConnectionFailure;

// The four codes cover both kinds of outcome: 10004 becomes 100 and 10011 becomes 108, while 10003
// comes out as 999 and 0 stays 0. Server text and proxy flag must pass through unchanged, an empty
// server included.
TEST(MqttConnectionFailuresTest, EachFailureKeepsItsServerAndProxyAndTakesTheTranslatedCode) {
    const MQTTConnectionFailures failures{
        {"mqtts://a:8883", 10004, true}, {"", 10011, false}, {"wss://b/mqtt", 10003, false}, {"c", 0, false}};
    EXPECT_EQ(qvagentd::mqttstatus::ConvertConnectionFailures(failures),
              (std::vector<CConnectionFailure>{
                  {"mqtts://a:8883", 100, true}, {"", 108, false}, {"wss://b/mqtt", 999, false}, {"c", 0, false}}));
    // No stored list and an empty list give the same result.
    EXPECT_TRUE(qvagentd::mqttstatus::ConvertConnectionFailures(std::nullopt).empty());
    EXPECT_TRUE(qvagentd::mqttstatus::ConvertConnectionFailures(MQTTConnectionFailures{}).empty());
}

// The text is compared exactly, so key order and spacing count; without failures the array is
// still written, empty.
TEST(MqttConnectionFailuresTest, TheDiagnosticValueOfStoredFailures) {
    EXPECT_EQ(qvagentd::mqttstatus::NotConnectedDiagnosticValue(std::nullopt), R"({"connectionFailures":[]})");
    EXPECT_EQ(qvagentd::mqttstatus::NotConnectedDiagnosticValue(MQTTConnectionFailures{{"S", 10011, false}}),
              R"({"connectionFailures":[{"errorCode":108,"server":"S","viaProxy":false}]})");
}

}  // namespace
