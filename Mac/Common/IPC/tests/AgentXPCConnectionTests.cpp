// The tools' connection to the daemon: the service name, the factory seam, and the reply every outcome of a
// call is turned into.
#include <gtest/gtest.h>

#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/IPC/AgentXPCConnection.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"
#include "tests/support/Wait.h"

namespace {

// Index 1 is the `answer` parameter; index 0 is the mode text, whose C++ type already settles its
// class. The list also has to cover what is nested in the answer, such as the array used as a
// description below.
inline constexpr xpcprotocol::Classes kConnectionProbeAnswerClasses =
    xpcprotocol::argument(1, {"NSDictionary", "NSString", "NSNumber", "NSArray"});
inline constexpr xpcprotocol::Classes kConnectionProbeReplyClasses =
    xpcprotocol::reply(0, {"NSDictionary", "NSString", "NSNumber", "NSArray"});

// "reply": answers `answer`; "silent": drops the reply block; "drop": ends the connection without an answer.
#define CONNECTION_PROBE_METHODS(M)                                                                                   \
    M(probe, (const std::string&, const ns::Value&, Reply), "probe:answer:withReply:", kConnectionProbeAnswerClasses, \
      kConnectionProbeReplyClasses)

// A protocol of one method, enough to drive each outcome of a call through the real table, proxy
// and interface code.
class ConnectionProbeProtocol {
public:
    using Reply = std::function<void(ns::Value)>;
    virtual ~ConnectionProbeProtocol() = default;
    XPC_PROTOCOL_METHODS(CONNECTION_PROBE_METHODS)
};

// Has to be a named object with static storage, because the proxy and makeInterface take the table
// as a reference template argument.
inline constexpr auto kConnectionProbeMethods = XPC_PROTOCOL_TABLE(ConnectionProbeProtocol, CONNECTION_PROBE_METHODS);

XPC_PROTOCOL_PROXY(ConnectionProbeProxy, ConnectionProbeProtocol, kConnectionProbeMethods, CONNECTION_PROBE_METHODS);

// Used on both ends, by the client when it connects and by the service when it accepts, so the two
// agree on the selector and its classes.
std::shared_ptr<ns::NSXPCInterface> connectionProbeInterface() {
    return xpcprotocol::makeInterface<ConnectionProbeProtocol, ConnectionProbeProxy, kConnectionProbeMethods>(
        "ConnectionProbeProtocol");
}

// Acts as the listener's delegate and as the exported object at once. It must be owned by a
// shared_ptr, since accepting a connection calls shared_from_this().
class ConnectionProbeService : public ConnectionProbeProtocol,
                               public ns::NSXPCListenerDelegate,
                               public std::enable_shared_from_this<ConnectionProbeService> {
public:
    // Any mode but "reply" returns without calling the block, so the last copy of it goes away
    // unanswered. "drop" also invalidates the connection while the call is still open.
    void probe(const std::string& mode, const ns::Value& answer, Reply reply) override {
        if (mode == "reply") reply(answer);
        if (mode == "drop")
            if (auto connection = accepted_.lock()) connection->invalidate();
    }
    // The interface and the object are set before resume(), because messages may arrive as soon as
    // the connection runs.
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(connectionProbeInterface());
        connection->setExportedObject<ConnectionProbeProtocol>(shared_from_this());
        accepted_ = connection;
        connection->resume();
        return true;
    }

    // Ends the last accepted connection from the service's side, between calls.
    void endAccepted() {
        if (auto connection = accepted_.lock()) connection->invalidate();
    }

private:
    // Remembers the latest connection without keeping it alive; if it is already gone, "drop" and
    // endAccepted() do nothing.
    std::weak_ptr<ns::NSXPCConnection> accepted_;
};

class AgentXPCConnectionTest : public ::testing::Test {
protected:
    // The delegate is in place before the listener starts, so no connection can arrive without
    // one. A failed assertion here skips the test's body.
    void SetUp() override {
        listener_->setDelegate(service_);
        ASSERT_TRUE(listener_->resume());
    }
    void TearDown() override { listener_->invalidate(); }

    // The tools' factory, served by this test's listener.
    AgentXPCConnection::ConnectionFactory connections() {
        return [this](const std::string& name) {
            requested_.push_back(name);
            return ns::NSXPCConnection::connectionWithListenerEndpoint(listener_->endpoint());
        };
    }

    // One call in the tools' pattern: connect, call, close, form the reply.
    ns::Dictionary callProbe(const std::string& mode, const ns::Value& answer, ns::Value captured = {}) {
        auto connection = AgentXPCConnection::initWithMachServiceName<ConnectionProbeProtocol>(
            connections(), "probe.service", connectionProbeInterface());
        auto proxy = connection->vendedService<ConnectionProbeProtocol>();
        if (proxy && mode != "skip") proxy->probe(mode, answer, [&](ns::Value reply) { captured = std::move(reply); });
        // Closing comes before the reply is formed, as in the tools: the outcome has to survive
        // the close, while the proxy must be gone after it.
        connection->closeConnection();
        EXPECT_EQ(connection->vendedService<ConnectionProbeProtocol>(), nullptr);
        return connection->checkErrorAndFormReply(captured);
    }

    // One service and one listener per test, as the fixture is built anew each time; callProbe
    // opens a new connection on every call.
    std::shared_ptr<ConnectionProbeService> service_ = std::make_shared<ConnectionProbeService>();
    std::shared_ptr<ns::NSXPCListener> listener_ = ns::NSXPCListener::anonymousListener();
    std::vector<std::string> requested_;
};

}  // namespace

TEST(AgentXPCConnectionNames, ManufacturerComesOnlyFromAnInstallationPath) {
    // The fixed directories match in any letter case, the path must start with them, exactly one
    // component stands between them, and something must follow. An empty component gives an empty
    // text, which is not the same as no manufacturer.
    const struct {
        std::string path;
        std::optional<std::string> manufacturer;
    } cases[] = {
        {"/usr/local/mfr1/BrellixAgent/bin/qvagentctl", "mfr1"},
        {"/USR/LOCAL/mfr1/BRELLIXAGENT/bin/qvagentctl", "mfr1"},
        {"/usr/local/mfr1/BrellixAgent/Engines/x/qvagentupdater", "mfr1"},
        {"/usr/local//BrellixAgent/bin/qvagentctl", ""},
        {"/usr/local/mfr1/BrellixAgent", std::nullopt},
        {"/usr/local/a/b/BrellixAgent/bin/qvagentctl", std::nullopt},
        {"/opt/usr/local/mfr1/BrellixAgent/bin/qvagentctl", std::nullopt},
        {"qvagentctl", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentXPCConnection::fetchManufacturerFromPath(c.path), c.manufacturer) << c.path;
}

TEST(AgentXPCConnectionNames, ProgramOutsideAnInstallationUsesTheDebugPrefix) {
    EXPECT_EQ(AgentXPCConnection::machName(".qvagentd.X"), "com.brellix.agentframework.debug.qvagentd.X");
}

TEST_F(AgentXPCConnectionTest, ReplyTravelsThroughTheFactoryAndItsDescriptionBecomesText) {
    const ns::Dictionary nested{{"a", ns::Value(1)}};
    // A text description stays as it is, while a dictionary or an array is replaced by its own
    // description text. Other keys pass through, and a missing status is not filled in, as the
    // last case shows.
    const struct {
        ns::Value answer;
        ns::Dictionary expected;
    } cases[] = {
        {ns::Value(ns::Dictionary{{"status", ns::Value(0)}, {"description", ns::Value("fine")}}),
         {{"status", ns::Value(0)}, {"description", ns::Value("fine")}}},
        {ns::Value(ns::Dictionary{{"status", ns::Value(3)}, {"description", ns::Value(nested)}, {"x", ns::Value(2)}}),
         {{"status", ns::Value(3)}, {"description", ns::Value(ns::Value(nested).description())}, {"x", ns::Value(2)}}},
        {ns::Value(ns::Dictionary{{"description", ns::Value(ns::Array{ns::Value("a"), ns::Value("b")})}}),
         {{"description", ns::Value(ns::Value(ns::Array{ns::Value("a"), ns::Value("b")}).description())}}},
    };
    for (const auto& c : cases) EXPECT_EQ(callProbe("reply", c.answer), c.expected);
    ASSERT_FALSE(requested_.empty());
    EXPECT_EQ(requested_.front(), "probe.service");
}

TEST_F(AgentXPCConnectionTest, NoReplyAndNoErrorIsAnUnknownError) {
    const ns::Dictionary expected{{"status", ns::Value(1)}, {"description", ns::Value("An unknown error occurred.\n")}};
    // With nothing captured and no error recorded, the reply is made up with status 1.
    EXPECT_EQ(callProbe("skip", {}), expected);
    // A reply captured before the call (a command's default) stands when nothing else arrives.
    const ns::Dictionary preset{{"status", ns::Value(-1)}, {"description", ns::Value("preset")}};
    EXPECT_EQ(callProbe("skip", {}, ns::Value(preset)), preset);
}

TEST_F(AgentXPCConnectionTest, ReplyTheServiceNeverSendsIsAnError) {
    const ns::Dictionary preset{{"status", ns::Value(-1)}, {"description", ns::Value("preset")}};
    // Unlike in the skipped call, the preset loses here: the dropped block is recorded as an
    // error, and an error outranks a captured reply. Only the error domain is checked, not the
    // full wording.
    const auto reply = callProbe("silent", {}, ns::Value(preset));
    EXPECT_EQ(reply.at("status"), ns::Value(1));
    EXPECT_NE(reply.at("description").string()->find("NSCocoaErrorDomain"), std::string::npos);
}

TEST_F(AgentXPCConnectionTest, PeerEndingTheCallReadsAsTaskFinished) {
    const ns::Dictionary expected{{"status", ns::Value(1)}, {"description", ns::Value("...task finished")}};
    // An invalidation in the middle of a call gets this fixed text in place of the error's
    // description, but the status is still 1.
    EXPECT_EQ(callProbe("drop", {}), expected);
}

// Closing drops the invalidation handler; an end the tool did not ask for still reaches it.
TEST_F(AgentXPCConnectionTest, ServiceEndingTheConnectionBetweenCallsDropsTheProxy) {
    auto connection = AgentXPCConnection::initWithMachServiceName<ConnectionProbeProtocol>(
        connections(), "probe.service", connectionProbeInterface());
    auto proxy = connection->vendedService<ConnectionProbeProtocol>();
    ASSERT_TRUE(proxy);
    ns::Value captured;
    proxy->probe("reply", ns::Value(ns::Dictionary{{"status", ns::Value(0)}}),
                 [&](ns::Value reply) { captured = std::move(reply); });
    // Checked without waiting, so the reply must have been delivered by the time probe returns.
    ASSERT_TRUE(captured.dictionary());
    proxy.reset();
    service_->endAccepted();
    // The end comes from the other side and may reach the client a little later, hence the wait
    // instead of a direct check.
    EXPECT_TRUE(bxtest::waitUntil([&] { return !connection->vendedService<ConnectionProbeProtocol>(); }));
    connection->closeConnection();
}

TEST_F(AgentXPCConnectionTest, ServiceThatCannotBeReachedGivesItsErrorAndDropsTheProxy) {
    // Ends the listener before connecting. A proxy is still handed out, since the failure shows
    // only once a message is sent.
    listener_->invalidate();
    auto connection = AgentXPCConnection::initWithMachServiceName<ConnectionProbeProtocol>(
        connections(), "probe.service", connectionProbeInterface());
    auto proxy = connection->vendedService<ConnectionProbeProtocol>();
    ASSERT_TRUE(proxy);
    bool replied = false;
    proxy->probe("reply", ns::Value(ns::Dictionary{{"status", ns::Value(0)}}), [&](ns::Value) { replied = true; });
    EXPECT_FALSE(replied);
    ASSERT_TRUE(connection->error());
    // The failed call closed the connection: later calls of a command are skipped.
    EXPECT_EQ(connection->vendedService<ConnectionProbeProtocol>(), nullptr);
    // A captured status of 0 is passed in on purpose: the recorded error must override it, giving
    // status 1 and the error's description.
    const auto reply = connection->checkErrorAndFormReply(ns::Value(ns::Dictionary{{"status", ns::Value(0)}}));
    EXPECT_EQ(reply.at("status"), ns::Value(1));
    EXPECT_EQ(reply.at("description"), ns::Value(connection->error()->description()));
}

TEST(AgentXPCConnectionNames, PrivilegedConnectionNamesTheService) {
    // Only creation and the stored name are tested; no call is made, so nothing needs to be
    // listening under this name.
    auto connection = AgentXPCConnection::privilegedConnection("com.brellix.nothing.here");
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->serviceName(), "com.brellix.nothing.here");
}
