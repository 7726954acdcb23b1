// The control protocol's local web relay.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qvagentd/ControlService/tests/AgentCtlTestSupport.h"
#include "qvagentd/WebRelay/WebRelay.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"

namespace {

// Passes two request heads through the control handler into a daemon's web relay, one that a
// registered handler answers and one that it ignores, and compares the bytes that come back.
// Handler and control object work on the relay of the same local daemon, so the daemon is built
// before both. An absent reply becomes "(none)", which keeps it apart from one that is present but
// empty.
std::string ctlRelayText(const std::optional<ns::Data>& data) {
    return data ? std::string(data->begin(), data->end()) : "(none)";
}

}  // namespace

TEST(XPCAgentCtlRelay, AnswersTheProcesssHandlersOrTheFallback) {
    // The daemon core's relay: this handler answers only its own path.
    qvagentd::qvagentd daemon(bxtest::withDownloadDoubles());
    WebRelay& webRelay = daemon.webRelay();
    // A handler answers by caching a response under the request's identifier; returning without
    // caching leaves the request to the fallback.
    webRelay.addHandler([&webRelay](std::shared_ptr<pk::web::CWebRequest> request) {
        if (request->GetUrl().ToString() != "http://localhost/xpcagentctl-relay") return;
        const std::string body = "HTTP/1.1 204 No Content\r\n\r\n";
        webRelay.cacheResponse(WebRelay::requestIdentifier(*request), ns::Data(body.begin(), body.end()));
    });
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser, &daemon);
    auto relay = [&](const std::string& head) {
        return bxtest::callAgentCtl<std::optional<ns::Data>, ns::ErrorPtr>(
            [&](AgentCtlProtocol::DataReply r) { ctl->listenerRequest(head, ns::UUID::random(), r); });
    };
    const auto [answered, noError] = relay("GET /xpcagentctl-relay HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ctlRelayText(answered), "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_FALSE(noError);
    const auto [fallback, error] = relay("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ctlRelayText(fallback), ctlRelayText(WebRelay::fallbackResponse()));
    EXPECT_FALSE(error);
    // The response cached for the first request must not stay behind once it has been delivered.
    EXPECT_EQ(webRelay.cachedResponseCount(), 0u);
}
