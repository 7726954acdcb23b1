// The control protocol's telemetry handlers, called as the listener calls them, by a peer that is not an
// administrator (the methods are open to every accepted peer), on a telemetry file of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "Mac/Common/Telemetry/TelemetryQueue.h"
#include "qvagentd/ControlService/tests/AgentCtlTestSupport.h"
#include "qvagentd/CtlHandlers/AgentCtlTelemetry.h"
#include "tests/support/TempDir.h"

namespace {

// Members are built in declaration order, which the set-up depends on: the folder exists before
// the queue takes a file path in it, and the queue exists before the handler object gets its
// address. Destruction runs the other way round, so the handler never outlives the queue it points
// to.
class XPCAgentCtlTelemetryTest : public ::testing::Test {
protected:
    ns::Dictionary write(const ns::Dictionary& event) {
        return bxtest::callAgentCtlDictionary([&](auto reply) { ctl_->writeTelemetry(ns::Value(event), reply); });
    }
    ns::Dictionary fetch() {
        return bxtest::callAgentCtlDictionary([&](auto reply) { ctl_->fetchTelemetry(reply); });
    }
    ns::Dictionary report(const std::string& target) {
        // The target travels as raw bytes, the text's characters without a terminating zero.
        return bxtest::callAgentCtlDictionary(
            [&](auto reply) { ctl_->reportTelemetry(ns::Data(target.begin(), target.end()), reply); });
    }

    bxtest::TempDir folder_{"agentctl-telemetry"};
    TelemetryQueue queue_{(folder_.path() / "Telemetry.txt").string()};
    std::shared_ptr<XPCAgentCtl> ctl_ = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser, nullptr, &queue_);
};

// Follows one event through storing, two fetches and a refused report. The properties hold one
// secret value and one path, so both kinds of anonymising can be seen in the stored text.
TEST_F(XPCAgentCtlTelemetryTest, AWrittenEventIsShownAnonymisedAndStaysUntilReported) {
    EXPECT_EQ(bxtest::agentCtlDescription(fetch()), "No pending telemetry");

    const ns::Dictionary written = write(
        {{"name", "qvagentctl Process Start"},
         {"properties", ns::Dictionary{{"Command", "register"}, {"--passphrase", "pa55"}, {"--file", "/a/b.cfg"}}}});
    EXPECT_EQ(bxtest::agentCtlStatus(written), 0);
    EXPECT_EQ(bxtest::agentCtlDescription(written), "write-telemetry task completed");

    const ns::Dictionary shown = fetch();
    EXPECT_EQ(bxtest::agentCtlStatus(shown), 0);
    const ns::Array* events = shown.at("description").array();
    // Fatal checks, because the lines below dereference the array and read its first element.
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->at(0).stringForKey("name"), "qvagentctl Process Start");
    // A missing entry becomes an empty text, so the path check below fails cleanly instead of
    // dereferencing null. That check also gives the secret's check its meaning, since an empty
    // text would pass the latter.
    const std::string stored = events->at(0).find("Key Values") ? events->at(0).find("Key Values")->description() : "";
    // Only the folder part of the path is hidden: "/a/b.cfg" is stored as "{Private}/b.cfg".
    EXPECT_NE(stored.find("{Private}/b.cfg"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("pa55"), std::string::npos) << stored;
    // A second fetch gives the same reply, so reading does not take events out of the store.
    EXPECT_EQ(fetch(), shown);

    // The console as target is refused and leaves the store as it was.
    const ns::Dictionary console = report(agentctl::kConsoleTelemetryTarget);
    // The status is above 2147483647, so a signed 32-bit number could not carry it as the positive
    // value expected here.
    EXPECT_EQ(bxtest::agentCtlStatus(console), 2147500033);
    EXPECT_EQ(bxtest::agentCtlDescription(console), "send-telemetry task failed: telemetry target not implemented");
    EXPECT_EQ(fetch(), shown);
}

TEST_F(XPCAgentCtlTelemetryTest, AReportWithNothingStoredSendsNothing) {
    const ns::Dictionary reply = report("Direct");
    EXPECT_EQ(bxtest::agentCtlStatus(reply), 0);
    EXPECT_EQ(bxtest::agentCtlDescription(reply), "send-telemetry task completed (0 events sent)");
}

TEST_F(XPCAgentCtlTelemetryTest, AnEventWithoutANameGetsAClearRefusal) {
    const ns::Dictionary reply = write({{"properties", ns::Dictionary{}}});
    EXPECT_EQ(bxtest::agentCtlStatus(reply), 1);
    EXPECT_EQ(bxtest::agentCtlDescription(reply), "write-telemetry task failed: the event has no name");
    // The refusal comes without a trace in the store: the nameless event was not kept.
    EXPECT_EQ(bxtest::agentCtlDescription(fetch()), "No pending telemetry");
}

TEST(XPCAgentCtlTelemetryClass, AnonymizingIsAClassMethod) {
    // A file name without a folder passes unchanged, while the passphrase is replaced whole,
    // however short it is.
    EXPECT_EQ(XPCAgentCtl::anonymizeTelemetry({{"--passphrase", "x"}, {"--file", "b.cfg"}}),
              (ns::Dictionary{{"--passphrase", "{Private}"}, {"--file", "b.cfg"}}));
}

}  // namespace
