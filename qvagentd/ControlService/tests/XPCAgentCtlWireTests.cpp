// The control protocol over an XPC connection: the declaration's selectors, argument and reply classes as
// the control tool reaches the serving class.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "qvagentd/ControlService/tests/AgentCtlTestSupport.h"

namespace {

// Serves each connection with a new XPCAgentCtl for a made-up peer, as the listener does for a checked one.
class WireAgentCtlDelegate : public ns::NSXPCListenerDelegate {
public:
    explicit WireAgentCtlDelegate(bxtest::AgentCtlPeer peer) : peer_(peer) {}
    // The interface and the object are set before the connection is resumed, because messages may
    // arrive from then on. Each connection gets an object of its own, so handlers share no
    // instance between connections.
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(AgentCtlProtocolInterface());
        connection->setExportedObject<AgentCtlProtocol>(bxtest::makeAgentCtl(peer_));
        connection->resume();
        return true;
    }

private:
    const bxtest::AgentCtlPeer peer_;
};

class AgentCtlWireTest : public ::testing::Test {
protected:
    // Builds both ends in one process: an anonymous listener that serves the given peer kind, and
    // a client connection to its endpoint. The listener is resumed before the client connects, and
    // the client's interface is set before its own resume.
    void Serve(bxtest::AgentCtlPeer peer) {
        delegate_ = std::make_shared<WireAgentCtlDelegate>(peer);
        listener_ = ns::NSXPCListener::anonymousListener();
        listener_->setDelegate(delegate_);
        ASSERT_TRUE(listener_->resume());
        connection_ = ns::NSXPCConnection::connectionWithListenerEndpoint(listener_->endpoint());
        connection_->setRemoteObjectInterface(AgentCtlProtocolInterface());
        connection_->resume();
        // The proxy is synchronous: a call returns once its reply block or the error handler has
        // run. The tests rely on this when their blocks write to local variables by reference and
        // they read them on the next line.
        proxy_ = connection_->synchronousRemoteObjectProxyWithErrorHandler<AgentCtlProtocol>(
            [this](ns::ErrorPtr e) { error_ = e; });
    }
    // The null checks cover a test that ended before Serve had made both ends.
    void TearDown() override {
        if (connection_) connection_->invalidate();
        if (listener_) listener_->invalidate();
    }
    // Turns a call with a dictionary reply into a return value. The optional tells a reply that
    // never came from an empty one: the former fails the test with the connection's error and
    // yields an empty dictionary, so the caller's later checks can still run.
    ns::Dictionary Reply(const std::function<void(AgentCtlProtocol&, AgentCtlProtocol::DictionaryReply)>& call) {
        std::optional<ns::Dictionary> reply;
        call(*proxy_, [&](ns::Dictionary d) { reply = std::move(d); });
        EXPECT_TRUE(reply) << (error_ ? error_->description() : "no reply");
        return reply.value_or(ns::Dictionary{});
    }

    std::shared_ptr<WireAgentCtlDelegate> delegate_;
    std::shared_ptr<ns::NSXPCListener> listener_;
    std::shared_ptr<ns::NSXPCConnection> connection_;
    std::shared_ptr<AgentCtlProtocol> proxy_;
    ns::ErrorPtr error_;
};

TEST_F(AgentCtlWireTest, RepliesCrossTheConnection) {
    Serve(bxtest::AgentCtlPeer::OtherUser);
    // A refusal by the handler is an ordinary reply with status 1, not a connection error.
    const ns::Dictionary refused = Reply([](AgentCtlProtocol& p, auto r) { p.resetKeyholdPassword(r); });
    EXPECT_EQ(bxtest::agentCtlStatus(refused), 1);
    EXPECT_EQ(bxtest::agentCtlDescription(refused),
              std::string("Operation not permitted. Password reset requires Admin privileges."));

    // The two dispatch forms reach their own handlers (past the administrator gate).
    connection_->invalidate();
    listener_->invalidate();
    // The peer kind is fixed when the delegate is made, so changing it takes a new listener and
    // connection, which replace the invalidated ones in the fixture.
    Serve(bxtest::AgentCtlPeer::Administrator);
    // The overloads differ only in their arguments, three texts and a flag or one text and a flag.
    // Each handler has its own error text, which shows where the call arrived.
    EXPECT_EQ(
        bxtest::agentCtlDescription(Reply([](AgentCtlProtocol& p, auto r) { p.dispatch("x", "y", "z", false, r); })),
        std::string("Unable to start job: invalid engine or operation ID"));
    // "1x" begins with a digit but must not be taken as index 1, and the reply quotes it in full.
    EXPECT_EQ(
        bxtest::agentCtlDescription(Reply([](AgentCtlProtocol& p, auto r) { p.dispatch("1x", false, r); })),
        std::string("Unable to dispatch the job because the available job list does not contain the index '1x'."));

    std::optional<ns::Data> document;
    ns::ErrorPtr stateError;
    bool replied = false;
    // This reply has two arguments, so it cannot go through Reply; the flag records that the block
    // ran at all.
    proxy_->getAgentState(ns::Value(ns::Array{ns::Value("status")}), [&](std::optional<ns::Data> d, ns::ErrorPtr e) {
        document = std::move(d);
        stateError = e;
        replied = true;
    });
    ASSERT_TRUE(replied) << (error_ ? error_->description() : "");
    EXPECT_FALSE(stateError);
    EXPECT_TRUE(document && !document->empty());

    // Cleared because the call above left it true, which would hide a missing reply here.
    replied = false;
    // Absent settings have to cross as an empty optional with a false flag and no error, so that
    // "none" differs from a failure.
    proxy_->getPeerDownloadServiceSettings(
        [&](std::optional<PeerDownloadServiceSettings> s, bool present, ns::ErrorPtr e) {
            EXPECT_FALSE(s);
            EXPECT_FALSE(present);
            EXPECT_FALSE(e);
            replied = true;
        });
    EXPECT_TRUE(replied) << (error_ ? error_->description() : "");
}

TEST_F(AgentCtlWireTest, TopicsMustBeAnArrayOfTexts) {
    Serve(bxtest::AgentCtlPeer::Administrator);
    bool replied = false;
    // An integer among the topics breaks the declared argument classes. The reply block never runs
    // and the error handler does, unlike a handler's refusal, which arrives as a reply.
    proxy_->getAgentState(ns::Value(ns::Array{ns::Value(int64_t{1})}),
                          [&](std::optional<ns::Data>, ns::ErrorPtr) { replied = true; });
    EXPECT_FALSE(replied);
    EXPECT_TRUE(error_);
}

}  // namespace
