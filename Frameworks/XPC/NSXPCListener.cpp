#include "Frameworks/XPC/NSXPCListener.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "Frameworks/XPC/XPCConnectionImpl.h"

namespace ns {

struct NSXPCListener::Impl {
  enum class Kind { Named, Anonymous, Service };
  Kind kind = Kind::Anonymous;
  std::string name;
  dispatch::QueuePtr queue = dispatch::Queue::createSerial("com.brellix.xpc.listener");
  std::weak_ptr<NSXPCListener> self;

  mutable std::mutex lock;
  std::weak_ptr<NSXPCListenerDelegate> delegate;
  bool resumed = false;
  bool invalidated = false;
  std::string socketPath;
  std::shared_ptr<xpc::Acceptor> acceptor;

  // XPC service: the bundle whose programs may connect, and the idle exit.
  std::string bundlePath;
  int listeningFd = -1;
  size_t activeConnections = 0;
  std::atomic<size_t> pendingAccepts{0};  // accepted by the I/O thread, not yet handled
  std::shared_ptr<xpc::IoTimer> idleTimer;
  std::chrono::milliseconds idleDelay{60000};
  bool finished = false;
  std::condition_variable finishedChanged;

  void accepted(xpc::UniqueFd fd);
  void connectionEnded();
  void armIdleTimerLocked();
};

namespace {

std::string randomName() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n > 0) got += size_t(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string name;
  for (unsigned char b : bytes) {
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  return name;
}

// Every listener alive, for the program's end (weak: the registry keeps none alive).
std::mutex gLiveMutex;
auto* gLive = new std::map<const NSXPCListener*, std::weak_ptr<NSXPCListener>>;

std::shared_ptr<NSXPCListener> makeListener(NSXPCListener::Impl::Kind kind, std::string name) {
  auto impl = std::make_unique<NSXPCListener::Impl>();
  impl->kind = kind;
  impl->name = std::move(name);
  auto listener = std::make_shared<NSXPCListener>(std::move(impl));
  std::lock_guard lock(gLiveMutex);
  gLive->emplace(listener.get(), listener);
  return listener;
}

ErrorPtr listenerError(const std::string& text) {
  return Error::make(NSCocoaErrorDomain, NSXPCConnectionInvalid, Dictionary{{std::string(NSDebugDescriptionErrorKey), Value(text)}});
}

}  // namespace

NSXPCListener::NSXPCListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NSXPCListener::~NSXPCListener() {
  {
    std::lock_guard lock(gLiveMutex);
    gLive->erase(this);
  }
  invalidate();
}

void xpc::invalidateLiveListeners() {
  std::vector<std::shared_ptr<NSXPCListener>> live;
  {
    std::lock_guard lock(gLiveMutex);
    for (auto& [raw, weak] : *gLive)
      if (auto listener = weak.lock()) live.push_back(std::move(listener));
  }
  for (auto& listener : live) listener->invalidate();
}

std::shared_ptr<NSXPCListener> NSXPCListener::listenerWithMachServiceName(std::string name) {
  auto listener = makeListener(Impl::Kind::Named, std::move(name));
  listener->impl_->self = listener;
  return listener;
}

std::shared_ptr<NSXPCListener> NSXPCListener::anonymousListener() {
  auto listener = makeListener(Impl::Kind::Anonymous, {});
  listener->impl_->self = listener;
  return listener;
}

std::shared_ptr<NSXPCListener> NSXPCListener::serviceListener() {
  static std::shared_ptr<NSXPCListener> listener = [] {
    auto l = makeListener(Impl::Kind::Service, {});
    l->impl_->self = l;
    return l;
  }();
  return listener;
}

void NSXPCListener::setDelegate(std::weak_ptr<NSXPCListenerDelegate> delegate) {
  std::lock_guard lock(impl_->lock);
  impl_->delegate = std::move(delegate);
}

const std::string& NSXPCListener::serviceName() const { return impl_->name; }

std::shared_ptr<const NSXPCListenerEndpoint> NSXPCListener::endpoint() const {
  std::lock_guard lock(impl_->lock);
  if (impl_->socketPath.empty()) return nullptr;
  return std::make_shared<NSXPCListenerEndpoint>(impl_->socketPath);
}

bool NSXPCListener::resume(ErrorPtr* error) {
  std::unique_lock lock(impl_->lock);
  if (impl_->invalidated) {
    setError(error, listenerError("the listener was invalidated"));
    return false;
  }
  if (xpc::ioStopped()) {
    setError(error, listenerError("the program is ending"));
    return false;
  }
  if (impl_->resumed) return true;
  std::string failure;
  xpc::UniqueFd fd;
  switch (impl_->kind) {
    case Impl::Kind::Named: {
      if (!xpc::isValidServiceName(impl_->name)) {
        failure = "invalid service name \"" + impl_->name + "\"";
        break;
      }
      bool system = ::geteuid() == 0;
      if (system ? !xpc::prepareSystemDomain(true, failure) : !xpc::prepareUserDomain(::geteuid(), failure)) break;
      std::string path = (system ? xpc::systemDomainFolder() : xpc::userDomainFolder(::geteuid())) + "/" + impl_->name;
      fd = xpc::publishSocket(path, system ? 0666 : 0600, failure);
      if (fd) impl_->socketPath = path;
      break;
    }
    case Impl::Kind::Anonymous: {
      std::string folder;
      if (!xpc::prepareAnonymousFolder(folder, failure)) break;
      std::string path = folder + "/" + randomName();
      fd = xpc::publishSocket(path, 0666, failure);
      if (fd) {
        impl_->socketPath = path;
        ::unlink((path + ".lock").c_str());  // nobody else can know the name
      }
      break;
    }
    case Impl::Kind::Service: {
      xpc::ServiceLaunchInfo info;
      if (!xpc::takeServiceLaunchInfo(info, failure)) break;
      impl_->socketPath = info.socketPath;
      impl_->bundlePath = info.bundlePath;
      fd = std::move(info.listeningFd);
      impl_->listeningFd = fd.get();
      if (const char* idle = std::getenv("BX_XPC_SERVICE_IDLE_EXIT")) {
        long seconds = std::atol(idle);
        if (seconds > 0) impl_->idleDelay = std::chrono::milliseconds(seconds * 1000);
      }
      break;
    }
  }
  if (!fd) {
    setError(error, listenerError(failure));
    return false;
  }
  impl_->resumed = true;
  std::weak_ptr<NSXPCListener> weak = impl_->self;
  impl_->acceptor = xpc::Acceptor::make(std::move(fd), [weak](xpc::UniqueFd client) {
    auto listener = weak.lock();
    if (!listener) return;
    auto shared = std::make_shared<xpc::UniqueFd>(std::move(client));
    ++listener->impl_->pendingAccepts;
    listener->impl_->queue->async([listener, shared] { listener->impl_->accepted(std::move(*shared)); });
  });
  if (impl_->kind != Impl::Kind::Service) return true;

  // An XPC service runs until it has been idle for a while, then gives its name back and returns.
  impl_->armIdleTimerLocked();
  impl_->finishedChanged.wait(lock, [&] { return impl_->finished; });
  return true;
}

void NSXPCListener::invalidate() {
  std::shared_ptr<xpc::Acceptor> acceptor;
  std::string path;
  {
    std::lock_guard lock(impl_->lock);
    if (impl_->invalidated) return;
    impl_->invalidated = true;
    acceptor = std::move(impl_->acceptor);
    if (impl_->kind != Impl::Kind::Service) path = impl_->socketPath;
    impl_->idleTimer.reset();
    // A service's resume() returns: its program goes on to its end.
    impl_->finished = true;
    impl_->finishedChanged.notify_all();
  }
  if (acceptor) {
    acceptor->close();
    if (!path.empty()) ::unlink(path.c_str());
  }
}

void NSXPCListener::Impl::accepted(xpc::UniqueFd fd) {
  auto listener = self.lock();
  if (!listener) return;
  {
    std::lock_guard guard(lock);
    --pendingAccepts;
    ++activeConnections;
    idleTimer.reset();
  }
  xpc::PeerCredentials peer;
  bool allowed = xpc::readPeerCredentials(fd.get(), true, peer);  // gone, or not pinned: refused
  if (allowed && kind == Kind::Service) {
    // Only programs of this bundle running as this user reach an XPC service.
    const std::string prefix = bundlePath + "/";
    allowed = peer.uid == ::geteuid() && peer.executablePath.compare(0, prefix.size(), prefix) == 0;
  }
  std::shared_ptr<NSXPCListenerDelegate> strongDelegate;
  {
    std::lock_guard guard(lock);
    if (invalidated) allowed = false;
    strongDelegate = delegate.lock();
  }
  if (!allowed) return connectionEnded();
  auto connection = NSXPCConnection::Impl::makeAccepted(xpc::Channel::make(std::move(fd)), std::move(peer));
  {
    std::weak_ptr<NSXPCListener> weak = listener;
    std::lock_guard guard(connection->impl().lock);
    connection->impl().onEnd = [weak] {
      if (auto l = weak.lock()) l->impl_->connectionEnded();
    };
  }
  bool accept = false;
  try {
    accept = strongDelegate && strongDelegate->shouldAcceptNewConnection(*listener, connection);
  } catch (const std::exception&) {
    accept = false;
  }
  if (!accept) connection->invalidate();
}

void NSXPCListener::Impl::connectionEnded() {
  std::lock_guard guard(lock);
  if (activeConnections > 0) --activeConnections;
  if (activeConnections == 0) armIdleTimerLocked();
}

void NSXPCListener::Impl::armIdleTimerLocked() {
  if (kind != Kind::Service || finished || invalidated) return;
  std::weak_ptr<NSXPCListener> weak = self;
  // Decided on the I/O thread, which also accepts: every connection it has taken is counted by then.
  idleTimer = xpc::IoTimer::after(idleDelay, [weak] {
    auto listener = weak.lock();
    if (!listener) return;
    auto& impl = *listener->impl_;
    std::lock_guard guard(impl.lock);
    if (impl.activeConnections > 0 || impl.pendingAccepts > 0 || impl.finished) return;
    if (!xpc::retireServiceSocket(impl.socketPath, impl.listeningFd)) {
      impl.armIdleTimerLocked();
      return;
    }
    impl.finished = true;
    impl.finishedChanged.notify_all();
  });
}

}  // namespace ns
