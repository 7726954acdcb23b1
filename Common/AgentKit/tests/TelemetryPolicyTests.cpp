// The capture switch against real committed policies: a client program of the signed-policy fixture adds
// and reads events through the data manager on the agent's own telemetry file.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/PolicyContainerTest.h"

namespace {

class TelemetryUnderPolicyTest : public policytest::PolicyContainerTest {
protected:
    TelemetryUnderPolicyTest() : PolicyContainerTest(TELEMETRY_TEST_CLIENT) {}

    void CommitDestination(const std::string& destination) {
        Commit(policytest::MandatoryParts("", "telemetryDestination=\"" + destination + "\""));
    }
};

TEST_F(TelemetryUnderPolicyTest, DontSendDropsNewEventsAndKeepsTheStoredOnesForALaterPolicy) {
    // Without a policy, events are captured.
    Run("add\tbefore");
    ASSERT_EQ(Result("stored"), "STORED 1");

    CommitDestination("DontSend");
    Run("add\tdropped");
    EXPECT_EQ(Result("stored"), "STORED 1");
    // A read gives nothing and leaves the file alone.
    EXPECT_EQ(Result("read"), "EVENTS");
    EXPECT_EQ(Result("stored"), "STORED 1");

    CommitDestination("Console");
    Run("add\tafter");
    EXPECT_EQ(Result("read"), "EVENTS\tbefore\tafter");
    EXPECT_EQ(Result("stored"), "STORED none");
}

TEST_F(TelemetryUnderPolicyTest, EveryOtherDestinationCaptures) {
    for (const char* destination : {"Direct", "Console"}) {
        SCOPED_TRACE(destination);
        CommitDestination(destination);
        Run(std::string("add\t") + destination);
        EXPECT_EQ(Result("read"), std::string("EVENTS\t") + destination);
    }
}

}  // namespace
