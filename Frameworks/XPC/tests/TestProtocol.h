// The protocol the stand-in's own tests speak, declared once for the test program and its peers.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"

// Gives the tests one remote interface from both ends. A call on TestProtocolProxy becomes a
// selector string plus arguments, the table built by TestProtocolInterface ties that string to a
// TestProtocol member function, and TestService runs it and answers through the reply function.
// TestDelegate joins the parts on the listening side by exporting a new TestService on each
// connection it accepts. Recorded values belong to one service object, while the stored endpoint,
// the meet counters and `taken` are shared by the whole process. A selector must be spelled the
// same in the proxy and in the table.
class TestProtocol {
public:
    virtual ~TestProtocol() = default;
    virtual void echo(const std::string& text, std::function<void(std::string)> reply) = 0;
    virtual void record(int64_t value) = 0;  // one-way
    virtual void recorded(std::function<void(ns::Value)> reply) = 0;
    virtual void sleepFor(int64_t milliseconds, std::function<void(int64_t)> reply) = 0;
    // Waits until `parties` calls of meet run at once, or `withinMs` passed; replies the most that did.
    virtual void meet(int64_t parties, int64_t withinMs, std::function<void(int64_t)> reply) = 0;
    virtual void exitNow(std::function<void(bool)> reply) = 0;
    virtual void takeValue(const ns::Value& value, std::function<void(int64_t)> reply) = 0;
    virtual void whoAmI(std::function<void(int64_t pid, int64_t uid, std::string exe)> reply) = 0;
    virtual void storeEndpoint(std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint,
                               std::function<void(bool)> reply) = 0;
    virtual void fetchEndpoint(std::function<void(std::shared_ptr<const ns::NSXPCListenerEndpoint>)> reply) = 0;
    virtual void giveValue(int64_t which, std::function<void(ns::Value)> reply) = 0;
    virtual void dropReply(std::function<void(bool)> reply) = 0;
    virtual void optionalThing(std::function<void(bool)> reply) = 0;
};

class TestProtocolProxy final : public TestProtocol, public ns::NSXPCProxy {
public:
    using NSXPCProxy::NSXPCProxy;
    void echo(const std::string& text, std::function<void(std::string)> reply) override {
        // The reply goes ahead of the arguments here, although the selector names it last; the
        // remaining arguments follow in the order of the method's own parameters.
        invoke("echo:withReply:", std::move(reply), text);
    }
    // There is no reply function to hand over, so this takes invokeOneWay instead of invoke.
    void record(int64_t value) override { invokeOneWay("record:", value); }
    void recorded(std::function<void(ns::Value)> reply) override { invoke("recordedWithReply:", std::move(reply)); }
    void sleepFor(int64_t ms, std::function<void(int64_t)> reply) override {
        invoke("sleepFor:withReply:", std::move(reply), ms);
    }
    void meet(int64_t parties, int64_t withinMs, std::function<void(int64_t)> reply) override {
        invoke("meet:within:withReply:", std::move(reply), parties, withinMs);
    }
    void exitNow(std::function<void(bool)> reply) override { invoke("exitNowWithReply:", std::move(reply)); }
    void takeValue(const ns::Value& value, std::function<void(int64_t)> reply) override {
        invoke("takeValue:withReply:", std::move(reply), value);
    }
    void whoAmI(std::function<void(int64_t, int64_t, std::string)> reply) override {
        invoke("whoAmIWithReply:", std::move(reply));
    }
    void storeEndpoint(std::shared_ptr<const ns::NSXPCListenerEndpoint> e, std::function<void(bool)> reply) override {
        invoke("storeEndpoint:withReply:", std::move(reply), e);
    }
    void fetchEndpoint(std::function<void(std::shared_ptr<const ns::NSXPCListenerEndpoint>)> reply) override {
        invoke("fetchEndpointWithReply:", std::move(reply));
    }
    void giveValue(int64_t which, std::function<void(ns::Value)> reply) override {
        invoke("giveValue:withReply:", std::move(reply), which);
    }
    void dropReply(std::function<void(bool)> reply) override { invoke("dropReplyWithReply:", std::move(reply)); }
    void optionalThing(std::function<void(bool)> reply) override {
        invoke("optionalThingWithReply:", std::move(reply));
    }
};

// Pass false to build an interface that lacks the optional method, as a peer that does not offer
// it would. The caller owns the result and may still adjust its allowed classes before a
// connection using it resumes.
inline std::shared_ptr<ns::NSXPCInterface> TestProtocolInterface(bool withOptional = true) {
    auto i = ns::NSXPCInterface::interfaceWithProtocol<TestProtocol, TestProtocolProxy>("TestProtocol");
    i->addMethod("echo:withReply:", &TestProtocol::echo);
    i->addMethod("record:", &TestProtocol::record);
    i->addMethod("recordedWithReply:", &TestProtocol::recorded);
    i->addMethod("sleepFor:withReply:", &TestProtocol::sleepFor);
    i->addMethod("meet:within:withReply:", &TestProtocol::meet);
    i->addMethod("exitNowWithReply:", &TestProtocol::exitNow);
    i->addMethod("takeValue:withReply:", &TestProtocol::takeValue);
    i->addMethod("whoAmIWithReply:", &TestProtocol::whoAmI);
    i->addMethod("storeEndpoint:withReply:", &TestProtocol::storeEndpoint);
    i->addMethod("fetchEndpointWithReply:", &TestProtocol::fetchEndpoint);
    i->addMethod("giveValue:withReply:", &TestProtocol::giveValue);
    i->addMethod("dropReplyWithReply:", &TestProtocol::dropReply);
    if (withOptional) i->addMethod("optionalThingWithReply:", &TestProtocol::optionalThing, true);
    return i;
}

// "TestThing" is a registered secure-coding class: {"name": string}.
inline void registerTestThing() {
    // The validator wants exactly one field, a string called "name". {"name": 1} fails on the
    // type, and {"name": "a", "x": 1} fails on the size although its name is good. The end check
    // must stay ahead of the dereference.
    ns::registerSecureCodingClass("TestThing", [](const ns::CodedObject& o) {
        auto name = o.fields.find("name");
        return o.fields.size() == 1 && name != o.fields.end() && name->second.isString();
    });
}

inline ns::Value makeTestThing(std::string name) {
    return ns::Value(ns::CodedObject{"TestThing", ns::Dictionary{{"name", ns::Value(std::move(name))}}});
}

// The service object used by the tests and the peer program.
class TestService : public TestProtocol {
public:
    // The connection receives this service as its exported object, so a strong pointer back would
    // form a cycle that keeps both alive.
    explicit TestService(std::weak_ptr<ns::NSXPCConnection> connection) : connection_(std::move(connection)) {}
    void echo(const std::string& text, std::function<void(std::string)> reply) override { reply(text); }
    void record(int64_t value) override {
        std::lock_guard lock(mutex_);
        values_.push_back(ns::Value(value));
    }
    // Replies with a copy of the list, which keeps growing over later calls. The reply runs with
    // mutex_ held, so it must not call record or recorded on this same service.
    void recorded(std::function<void(ns::Value)> reply) override {
        std::lock_guard lock(mutex_);
        reply(ns::Value(values_));
    }
    // Blocks the thread that runs the method for the whole time, which is how tests keep one
    // connection's calls queued behind it.
    void sleepFor(int64_t ms, std::function<void(int64_t)> reply) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        reply(ms);
    }
    void meet(int64_t parties, int64_t withinMs, std::function<void(int64_t)> reply) override {
        // These are static because the calls that should meet arrive on different connections,
        // each with its own TestService.
        static std::mutex mutex;
        static std::condition_variable changed;
        static int64_t running = 0, most = 0;
        std::unique_lock lock(mutex);
        // Counts this call in and raises the peak. With two parties the first caller makes it 1
        // and waits; the second makes it 2 and wakes the first, and both reply 2.
        most = std::max(most, ++running);
        changed.notify_all();
        // Tests the peak rather than `running`: a caller that wakes early lowers `running` again,
        // and a slower one would then miss the meeting. The last to arrive finds the condition
        // already true and does not wait.
        changed.wait_for(lock, std::chrono::milliseconds(withinMs), [&] { return most >= parties; });
        // Has to be read before the next line, which may reset the peak.
        const int64_t met = most;
        // The last caller to leave clears the peak for the next group. Two calls run one after the
        // other thus reply 1 and 1, since the first times out and resets before the second starts.
        if (--running == 0) most = 0;
        lock.unlock();
        reply(met);
    }
    // Ends the process without running destructors or exit handlers and without replying; the
    // caller's test expects exit status 3.
    void exitNow(std::function<void(bool)>) override { ::_exit(3); }
    void takeValue(const ns::Value& value, std::function<void(int64_t)> reply) override {
        // Counted only when the method body runs, so a test can show that a refused argument never
        // got this far.
        ++taken;
        reply(static_cast<int64_t>(value.kind()));
    }
    void whoAmI(std::function<void(int64_t, int64_t, std::string)> reply) override {
        // One strong reference covers all three reads. If the connection is gone the reply is -1,
        // -1 and an empty path.
        auto c = connection_.lock();
        // The user id is widened before it meets the -1; as a 32-bit unsigned type it would turn
        // the -1 into 4294967295.
        reply(c ? c->processIdentifier() : -1, c ? int64_t(c->effectiveUserIdentifier()) : -1,
              c ? c->peerExecutablePath() : "");
    }
    void storeEndpoint(std::shared_ptr<const ns::NSXPCListenerEndpoint> e, std::function<void(bool)> reply) override {
        {
            // The inner scope frees the lock before the reply runs. A null endpoint is stored too,
            // replacing the earlier one, and answered with false.
            std::lock_guard lock(storedMutex());
            stored() = e;
        }
        reply(e != nullptr);
    }
    void fetchEndpoint(std::function<void(std::shared_ptr<const ns::NSXPCListenerEndpoint>)> reply) override {
        std::lock_guard lock(storedMutex());
        // Replies null when nothing has been stored yet.
        reply(stored());
    }
    void giveValue(int64_t which, std::function<void(ns::Value)> reply) override {
        // Zero gives a plain string; any other number gives a TestThing, which the caller's own
        // interface must allow before the reply is delivered.
        if (which == 0)
            reply(ns::Value("plain"));
        else
            reply(makeTestThing("thing"));
    }
    // The reply function is destroyed without being run. The test for this expects the caller to
    // get an error instead of waiting forever.
    void dropReply(std::function<void(bool)>) override {}
    void optionalThing(std::function<void(bool)> reply) override { reply(true); }

    // Atomic because services of different connections can run at the same time and share this one
    // counter.
    static inline std::atomic<int> taken{0};

private:
    // Static, like the slot it guards, so that an endpoint stored through one connection can be
    // fetched through another.
    static std::mutex& storedMutex() {
        static std::mutex m;
        return m;
    }
    static std::shared_ptr<const ns::NSXPCListenerEndpoint>& stored() {
        static std::shared_ptr<const ns::NSXPCListenerEndpoint> e;
        return e;
    }
    std::weak_ptr<ns::NSXPCConnection> connection_;
    // Guards values_.
    std::mutex mutex_;
    ns::Array values_;
};

// Accepts every connection with a new TestService (or refuses all when `refuse`).
class TestDelegate : public ns::NSXPCListenerDelegate {
public:
    explicit TestDelegate(bool refuse = false) : refuse_(refuse) {}
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        // Counted before the refusal, so refused connections are included.
        ++offered;
        if (refuse_) return false;
        // Must come before resume, after which the interface is frozen and changes to its classes
        // are refused.
        connection->setExportedInterface(makeExportedInterface());
        connection->setExportedObject<TestProtocol>(std::make_shared<TestService>(connection));
        {
            // Filled in before resume, so a test whose client has had a reply finds these set.
            // Readers on other threads take the same mutex.
            std::lock_guard lock(mutex);
            lastPid = connection->processIdentifier();
            lastUid = connection->effectiveUserIdentifier();
            lastExe = connection->peerExecutablePath();
        }
        // Comes last, so that the first incoming call already finds the exported interface and
        // object.
        connection->resume();
        return true;
    }
    std::atomic<int> offered{0};
    std::mutex mutex;
    pid_t lastPid = -1;
    uid_t lastUid = uid_t(-1);
    std::string lastExe;

protected:
    // The interface each accepted connection exports, configured before the connection resumes.
    virtual std::shared_ptr<ns::NSXPCInterface> makeExportedInterface() { return TestProtocolInterface(); }

private:
    bool refuse_;
};
