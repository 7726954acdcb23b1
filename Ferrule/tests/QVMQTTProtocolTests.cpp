// QVMQTTProtocol between two processes: the test peer as the bundle's program and as its MQTT service.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Ferrule/QVMQTTProtocol.h"
#include "tests/support/Child.h"
#include "tests/support/TestBundle.h"

namespace {

// getline drops each newline, so text ending in one gives no empty last element: five printed
// lines give five entries, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The client's lines for the scenarios, against a fresh bundle holding the test service.
std::vector<std::string> runClient(const std::vector<std::string>& scenarios, bool hostile = false) {
    // The same executable is installed twice, as the bundle's program and below as the service's;
    // at run time the peer picks its role from its environment.
    bxtest::TestBundle bundle(FERRULE_TEST_PEER, "client", false);
    bxtest::copyProgram(FERRULE_TEST_PEER, bundle.bundle() /
                                               "Contents/XPCServices/com.brellix.qvmqtt.xpc/Contents/"
                                               "MacOS/com.brellix.qvmqtt");
    bxtest::Launch launch = bundle.launch(scenarios);
    if (hostile) launch.set("FERRULE_TEST_HOSTILE", "1");
    const bxtest::Result result = bxtest::run(launch);
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void; after a
    // failed run the caller still gets whatever lines were printed.
    EXPECT_EQ(result.status, 0) << result.err;
    return lines(result.out);
}

TEST(QVMQTTProtocolTest, ClientAndServiceExchangeEveryMethodThroughTheSharedDeclaration) {
    const auto out = runClient({"start-started", "start-error", "status", "send", "quit"});
    // Fatal, because the checks below index out[0] to out[4].
    ASSERT_EQ(out.size(), 5u);
    // The settings arrived whole with an endpoint, and both failures decoded with their common codes.
    EXPECT_EQ(out[0],
              "start-started Started 2 [server: mqtts://broker.example.com:8883, error: 10004, viaProxy: true -> 100]"
              " [server: , error: 10011, viaProxy: false -> 108]");
    // The 0 is an empty array of failures; a missing array would print as "nil".
    EXPECT_EQ(out[1], "start-error Error 0");
    EXPECT_EQ(out[2], "status Connected");
    EXPECT_EQ(out[3], "send Send attempted");
    // The process id differs from run to run, so only the text on either side of it is checked;
    // rfind from position 0 matches at the start alone.
    EXPECT_EQ(out[4].rfind("quit Quitting ", 0), 0u) << out[4];
    EXPECT_NE(out[4].find(" (the service)"), std::string::npos) << out[4];
}

TEST(QVMQTTProtocolTest, AStartReplyHoldingWhatTheProtocolDoesNotAllowIsTheCallsError) {
    // 4101: the reply was refused; the reply block never ran, so no result or failure count is printed.
    const auto out =
        runClient({"start-foreign-class", "start-unknown-code", "start-text-inside", "start-not-an-array"}, true);
    EXPECT_EQ(out, (std::vector<std::string>{"start-foreign-class error 4101", "start-unknown-code error 4101",
                                             "start-text-inside error 4101", "start-not-an-array error 4101"}));
}

TEST(QVMQTTProtocolTest, InterfaceAllowsFailuresOnlyInsideTheStartRepliesArray) {
    const auto interface = QVMQTTProtocolInterface();
    // The number is the argument's position, and the flag picks the reply block's arguments over
    // the method's own: (0, false) is the settings, (0, true) the result text.
    EXPECT_EQ(interface->classesForSelector(kQVMQTTStartSelector, 0, false), ns::ClassSet{"MQTTSettings"});
    EXPECT_EQ(interface->classesForSelector(kQVMQTTStartSelector, 1, false), ns::ClassSet{"NSXPCListenerEndpoint"});
    EXPECT_EQ(interface->classesForSelector(kQVMQTTStartSelector, 0, true), ns::ClassSet{"NSString"});
    EXPECT_EQ(interface->classesForSelector(kQVMQTTStartSelector, 1, true),
              (ns::ClassSet{"NSArray", "MQTTConnectionFailure"}));
    EXPECT_EQ(interface->classesForSelector("sendResult:result:reply:", 1, false), ns::ClassSet{"NSData"});
    EXPECT_EQ(interface->classesForSelector("quit:", 1, true), ns::ClassSet{"NSNumber"});
    // MQTTBroker, MQTTConfig and MQTTEnvironment are in none of the sets above, so their
    // registration is checked by name.
    for (const char* name : {"MQTTSettings", "MQTTBroker", "MQTTConfig", "MQTTEnvironment", "MQTTConnectionFailure"})
        EXPECT_TRUE(ns::isSecureCodingClassRegistered(name)) << name;
}

}  // namespace
