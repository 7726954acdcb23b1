// The control protocol's local web relay.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qvagentd/XPCListeners/tests/AgentCtlTestSupport.h"

namespace {

// Until the relay is built it answers no response and the fixed error, once.
TEST(XPCAgentCtlRelay, NotYetBuiltRelayAnswersAnError) {
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser);
    const auto [response, error] = bxtest::callAgentCtl<std::optional<ns::Data>, ns::ErrorPtr>(
        [&](AgentCtlProtocol::DataReply r) { ctl->listenerRequest("GET / HTTP/1.1\r\n", ns::UUID::random(), r); });
    EXPECT_FALSE(response.has_value());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), XPCAgentCtl::kNotAvailable);
}

}  // namespace
