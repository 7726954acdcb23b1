#include "Frameworks/XPC/NSXPCConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Frameworks/Log/Log.h"
#include "Frameworks/XPC/XPCConnectionImpl.h"
#include "Frameworks/XPC/XPCLifetime.h"

namespace ns {

using xpc_detail::PendingCall;

namespace {

// One eventfd per thread that makes synchronous calls: a finished call wakes its waiter through it.
int callerWakeFd() {
    thread_local xpc::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd.get();
}

// A peer that sends frames that are not messages is named in the log, at most once in ten seconds per
// process (any local user can send such frames; the line must not become their way to flood the log).
void logUndecodableFrame(const std::string& who, const std::string& why) {
    static std::mutex mutex;
    static std::chrono::steady_clock::time_point last;
    static uint64_t notLogged = 0;
    std::string text;
    {
        std::lock_guard guard(mutex);
        const auto now = std::chrono::steady_clock::now();
        if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(10)) {
            ++notLogged;
            return;
        }
        text = "XPC connection " + who + " closed: it sent a frame that is not a message (" + why + ")";
        if (notLogged) text += " (" + std::to_string(notLogged) + " more since the last line)";
        notLogged = 0;
        last = now;
    }
    static const oslog::Log log = oslog::create("com.brellix.xpc", "connection");
    oslog::write(log, oslog::Type::Error, text);
}

// The fixed frames are never destroyed: made at first use, their destructors would run at exit before the
// handlers registered earlier, among them the engine library's end of the I/O threads that send them.
void sendHello(xpc::Channel& channel) {
    static const std::vector<uint8_t>& frame = *new std::vector<uint8_t>([] {
        xpc::Message hello;
        hello.kind = xpc::MessageKind::Hello;
        return *xpc::encodeMessage(hello);
    }());
    channel.send(frame);
}

const std::vector<uint8_t>& acceptFrame() {
    static const std::vector<uint8_t>& frame = *new std::vector<uint8_t>([] {
        xpc::Message accept;
        accept.kind = xpc::MessageKind::Accept;
        return *xpc::encodeMessage(accept);
    }());
    return frame;
}

class ChannelBridge final : public xpc::Channel::Delegate {
public:
    ChannelBridge(std::shared_ptr<NSXPCConnection> connection, uint64_t generation)
        : connection_(std::move(connection)), generation_(generation) {}
    std::function<void()> channelReceivedFrame(xpc::Channel& from, xpc::ReceivedFrame frame, bool mayRunHere) override {
        if (!connection_) {
            from.consumed(xpc::frameCharge(frame.size()));
            return nullptr;
        }
        return connection_->impl().received(generation_, from, std::move(frame), mayRunHere);
    }
    void channelAwaitsFirstFrame() override {
        if (connection_) connection_->impl().awaitsFirstFrame(generation_);
    }
    void channelClosed(bool byPeer) override {
        // The connection keeps itself alive while its channel is open; this lets it go.
        auto connection = std::move(connection_);
        if (connection) connection->impl().closed(generation_, byPeer);
    }

private:
    std::shared_ptr<NSXPCConnection> connection_;
    uint64_t generation_;
};

// Answers one received call; a sink dropped without a reply answers with an error instead.
class ReplySinkImpl final : public xpc_detail::ReplySink {
public:
    ReplySinkImpl(std::weak_ptr<xpc::Channel> channel, uint64_t id) : channel_(std::move(channel)), id_(id) {}
    ~ReplySinkImpl() override { refuse(NSXPCConnectionReplyInvalid, "the reply block was never called"); }

    void reply(Array values) override {
        if (done_.exchange(true)) return;
        auto channel = channel_.lock();
        if (!channel) return;
        xpc::Message message;
        message.kind = xpc::MessageKind::Reply;
        message.id = id_;
        message.arguments = std::move(values);
        std::string error;
        if (auto bytes = xpc::encodeMessage(message, &error)) {
            channel->send(std::move(*bytes));
        } else {
            done_ = false;
            refuse(NSXPCConnectionReplyInvalid, "the reply cannot be encoded: " + error);
        }
    }

    void refuse(int64_t code, const std::string& text) {
        if (done_.exchange(true)) return;
        auto channel = channel_.lock();
        if (!channel) return;
        xpc::Message message;
        message.kind = xpc::MessageKind::Error;
        message.id = id_;
        message.errorCode = code;
        message.errorText = text;
        if (auto bytes = xpc::encodeMessage(message)) channel->send(std::move(*bytes));
    }

private:
    std::weak_ptr<xpc::Channel> channel_;
    uint64_t id_;
    std::atomic<bool> done_{false};
};

// Every connection alive, for the program's end (weak: the registry keeps none alive).
std::mutex gLiveMutex;
auto* gLive = new std::map<const NSXPCConnection*, std::weak_ptr<NSXPCConnection>>;

std::shared_ptr<NSXPCConnection> makeConnection(NSXPCConnection::Impl::Kind kind, std::string name, uint64_t options,
                                                std::shared_ptr<const NSXPCListenerEndpoint> endpoint) {
    auto impl = std::make_unique<NSXPCConnection::Impl>();
    impl->kind = kind;
    impl->name = std::move(name);
    impl->options = options;
    impl->endpoint = std::move(endpoint);
    impl->queue = dispatch::Queue::createSerial("com.brellix.xpc.connection");
    auto connection = std::make_shared<NSXPCConnection>(std::move(impl));
    connection->impl().self = connection;
    std::lock_guard lock(gLiveMutex);
    gLive->emplace(connection.get(), connection);
    return connection;
}

std::vector<std::shared_ptr<NSXPCConnection>> liveConnections() {
    std::vector<std::shared_ptr<NSXPCConnection>> live;
    std::lock_guard lock(gLiveMutex);
    for (auto& [raw, weak] : *gLive)
        if (auto connection = weak.lock()) live.push_back(std::move(connection));
    return live;
}

}  // namespace

void xpc::invalidateLiveConnections() {
    for (auto& connection : liveConnections()) connection->invalidate();
}

void xpc::releaseHeldConnections() {
    for (auto& connection : liveConnections()) {
        bool holding = false;
        {
            std::lock_guard lock(connection->impl().lock);
            holding = connection->impl().holding;
        }
        if (holding) connection->invalidate();
    }
}

// ---- Endpoint ----

Value NSXPCListenerEndpoint::encode() const {
    return Value(CodedObject{"NSXPCListenerEndpoint", Dictionary{{"path", Value(path_)}}});
}

std::shared_ptr<const NSXPCListenerEndpoint> NSXPCListenerEndpoint::decode(const Value& value) {
    const CodedObject* object = value.object();
    if (!object || object->className != "NSXPCListenerEndpoint" || object->fields.size() != 1) return nullptr;
    auto path = value.stringForKey("path");
    // A peer must not be able to point us at an arbitrary socket of the machine.
    if (!path || !xpc::isDomainSocketPath(*path)) return nullptr;
    return std::make_shared<NSXPCListenerEndpoint>(*path);
}

// ---- Connection ----

NSXPCConnection::NSXPCConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NSXPCConnection::~NSXPCConnection() {
    {
        std::lock_guard lock(gLiveMutex);
        gLive->erase(this);
    }
    std::shared_ptr<xpc::Channel> channel;
    {
        std::lock_guard lock(impl_->lock);
        impl_->invalidated = true;
        impl_->invalidatedHere = true;
        channel = std::move(impl_->channel);
    }
    if (channel) channel->close();
}

std::shared_ptr<NSXPCConnection> NSXPCConnection::connectionWithServiceName(std::string serviceName) {
    return makeConnection(Impl::Kind::ServiceName, std::move(serviceName), 0, nullptr);
}

std::shared_ptr<NSXPCConnection> NSXPCConnection::connectionWithMachServiceName(std::string name, uint64_t options) {
    return makeConnection(Impl::Kind::MachService, std::move(name), options, nullptr);
}

std::shared_ptr<NSXPCConnection> NSXPCConnection::connectionWithListenerEndpoint(
    std::shared_ptr<const NSXPCListenerEndpoint> endpoint) {
    return makeConnection(Impl::Kind::Endpoint, {}, 0, std::move(endpoint));
}

std::shared_ptr<NSXPCConnection> NSXPCConnection::Impl::makeAccepted(std::shared_ptr<xpc::Channel> channel,
                                                                     xpc::PeerCredentials peer) {
    auto connection = makeConnection(Kind::Accepted, {}, 0, nullptr);
    auto& impl = connection->impl();
    impl.channel = std::move(channel);
    impl.peer = std::move(peer);
    return connection;
}

const std::string& NSXPCConnection::serviceName() const { return impl_->name; }

void NSXPCConnection::setRemoteObjectInterface(std::shared_ptr<NSXPCInterface> interface) {
    std::lock_guard lock(impl_->lock);
    if (interface && impl_->resumed) interface->freeze();
    impl_->remoteInterface = std::move(interface);
}

std::shared_ptr<NSXPCInterface> NSXPCConnection::remoteObjectInterface() const {
    std::lock_guard lock(impl_->lock);
    return impl_->remoteInterface;
}

void NSXPCConnection::setExportedInterface(std::shared_ptr<NSXPCInterface> interface) {
    std::lock_guard lock(impl_->lock);
    if (interface && impl_->resumed) interface->freeze();
    impl_->exportedInterface = std::move(interface);
}

std::shared_ptr<NSXPCInterface> NSXPCConnection::exportedInterface() const {
    std::lock_guard lock(impl_->lock);
    return impl_->exportedInterface;
}

void NSXPCConnection::setExportedObjectErased(std::shared_ptr<void> object, std::type_index type) {
    std::shared_ptr<xpc::Channel> channel;
    {
        std::lock_guard lock(impl_->lock);
        impl_->exportedObject = std::move(object);
        impl_->exportedType = type;
        if (impl_->exportedObject) channel = impl_->channel;
    }
    // Exported after the channel started: the peer's calls must be read as they come (off the connection's
    // lock, which the channel's readers take under theirs).
    if (channel) channel->expectInput();
}

void NSXPCConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->lock);
    impl_->invalidationHandler = std::move(handler);
}

void NSXPCConnection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->lock);
    impl_->interruptionHandler = std::move(handler);
}

pid_t NSXPCConnection::processIdentifier() const {
    std::lock_guard lock(impl_->lock);
    return impl_->peer.pid;
}

uid_t NSXPCConnection::effectiveUserIdentifier() const {
    std::lock_guard lock(impl_->lock);
    return impl_->peer.uid;
}

gid_t NSXPCConnection::effectiveGroupIdentifier() const {
    std::lock_guard lock(impl_->lock);
    return impl_->peer.gid;
}

std::string NSXPCConnection::peerExecutablePath() const {
    std::lock_guard lock(impl_->lock);
    return impl_->peer.executablePath;
}

int NSXPCConnection::peerProcessDescriptor() const {
    std::lock_guard lock(impl_->lock);
    return impl_->peer.pidfd ? impl_->peer.pidfd->get() : -1;
}

void NSXPCConnection::resume() {
    std::string error;
    {
        std::lock_guard lock(impl_->lock);
        if (impl_->resumed || impl_->invalidated) return;
        impl_->resumed = true;
        // From here the call handler and the reply check read them on other threads.
        if (impl_->exportedInterface) impl_->exportedInterface->freeze();
        if (impl_->remoteInterface) impl_->remoteInterface->freeze();
        if (impl_->kind == Impl::Kind::Accepted) {
            // The accept frame goes out when the client's first frame is read (see received).
            if (impl_->channel) impl_->startChannelLocked();
            return;
        }
        // A connection that cannot be made now reports no peer (pid -1) at once; its first message tries
        // again and, failing, invalidates it with 4099, as the platform does.
        impl_->connectLocked(error);
    }
}

void NSXPCConnection::invalidate() {
    Impl::Teardown teardown;
    std::shared_ptr<xpc::Channel> linger;
    {
        std::lock_guard lock(impl_->lock);
        if (impl_->invalidated) return;
        impl_->invalidatedHere = true;
        // A client that sent nothing cannot lose anything by closing before the listener's answer.
        const bool awaitingAccept =
            impl_->kind != Impl::Kind::Accepted && !impl_->peerAccepted && impl_->channel && !impl_->helloOwed;
        // Accepted, then let go before the client's first frame was read: the client still hears that it
        // was accepted, as it would have at resume.
        if (impl_->resumed) impl_->sendAcceptLocked();
        teardown = impl_->takeTeardownLocked();
        if (awaitingAccept) {
            impl_->lingering = teardown.channel;
            linger = std::move(teardown.channel);
        }
    }
    if (linger) linger->closeIfSilentFor(xpc::connectionLimits().silentTimeout);
    impl_->runTeardown(std::move(teardown), impl_->makeError(NSXPCConnectionInvalid, "the connection was invalidated"));
}

NSXPCConnection::Impl::Teardown NSXPCConnection::Impl::takeTeardownLocked() {
    Teardown teardown;
    invalidated = true;
    helloOwed = false;
    helloTimer.reset();
    teardown.channel = std::move(channel);
    teardown.calls = std::move(pending);
    pending.clear();
    for (auto& waiting : held) teardown.heldCalls.push_back(std::move(waiting.call));
    held.clear();
    holding = false;
    if (holdCancel) {
        uint64_t one = 1;
        while (::write(holdCancel->get(), &one, sizeof(one)) < 0 && errno == EINTR) {
        }
        holdCancel.reset();
    }
    teardown.handler = std::move(invalidationHandler);
    teardown.onEnd = std::move(onEnd);
    return teardown;
}

void NSXPCConnection::Impl::runTeardown(Teardown teardown, ErrorPtr errorForCalls) {
    // Invalidated already: the channel's end is nothing more to this connection, so it ends here and no
    // I/O thread wakes for it.
    if (teardown.channel) teardown.channel->close(true);
    for (auto& [id, call] : teardown.calls) fail(call, errorForCalls);
    for (auto& call : teardown.heldCalls) fail(call, errorForCalls);
    auto connection = self.lock();
    if (!connection) return;
    const bool userHandler = static_cast<bool>(teardown.handler);
    if (!teardown.handler && !teardown.onEnd) {
        // Nothing to run on the queue: the cycles are broken here, with no hand-over to a pool thread. Not
        // after a peer's close: calls it sent before closing may still wait on the queue for the object.
        std::lock_guard lock(this->lock);
        if (invalidatedHere) {
            exportedObject.reset();
            interruptionHandler = nullptr;
            return;
        }
    }
    dispatch::Block end = [connection, handler = std::move(teardown.handler), onEnd = std::move(teardown.onEnd)] {
        if (handler) handler();
        {
            // Break the cycles an exported object or a handler may hold on its connection.
            std::lock_guard lock(connection->impl().lock);
            connection->impl().exportedObject.reset();
            connection->impl().interruptionHandler = nullptr;
        }
        if (onEnd) onEnd();
    };
    // At a peer's close an I/O thread holds the channel's read lock, where this may not run: it takes an
    // idle queue now (calls read before the close keep their place ahead of it otherwise) and runs it once
    // the lock is let go, so no pool thread wakes for the listener's bookkeeping. A handler of the user's
    // runs there only while another I/O thread waits for events, as calls do.
    if (xpc::canRunWhenUnlocked() && (!userHandler || xpc::mayBlockHere()) && queue->tryTake()) {
        xpc::runWhenUnlocked([queue = queue, end = std::move(end)] { queue->runTaken(end); }, userHandler);
        return;
    }
    queue->async(std::move(end));
}

std::shared_ptr<void> NSXPCConnection::makeProxyOfType(std::type_index type, NSXPCErrorHandler handler,
                                                       bool synchronous) {
    std::shared_ptr<NSXPCInterface> interface = remoteObjectInterface();
    if (!interface || interface->protocolType() != type)
        throw std::logic_error("the remote object interface does not describe the requested protocol");
    auto context = std::make_shared<xpc_detail::ProxyContext>();
    context->connection = shared_from_this();
    context->errorHandler = std::move(handler);
    context->synchronous = synchronous;
    return interface->proxyFactory()(std::move(context));
}

// ---- Impl ----

ErrorPtr NSXPCConnection::Impl::makeError(int64_t code, const std::string& what) const {
    std::string subject = name.empty() ? std::string("connection") : "connection to service named " + name;
    return Error::make(NSCocoaErrorDomain, code,
                       Dictionary{{std::string(NSDebugDescriptionErrorKey), Value(subject + ": " + what)}});
}

bool NSXPCConnection::Impl::connectLocked(std::string& error, bool messageFollows) {
    if (xpc::ioStopped()) {
        error = "the program is ending";
        peer = {};
        return false;
    }
    xpc::UniqueFd fd;
    int err = 0;
    bool blocking = false;  // left blocking: a synchronous caller then waits for its reply in recv
    switch (kind) {
        case Kind::ServiceName:
            fd = xpc::connectBundleService(name, error);
            break;
        case Kind::MachService: {
            if (!xpc::isValidServiceName(name)) {
                error = "invalid service name";
                return false;
            }
            std::string folder;
            uid_t owner = 0;
            if (options & NSXPCConnectionPrivileged) {
                if (!xpc::prepareSystemDomain(false, error)) return false;
                folder = xpc::systemDomainFolder();
            } else {
                owner = ::geteuid();
                if (!xpc::checkUserDomain(owner, error)) {
                    peer = {};
                    return false;
                }
                folder = xpc::userDomainFolder(owner);
            }
            if (xpc::checkSocketOwner(folder + "/" + name, owner, error)) {
                fd = xpc::connectSocket(folder + "/" + name, err);
                blocking = true;
                if (!fd) error = "cannot connect: " + std::string(std::strerror(err));
            }
            // A name a running job declares is held for that job's listener, as its supervisor would.
            if (!fd && (options & NSXPCConnectionPrivileged) && xpc::isDeclaredServiceRunning(name)) heldForJob = true;
            break;
        }
        case Kind::Endpoint:
            if (!endpoint) {
                error = "no endpoint";
                return false;
            }
            fd = xpc::connectSocket(endpoint->socketPath(), err);
            blocking = true;
            if (!fd) error = "cannot connect: " + std::string(std::strerror(err));
            break;
        case Kind::Accepted:
            error = "the peer has gone";
            return false;
    }
    if (!fd) {
        peer = {};
        return false;
    }
    adoptLocked(std::move(fd), messageFollows, blocking);
    return true;
}

void NSXPCConnection::Impl::adoptLocked(xpc::UniqueFd fd, bool messageFollows, bool blocking) {
    peer = {};
    xpc::readPeerCredentials(fd.get(), false, peer);
    channel = xpc::Channel::make(std::move(fd), !blocking, blocking);
    peerAccepted = false;
    helloTimer.reset();
    // The listener must never take this for a silent peer, however long the first message waits. A client
    // that may be called first speaks at once (the socket is new: the small frame never blocks); any other
    // lets its first message be its first frame, since a hello written just before it woke the listener
    // once more (and a second I/O thread for the message), and says hello only if no message comes within
    // a quarter of the silent time.
    helloOwed = !exportedObject;
    if (exportedObject) {
        sendHello(*channel);
    } else if (!messageFollows) {
        std::weak_ptr<NSXPCConnection> weak = self;
        std::weak_ptr<xpc::Channel> current = channel;
        const auto delay = std::max(xpc::connectionLimits().silentTimeout / 4, std::chrono::milliseconds(1));
        helloTimer = xpc::IoTimer::after(delay, [weak, current] {
            auto connection = weak.lock();
            if (!connection) return;
            auto& impl = connection->impl();
            std::lock_guard lock(impl.lock);
            if (impl.channel && impl.channel == current.lock() && impl.helloOwed.exchange(false))
                sendHello(*impl.channel);
        });
    }
    // Without an exported object nothing can come before its first message, which lets the I/O threads
    // watch it (see call): a first synchronous call then reads the accept frame with its reply, and no I/O
    // thread wakes for it. A peer that may call first is watched at once.
    startChannelLocked(!exportedObject);
}

void NSXPCConnection::Impl::startChannelLocked(bool watchLater) {
    ++generation;
    channel->start(std::make_shared<ChannelBridge>(self.lock(), generation), watchLater);
}

void NSXPCConnection::Impl::fail(std::shared_ptr<PendingCall> call, ErrorPtr error) {
    if (call->synchronous) {
        std::lock_guard lock(call->lock);
        call->error = std::move(error);
        call->finishLocked();
        return;
    }
    call->error = std::move(error);
    auto connection = self.lock();
    if (!connection) return;
    queue->async([connection, call] { connection->impl().finishCall(*call); });
}

void NSXPCConnection::Impl::finishCall(PendingCall& call) {
    if (call.error || !call.reply) {
        if (call.errorHandler)
            call.errorHandler(call.error ? call.error : makeError(NSXPCConnectionReplyInvalid, "no reply"));
        return;
    }
    std::shared_ptr<NSXPCInterface> interface;
    {
        std::lock_guard lock(this->lock);
        interface = remoteInterface;
    }
    const xpc_detail::MethodInfo* method = interface ? interface->method(call.selector) : nullptr;
    bool accepted = method && method->replyClasses.size() == call.reply->size();
    for (size_t i = 0; accepted && i < call.reply->size(); ++i)
        accepted = valueConformsToClasses((*call.reply)[i], method->replyClasses[i]);
    if (accepted && call.decoder && call.decoder(*call.reply)) return;
    if (call.errorHandler)
        call.errorHandler(
            makeError(NSXPCConnectionReplyInvalid,
                      "the reply to " + call.selector + " holds values of classes the interface does not allow"));
}

void NSXPCConnection::Impl::call(const xpc_detail::ProxyContext& context, std::string_view selector, Array arguments,
                                 xpc_detail::ReplyDecoder decoder) {
    auto pendingCall = std::make_shared<PendingCall>();
    pendingCall->selector = std::string(selector);
    pendingCall->decoder = std::move(decoder);
    pendingCall->errorHandler = context.errorHandler;
    pendingCall->synchronous = context.synchronous;
    if (pendingCall->synchronous) {
        pendingCall->wakeFd = callerWakeFd();
        pendingCall->waiter = std::this_thread::get_id();
    }
    bool wantsReply = pendingCall->decoder != nullptr;

    std::shared_ptr<xpc::Channel> channel;
    uint64_t id = 0;
    bool held = false;
    bool acceptOwed = false;
    if (auto failure = enqueueCall(pendingCall, arguments, channel, id, held, acceptOwed))
        return failAndWait(pendingCall, failure->code, failure->text);
    if (held) return awaitOutcome(*pendingCall, nullptr);
    // A synchronous caller reads its own reply: its socket leaves the I/O threads until the reply is in, so
    // the reply wakes this thread alone.
    bool reading = pendingCall->synchronous && wantsReply && channel->claimReading();
    // A reply this thread does not read itself is read by the I/O threads.
    if (wantsReply && !reading) channel->expectInput();
    if (auto failure = sendCall(*pendingCall, channel, id, std::move(arguments))) {
        if (reading) channel->releaseReading();
        if (failure->code == 0) return awaitOutcome(*pendingCall, nullptr);
        return failAndWait(pendingCall, failure->code, failure->text);
    }
    if (!reading) channel->watch();
    // A new connection's accept frame mostly came before the call went out (the listener's thread ran as
    // the client connected): read at once, it costs no poll that would return at once.
    if (wantsReply) awaitOutcome(*pendingCall, reading ? channel : nullptr, reading && acceptOwed);
}

std::optional<NSXPCConnection::Impl::CallFailure> NSXPCConnection::Impl::enqueueCall(
    const std::shared_ptr<PendingCall>& call, Array& arguments, std::shared_ptr<xpc::Channel>& channelOut,
    uint64_t& idOut, bool& heldOut, bool& acceptOwedOut) {
    bool wantsReply = call->decoder != nullptr;
    std::optional<Teardown> connectFailed;
    std::shared_ptr<xpc::UniqueFd> startHold;
    std::string error;
    {
        std::unique_lock lock(this->lock);
        const xpc_detail::MethodInfo* method = remoteInterface ? remoteInterface->method(call->selector) : nullptr;
        if (!method || method->hasReply != wantsReply || method->argumentClasses.size() != arguments.size())
            return CallFailure{NSXPCConnectionReplyInvalid, "the remote interface has no method " + call->selector};
        if (invalidated || !resumed) return CallFailure{NSXPCConnectionInvalid, "the connection is not valid"};
        // Behind the calls already held, so that the order of sending is kept.
        if (holding) {
            held.push_back({call, std::move(arguments)});
            heldOut = true;
            return std::nullopt;
        }
        heldForJob = false;
        if (!channel && !connectLocked(error, true) && heldForJob) {
            auto cancel = std::make_shared<xpc::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (*cancel) {
                holding = true;
                holdCancel = cancel;
                held.push_back({call, std::move(arguments)});
                heldOut = true;
                startHold = std::move(cancel);
            } else {
                error = "cannot wait: " + std::string(std::strerror(errno));
            }
        }
        if (heldOut) {
            // Sent by the hold once the job's listener publishes the name.
        } else if (!channel) {
            connectFailed = takeTeardownLocked();
        } else {
            channelOut = channel;
            acceptOwedOut = kind != Kind::Accepted && !peerAccepted;
            if (wantsReply) {
                idOut = nextId++;
                pending.emplace(idOut, call);
            }
        }
    }
    if (startHold) {
        // The program's end invalidates the connection and so releases the wait.
        xpc::endWithProgram();
        // Not on the connection's queue: a synchronous call made from it would wait for itself.
        dispatch::Queue::global()->async(
            [connection = self.lock(), startHold] { connection->impl().runHold(startHold); });
    }
    if (!connectFailed) return std::nullopt;
    runTeardown(std::move(*connectFailed), makeError(NSXPCConnectionInvalid, error));
    return CallFailure{NSXPCConnectionInvalid, error};
}

void NSXPCConnection::Impl::runHold(const std::shared_ptr<xpc::UniqueFd>& cancel) {
    std::string why;
    xpc::UniqueFd fd = xpc::awaitPublication(name, why, cancel->get());
    std::optional<Teardown> failed;
    {
        std::lock_guard lock(this->lock);
        // Invalidated meanwhile: its end has failed the held calls already.
        if (invalidated || holdCancel != cancel) return;
        if (xpc::ioStopped()) {
            fd.reset();
            why = "the program is ending";
        }
        if (!channel && fd) adoptLocked(std::move(fd), true);
        if (!channel) failed = takeTeardownLocked();
    }
    if (failed) return runTeardown(std::move(*failed), makeError(NSXPCConnectionInvalid, why));
    sendHeld();
}

void NSXPCConnection::Impl::sendHeld() {
    for (;;) {
        std::vector<std::pair<HeldCall, uint64_t>> batch;
        std::shared_ptr<xpc::Channel> current;
        {
            std::lock_guard lock(this->lock);
            if (invalidated) return;
            if (held.empty()) {
                // Calls go straight to the channel from here on.
                holding = false;
                holdCancel.reset();
                return;
            }
            current = channel;
            for (auto& waiting : held) {
                uint64_t id = 0;
                if (current && waiting.call->decoder) {
                    id = nextId++;
                    pending.emplace(id, waiting.call);
                }
                batch.emplace_back(std::move(waiting), id);
            }
            held.clear();
        }
        for (auto& [waiting, id] : batch) {
            auto& call = waiting.call;
            std::optional<CallFailure> failure;
            if (!current) {
                failure = CallFailure{NSXPCConnectionInterrupted, "the peer has gone"};
            } else {
                if (call->decoder) current->expectInput();  // nobody waits in readOnCaller for its reply
                failure = sendCall(*call, current, id, std::move(waiting.arguments));
                if (!failure) current->watch();
            }
            if (failure && failure->code != 0) {
                fail(call, makeError(failure->code, failure->text));
            } else if (!failure && call->synchronous && !call->decoder) {
                // A one-way message through a synchronous proxy: its sender waits until it went out.
                std::lock_guard lock(call->lock);
                call->finishLocked();
            }
        }
    }
}

std::optional<NSXPCConnection::Impl::CallFailure> NSXPCConnection::Impl::sendCall(
    const PendingCall& call, const std::shared_ptr<xpc::Channel>& channel, uint64_t id, Array arguments) {
    bool wantsReply = call.decoder != nullptr;
    xpc::Message message;
    message.kind = xpc::MessageKind::Call;
    message.id = id;
    message.selector = call.selector;
    message.arguments = std::move(arguments);
    message.wantsReply = wantsReply;
    std::string error;
    auto bytes = xpc::encodeMessage(message, &error);
    // A client's first message is its first frame; one that cannot be sent leaves the hello still to say.
    if (helloOwed.exchange(false) && !bytes) sendHello(*channel);
    if (bytes && kind == Kind::Accepted) {
        // A listener that calls its client before the client spoke tells it first that it was accepted.
        std::lock_guard lock(this->lock);
        if (channel == this->channel) sendAcceptLocked();
    }
    if (bytes && channel->send(std::move(*bytes))) return std::nullopt;
    bool mine = true;
    bool wasAccepted = true;
    {
        std::lock_guard lock(this->lock);
        if (wantsReply) mine = pending.erase(id) > 0;
        wasAccepted = kind == Kind::Accepted || peerAccepted;
    }
    if (!mine) return CallFailure{0, {}};  // the connection's end already failed it
    if (!bytes) return CallFailure{NSXPCConnectionReplyInvalid, "the message cannot be encoded: " + error};
    // A listener that closes before accepting has refused the connection; after, the peer went away.
    if (!wasAccepted) return CallFailure{NSXPCConnectionInvalid, "the connection was refused"};
    return CallFailure{NSXPCConnectionInterrupted, "the peer has gone"};
}

void NSXPCConnection::Impl::failAndWait(const std::shared_ptr<PendingCall>& call, int64_t code,
                                        const std::string& what) {
    fail(call, makeError(code, what));
    awaitOutcome(*call, nullptr);
}

void NSXPCConnection::Impl::awaitOutcome(PendingCall& call, const std::shared_ptr<xpc::Channel>& claimed,
                                         bool readFirst) {
    // Through other proxies the outcome is handled on the connection's queue.
    if (!call.synchronous) return;
    xpc::Channel* reading = claimed.get();
    // `done`: the outcome is in. Before it, the I/O threads read the rest of the channel's input from here on.
    auto letGo = [&](bool done) {
        if (!reading) return;
        if (!done) reading->expectInput();
        reading->releaseReading();
        reading = nullptr;
    };
    if (reading && readFirst && !reading->readOnCaller()) letGo(false);
    for (;;) {
        {
            std::unique_lock lock(call.lock);
            if (call.finished) break;
        }
        // Only this thread reads the socket now, so its outcome comes through it (or its end does).
        if (reading && reading->waitsInRecv()) {
            if (!reading->readOnCaller(true)) letGo(false);
            continue;
        }
        pollfd fds[2] = {{call.wakeFd, POLLIN, 0}, {reading ? reading->pollFd() : -1, POLLIN, 0}};
        if (call.wakeFd < 0 || (::poll(fds, 2, -1) < 0 && errno != EINTR)) {
            letGo(false);
            std::unique_lock lock(call.lock);
            call.done.wait(lock, [&] { return call.finished; });
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            while (::read(call.wakeFd, &count, sizeof(count)) < 0 && errno == EINTR) {
            }
        }
        // The channel ended or holds what the I/O threads must take: they go on, and the outcome comes
        // through the wake-up.
        if (reading && fds[1].revents && !reading->readOnCaller()) letGo(false);
    }
    letGo(true);
    // A one-way message that went out has nothing more to report.
    if (call.error || call.decoder) finishCall(call);
}

std::function<void()> NSXPCConnection::Impl::received(uint64_t frameGeneration, xpc::Channel& from,
                                                      xpc::ReceivedFrame frame, bool mayRunHere) {
    // The frame came charged at its worst decoded size; once decoded, what it holds is what stays charged
    // until it is handled, and every way out gives that back.
    size_t size = xpc::frameCharge(frame.size());
    std::string why;
    auto message = xpc::decodeMessage(frame.data(), frame.size(), &why);
    if (message && message->decodedCost < size) {
        from.consumed(size - message->decodedCost);
        size = message->decodedCost;
    }
    struct GiveBack {
        xpc::Channel& from;
        size_t charge;
        ~GiveBack() { from.consumed(charge); }
    } giveBack{from, size};
    xpc::ReadBuffer().swap(frame.storage);
    std::shared_ptr<xpc::Channel> current;
    std::shared_ptr<PendingCall> call;
    std::shared_ptr<xpc::Channel> answered;
    {
        std::lock_guard lock(this->lock);
        if (frameGeneration != generation) return nullptr;
        if (!channel) answered = std::move(lingering);
    }
    if (answered) {
        // The listener has answered a connection this side already invalidated: what was sent is its now.
        answered->close();
        return nullptr;
    }
    {
        std::lock_guard lock(this->lock);
        if (frameGeneration != generation || !channel) return nullptr;
        current = channel;
        // Told once the client's first frame is in rather than at resume: its call, read in the same pass, is
        // answered moments later, so a client woken by the accept frame mostly finds its reply beside it. It
        // still goes before any handler runs: a service that dies in its first call has accepted the
        // connection (the client hears of an interruption, not a refusal).
        if (message) sendAcceptLocked();
        if (message && message->kind == xpc::MessageKind::Accept) {
            peerAccepted = true;
        } else if (message && (message->kind == xpc::MessageKind::Reply || message->kind == xpc::MessageKind::Error)) {
            auto it = pending.find(message->id);
            if (it != pending.end()) {
                call = std::move(it->second);
                pending.erase(it);
            }
        }
    }
    if (!message) {
        // A peer that does not speak the protocol is treated like one that went away.
        logUndecodableFrame(kind == Kind::Accepted
                                ? "of uid " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ")"
                                : "to " + (name.empty() ? std::string("an endpoint") : name),
                            why);
        current->close();
        closed(frameGeneration, true);
        return nullptr;
    }
    if (message->kind == xpc::MessageKind::Call) {
        auto connection = self.lock();
        if (!connection) return nullptr;
        giveBack.charge = 0;  // the call's handler gives it back
        // Given back when the handler is done, or when its block is dropped unrun.
        std::shared_ptr<void> charge(nullptr, [current, size](void*) { current->consumed(size); });
        dispatch::Block handle = [connection, current, charge, message = std::move(*message)]() mutable {
            connection->impl().handleCall(current, std::move(message));
            charge.reset();
        };
        // An idle queue is taken now, in the order the calls arrived: the I/O thread that read the call runs
        // it and saves the hand-over to a worker; a busy queue gets it behind what it holds.
        if (mayRunHere && queue->tryTake())
            return [queue = queue, handle = std::move(handle)] { queue->runTaken(handle); };
        queue->async(std::move(handle));
        return nullptr;
    }
    if (!call) return nullptr;
    if (message->kind == xpc::MessageKind::Reply) {
        if (call->synchronous) {
            std::lock_guard lock(call->lock);
            call->reply = std::move(message->arguments);
            call->finishLocked();
        } else {
            call->reply = std::move(message->arguments);
            auto connection = self.lock();
            if (connection) queue->async([connection, call] { connection->impl().finishCall(*call); });
        }
    } else {
        int64_t code = message->errorCode;
        if (code != NSXPCConnectionInterrupted && code != NSXPCConnectionInvalid) code = NSXPCConnectionReplyInvalid;
        fail(call, makeError(code, message->errorText.empty() ? "the peer refused the message" : message->errorText));
    }
    return nullptr;
}

void NSXPCConnection::Impl::awaitsFirstFrame(uint64_t frameGeneration) {
    // An accepted client that has not sent its first frame yet is mostly still on its way to it, not waiting
    // for an answer: told now, it finds the accept frame when it looks for its reply, and the reply is all
    // that wakes it. Told with its first frame, the accept frame had woken a waiting caller once more,
    // just before its reply.
    std::lock_guard lock(this->lock);
    if (frameGeneration == generation) sendAcceptLocked();
}

void NSXPCConnection::Impl::sendAcceptLocked() {
    if (kind != Kind::Accepted || acceptSent || !channel) return;
    acceptSent = true;
    channel->send(acceptFrame());  // under the lock: no message of this side's can go before it
}

void NSXPCConnection::Impl::closed(uint64_t closedGeneration, bool) {
    std::map<uint64_t, std::shared_ptr<PendingCall>> calls;
    std::function<void()> interruption;
    std::optional<Teardown> teardown;
    bool refused = false;
    {
        std::lock_guard lock(this->lock);
        if (closedGeneration == generation) lingering.reset();
        if (closedGeneration != generation || invalidated || !channel) return;
        channel.reset();
        helloOwed = false;
        helloTimer.reset();
        calls = std::move(pending);
        pending.clear();
        refused = kind != Kind::Accepted && !peerAccepted;
        if (!refused) interruption = interruptionHandler;
        // A named service can be reached again (the next message reconnects); a refusing listener, an
        // endpoint's listener or an accepted peer cannot. Decided under the lock so that no call can
        // reconnect in between.
        if (refused || kind == Kind::Accepted || kind == Kind::Endpoint) teardown = takeTeardownLocked();
    }
    ErrorPtr error = refused ? makeError(NSXPCConnectionInvalid, "the connection was refused")
                             : makeError(NSXPCConnectionInterrupted, "the peer went away");
    for (auto& [id, call] : calls) fail(call, error);
    if (interruption) queue->async(std::move(interruption));
    if (teardown) runTeardown(std::move(*teardown), error);
}

void NSXPCConnection::Impl::handleCall(const std::shared_ptr<xpc::Channel>& channel, xpc::Message message) {
    std::shared_ptr<NSXPCInterface> interface;
    std::shared_ptr<void> object;
    std::type_index type = typeid(void);
    {
        std::lock_guard lock(this->lock);
        if (invalidatedHere) return;
        interface = exportedInterface;
        object = exportedObject;
        type = exportedType;
    }
    std::shared_ptr<ReplySinkImpl> sink;
    if (message.wantsReply) sink = std::make_shared<ReplySinkImpl>(channel, message.id);
    const xpc_detail::MethodInfo* method = interface ? interface->method(message.selector) : nullptr;
    auto refuse = [&](const std::string& why) {
        if (sink) sink->refuse(NSXPCConnectionReplyInvalid, why);
    };
    // A selector is the peer's text: an unknown one is echoed only in part, so a refusal stays small.
    std::string selector = message.selector;
    if (!method && selector.size() > 120) {
        size_t cut = 120;
        while (cut > 0 && (uint8_t(selector[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
        selector = selector.substr(0, cut) + "…";
    }
    if (!method || !object || type != interface->protocolType()) return refuse("no exported method " + selector);
    if (method->hasReply != message.wantsReply || method->argumentClasses.size() != message.arguments.size())
        return refuse("the message does not match " + selector);
    // Classes are checked before anything is decoded: a value of a class the interface does not allow
    // for that argument never reaches the object.
    for (size_t i = 0; i < message.arguments.size(); ++i) {
        if (!valueConformsToClasses(message.arguments[i], method->argumentClasses[i]))
            return refuse("argument " + std::to_string(i) + " of " + message.selector +
                          " is of a class that is not allowed");
    }
    bool decoded = false;
    try {
        decoded = method->invoke(object.get(), message.arguments, sink);
    } catch (const std::exception&) {
        // An exception ends this call only; the sink answers the caller with an error.
        decoded = true;
    }
    if (!decoded) refuse("the arguments of " + message.selector + " do not decode");
}

}  // namespace ns
