#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "Frameworks/Log/Log.h"
#include "Frameworks/XPC/XPCWire.h"
#include "Frameworks/XPC/tests/TestProtocol.h"
#include "Frameworks/XPC/tests/TestSupport.h"
#include "tests/support/StoreRecords.h"

using namespace std::chrono_literals;

namespace {

class XPCTest : public ::testing::Test {
protected:
    void SetUp() override { registerTestThing(); }

    static std::shared_ptr<ns::NSXPCConnection> connectPrivileged(
        const std::string& name, std::shared_ptr<ns::NSXPCInterface> i = TestProtocolInterface()) {
        auto c = ns::NSXPCConnection::connectionWithMachServiceName(name, ns::NSXPCConnectionPrivileged);
        c->setRemoteObjectInterface(std::move(i));
        c->resume();
        return c;
    }

    // A listener in this process serving TestProtocol under `name`.
    std::shared_ptr<ns::NSXPCListener> publish(const std::string& name, std::shared_ptr<TestDelegate> delegate) {
        auto listener = ns::NSXPCListener::listenerWithMachServiceName(name);
        listener->setDelegate(delegate);
        ns::ErrorPtr error;
        EXPECT_TRUE(listener->resume(&error)) << (error ? error->description() : "");
        return listener;
    }

    TemporaryDomain domain_;
};

struct CallOutcome {
    std::optional<std::string> reply;
    ns::ErrorPtr error;
    int runs = 0;
};

CallOutcome echoThrough(const std::shared_ptr<ns::NSXPCConnection>& c, const std::string& text) {
    CallOutcome outcome;
    auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([&](ns::ErrorPtr e) {
        outcome.error = e;
        ++outcome.runs;
    });
    proxy->echo(text, [&](std::string s) {
        outcome.reply = s;
        ++outcome.runs;
    });
    return outcome;
}

TEST_F(XPCTest, SynchronousCallBetweenProcessesRunsTheReplyOnce) {
    Child server({testPeerPath(), "serve-named", "com.brellix.test.echo"});
    ASSERT_EQ(server.readLine().rfind("ready", 0), 0u);
    auto c = connectPrivileged("com.brellix.test.echo");
    auto outcome = echoThrough(c, "h\xC3\xA9llo");
    EXPECT_EQ(outcome.runs, 1);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.reply, "h\xC3\xA9llo");
    EXPECT_EQ(c->processIdentifier(), server.pid());
    EXPECT_EQ(c->effectiveUserIdentifier(), ::geteuid());
    c->invalidate();
    EXPECT_EQ(server.wait(), 0);
}

TEST_F(XPCTest, CallsOfOneConnectionArriveInOrder) {
    Child server({testPeerPath(), "serve-named", "com.brellix.test.order"});
    ASSERT_EQ(server.readLine().rfind("ready", 0), 0u);
    auto c = connectPrivileged("com.brellix.test.order");
    auto async = c->remoteObjectProxyWithErrorHandler<TestProtocol>([](ns::ErrorPtr) {});
    for (int i = 0; i < 500; ++i) async->record(i);
    ns::Value recorded;
    c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([](ns::ErrorPtr) {})->recorded([&](ns::Value v) {
        recorded = v;
    });
    ns::Array expected;
    for (int i = 0; i < 500; ++i) expected.push_back(ns::Value(i));
    EXPECT_EQ(recorded, ns::Value(expected));
    c->invalidate();
}

TEST_F(XPCTest, ConnectionsRunInParallelAndCallsOfOneConnectionDoNot) {
    Child server({testPeerPath(), "serve-named", "com.brellix.test.parallel"});
    ASSERT_EQ(server.readLine().rfind("ready", 0), 0u);
    // Each call waits for the other; how many met shows whether they ran at once, whatever the load.
    auto meetTwice = [](const std::shared_ptr<ns::NSXPCConnection>& a, const std::shared_ptr<ns::NSXPCConnection>& b,
                        int64_t withinMs) {
        std::promise<int64_t> first, second;
        a->remoteObjectProxy<TestProtocol>()->meet(2, withinMs, [&](int64_t met) { first.set_value(met); });
        b->remoteObjectProxy<TestProtocol>()->meet(2, withinMs, [&](int64_t met) { second.set_value(met); });
        return std::pair(first.get_future().get(), second.get_future().get());
    };
    auto a = connectPrivileged("com.brellix.test.parallel");
    auto b = connectPrivileged("com.brellix.test.parallel");
    using Met = std::pair<int64_t, int64_t>;
    EXPECT_EQ(meetTwice(a, b, 60000), Met(2, 2));  // two connections: side by side
    EXPECT_EQ(meetTwice(a, a, 500), Met(1, 1));    // one connection: one after the other
    a->invalidate();
    b->invalidate();
}

TEST_F(XPCTest, PeerExitingMidCallGivesInterruptedToTheErrorHandlerOnly) {
    Child server({testPeerPath(), "serve-named", "com.brellix.test.exit"});
    ASSERT_EQ(server.readLine().rfind("ready", 0), 0u);
    auto c = connectPrivileged("com.brellix.test.exit");
    std::promise<void> interrupted;
    c->setInterruptionHandler([&] { interrupted.set_value(); });
    ns::ErrorPtr error;
    int runs = 0;
    bool replied = false;
    c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([&](ns::ErrorPtr e) {
         error = e;
         ++runs;
     })->exitNow([&](bool) { replied = true; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), ns::NSCocoaErrorDomain);
    EXPECT_EQ(error->code(), ns::NSXPCConnectionInterrupted);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(replied);
    EXPECT_EQ(interrupted.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(server.wait(), 3);
    c->invalidate();
}

// A client's socket is read by its caller alone until its first message is done; from then on the peer's
// end reaches its handler though nothing more is sent.
TEST_F(XPCTest, ThePeersEndAfterASynchronousCallIsNoticedWithoutAnotherMessage) {
    Child server({testPeerPath(), "serve-named", "com.brellix.test.after"});
    ASSERT_EQ(server.readLine().rfind("ready", 0), 0u);
    auto c = connectPrivileged("com.brellix.test.after");
    // Shared with the handlers: the invalidation's handler may still run after this case has ended.
    struct Heard {
        std::promise<void> ended;
        std::once_flag once;
    };
    auto state = std::make_shared<Heard>();
    auto ended = state->ended.get_future();
    auto heard = [state] { std::call_once(state->once, [&] { state->ended.set_value(); }); };
    c->setInterruptionHandler(heard);
    c->setInvalidationHandler(heard);
    EXPECT_EQ(echoThrough(c, "first").reply, "first");
    server.signal(SIGKILL);
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
    c->invalidate();
}

// A client without an exported object is read by its synchronous callers alone (they wait in recv), the
// I/O threads watching only for the peer's end; every reply nobody reads that way must still arrive: a
// second caller's while the first owns the socket, an asynchronous one, and a call cut short by the
// connection's invalidation from another thread ends at once, not when its reply would have come.
TEST_F(XPCTest, RepliesReachEveryKindOfCallerOnAClientWhoseCallersReadThemselves) {
    Child server({testPeerPath(), "serve-named", "com.brellix.test.readers"});
    ASSERT_EQ(server.readLine().rfind("ready", 0), 0u);
    auto c = connectPrivileged("com.brellix.test.readers");
    EXPECT_EQ(echoThrough(c, "first").reply, "first");

    // The second caller finds the socket owned by the first and waits for an I/O thread to read its reply,
    // which comes after the first one's (calls of one connection run one after the other).
    auto slow = std::async(std::launch::async, [&] {
        std::optional<int64_t> slept;
        c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([](ns::ErrorPtr) {
         })->sleepFor(400, [&](int64_t ms) { slept = ms; });
        return slept;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(echoThrough(c, "second").reply, "second");
    EXPECT_EQ(slow.get(), std::optional<int64_t>(400));

    std::promise<std::string> asyncReply;
    c->remoteObjectProxyWithErrorHandler<TestProtocol>([&](ns::ErrorPtr e) {
         asyncReply.set_value("error " + e->description());
     })->echo("async", [&](std::string s) { asyncReply.set_value(s); });
    auto reply = asyncReply.get_future();
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reply.get(), "async");
    EXPECT_EQ(echoThrough(c, "after").reply, "after");

    auto d = connectPrivileged("com.brellix.test.readers");
    EXPECT_EQ(echoThrough(d, "first").reply, "first");
    const auto start = std::chrono::steady_clock::now();
    auto cut = std::async(std::launch::async, [&] {
        ns::ErrorPtr error;
        bool replied = false;
        d->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([&](ns::ErrorPtr e) {
             error = e;
         })->sleepFor(5000, [&](int64_t) { replied = true; });
        return std::pair(error, replied);
    });
    std::this_thread::sleep_for(200ms);
    d->invalidate();
    ASSERT_EQ(cut.wait_for(4s), std::future_status::ready);
    auto [error, replied] = cut.get();
    EXPECT_FALSE(replied);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ns::NSXPCConnectionInvalid);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // not the 5 s of its reply
    c->invalidate();
}

// Calls the client as soon as it accepts it, before the client has said anything.
class CallFirstDelegate final : public TestDelegate {
public:
    bool shouldAcceptNewConnection(ns::NSXPCListener& listener, std::shared_ptr<ns::NSXPCConnection> c) override {
        c->setRemoteObjectInterface(TestProtocolInterface());
        if (!TestDelegate::shouldAcceptNewConnection(listener, c)) return false;
        c->remoteObjectProxy<TestProtocol>()->record(7);
        return true;
    }
};

// A client with an exported object is read from its start: its listener may call it before it says anything.
TEST_F(XPCTest, AListenerReachesAClientThatHasNotSentAnything) {
    struct Recorder : TestService {
        using TestService::TestService;
        void record(int64_t value) override { got.set_value(value); }
        std::promise<int64_t> got;
    };
    auto delegate = std::make_shared<CallFirstDelegate>();
    auto listener = publish("com.brellix.test.callsfirst", delegate);
    auto c = ns::NSXPCConnection::connectionWithMachServiceName("com.brellix.test.callsfirst",
                                                                ns::NSXPCConnectionPrivileged);
    auto recorder = std::make_shared<Recorder>(c);
    auto got = recorder->got.get_future();
    c->setRemoteObjectInterface(TestProtocolInterface());
    c->setExportedInterface(TestProtocolInterface());
    c->setExportedObject<TestProtocol>(recorder);
    c->resume();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), 7);
    c->invalidate();
}

// A valid name whose socket path would pass the kernel's limit cannot be published: no client could
// connect to it, so the publisher hears it at once rather than its clients later.
TEST_F(XPCTest, ANameNoClientCouldReachIsRefusedWhenPublished) {
    // The longest valid name (96 characters) under this test's domain root of /tmp/bxxpc-XXXXXX.
    const std::string name = "com.brellix.test." + std::string(79, 'n');
    ASSERT_GT(domain_.root().size() + 8 + name.size(), 107u);
    auto listener = ns::NSXPCListener::listenerWithMachServiceName(name);
    listener->setDelegate(std::make_shared<TestDelegate>());
    ns::ErrorPtr error;
    EXPECT_FALSE(listener->resume(&error));
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("socket path too long"), std::string::npos) << error->description();
}

TEST_F(XPCTest, RefusedConnectionGivesInvalidAndRunsTheInvalidationHandler) {
    auto delegate = std::make_shared<TestDelegate>(/*refuse=*/true);
    auto listener = publish("com.brellix.test.refuse", delegate);
    auto c =
        ns::NSXPCConnection::connectionWithMachServiceName("com.brellix.test.refuse", ns::NSXPCConnectionPrivileged);
    c->setRemoteObjectInterface(TestProtocolInterface());
    std::promise<void> invalidated;
    c->setInvalidationHandler([&] { invalidated.set_value(); });
    c->resume();
    auto outcome = echoThrough(c, "x");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), ns::NSXPCConnectionInvalid);
    EXPECT_EQ(outcome.runs, 1);
    EXPECT_EQ(invalidated.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(delegate->offered, 1);
    // After invalidation every call fails the same way, at once.
    EXPECT_EQ(echoThrough(c, "y").error->code(), ns::NSXPCConnectionInvalid);
}

TEST_F(XPCTest, UnreachableServiceAndEndpointFailAtOnce) {
    ASSERT_TRUE(std::filesystem::create_directories(domain_.root() + "/system"));
    auto c = connectPrivileged("com.brellix.test.nobody");
    EXPECT_LT(c->processIdentifier(), 0);
    EXPECT_EQ(echoThrough(c, "x").error->code(), ns::NSXPCConnectionInvalid);

    auto e = ns::NSXPCConnection::connectionWithListenerEndpoint(
        std::make_shared<ns::NSXPCListenerEndpoint>(domain_.root() + "/anon/0123456789abcdef0123456789abcdef"));
    e->setRemoteObjectInterface(TestProtocolInterface());
    std::promise<void> invalidated;
    e->setInvalidationHandler([&] { invalidated.set_value(); });
    e->resume();
    EXPECT_LT(e->processIdentifier(), 0);
    EXPECT_EQ(echoThrough(e, "x").error->code(), ns::NSXPCConnectionInvalid);
    EXPECT_EQ(invalidated.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(XPCTest, UserDomainAndSystemDomainAreSeparate) {
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.domain", delegate);  // root publishes in the system domain
    for (const char* shared : {"/user", "/anon"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((domain_.root() + shared).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 01733u) << shared;  // writable by all, listable by none
    }
    struct stat system {};
    ASSERT_EQ(::lstat((domain_.root() + "/system").c_str(), &system), 0);
    EXPECT_EQ(system.st_mode & 07777, 0755u);
    auto user = ns::NSXPCConnection::connectionWithMachServiceName("com.brellix.test.domain");
    user->setRemoteObjectInterface(TestProtocolInterface());
    user->resume();
    EXPECT_EQ(echoThrough(user, "x").error->code(), ns::NSXPCConnectionInvalid);
    EXPECT_EQ(echoThrough(connectPrivileged("com.brellix.test.domain"), "x").reply, "x");
    // A second listener cannot take a live name.
    auto second = ns::NSXPCListener::listenerWithMachServiceName("com.brellix.test.domain");
    EXPECT_FALSE(second->resume());
}

TEST_F(XPCTest, ArgumentOfADisallowedClassIsRefusedBeforeTheMethodRuns) {
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.classes", delegate);
    auto c = connectPrivileged("com.brellix.test.classes");
    auto take = [&](ns::Value v) {
        CallOutcome outcome;
        int64_t kind = -1;
        c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([&](ns::ErrorPtr e) {
             outcome.error = e;
         })->takeValue(v, [&](int64_t k) { kind = k; });
        return std::make_pair(kind, outcome.error);
    };
    int before = TestService::taken;
    // Foundation values pass; a registered value class the interface does not list is refused, also nested.
    EXPECT_EQ(take(ns::Value(ns::Dictionary{{"a", ns::Value(1)}})).first, int64_t(ns::Value::Kind::Dictionary));
    for (const ns::Value& refused : {makeTestThing("t"), ns::Value(ns::Array{ns::Value("x"), makeTestThing("t")}),
                                     ns::Value(ns::CodedObject{"Unregistered", {}})}) {
        auto [kind, error] = take(refused);
        EXPECT_EQ(kind, -1);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), ns::NSXPCConnectionReplyInvalid);
    }
    EXPECT_EQ(TestService::taken, before + 1);
}

TEST_F(XPCTest, AllowedClassesComeFromTheReceivingInterface) {
    class AllowingDelegate : public TestDelegate {
    protected:
        std::shared_ptr<ns::NSXPCInterface> makeExportedInterface() override {
            auto i = TestProtocolInterface();
            i->setClasses({"NSArray", "TestThing"}, "takeValue:withReply:", 0, false);
            return i;
        }
    };
    auto delegate = std::make_shared<AllowingDelegate>();
    auto listener = publish("com.brellix.test.allow", delegate);
    auto c = connectPrivileged("com.brellix.test.allow");
    auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([](ns::ErrorPtr) {});
    int64_t kind = -1;
    proxy->takeValue(ns::Value(ns::Array{makeTestThing("a"), makeTestThing("b")}), [&](int64_t k) { kind = k; });
    EXPECT_EQ(kind, int64_t(ns::Value::Kind::Array));
    kind = -1;
    proxy->takeValue(ns::Value(ns::Array{ns::Value("text")}), [&](int64_t k) { kind = k; });  // NSString not listed
    EXPECT_EQ(kind, -1);
    // A coded object whose fields its class's validator rejects is refused even where the class is allowed.
    proxy->takeValue(ns::Value(ns::Array{ns::Value(ns::CodedObject{"TestThing", {{"name", ns::Value(1)}}})}),
                     [&](int64_t k) { kind = k; });
    EXPECT_EQ(kind, -1);

    // The reply side is checked by the caller's interface.
    ns::ErrorPtr error;
    bool replied = false;
    auto checked = c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([&](ns::ErrorPtr e) { error = e; });
    checked->giveValue(1, [&](ns::Value) { replied = true; });
    EXPECT_FALSE(replied);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ns::NSXPCConnectionReplyInvalid);
    auto allowing = TestProtocolInterface();
    allowing->setClasses({"TestThing"}, "giveValue:withReply:", 0, true);
    auto c2 = connectPrivileged("com.brellix.test.allow", allowing);
    ns::Value got;
    c2->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([](ns::ErrorPtr) {})->giveValue(1, [&](ns::Value v) {
        got = v;
    });
    EXPECT_EQ(got, makeTestThing("thing"));
}

TEST_F(XPCTest, AnInterfaceIsImmutableOnceAConnectionUsingItResumed) {
    // The exported side: changed after resume() it would race with the call handler reading it.
    class LateDelegate : public TestDelegate {
    public:
        bool shouldAcceptNewConnection(ns::NSXPCListener& l, std::shared_ptr<ns::NSXPCConnection> c) override {
            bool ok = TestDelegate::shouldAcceptNewConnection(l, c);
            c->exportedInterface()->setClasses({"NSArray", "TestThing"}, "takeValue:withReply:", 0, false);
            changed.set_value();
            return ok;
        }
        std::promise<void> changed;
    };
    const bxtest::StoreMark mark;
    auto delegate = std::make_shared<LateDelegate>();
    auto changed = delegate->changed.get_future();
    auto listener = publish("com.brellix.test.late", delegate);
    auto c = connectPrivileged("com.brellix.test.late");
    ASSERT_EQ(changed.wait_for(20s), std::future_status::ready);
    int64_t kind = -1;
    c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([](ns::ErrorPtr) {
     })->takeValue(ns::Value(ns::Array{makeTestThing("a")}), [&](int64_t k) { kind = k; });
    EXPECT_EQ(kind, -1);  // the late change was refused: TestThing is still not allowed
    const bool logged =
        !mark.recordsSince([](const oslog::Record& record) {
                 return record.pid == ::getpid() &&
                        record.message ==
                            "NSXPCInterface TestProtocol: setClasses for takeValue:withReply: refused: a "
                            "connection using the interface has resumed";
             })
             .empty();
    EXPECT_TRUE(logged);

    // The remote side, and an interface set after resume() is frozen at once.
    auto remote = c->remoteObjectInterface();
    ASSERT_TRUE(remote->isFrozen());
    const auto before = remote->classesForSelector("giveValue:withReply:", 0, true);
    remote->setClasses({"TestThing"}, "giveValue:withReply:", 0, true);
    EXPECT_EQ(remote->classesForSelector("giveValue:withReply:", 0, true), before);
    auto later = TestProtocolInterface();
    c->setRemoteObjectInterface(later);
    EXPECT_TRUE(later->isFrozen());
    auto unused = TestProtocolInterface();
    unused->setClasses({"TestThing"}, "giveValue:withReply:", 0, true);
    EXPECT_EQ(unused->classesForSelector("giveValue:withReply:", 0, true), ns::ClassSet{"TestThing"});
}

TEST_F(XPCTest, EndpointPassedThroughAThirdProcessConnectsTwice) {
    Child broker({testPeerPath(), "serve-named", "com.brellix.test.broker"});
    ASSERT_EQ(broker.readLine().rfind("ready", 0), 0u);
    Child holder({testPeerPath(), "serve-anon", "com.brellix.test.broker"});
    ASSERT_EQ(holder.readLine().rfind("ready", 0), 0u);

    auto fetch = [&] {
        std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint;
        auto b = connectPrivileged("com.brellix.test.broker");
        b->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([](ns::ErrorPtr) {
         })->fetchEndpoint([&](std::shared_ptr<const ns::NSXPCListenerEndpoint> e) { endpoint = e; });
        b->invalidate();
        return endpoint;
    };
    auto endpoint = fetch();
    ASSERT_TRUE(endpoint);
    auto again = fetch();
    ASSERT_TRUE(again);
    EXPECT_EQ(*endpoint, *again);

    for (int i = 0; i < 2; ++i) {
        auto c = ns::NSXPCConnection::connectionWithListenerEndpoint(endpoint);
        c->setRemoteObjectInterface(TestProtocolInterface());
        c->resume();
        EXPECT_EQ(echoThrough(c, "through").reply, "through");
        EXPECT_EQ(c->processIdentifier(), holder.pid());
        c->invalidate();
    }
}

TEST_F(XPCTest, ListenerSeesThePeersOwnPidAndUid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.who", delegate);
    Child client({testPeerPath(), "whoami", "com.brellix.test.who", "65534"});
    std::istringstream line(client.readLine());
    int64_t pid = 0, uid = 0;
    line >> pid >> uid;
    EXPECT_EQ(pid, client.pid());
    EXPECT_EQ(uid, 65534);
    std::lock_guard lock(delegate->mutex);
    EXPECT_EQ(delegate->lastExe, std::filesystem::canonical(testPeerPath()).string());
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(XPCTest, OneWayMessageReturnsOnceSent) {
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.oneway", delegate);
    auto c = connectPrivileged("com.brellix.test.oneway");
    std::promise<void> slept;
    c->remoteObjectProxy<TestProtocol>()->sleepFor(400, [&](int64_t) { slept.set_value(); });
    auto start = std::chrono::steady_clock::now();
    c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([](ns::ErrorPtr) {})->record(7);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    slept.get_future().wait();
}

// Counts the record: calls of every connection a listener serves.
struct RecordCounter {
    explicit RecordCounter(int expected) : expected(expected) {}
    void add() {
        if (++count == expected) all.set_value();
    }
    const int expected;
    std::atomic<int> count{0};
    std::promise<void> all;
};

class CountingService : public TestService {
public:
    CountingService(std::weak_ptr<ns::NSXPCConnection> c, std::shared_ptr<RecordCounter> counter)
        : TestService(std::move(c)), counter_(std::move(counter)) {}
    void record(int64_t) override { counter_->add(); }

private:
    std::shared_ptr<RecordCounter> counter_;
};

class CountingDelegate : public TestDelegate {
public:
    explicit CountingDelegate(std::shared_ptr<RecordCounter> counter) : counter_(std::move(counter)) {}
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> c) override {
        c->setExportedInterface(TestProtocolInterface());
        c->setExportedObject<TestProtocol>(std::make_shared<CountingService>(c, counter_));
        c->resume();
        return true;
    }

private:
    std::shared_ptr<RecordCounter> counter_;
};

// One-way messages sent just before the sender closed still arrive, even when the service's queue is busy
// and sees the close before it reaches them.
TEST_F(XPCTest, OneWayMessagesSentBeforeTheSenderClosedAreAllDelivered) {
    auto counter = std::make_shared<RecordCounter>(20);
    auto delegate = std::make_shared<CountingDelegate>(counter);  // the listener holds its delegate weakly
    auto listener = publish("com.brellix.test.lastwords", delegate);
    auto c = connectPrivileged("com.brellix.test.lastwords");
    auto proxy = c->remoteObjectProxy<TestProtocol>();
    proxy->sleepFor(300, [](int64_t) {});  // keeps the service's queue busy while the close arrives
    for (int i = 0; i < counter->expected; ++i) proxy->record(i);
    c->invalidate();
    EXPECT_EQ(counter->all.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(counter->count, counter->expected);
}

// A connection invalidated right after its one message, before the listener accepted it, still delivers it:
// the client end stays open until the listener answers.
TEST_F(XPCTest, AMessageOnAConnectionInvalidatedBeforeItWasAcceptedArrives) {
    auto counter = std::make_shared<RecordCounter>(40);
    auto delegate = std::make_shared<CountingDelegate>(counter);
    auto listener = publish("com.brellix.test.hitandrun", delegate);
    for (int i = 0; i < counter->expected; ++i) {
        auto c = connectPrivileged("com.brellix.test.hitandrun");
        c->remoteObjectProxy<TestProtocol>()->record(i);
        c->invalidate();
    }
    EXPECT_EQ(counter->all.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(counter->count, counter->expected);
}

namespace {

// A client written against the socket, frame by frame, to see what the listener sends and in which order.
class RawClient {
public:
    explicit RawClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    // The listener's end of a connection a RawListener accepted.
    explicit RawClient(ns::xpc::UniqueFd fd) : fd_(std::move(fd)), connected_(fd_) {}
    bool connected() const { return connected_; }
    int fd() const { return fd_.get(); }
    // Several messages in one write, as a client that has them at hand sends them.
    bool send(const std::vector<ns::xpc::Message>& messages) {
        std::vector<uint8_t> bytes;
        for (const auto& message : messages) {
            auto payload = *ns::xpc::encodeMessage(message);
            for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(uint8_t(payload.size() >> shift));
            bytes.insert(bytes.end(), payload.begin(), payload.end());
        }
        return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // The next frame's message; none at the end of the stream or after 20 s without it.
    std::optional<ns::xpc::Message> next() {
        uint8_t header[4];
        if (!read(header, 4)) return std::nullopt;
        std::vector<uint8_t> payload((size_t(header[0]) << 24) | (size_t(header[1]) << 16) | (size_t(header[2]) << 8) |
                                     header[3]);
        if (payload.size() > (1u << 20) || !read(payload.data(), payload.size())) return std::nullopt;
        return ns::xpc::decodeMessage(payload);
    }
    // True when the listener ended the stream (within 20 s).
    bool ended() {
        uint8_t byte;
        return waitReadable() && ::recv(fd_.get(), &byte, 1, 0) == 0;
    }

private:
    bool waitReadable() {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, 20000) == 1;
    }
    bool read(uint8_t* to, size_t n) {
        while (n) {
            if (!waitReadable()) return false;
            ssize_t got = ::recv(fd_.get(), to, n, 0);
            if (got <= 0) return false;
            to += got;
            n -= size_t(got);
        }
        return true;
    }
    ns::xpc::UniqueFd fd_;
    bool connected_ = false;
};

// A listening socket that is no XPC listener: it shows the frames a client sends, as they come.
class RawListener {
public:
    explicit RawListener(const std::string& path) : path_(path), fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        listening_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::listen(fd_.get(), 8) == 0;
    }
    bool listening() const { return listening_; }
    std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint() const {
        return std::make_shared<ns::NSXPCListenerEndpoint>(path_);
    }
    // The next connection (within 20 s).
    RawClient accept() {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return RawClient(ns::xpc::UniqueFd());
        return RawClient(ns::xpc::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    }

private:
    std::string path_;
    ns::xpc::UniqueFd fd_;
    bool listening_ = false;
};

ns::xpc::Message messageOfKind(ns::xpc::MessageKind kind) {
    ns::xpc::Message message;
    message.kind = kind;
    return message;
}

ns::xpc::Message echoCall(const std::string& text) {
    ns::xpc::Message call;
    call.id = 1;
    call.selector = "echo:withReply:";
    call.arguments = {ns::Value(text)};
    call.wantsReply = true;
    return call;
}

// Accepts, then lets the connection go before anything of the client was read.
class AcceptAndDropDelegate final : public TestDelegate {
public:
    bool shouldAcceptNewConnection(ns::NSXPCListener& listener, std::shared_ptr<ns::NSXPCConnection> c) override {
        if (!TestDelegate::shouldAcceptNewConnection(listener, c)) return false;
        c->invalidate();
        return true;
    }
};

}  // namespace

// The listener tells a client it was accepted before anything else it sends on the connection: ahead of the
// reply to a call that came with the client's first frame, and before it closes a connection it dropped
// unread or calls before the client spoke. And a client that only shut its writing end still hears the
// listener's end.
TEST_F(XPCTest, TheAcceptFrameComesFirstWhenTheClientSpeaksAndWhenTheListenerDropsItUnread) {
    using ns::xpc::MessageKind;
    const auto kindOfNext = [](RawClient& client) -> std::optional<MessageKind> {
        auto message = client.next();
        return message ? std::optional(message->kind) : std::nullopt;
    };
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.acceptframe", delegate);
    for (const bool halfClose : {false, true}) {
        SCOPED_TRACE(halfClose ? "writing end shut after the call" : "open");
        RawClient client(listener->endpoint()->socketPath());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send({messageOfKind(MessageKind::Hello), echoCall("first")}));
        if (halfClose) ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
        EXPECT_EQ(kindOfNext(client), MessageKind::Accept);
        auto reply = client.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, MessageKind::Reply);
        ASSERT_EQ(reply->arguments.size(), 1u);
        ASSERT_TRUE(reply->arguments[0].string());
        EXPECT_EQ(*reply->arguments[0].string(), "first");
        if (halfClose) EXPECT_TRUE(client.ended());
    }

    // A client still on its way to its first frame hears it as soon as the listener finds nothing to read.
    {
        RawClient early(listener->endpoint()->socketPath());
        ASSERT_TRUE(early.connected());
        EXPECT_EQ(kindOfNext(early), MessageKind::Accept);
        ASSERT_TRUE(early.send({echoCall("later")}));
        auto reply = early.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, MessageKind::Reply);
    }

    auto dropping = std::make_shared<AcceptAndDropDelegate>();
    auto dropper = publish("com.brellix.test.acceptdrop", dropping);
    RawClient silent(dropper->endpoint()->socketPath());
    ASSERT_TRUE(silent.connected());
    EXPECT_EQ(kindOfNext(silent), MessageKind::Accept);
    EXPECT_TRUE(silent.ended());

    // Otherwise a silent client would take the listener's later end for a refusal.
    auto calling = std::make_shared<CallFirstDelegate>();
    auto caller = publish("com.brellix.test.acceptcall", calling);
    RawClient called(caller->endpoint()->socketPath());
    ASSERT_TRUE(called.connected());
    EXPECT_EQ(kindOfNext(called), MessageKind::Accept);
    auto call = called.next();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->kind, MessageKind::Call);
    EXPECT_EQ(call->selector, "record:");
}

// A client's first message is its first frame (no hello written just before it). A client that sends
// nothing says hello well within the silent time, so that no listener takes it for a silent peer, and one
// that ends having sent nothing leaves at once: nothing it sent can be lost.
TEST_F(XPCTest, AClientsFirstMessageIsItsFirstFrameAndAQuietOneSaysHelloInTime) {
    using ns::xpc::MessageKind;
    const ScopedConnectionLimits restore;
    auto& limits = ns::xpc::connectionLimits();
    limits.silentTimeout = std::chrono::milliseconds(400);
    RawListener raw(domain_.root() + "/raw.sock");
    ASSERT_TRUE(raw.listening());
    const auto open = [&] {
        auto c = ns::NSXPCConnection::connectionWithListenerEndpoint(raw.endpoint());
        c->setRemoteObjectInterface(TestProtocolInterface());
        c->resume();
        return c;
    };

    auto calling = open();
    auto failed = std::make_shared<std::promise<void>>();
    calling->remoteObjectProxyWithErrorHandler<TestProtocol>([failed](ns::ErrorPtr) { failed->set_value(); })
        ->echo("first", [](std::string) {});
    RawClient first = raw.accept();
    auto frame = first.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, MessageKind::Call);
    EXPECT_EQ(frame->selector, "echo:withReply:");

    auto quiet = open();
    RawClient second = raw.accept();
    frame = second.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, MessageKind::Hello);

    auto leaving = open();
    leaving->invalidate();
    RawClient third = raw.accept();
    EXPECT_TRUE(third.ended());

    calling->invalidate();
    EXPECT_EQ(failed->get_future().wait_for(10s), std::future_status::ready);
    quiet->invalidate();
}

TEST_F(XPCTest, ReplyBlockDroppedByTheServiceGivesAnErrorInsteadOfAHang) {
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.drop", delegate);
    auto c = connectPrivileged("com.brellix.test.drop");
    ns::ErrorPtr error;
    c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([&](ns::ErrorPtr e) {
         error = e;
     })->dropReply([](bool) {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ns::NSXPCConnectionReplyInvalid);
}

TEST_F(XPCTest, ProxyAnswersWhetherTheRemoteInterfaceHasAnOptionalMethod) {
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.optional", delegate);
    auto with = connectPrivileged("com.brellix.test.optional", TestProtocolInterface(true));
    auto without = connectPrivileged("com.brellix.test.optional", TestProtocolInterface(false));
    EXPECT_TRUE(ns::proxyRespondsToSelector(with->remoteObjectProxy<TestProtocol>(), "optionalThingWithReply:"));
    EXPECT_FALSE(ns::proxyRespondsToSelector(without->remoteObjectProxy<TestProtocol>(), "optionalThingWithReply:"));
}

TEST_F(XPCTest, InvalidationHandlerCanBeRemovedBeforeInvalidate) {
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.handler", delegate);
    auto c = connectPrivileged("com.brellix.test.handler");
    std::atomic<int> calls{0};
    c->setInvalidationHandler([&] { ++calls; });
    c->setInvalidationHandler({});
    c->invalidate();
    auto d = connectPrivileged("com.brellix.test.handler");
    std::promise<void> ran;
    d->setInvalidationHandler([&] { ran.set_value(); });
    d->invalidate();
    d->invalidate();
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(calls, 0);
}

TEST_F(XPCTest, MalformedFramesEndOnlyThatConnection) {
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.garbage", delegate);
    std::string path = listener->endpoint()->socketPath();
    const std::vector<std::string> frames = {
        std::string("\xff\xff\xff\xff", 4),       // beyond the size limit
        std::string("\x00\x00\x00\x05hello", 9),  // not a property list
        std::string("\x00\x00\x00\x00", 4),       // empty frame
    };
    for (const auto& frame : frames) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
        // The listener answers with its accept frame and then closes: read to the end.
        char buffer[256];
        while (::read(fd, buffer, sizeof(buffer)) > 0) {
        }
        ::close(fd);
    }
    EXPECT_EQ(echoThrough(connectPrivileged("com.brellix.test.garbage"), "still").reply, "still");
}

TEST_F(XPCTest, LargeMessagesCrossWholeWhileSmallOnesKeepFlowing) {
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.large", delegate);
    auto c = connectPrivileged("com.brellix.test.large");
    std::string big(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    auto async = c->remoteObjectProxyWithErrorHandler<TestProtocol>([](ns::ErrorPtr) {});
    std::atomic<int> intact{0};
    std::promise<void> all;
    for (int i = 0; i < 4; ++i)
        async->echo(big, [&](std::string s) {
            if (s == big) ++intact;
            if (intact == 4) all.set_value();
        });
    EXPECT_EQ(echoThrough(c, "small").reply, "small");
    ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(intact, 4);
}

// Large frames are handed to the decoder in the buffer they were read into, small ones cut out of the read
// buffer: calls of every size, in one stream written in cuts that end inside headers, bodies and at frame
// ends, all come back whole and in order.
TEST_F(XPCTest, FramesOfEverySizeInAnyCutOfTheStreamArriveWhole) {
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.cuts", delegate);
    const std::string path = listener->endpoint()->socketPath();
    const std::vector<size_t> sizes = {3, 300 * 1024, 1, 1024 * 1024 + 7, 2 * 1024 * 1024, 10, 262'100, 5};
    std::vector<std::string> texts;
    std::string stream;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string text(sizes[i], '\0');
        for (size_t j = 0; j < text.size(); ++j) text[j] = char('a' + (j * 7 + i) % 26);
        ns::xpc::Message m;
        m.kind = ns::xpc::MessageKind::Call;
        m.id = i + 1;
        m.selector = "echo:withReply:";
        m.wantsReply = true;
        m.arguments = {ns::Value(text)};
        auto payload = *ns::xpc::encodeMessage(m);
        stream +=
            {char(payload.size() >> 24), char(payload.size() >> 16), char(payload.size() >> 8), char(payload.size())};
        stream.append(payload.begin(), payload.end());
        texts.push_back(std::move(text));
    }
    // Written whole, in odd pieces, and in pieces a frame's end and the next one's head share.
    for (size_t piece : {stream.size(), size_t(4093), size_t(65537), size_t(300'007)}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        std::thread writer([&] {
            for (size_t at = 0; at < stream.size();) {
                ssize_t n = ::send(fd, stream.data() + at, std::min(piece, stream.size() - at), MSG_NOSIGNAL);
                if (n <= 0) return;
                at += size_t(n);
            }
        });
        size_t replies = 0;
        for (;;) {  // the accept frame, then the replies in order
            auto read = readRawMessage(fd);
            if (!read) break;
            auto& reply = *read;
            ASSERT_TRUE(reply);
            if (reply->kind != ns::xpc::MessageKind::Reply) continue;
            ASSERT_EQ(reply->id, replies + 1);
            ASSERT_EQ(reply->arguments.size(), 1u);
            EXPECT_TRUE(reply->arguments[0] == ns::Value(texts[replies])) << "reply " << replies + 1;
            if (++replies == texts.size()) break;
        }
        writer.join();
        ::close(fd);
        EXPECT_EQ(replies, texts.size());
    }
    EXPECT_EQ(ns::xpc::bufferedBytes(), 0u);
}

// The memory the allocator keeps for large calls goes back once the frames stop, not while they flow.
TEST_F(XPCTest, TheAllocatorIsTrimmedOnceFramesStopAndNotWhileTheyFlow) {
    const ScopedConnectionLimits restore;
    ns::xpc::connectionLimits().quietBeforeTrim = 1500ms;
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.trim", delegate);
    auto c = connectPrivileged("com.brellix.test.trim");
    const std::string big(1024 * 1024, 'x');
    ASSERT_EQ(echoThrough(c, big).reply, big);
    // A trim armed before (by earlier traffic, with the limit then) may still come: let it pass first.
    const auto settle = std::chrono::steady_clock::now() + 12s;
    size_t before = ns::xpc::memoryTrims();
    while (std::chrono::steady_clock::now() < settle) {
        std::this_thread::sleep_for(100ms);
        if (ns::xpc::memoryTrims() != before) break;
    }
    ASSERT_NE(ns::xpc::memoryTrims(), before) << "no trim after the frames stopped";
    before = ns::xpc::memoryTrims();
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(echoThrough(c, "small").reply, "small");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ns::xpc::memoryTrims(), before) << "trimmed while calls flowed";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ns::xpc::memoryTrims() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ns::xpc::memoryTrims(), before + 1);
}

// sleepFor blocks until the test opens the gate; echo first asks its caller (over the same connection,
// synchronously) to echo the text with a "!" and answers with that.
class GatedService final : public TestService {
public:
    GatedService(std::weak_ptr<ns::NSXPCConnection> connection, std::shared_future<void> gate,
                 std::atomic<int>& entered)
        : TestService(connection), connection_(std::move(connection)), gate_(std::move(gate)), entered_(entered) {}
    void sleepFor(int64_t ms, std::function<void(int64_t)> reply) override {
        ++entered_;
        gate_.wait();
        reply(ms);
    }
    void echo(const std::string& text, std::function<void(std::string)> reply) override {
        auto c = connection_.lock();
        std::string answer = "no answer";
        c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([&](ns::ErrorPtr e) {
             answer = e->description();
         })->echo(text + "!", [&](std::string s) { answer = s; });
        reply(answer);
    }

private:
    std::weak_ptr<ns::NSXPCConnection> connection_;
    std::shared_future<void> gate_;
    std::atomic<int>& entered_;
};

class GatedDelegate final : public ns::NSXPCListenerDelegate {
public:
    explicit GatedDelegate(std::shared_future<void> gate) : gate_(std::move(gate)) {}
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(TestProtocolInterface());
        connection->setRemoteObjectInterface(TestProtocolInterface());
        connection->setExportedObject<TestProtocol>(std::make_shared<GatedService>(connection, gate_, entered));
        connection->resume();
        return true;
    }
    std::atomic<int> entered{0};

private:
    std::shared_future<void> gate_;
};

TEST_F(XPCTest, MethodsBlockedOnSeveralConnectionsStallNoOtherConnection) {
    std::promise<void> open;
    auto delegate = std::make_shared<GatedDelegate>(open.get_future().share());
    auto listener = ns::NSXPCListener::listenerWithMachServiceName("com.brellix.test.gated");
    listener->setDelegate(delegate);
    ASSERT_TRUE(listener->resume());
    // Each blocked method holds the thread that runs it, more of them than the service starts with.
    constexpr int kBlocked = 6;
    std::vector<std::shared_ptr<ns::NSXPCConnection>> blocked;
    std::atomic<int> released{0};
    std::promise<void> allReleased;
    for (int i = 0; i < kBlocked; ++i) {
        blocked.push_back(connectPrivileged("com.brellix.test.gated"));
        blocked.back()->remoteObjectProxy<TestProtocol>()->sleepFor(i, [&](int64_t) {
            if (++released == kBlocked) allReleased.set_value();
        });
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (delegate->entered < kBlocked && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(delegate->entered, kBlocked);
    auto other = connectPrivileged("com.brellix.test.gated");
    auto whoAmI = std::async(std::launch::async, [&] {
        int64_t pid = 0;
        other->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([](ns::ErrorPtr) {})
            ->whoAmI([&](int64_t p, int64_t, std::string) { pid = p; });
        return pid;
    });
    bool served = whoAmI.wait_for(10s) == std::future_status::ready;
    open.set_value();
    ASSERT_TRUE(served);
    EXPECT_EQ(whoAmI.get(), ::getpid());
    EXPECT_EQ(allReleased.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(released, kBlocked);
}

TEST_F(XPCTest, AMethodCallsItsCallerBackSynchronouslyOverTheSameConnection) {
    std::promise<void> open;
    auto delegate = std::make_shared<GatedDelegate>(open.get_future().share());
    auto listener = ns::NSXPCListener::listenerWithMachServiceName("com.brellix.test.callback");
    listener->setDelegate(delegate);
    ASSERT_TRUE(listener->resume());
    auto c =
        ns::NSXPCConnection::connectionWithMachServiceName("com.brellix.test.callback", ns::NSXPCConnectionPrivileged);
    c->setRemoteObjectInterface(TestProtocolInterface());
    c->setExportedInterface(TestProtocolInterface());
    c->setExportedObject<TestProtocol>(std::make_shared<TestService>(c));
    c->resume();
    // The caller waits for its reply while its peer's method calls it back on the same socket.
    for (int i = 0; i < 20; ++i) {
        auto outcome = echoThrough(c, "round " + std::to_string(i));
        EXPECT_EQ(outcome.reply, "round " + std::to_string(i) + "!");
        EXPECT_EQ(outcome.runs, 1);
    }
    open.set_value();
    c->invalidate();
}

TEST_F(XPCTest, EndpointsOutsideTheDomainsAreNotDecoded) {
    auto good = ns::NSXPCListenerEndpoint(domain_.root() + "/anon/abc");
    EXPECT_TRUE(ns::NSXPCListenerEndpoint::decode(good.encode()));
    for (std::string path :
         {std::string("/run/other.sock"), domain_.root() + "/../x", domain_.root() + "/anon/../../etc"}) {
        EXPECT_FALSE(ns::NSXPCListenerEndpoint::decode(ns::NSXPCListenerEndpoint(path).encode())) << path;
    }
}

// ---- XPC services of a bundle ----

void copyExecutable(const std::string& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
}

bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z');
}

TEST_F(XPCTest, BundleServiceStartsOnceForConcurrentClientsAndOnlyServesItsBundle) {
    std::filesystem::path bundle = std::filesystem::path(domain_.root()) / "Test.app";
    copyExecutable(testPeerPath(), bundle / "Contents/MacOS/client");
    copyExecutable(testPeerPath(),
                   bundle / "Contents/XPCServices/com.brellix.TestService.xpc/Contents/MacOS/com.brellix.TestService");
    ::setenv("BX_XPC_SERVICE_IDLE_EXIT", "3", 1);
    const std::string report = domain_.root() + "/signals";
    ::setenv("BX_XPC_TEST_SIGNAL_REPORT", report.c_str(), 1);

    std::vector<std::unique_ptr<Child>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(std::make_unique<Child>(std::vector<std::string>{(bundle / "Contents/MacOS/client").string(),
                                                                           "bundle-call", "com.brellix.TestService"}));
    std::set<std::string> servicePids;
    for (auto& client : clients) {
        std::istringstream line(client->readLine());
        std::string pid, echoed;
        line >> pid >> echoed;
        EXPECT_EQ(echoed, "hello");
        servicePids.insert(pid);
    }
    ASSERT_EQ(servicePids.size(), 1u);
    pid_t servicePid = std::stoi(*servicePids.begin());
    EXPECT_GT(servicePid, 0);
    // The launcher's blocked and ignored signals did not reach the service.
    std::ifstream reported(report);
    std::string signals((std::istreambuf_iterator<char>(reported)), std::istreambuf_iterator<char>());
    ::unsetenv("BX_XPC_TEST_SIGNAL_REPORT");
    EXPECT_EQ(signals, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

    // A program outside the bundle reaching the service's socket is refused (checked right after the
    // clients, well within the idle time).
    std::string socket;
    for (auto& entry : std::filesystem::recursive_directory_iterator(domain_.root() + "/user"))
        if (entry.path().filename() == "com.brellix.TestService" && entry.is_socket()) socket = entry.path();
    ASSERT_FALSE(socket.empty());
    auto outsider =
        ns::NSXPCConnection::connectionWithListenerEndpoint(std::make_shared<ns::NSXPCListenerEndpoint>(socket));
    outsider->setRemoteObjectInterface(TestProtocolInterface());
    outsider->resume();
    EXPECT_EQ(echoThrough(outsider, "x").error->code(), ns::NSXPCConnectionInvalid);
    for (auto& client : clients) EXPECT_EQ(client->wait(), 0);

    // Idle, the service gives its name back and ends; the next client starts a new instance.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!processGone(servicePid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(processGone(servicePid));
    Child next({(bundle / "Contents/MacOS/client").string(), "bundle-call", "com.brellix.TestService"});
    std::istringstream line(next.readLine());
    std::string pid, echoed;
    line >> pid >> echoed;
    EXPECT_EQ(echoed, "hello");
    EXPECT_NE(pid, std::to_string(servicePid));
}

TEST_F(XPCTest, ConcurrentFirstUsersOfAFreshDomainReachOneServiceInstance) {
    // Every round starts without the user domain's folders: six first users race to make them.
    std::filesystem::path bundle = std::filesystem::path(domain_.root()) / "Test.app";
    copyExecutable(testPeerPath(), bundle / "Contents/MacOS/client");
    copyExecutable(testPeerPath(),
                   bundle / "Contents/XPCServices/com.brellix.TestService.xpc/Contents/MacOS/com.brellix.TestService");
    ::setenv("BX_XPC_SERVICE_IDLE_EXIT", "30", 1);
    // A few rounds here; scripts/stress repeats them (the fault this catches showed in 8 of 300 rounds).
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<Child>> clients;
        for (int i = 0; i < 6; ++i)
            clients.push_back(std::make_unique<Child>(std::vector<std::string>{
                (bundle / "Contents/MacOS/client").string(), "bundle-call", "com.brellix.TestService"}));
        std::set<std::string> servicePids;
        for (auto& client : clients) {
            const std::string line = client->readLine();
            std::istringstream words(line);
            std::string pid, echoed;
            words >> pid >> echoed;
            ASSERT_EQ(echoed, "hello") << "round " << round << ": " << line;
            servicePids.insert(pid);
        }
        EXPECT_EQ(servicePids.size(), 1u) << "round " << round;
        for (auto& client : clients) EXPECT_EQ(client->wait(), 0);
        bxtest::stopProgramsUnder(domain_.root());
        std::error_code ignored;
        std::filesystem::remove_all(domain_.root() + "/user", ignored);
    }
}

TEST_F(XPCTest, BundleServiceWhoseSocketFolderWasRemovedEnds) {
    std::filesystem::path bundle = std::filesystem::path(domain_.root()) / "Test.app";
    copyExecutable(testPeerPath(), bundle / "Contents/MacOS/client");
    copyExecutable(testPeerPath(),
                   bundle / "Contents/XPCServices/com.brellix.TestService.xpc/Contents/MacOS/com.brellix.TestService");
    ::setenv("BX_XPC_SERVICE_IDLE_EXIT", "1", 1);
    Child client({(bundle / "Contents/MacOS/client").string(), "bundle-call", "com.brellix.TestService"});
    std::istringstream line(client.readLine());
    std::string pid, echoed;
    line >> pid >> echoed;
    ASSERT_EQ(echoed, "hello");
    EXPECT_EQ(client.wait(), 0);

    // Its socket (and the lock beside it) gone, no client can reach the service: idle, it must end.
    std::error_code ignored;
    std::filesystem::remove_all(domain_.root() + "/user", ignored);
    EXPECT_TRUE(bxtest::waitForExit(std::stoi(pid), 20s));
}

TEST_F(XPCTest, ServiceNameFromAProgramOutsideABundleIsInvalid) {
    auto c = ns::NSXPCConnection::connectionWithServiceName("com.brellix.TestService");
    c->setRemoteObjectInterface(TestProtocolInterface());
    std::promise<void> invalidated;
    c->setInvalidationHandler([&] { invalidated.set_value(); });
    c->resume();
    EXPECT_EQ(echoThrough(c, "x").error->code(), ns::NSXPCConnectionInvalid);
    EXPECT_EQ(invalidated.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
