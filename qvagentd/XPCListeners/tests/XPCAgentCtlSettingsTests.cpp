// The control protocol's handlers of this group.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qvagentd/XPCListeners/tests/AgentCtlTestSupport.h"

namespace {

// Until the group's handlers are built they answer the fixed reply, with both members.
TEST(XPCAgentCtlSettings, NotYetBuiltHandlersAnswerAControlReply) {
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser);
    const std::vector<std::pair<const char*, std::function<void(XPCAgentCtl&, AgentCtlProtocol::DictionaryReply)>>>
        calls{
            {"getLogLevel:", [](XPCAgentCtl& c, AgentCtlProtocol::DictionaryReply r) { c.getLogLevel(r); }},
        };
    for (const auto& [selector, call] : calls) {
        SCOPED_TRACE(selector);
        const ns::Dictionary reply =
            bxtest::callAgentCtlDictionary([&](AgentCtlProtocol::DictionaryReply r) { call(*ctl, r); });
        EXPECT_EQ(bxtest::agentCtlStatus(reply), 1);
        EXPECT_EQ(bxtest::agentCtlDescription(reply), std::string(XPCAgentCtl::kNotAvailable));
    }
}

}  // namespace
