// The protocol tables: what the interfaces are built from, what a table refuses at build time, and a
// protocol made only of rows served over a real connection. The round trips of the ported protocols run in
// IPCTests (KeyholdProtocol against the secure store double) and in the web client's end-to-end tests
// (FetchlingProtocol against the service).
#include <gtest/gtest.h>

#include <mutex>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/IPC/AgentCtlProtocol.h"
#include "Mac/Common/IPC/FetchlingProtocol.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"
#include "tests/support/Wait.h"

namespace {

// Kept small for the table checks. forgotten() is left out of the table below so that the checks
// have a member without a row.
class ProbeProtocol {
public:
    virtual ~ProbeProtocol() = default;
    virtual void listed(int value, std::function<void(int)> reply) = 0;
    virtual void notify(const std::string& text) = 0;
    virtual void forgotten(std::function<void(bool)> reply) = 0;
};

// The class rule in the first row applies to parameter 0 of the reply, as its last flag says.
// notify() takes no callback, so its row describes a one-way call.
inline constexpr auto kProbeMethods = std::tuple{
    xpcprotocol::Method<&ProbeProtocol::listed>{"listed:withReply:", {xpcprotocol::Classes{{"NSNumber"}, 0, true}}},
    xpcprotocol::Method<&ProbeProtocol::notify>{"notify:"},
};
// Two different members under one selector. A call is identified by its selector, so these rows
// could not be told apart; the table serves only the negative check below.
inline constexpr auto kRepeatedSelector = std::tuple{
    xpcprotocol::Method<&ProbeProtocol::listed>{"listed:withReply:"},
    xpcprotocol::Method<&ProbeProtocol::notify>{"listed:withReply:"},
};

// A proxy may only send what its table lists, so a method left out of the table does not compile.
static_assert(xpcprotocol::listed<&ProbeProtocol::listed, kProbeMethods>);
static_assert(!xpcprotocol::listed<&ProbeProtocol::forgotten, kProbeMethods>);
static_assert(xpcprotocol::selectorsAreDistinct(kProbeMethods));
static_assert(!xpcprotocol::selectorsAreDistinct(kRepeatedSelector));
// A proxy call whose arguments do not fit the member does not compile.
static_assert(xpcprotocol::fits<&ProbeProtocol::listed, const int&, std::function<void(int)>>);
// Each refused call has one fault: a text for the int argument, a reply taking a text instead of
// an int, and an int for the text argument.
static_assert(!xpcprotocol::fits<&ProbeProtocol::listed, const std::string&, std::function<void(int)>>);
static_assert(!xpcprotocol::fits<&ProbeProtocol::listed, const int&, std::function<void(std::string)>>);
static_assert(!xpcprotocol::fits<&ProbeProtocol::notify, const int&>);

// A control protocol as a tool and the daemon share it: each row is all the shared layer holds of a method
// (an overload, a one-way call, one without arguments, and one with every parameter the rows allow).
#define CONTROL_PROBE_METHODS(M)                                                               \
    M(getStatus, (Reply), "getStatus:")                                                        \
    M(label, (const std::string&, const ns::Value&, Reply),                                    \
      "label:tags:withReply:", xpcprotocol::argument(1, {"NSArray", "NSString"}))              \
    M(dispatch, (const std::string&, bool, Reply), "dispatch:localOnly:withReply:")            \
    M(dispatch, (const std::string&, Reply), "dispatch:withReply:")                            \
    M(notify, (const std::string&, int64_t), "notify:count:")                                  \
    M(ping, (), "ping")                                                                        \
    M(twelve,                                                                                  \
      (int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, bool, double, \
       const std::optional<std::string>&, Reply),                                              \
      "twelve:b:c:d:e:f:g:h:i:j:k:withReply:")

// The row list expands to the member declarations here and to the table and the proxy below, so
// the three cannot drift apart. Reply has to be declared before the macro because the rows use its
// name.
class ControlProbeProtocol {
public:
    using Reply = std::function<void(ns::Value)>;
    virtual ~ControlProbeProtocol() = default;
    XPC_PROTOCOL_METHODS(CONTROL_PROBE_METHODS)
};

inline constexpr auto kControlProbeMethods = XPC_PROTOCOL_TABLE(ControlProbeProtocol, CONTROL_PROBE_METHODS);

XPC_PROTOCOL_PROXY(ControlProbeProxy, ControlProbeProtocol, kControlProbeMethods, CONTROL_PROBE_METHODS);

// The two dispatch overloads count as separate rows, each with its own selector.
static_assert(std::tuple_size_v<decltype(kControlProbeMethods)> == 7);
static_assert(xpcprotocol::selectorsAreDistinct(kControlProbeMethods));
// &ControlProbeProtocol::dispatch alone is ambiguous, so the cast picks the overload with the
// bool.
static_assert(xpcprotocol::selectorOf<
                  static_cast<void (ControlProbeProtocol::*)(const std::string&, bool, ControlProbeProtocol::Reply)>(
                      &ControlProbeProtocol::dispatch)>(kControlProbeMethods) == "dispatch:localOnly:withReply:");
static_assert(xpcprotocol::selectorOf<&ControlProbeProtocol::getStatus>(kControlProbeMethods) == "getStatus:");

// Used by both ends: the service exports this interface and the fixture sets it as the remote one,
// so both work from the same rows.
std::shared_ptr<ns::NSXPCInterface> controlProbeInterface() {
    return xpcprotocol::makeInterface<ControlProbeProtocol, ControlProbeProxy, kControlProbeMethods>(
        "ControlProbeProtocol");
}

// The serving side writes its overrides and nothing else; each notes what reached it and answers with it.
class ControlProbeService final : public ControlProbeProtocol,
                                  public ns::NSXPCListenerDelegate,
                                  public std::enable_shared_from_this<ControlProbeService> {
public:
    // served() gives back the text it noted, so the reply and the entry in calls() are the same
    // and a test can compare both with one expected text.
    void getStatus(Reply reply) override { reply(ns::Value(served("getStatus"))); }
    void label(const std::string& name, const ns::Value& tags, Reply reply) override {
        reply(ns::Value(served("label " + name + " " + tags.description())));
    }
    void dispatch(const std::string& task, bool localOnly, Reply reply) override {
        reply(ns::Value(served("dispatch " + task + (localOnly ? " local" : " anywhere"))));
    }
    // The word "index" in the text shows that this overload ran and not the one with the bool.
    void dispatch(const std::string& index, Reply reply) override {
        reply(ns::Value(served("dispatch index " + index)));
    }
    void notify(const std::string& text, int64_t count) override {
        // There is no callback to answer, so a test can see this call only through calls().
        served("notify " + text + " " + std::to_string(count));
    }
    void ping() override { served("ping"); }
    void twelve(int8_t a, uint8_t b, int16_t c, uint16_t d, int32_t e, uint32_t f, int64_t g, uint64_t h, bool i,
                double j, const std::optional<std::string>& k, Reply reply) override {
        std::string text = "twelve";
        // std::to_string promotes the 8-bit integers to int, so -8 becomes "-8" and not a
        // character. An absent optional is written as "nil", which keeps it visible in the text.
        for (const std::string& part : {std::to_string(a), std::to_string(b), std::to_string(c), std::to_string(d),
                                        std::to_string(e), std::to_string(f), std::to_string(g), std::to_string(h),
                                        std::string(i ? "true" : "false"), std::to_string(j), k.value_or("nil")})
            text += " " + part;
        reply(ns::Value(served(text)));
    }

    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(controlProbeInterface());
        // The type is given as the protocol, not as this class, to match the exported interface.
        // shared_from_this() requires that a shared_ptr already owns the service, as it does in
        // the fixture.
        connection->setExportedObject<ControlProbeProtocol>(shared_from_this());
        // A new connection is suspended until resumed, so the interface and the object are set
        // before this.
        connection->resume();
        return true;
    }

    // Returns a copy made under the lock, so the caller's list stays the same while further calls
    // come in.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // The call is noted before the reply goes out. Once a synchronous caller has its answer, the
    // entry is therefore already in the list.
    std::string served(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        return call;
    }
    // Mutable because calls() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

template <class Table>
std::vector<std::string> selectorsOf(const Table& table) {
    std::vector<std::string> selectors;
    // std::apply unpacks the tuple and the comma fold appends one selector per row, in table
    // order.
    std::apply([&](const auto&... method) { (selectors.emplace_back(method.selector), ...); }, table);
    return selectors;
}

}  // namespace

TEST(ProtocolTable, InterfacesHaveEveryMethodOfTheirTableAndNoOther) {
    struct Case {
        std::shared_ptr<ns::NSXPCInterface> interface;
        std::vector<std::string> selectors;
    };
    const Case cases[] = {{KeyholdProtocolInterface(), selectorsOf(kKeyholdProtocolMethods)},
                          {FetchlingProtocolInterface(), selectorsOf(kFetchlingProtocolMethods)},
                          {AgentCtlProtocolInterface(), selectorsOf(kAgentCtlProtocolMethods)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interface->protocolName());
        for (const std::string& selector : c.selectors) EXPECT_TRUE(c.interface->hasSelector(selector)) << selector;
        EXPECT_FALSE(c.interface->hasSelector("unknown:withReply:"));
    }
    // The loop above compares each interface with its own table, so a row lost from the table
    // would go unnoticed there. The fixed count catches it.
    EXPECT_EQ(selectorsOf(kKeyholdProtocolMethods).size(), 24u);
    EXPECT_EQ(kFetchlingSendRequestSelector, "sendRequest:credential:options:withReply:");
    EXPECT_EQ(kFetchlingDownloadFileSelector, "downloadFile:credential:options:withReply:");
}

TEST(ProtocolTable, ClassesOfTheTableReplaceThoseOfTheTypes) {
    const auto keyhold = KeyholdProtocolInterface();
    for (const char* selector : {"trustForCertificateMatchingName:serialNumber:withReply:",
                                 "trustForCertificateMatchingFingerprint:withReply:"})
        EXPECT_EQ(keyhold->classesForSelector(selector, 0, true), ns::ClassSet{"TrustSetting"}) << selector;
    const auto fetchling = FetchlingProtocolInterface();
    // Argument 2 is the one after "options:", counted from zero. The set names the dictionary as
    // well as what may be inside it.
    const ns::ClassSet options{"NSDictionary", "NSNumber", "NSString"};
    EXPECT_EQ(fetchling->classesForSelector(kFetchlingSendRequestSelector, 2, false), options);
    EXPECT_EQ(fetchling->classesForSelector(kFetchlingDownloadFileSelector, 2, false), options);
    // The last flag selects the reply's parameters, so index 0 here is the first value handed back
    // and not the request.
    EXPECT_EQ(fetchling->classesForSelector(kFetchlingDownloadFileSelector, 0, true), ns::ClassSet{"NSURL"});
}

TEST(ProtocolTable, OneWayMethodsAndRepliesFollowTheMembers) {
    class ProbeProxy final : public xpcprotocol::Proxy<ProbeProtocol, kProbeMethods> {
    public:
        using Proxy::Proxy;
        void listed(int value, std::function<void(int)> reply) override {
            // call() takes the reply first and the arguments after it, the reverse of the member's
            // own order.
            call<&ProbeProtocol::listed>(std::move(reply), value);
        }
        void notify(const std::string& text) override { callOneWay<&ProbeProtocol::notify>(text); }
        // The member is pure virtual, so the proxy needs a body to be instantiable. It stays empty
        // because a call through the table would not compile without a row.
        void forgotten(std::function<void(bool)>) override {}
    };
    const auto probe = xpcprotocol::makeInterface<ProbeProtocol, ProbeProxy, kProbeMethods>("ProbeProtocol");
    ASSERT_NE(probe->method("listed:withReply:"), nullptr);
    // No row states whether a method replies; this follows from the callback parameter in the
    // member's type.
    EXPECT_TRUE(probe->method("listed:withReply:")->hasReply);
    ASSERT_NE(probe->method("notify:"), nullptr);
    EXPECT_FALSE(probe->method("notify:")->hasReply);
    EXPECT_FALSE(probe->hasSelector("forgotten:"));
    EXPECT_EQ(probe->classesForSelector("listed:withReply:", 0, true), ns::ClassSet{"NSNumber"});
}

class ProtocolRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The delegate is set before the listener is resumed so that it is there for the first
        // connection. Listener and connection both live in this process and meet through the
        // anonymous listener's endpoint.
        listener_->setDelegate(service_);
        // If this fails, SetUp ends early and connection_ stays null, which is why TearDown checks
        // it.
        ASSERT_TRUE(listener_->resume());
        connection_ = ns::NSXPCConnection::connectionWithListenerEndpoint(listener_->endpoint());
        connection_->setRemoteObjectInterface(controlProbeInterface());
        connection_->resume();
    }
    void TearDown() override {
        if (connection_) connection_->invalidate();
        listener_->invalidate();
    }

    // Both fields start empty, so a test can tell a reply, an error and neither of them apart.
    struct Outcome {
        std::optional<ns::Value> reply;
        ns::ErrorPtr error;
    };
    // One call through a synchronous proxy: the reply or the error has arrived when it returns.
    Outcome call(const std::function<void(ControlProbeProtocol&, ControlProbeProtocol::Reply)>& send) {
        // The two callbacks write to this local by reference. That works only because the proxy is
        // synchronous; with an asynchronous one they could run after the function has returned.
        Outcome outcome;
        auto proxy = connection_->synchronousRemoteObjectProxyWithErrorHandler<ControlProbeProtocol>(
            [&](ns::ErrorPtr error) { outcome.error = std::move(error); });
        send(*proxy, [&](ns::Value reply) { outcome.reply = std::move(reply); });
        return outcome;
    }

    // Held by shared_ptr from the start, which shared_from_this() in the service depends on.
    std::shared_ptr<ControlProbeService> service_ = std::make_shared<ControlProbeService>();
    std::shared_ptr<ns::NSXPCListener> listener_ = ns::NSXPCListener::anonymousListener();
    std::shared_ptr<ns::NSXPCConnection> connection_;
};

TEST_F(ProtocolRowsTest, EachRowReachesItsServingMethodWithItsArgumentsAndReply) {
    using Send = std::function<void(ControlProbeProtocol&, ControlProbeProtocol::Reply)>;
    const ns::Value tags(ns::Array{ns::Value("a"), ns::Value("b")});
    const struct {
        Send send;
        std::string served;
    } cases[] = {
        {[](auto& p, auto r) { p.getStatus(r); }, "getStatus"},
        {[&](auto& p, auto r) { p.label("x", tags, r); }, "label x " + tags.description()},
        {[](auto& p, auto r) { p.label("nil tags", ns::Value(), r); }, "label nil tags " + ns::Value().description()},
        {[](auto& p, auto r) { p.dispatch("task", true, r); }, "dispatch task local"},
        {[](auto& p, auto r) { p.dispatch("task", false, r); }, "dispatch task anywhere"},
        {[](auto& p, auto r) { p.dispatch("7", r); }, "dispatch index 7"},
        {[](auto& p, auto r) {
             // Several values fit only the exact type. 200 is beyond int8_t and would come back as
             // -56, and 65000, 4000000000 and UINT64_MAX are likewise too large for the signed
             // type of the same width.
             p.twelve(-8, 200, -16000, 65000, -2000000000, 4000000000u, INT64_MIN, UINT64_MAX, true, 0.5, "k", r);
         },
         "twelve -8 200 -16000 65000 -2000000000 4000000000 " + std::to_string(INT64_MIN) + " " +
             std::to_string(UINT64_MAX) + " true " + std::to_string(0.5) + " k"},
        {[](auto& p, auto r) { p.twelve(1, 2, 3, 4, 5, 6, 7, 8, false, -1.25, std::nullopt, r); },
         "twelve 1 2 3 4 5 6 7 8 false " + std::to_string(-1.25) + " nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.served);
        // The service is shared by all cases, so the count is taken before each call; exactly one
        // more afterwards shows that the method ran once.
        const std::size_t before = service_->calls().size();
        const Outcome outcome = call(c.send);
        // The streamed message is evaluated only if the check fails, so the error is dereferenced
        // only when there is one.
        EXPECT_FALSE(outcome.error) << outcome.error->description();
        EXPECT_EQ(outcome.reply, ns::Value(c.served));
        const auto calls = service_->calls();
        // An assertion, not an expectation, because back() on an empty list would be undefined.
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back(), c.served);
    }
}

TEST_F(ProtocolRowsTest, OneWayRowsArriveInOrderWithoutAReply) {
    const auto interface = controlProbeInterface();
    for (const char* selector : {"notify:count:", "ping"}) {
        ASSERT_NE(interface->method(selector), nullptr) << selector;
        EXPECT_FALSE(interface->method(selector)->hasReply) << selector;
    }
    ns::ErrorPtr error;
    auto proxy = connection_->synchronousRemoteObjectProxyWithErrorHandler<ControlProbeProtocol>(
        [&](ns::ErrorPtr e) { error = std::move(e); });
    // Calls of two different rows alternate, so the check covers the order across selectors and
    // not just within one.
    proxy->notify("n", -3);
    proxy->ping();
    proxy->notify("m", 4);
    const std::vector<std::string> expected{"notify n -3", "ping", "notify m 4"};
    // One-way calls give no answer to wait for, so the test polls until they arrive. Using >= lets
    // a surplus call end the wait and then fail the exact comparison below.
    EXPECT_TRUE(bxtest::waitUntil([&] { return service_->calls().size() >= expected.size(); }));
    EXPECT_EQ(service_->calls(), expected);
    EXPECT_FALSE(error);
}

TEST_F(ProtocolRowsTest, ArgumentOutsideTheRowsClassesIsRefusedBeforeTheServingMethodRuns) {
    EXPECT_EQ(controlProbeInterface()->classesForSelector("label:tags:withReply:", 1, false),
              (ns::ClassSet{"NSArray", "NSString"}));
    // The refused values are, in order, an array with a number inside, a dictionary although its
    // texts alone would be allowed, a bare number, and raw data.
    const ns::Value refused[] = {
        ns::Value(ns::Array{ns::Value("a"), ns::Value(1)}),
        ns::Value(ns::Dictionary{{"a", ns::Value("b")}}),
        ns::Value(2),
        ns::Value(ns::Data{1, 2}),
    };
    for (const ns::Value& tags : refused) {
        SCOPED_TRACE(tags.description());
        // The message can be sent, as the parameter accepts any ns::Value; the refusal comes back
        // through the error handler in place of a reply.
        const Outcome outcome = call([&](auto& p, auto r) { p.label("x", tags, r); });
        EXPECT_FALSE(outcome.reply);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code(), ns::NSXPCConnectionReplyInvalid);
    }
    // Must stand before the valid call that follows, since that one adds an entry. An empty list
    // shows that no refused argument got as far as label().
    EXPECT_TRUE(service_->calls().empty());
    // The connection still serves what the rows allow.
    EXPECT_EQ(call([](auto& p, auto r) { p.label("y", ns::Value("t"), r); }).reply, ns::Value("label y t"));
}
