// The version 1.0 serving class over real connections: each accepted connection gets an object of the
// class's factory with a made-up peer record, as the publication's delegate attaches one after its check.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "qvagentd/EngineSDK/EngineSDKV1_0.h"
#include "tests/support/FixedLog.h"

namespace {

// Accepts every connection with a new object of the factory; the n-th connection's peer is an
// administrator when `admins[n]` says so.
class FactoryDelegate final : public ns::NSXPCListenerDelegate {
public:
    // admins is indexed by the order in which connections are accepted.
    FactoryDelegate(ServingFactory factory, std::vector<bool> admins)
        : factory_(std::move(factory)), admins_(std::move(admins)) {}

    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        ServingFactory::Instance instance = factory_.create();
        // Without an object that can take a peer record the connection is refused.
        if (!instance.security) return false;
        // Held from reading the size of served_ to adding to it, so two connections arriving
        // together cannot take the same place in admins_.
        std::lock_guard lock(lock_);
        // The number already served is this connection's index. With {true, false} the first
        // connection finds index 0 and is an administrator, the second finds index 1 and is not,
        // and a third is past the end and is not either.
        const bool admin = served_.size() < admins_.size() && admins_[served_.size()];
        // The peer record must be in place before the connection is resumed, since calls can come
        // in from then on.
        instance.security->setSecurity(XPCSecurity::madeUpPeer(admin, false, "EngineSDKProtocolv1_0"));
        connection->setExportedInterface(factory_.exportedInterface());
        instance.exportTo(*connection);
        served_.push_back(instance.security);
        // Last, because an NSXPCConnection delivers no messages until it is resumed; by now the
        // interface, object and peer are all set.
        connection->resume();
        return true;
    }
    // Returns a copy made under the lock, so a test can go through it while further connections
    // are accepted.
    std::vector<XPCSecurityProtocol*> served() const {
        std::lock_guard lock(lock_);
        return served_;
    }

private:
    const ServingFactory factory_;
    const std::vector<bool> admins_;
    mutable std::mutex lock_;
    // Plain pointers, which keep no serving object alive; the tests read them while their
    // connections are still open.
    std::vector<XPCSecurityProtocol*> served_;
};

class EngineSDKV1_0Test : public ::testing::Test {
protected:
    void SetUp() override {
        // The delegate is set before the listener is resumed, so no connection can arrive without
        // one to accept it.
        listener_->setDelegate(delegate_);
        ASSERT_TRUE(listener_->resume());
    }
    void TearDown() override {
        // The clients' ends are closed before the listener they came through.
        for (auto& connection : connections_) connection->invalidate();
        listener_->invalidate();
    }

    // The error pointer is kept by the proxy's handler and written when a call fails, so the
    // variable behind it must outlive the proxy.
    std::shared_ptr<EngineSDKProtocolv1_0> connect(ns::ErrorPtr* error) {
        auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(listener_->endpoint());
        connection->setRemoteObjectInterface(EngineSDKProtocolv1_0Interface());
        connection->resume();
        // Keeps the connection for the length of the test and lets TearDown invalidate it.
        connections_.push_back(connection);
        // With a synchronous proxy the reply block has run by the time the call returns, so tests
        // can read their local variables straight after it.
        return connection->synchronousRemoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_0>(
            [error](ns::ErrorPtr e) { *error = std::move(e); });
    }

    // One factory serves every connection of a test. It has no daemon core, so only calls that can
    // do without one succeed.
    std::shared_ptr<FactoryDelegate> delegate_ = std::make_shared<FactoryDelegate>(
        EngineSDKV1_0::servingFactory(nullptr, {}, EngineAgentServices::platform(bxtest::programContext())),
        std::vector<bool>{true, false});
    // An anonymous listener has no service name and is reached only through its endpoint, which
    // connect uses.
    std::shared_ptr<ns::NSXPCListener> listener_ = ns::NSXPCListener::anonymousListener();
    std::vector<std::shared_ptr<ns::NSXPCConnection>> connections_;
};

}  // namespace

TEST_F(EngineSDKV1_0Test, SupportedSDKIsTheNewestVersionAsText) {
    ns::ErrorPtr error;
    auto proxy = connect(&error);
    std::optional<std::string> version;
    proxy->getSupportedSDK([&](std::string text) { version = std::move(text); });
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, "v1.7.0");
    // The text is checked against the literal and against the version 1.7 description, so a change
    // to only one of them shows up here.
    EXPECT_EQ(ns::Value(*version), enginesdk::EngineSDKProtocolv1_7().at("Version"));
}

// The download calls are served now: over a connection, without a daemon core, a source list fails with
// the bridge's code and a target outside the data folder is refused; each failure holds exactly two keys.
TEST_F(EngineSDKV1_0Test, DownloadCallsFailWithExactlyTwoKeys) {
    using Reply = EngineSDKProtocolv1_0::DictionaryReply;
    // The two download calls use different targets, a folder and a full path, yet both are refused
    // with this same reply.
    const ns::Dictionary outside{{"Error", int64_t{87}}, {"Error Description", "Invalid target path"}};
    // Each entry holds a name for the trace, the call, and the whole expected reply. The bridge's
    // code is written as int64_t, so it stays the positive number 2147500037 and does not turn
    // negative as a 32-bit value would.
    const std::vector<std::tuple<std::string, std::function<void(EngineSDKProtocolv1_0&, Reply)>, ns::Dictionary>>
        calls{
            {"getDownloadSources", [](auto& p, Reply r) { p.getDownloadSources(r); },
             ns::Dictionary{{"Error", int64_t{0x80004005}},
                            {"Error Description", "the engine SDK service was made without its daemon core"}}},
            {"agentDownloadFileForManifestKey",
             [](auto& p, Reply r) { p.agentDownloadFileForManifestKey("k", "/tmp", "f", ns::Value(1), r); }, outside},
            {"agentDownloadFile", [](auto& p, Reply r) { p.agentDownloadFile("https://files.invalid/a", "/tmp/a", r); },
             outside},
        };
    ns::ErrorPtr error;
    auto proxy = connect(&error);
    // All calls share one proxy, so a failure answered to one must leave the connection usable for
    // the next.
    for (const auto& [name, call, expected] : calls) {
        SCOPED_TRACE(name);
        std::vector<ns::Dictionary> replies;
        call(*proxy, [&](ns::Dictionary reply) { replies.push_back(std::move(reply)); });
        ASSERT_FALSE(error) << error->description();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(ns::Value(replies[0]), ns::Value(expected));
    }
}

TEST_F(EngineSDKV1_0Test, EachConnectionHasItsOwnObjectAndPeerRecord) {
    ns::ErrorPtr firstError, secondError;
    auto first = connect(&firstError);
    auto second = connect(&secondError);
    int answered = 0;
    // A call is made on each connection before the served objects are looked at, which makes sure
    // both have been accepted.
    first->getSupportedSDK([&](std::string) { ++answered; });
    second->getSupportedSDK([&](std::string) { ++answered; });
    EXPECT_EQ(answered, 2);
    const auto served = delegate_->served();
    ASSERT_EQ(served.size(), 2u);
    EXPECT_NE(served[0], served[1]);
    ASSERT_TRUE(served[0]->security() && served[1]->security());
    // Follows the fixture's {true, false}: the connection accepted first is the administrator.
    EXPECT_TRUE(served[0]->security()->isAdmin());
    EXPECT_FALSE(served[1]->security()->isAdmin());
    EXPECT_EQ(served[0]->security()->requestedProtocol(), "EngineSDKProtocolv1_0");
}

TEST_F(EngineSDKV1_0Test, ConnectionsOfOneFactoryShareTheirEncryptionContexts) {
    ns::ErrorPtr firstError, secondError;
    auto first = connect(&firstError);
    auto second = connect(&secondError);
    ns::Dictionary protectedReply, plainReply;
    // Data protected over one connection is unprotected over the other with the context from the
    // first reply. That works only if both serving objects use the contexts of their common
    // factory.
    first->protectData({'s', 'e', 'c', 'r', 'e', 't'},
                       [&](ns::Dictionary reply) { protectedReply = std::move(reply); });
    // An ASSERT, because the lines below look up keys that a failed reply need not hold.
    ASSERT_EQ(protectedReply.at("Error"), ns::Value(0));
    second->unprotectData(*protectedReply.at("Protected Data Value").data(),
                          *protectedReply.at("Encryption Context").data(),
                          [&](ns::Dictionary reply) { plainReply = std::move(reply); });
    ASSERT_FALSE(firstError || secondError);
    EXPECT_EQ(ns::Value(plainReply), ns::Value(ns::Dictionary{{"Error", 0},
                                                              {"Error Description", "Item Retrieved"},
                                                              {"Data Value", ns::Data{'s', 'e', 'c', 'r', 'e', 't'}}}));
}
