// Private to fw_xpc: the state behind an NSXPCConnection.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/XPCTransport.h"
#include "Frameworks/XPC/XPCWire.h"

namespace ns {

namespace xpc_detail {

class ProxyContext {
public:
    std::shared_ptr<NSXPCConnection> connection;
    NSXPCErrorHandler errorHandler;
    bool synchronous = false;
};

struct PendingCall {
    std::string selector;
    ReplyDecoder decoder;
    NSXPCErrorHandler errorHandler;
    bool synchronous = false;
    // Synchronous calls wait here for the outcome and finish on the caller's thread: on `done`, or, with
    // `wakeFd` (the caller thread's eventfd), in poll beside the socket so that the caller can read its
    // reply itself.
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    int wakeFd = -1;
    std::thread::id waiter;  // the caller's thread: it needs no wake-up when it read the reply itself
    // Marks the call finished (under `lock`) and wakes its waiter.
    void finishLocked() {
        finished = true;
        done.notify_all();
        if (wakeFd >= 0 && std::this_thread::get_id() != waiter) {
            uint64_t one = 1;
            while (::write(wakeFd, &one, sizeof(one)) < 0 && errno == EINTR) {
            }
        }
    }
    std::optional<Array> reply;
    ErrorPtr error;
};

}  // namespace xpc_detail

struct NSXPCConnection::Impl {
    enum class Kind { ServiceName, MachService, Endpoint, Accepted };

    Kind kind = Kind::Endpoint;
    std::string name;
    uint64_t options = 0;
    std::shared_ptr<const NSXPCListenerEndpoint> endpoint;
    dispatch::QueuePtr queue;
    std::weak_ptr<NSXPCConnection> self;

    mutable std::mutex lock;
    std::shared_ptr<NSXPCInterface> remoteInterface;
    std::shared_ptr<NSXPCInterface> exportedInterface;
    std::shared_ptr<void> exportedObject;
    std::type_index exportedType = typeid(void);
    std::function<void()> invalidationHandler;
    std::function<void()> interruptionHandler;
    std::function<void()> onEnd;  // the listener's bookkeeping of accepted connections

    bool resumed = false;
    bool invalidated = false;
    // Invalidated by this side: calls already read are dropped. A peer's close lets them run first, as a
    // one-way message sent just before the sender closed must still arrive.
    bool invalidatedHere = false;
    // Client side, invalidated before the listener's accept frame came: the socket stays open until the
    // listener answers (bounded by the silent time-out), since a listener refuses a connection whose client
    // end is already gone and what was sent on it would be lost.
    std::shared_ptr<xpc::Channel> lingering;
    bool peerAccepted = false;  // client side: the listener's accept frame arrived on this channel
    // Client side without an exported object: nothing has gone out on this channel yet. Its first message
    // is its first frame (a hello before it woke the listener's I/O threads twice); `helloTimer` sends the
    // hello if no message comes well within the listener's silent time.
    std::atomic<bool> helloOwed{false};
    std::shared_ptr<xpc::IoTimer> helloTimer;
    bool acceptSent = false;  // listener side: the accept frame went out
    std::shared_ptr<xpc::Channel> channel;
    uint64_t generation = 0;
    xpc::PeerCredentials peer;
    std::map<uint64_t, std::shared_ptr<xpc_detail::PendingCall>> pending;
    uint64_t nextId = 1;

    // Sends one call through a proxy (any thread).
    void call(const xpc_detail::ProxyContext& context, std::string_view selector, Array arguments,
              xpc_detail::ReplyDecoder decoder);
    // A call that did not go out: the error for it, or code 0 when the connection's end already failed it.
    struct CallFailure {
        int64_t code = 0;
        std::string text;
    };
    // Checks the call against the interface, connects when needed and files the call as pending; `held`
    // when it waits (with its arguments) for a job's listener instead; `acceptOwed` while the listener's
    // accept frame has not been read.
    std::optional<CallFailure> enqueueCall(const std::shared_ptr<xpc_detail::PendingCall>& call, Array& arguments,
                                           std::shared_ptr<xpc::Channel>& channel, uint64_t& id, bool& held,
                                           bool& acceptOwed);
    std::optional<CallFailure> sendCall(const xpc_detail::PendingCall& call,
                                        const std::shared_ptr<xpc::Channel>& channel, uint64_t id, Array arguments);
    void failAndWait(const std::shared_ptr<xpc_detail::PendingCall>& call, int64_t code, const std::string& what);
    // A synchronous call: waits for its outcome, reading `claimed` (when given) itself, then handles it;
    // `readFirst`: reads it once before waiting (what came already needs no wait).
    void awaitOutcome(xpc_detail::PendingCall& call, const std::shared_ptr<xpc::Channel>& claimed,
                      bool readFirst = false);

    // Channel events (I/O threads, or a caller reading its own reply). A call may come back as work for
    // the I/O thread to run at once (see xpc::Channel::Delegate).
    std::function<void()> received(uint64_t generation, xpc::Channel& from, xpc::ReceivedFrame frame, bool mayRunHere);
    void closed(uint64_t generation, bool byPeer);
    void awaitsFirstFrame(uint64_t generation);
    // Listener side, under `lock`: the accept frame, once, ahead of anything else this side sends.
    void sendAcceptLocked();

    // Listener side: a connection accepted on `channel` from `peer`.
    static std::shared_ptr<NSXPCConnection> makeAccepted(std::shared_ptr<xpc::Channel> channel,
                                                         xpc::PeerCredentials peer);

    struct Teardown {
        std::shared_ptr<xpc::Channel> channel;
        std::map<uint64_t, std::shared_ptr<xpc_detail::PendingCall>> calls;
        std::vector<std::shared_ptr<xpc_detail::PendingCall>> heldCalls;
        std::function<void()> handler;
        std::function<void()> onEnd;
    };
    // Marks the connection invalid and takes what invalidation releases; runTeardown then closes the
    // channel, fails the calls and runs the invalidation handler on the queue.
    Teardown takeTeardownLocked();
    void runTeardown(Teardown teardown, ErrorPtr errorForCalls);

    // `messageFollows`: a message is sent right after, as the channel's first frame.
    bool connectLocked(std::string& error, bool messageFollows = false);
    // Set by connectLocked when the name is held for a job that has not published it yet.
    bool heldForJob = false;
    // While the name is held, calls wait here in order and one wait for the publication runs on a pool
    // thread, so that no sender blocks; `holdCancel` (an eventfd) cuts that wait short.
    struct HeldCall {
        std::shared_ptr<xpc_detail::PendingCall> call;
        Array arguments;
    };
    bool holding = false;
    std::vector<HeldCall> held;
    std::shared_ptr<xpc::UniqueFd> holdCancel;
    void runHold(const std::shared_ptr<xpc::UniqueFd>& cancel);
    // Sends the held calls, in order, on the channel the hold ended with.
    void sendHeld();
    // `blocking`: the socket was left blocking (see xpc::Channel::make).
    void adoptLocked(xpc::UniqueFd fd, bool messageFollows = false, bool blocking = false);
    void startChannelLocked(bool watchLater = false);
    void handleCall(const std::shared_ptr<xpc::Channel>& channel, xpc::Message message);
    void sendError(const std::shared_ptr<xpc::Channel>& channel, uint64_t id, int64_t code, const std::string& text);
    void fail(std::shared_ptr<xpc_detail::PendingCall> call, ErrorPtr error);
    void finishCall(xpc_detail::PendingCall& call);
    ErrorPtr makeError(int64_t code, const std::string& what) const;
};

namespace xpc {

// Every connection and listener alive, for the program's end (XPCLifetime.h).
void invalidateLiveConnections();
void invalidateLiveListeners();
// Invalidates the connections whose calls wait for a job's listener.
void releaseHeldConnections();

}  // namespace xpc

}  // namespace ns
