// The I/O thread and the sockets it reads. Asio stays inside this file.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/XPC/XPCLifetime.h"
#include "Frameworks/XPC/XPCTransport.h"

namespace ns::xpc {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

std::atomic<bool> gIoStopped{false};
std::jthread* gIoThread = nullptr;  // set once with the context; joined by stopIoThread

// One I/O thread per process serves every socket; it only moves bytes and hands frames on. The context
// is never destroyed: descriptors and timers of objects that outlive the program's end still refer to it.
asio::io_context& io() {
  static asio::io_context* context = [] {
    auto* ctx = new asio::io_context(1);
    gIoThread = new std::jthread(lifetime::startThread([ctx] {
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    }));
    lifetime::atEnd(lifetime::Stage::xpc, [] { endAll(); });
    return ctx;
  }();
  return *context;
}

constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

void stopIoThread() {
  if (gIoStopped.exchange(true) || !gIoThread) return;
  auto& ctx = io();
  // Handlers run in the order they were posted: what was handed over before (a channel's close) runs first.
  asio::post(ctx, [&ctx] { ctx.stop(); });
  if (gIoThread->joinable() && gIoThread->get_id() != std::this_thread::get_id()) gIoThread->join();
}

bool ioStopped() { return gIoStopped.load(); }

struct Channel::Impl {
  explicit Impl(int fd) : descriptor(io(), fd) {}
  asio::posix::stream_descriptor descriptor;
  std::shared_ptr<Delegate> delegate;  // under readLock
  // The reader's state below is guarded by readLock: the I/O thread reads, and so may a waiting caller.
  std::mutex readLock;
  std::vector<uint8_t> buffer;         // bytes [bufferStart, bufferEnd) are unread
  size_t bufferStart = 0;
  size_t bufferEnd = 0;
  std::mutex writeLock;                // serialises writers and the final close
  bool writeClosed = false;            // under writeLock
  std::atomic<bool> closing{false};
  std::atomic<bool> closedLocally{false};
  std::atomic<size_t> unconsumed{0};
  std::atomic<bool> paused{false};
  bool reported = false;               // under readLock
  bool broken = false;                 // under readLock: a caller saw a malformed frame
};

std::shared_ptr<Channel> Channel::make(UniqueFd fd) {
  int raw = fd.release();
  int flags = ::fcntl(raw, F_GETFL);
  ::fcntl(raw, F_SETFL, flags | O_NONBLOCK);
  auto channel = std::shared_ptr<Channel>(new Channel());
  channel->fd_ = raw;
  channel->pollFd_ = ::fcntl(raw, F_DUPFD_CLOEXEC, 0);
  channel->impl_ = std::make_unique<Impl>(raw);
  return channel;
}

Channel::~Channel() {
  // The descriptor closes the fd; nobody else can hold this channel any more.
  if (pollFd_ >= 0) ::close(pollFd_);
}

namespace {

void armRead(const std::shared_ptr<Channel>& self, Channel::Impl& impl);

// Runs on the I/O thread: reports the end once and lets the socket go.
void finish(const std::shared_ptr<Channel>& self, Channel::Impl& impl, bool byPeer) {
  if (impl.reported) return;
  impl.reported = true;
  {
    std::lock_guard lock(impl.writeLock);
    impl.writeClosed = true;
    asio::error_code ignored;
    impl.descriptor.cancel(ignored);
    impl.descriptor.close(ignored);
  }
  auto delegate = std::move(impl.delegate);
  std::vector<uint8_t>().swap(impl.buffer);
  impl.bufferStart = impl.bufferEnd = 0;
  if (delegate) delegate->channelClosed(byPeer && !impl.closedLocally.load());
  (void)self;
}

// Hands every complete frame in the buffer to the delegate; false on a malformed length.
bool deliverFrames(Channel::Impl& impl) {
  for (;;) {
    size_t available = impl.bufferEnd - impl.bufferStart;
    if (available < 4) break;
    const uint8_t* p = impl.buffer.data() + impl.bufferStart;
    uint32_t length = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    if (length == 0 || length > kMaxFrameSize) return false;
    if (available < 4 + size_t(length)) break;
    std::vector<uint8_t> frame(p + 4, p + 4 + length);
    impl.bufferStart += 4 + size_t(length);
    impl.unconsumed += length;
    if (impl.delegate) impl.delegate->channelReceivedFrame(std::move(frame));
  }
  if (impl.bufferStart == impl.bufferEnd) {
    impl.bufferStart = impl.bufferEnd = 0;
    // A large frame does not keep its buffer for the rest of the connection.
    if (impl.buffer.size() > 4 * kReadChunk) std::vector<uint8_t>().swap(impl.buffer);
  }
  return true;
}

// Room for at least one more chunk after the unread bytes (new bytes are zeroed only when the buffer grows).
void makeRoom(Channel::Impl& impl) {
  if (impl.buffer.size() - impl.bufferEnd >= kReadChunk) return;
  if (impl.bufferStart > 0) {
    std::memmove(impl.buffer.data(), impl.buffer.data() + impl.bufferStart, impl.bufferEnd - impl.bufferStart);
    impl.bufferEnd -= impl.bufferStart;
    impl.bufferStart = 0;
  }
  if (impl.buffer.size() - impl.bufferEnd < kReadChunk) impl.buffer.resize(impl.bufferEnd + kReadChunk);
}

// I/O thread, under readLock.
void readAvailable(const std::shared_ptr<Channel>& self, Channel::Impl& impl) {
  if (impl.broken) return finish(self, impl, true);
  for (;;) {
    makeRoom(impl);
    size_t room = impl.buffer.size() - impl.bufferEnd;
    ssize_t n = ::recv(self->fd(), impl.buffer.data() + impl.bufferEnd, room, 0);
    if (n > 0) {
      impl.bufferEnd += size_t(n);
      if (!deliverFrames(impl)) return finish(self, impl, true);
      if (impl.reported) return;
      if (size_t(n) < room) break;
      continue;
    }
    if (n == 0) return finish(self, impl, true);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return finish(self, impl, true);
  }
  if (impl.closing) return finish(self, impl, false);
  if (impl.unconsumed.load() > kMaxUnconsumedBytes) {
    impl.paused = true;
    // consumed() may have drained everything between the check and the flag.
    if (impl.unconsumed.load() > kMaxUnconsumedBytes) return;
    impl.paused = false;
  }
  armRead(self, impl);
}

void armRead(const std::shared_ptr<Channel>& self, Channel::Impl& impl) {
  impl.descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [self, &impl](const asio::error_code& ec) {
    std::lock_guard lock(impl.readLock);
    if (impl.reported) return;
    if (ec || impl.closing) return finish(self, impl, !impl.closing);
    readAvailable(self, impl);
  });
}

}  // namespace

void Channel::start(std::shared_ptr<Delegate> delegate) {
  auto self = shared_from_this();
  asio::post(io(), [self, delegate = std::move(delegate)]() mutable {
    auto& impl = *self->impl_;
    std::lock_guard lock(impl.readLock);
    if (impl.reported) return;
    impl.delegate = std::move(delegate);
    if (impl.closing) return finish(self, impl, false);
    readAvailable(self, impl);
  });
}

bool Channel::send(const std::vector<uint8_t>& payload) {
  if (payload.empty() || payload.size() > kMaxFrameSize) return false;
  uint8_t header[4] = {uint8_t(payload.size() >> 24), uint8_t(payload.size() >> 16), uint8_t(payload.size() >> 8),
                       uint8_t(payload.size())};
  std::lock_guard lock(impl_->writeLock);
  if (impl_->writeClosed) return false;
  size_t total = 4 + payload.size();
  size_t sent = 0;
  while (sent < total) {
    iovec parts[2];
    int count = 0;
    if (sent < 4) {
      parts[count++] = {header + sent, 4 - sent};
      parts[count++] = {const_cast<uint8_t*>(payload.data()), payload.size()};
    } else {
      parts[count++] = {const_cast<uint8_t*>(payload.data()) + (sent - 4), total - sent};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = size_t(count);
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The peer reads slowly: wait for room (or for the socket to break).
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void Channel::close() {
  if (impl_->closing.exchange(true)) return;
  impl_->closedLocally = true;
  // Wakes a writer blocked in poll and the reader; the fd itself is closed on the I/O thread.
  {
    std::lock_guard lock(impl_->writeLock);
    if (!impl_->writeClosed) ::shutdown(fd_, SHUT_RDWR);
  }
  auto self = shared_from_this();
  asio::post(io(), [self] {
    std::lock_guard lock(self->impl_->readLock);
    finish(self, *self->impl_, false);
  });
}

void Channel::consumed(size_t bytes) {
  size_t before = impl_->unconsumed.fetch_sub(bytes);
  if (before - bytes <= kMaxUnconsumedBytes / 2 && impl_->paused.exchange(false)) {
    auto self = shared_from_this();
    asio::post(io(), [self] {
      std::lock_guard lock(self->impl_->readLock);
      if (!self->impl_->reported) readAvailable(self, *self->impl_);
    });
  }
}

bool Channel::readOnCaller() {
  auto& impl = *impl_;
  std::lock_guard lock(impl.readLock);
  if (impl.reported || impl.closing || impl.paused || impl.broken || !impl.delegate) return false;
  for (;;) {
    makeRoom(impl);
    size_t room = impl.buffer.size() - impl.bufferEnd;
    ssize_t n = ::recv(fd_, impl.buffer.data() + impl.bufferEnd, room, MSG_DONTWAIT);
    if (n > 0) {
      impl.bufferEnd += size_t(n);
      if (!deliverFrames(impl)) {
        // The I/O thread ends the channel (it owns the descriptor); the shutdown wakes it.
        impl.broken = true;
        ::shutdown(fd_, SHUT_RDWR);
        return false;
      }
      if (size_t(n) < room) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of stream or failure: the I/O thread sees it too and ends the channel
  }
}

// ---- Acceptor ----

struct Acceptor::Impl : std::enable_shared_from_this<Acceptor::Impl> {
  explicit Impl(int fd) : descriptor(io(), fd), fd(fd) {}
  asio::posix::stream_descriptor descriptor;
  int fd;
  std::function<void(UniqueFd)> onAccept;
  std::atomic<bool> closed{false};

  void arm() {
    auto self = shared_from_this();
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [self](const asio::error_code& ec) {
      if (ec || self->closed) return;
      for (;;) {
        int client = ::accept4(self->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          self->onAccept(UniqueFd(client));
          if (self->closed) return;
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;  // EAGAIN, or a transient shortage of fds: wait for the next readiness
      }
      self->arm();
    });
  }
};

std::shared_ptr<Acceptor> Acceptor::make(UniqueFd listeningFd, std::function<void(UniqueFd)> onAccept) {
  int raw = listeningFd.release();
  ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) | O_NONBLOCK);
  auto acceptor = std::shared_ptr<Acceptor>(new Acceptor());
  acceptor->impl_ = std::make_shared<Impl>(raw);
  acceptor->impl_->onAccept = std::move(onAccept);
  auto impl = acceptor->impl_;
  asio::post(io(), [impl] { impl->arm(); });
  return acceptor;
}

Acceptor::~Acceptor() { close(); }

int Acceptor::fd() const { return impl_->fd; }

void Acceptor::close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  auto impl = impl_;
  asio::post(io(), [impl] {
    asio::error_code ignored;
    impl->descriptor.cancel(ignored);
    impl->descriptor.close(ignored);
    impl->onAccept = nullptr;
  });
}

// ---- Timer ----

struct IoTimer::Impl {
  Impl() : timer(io()) {}
  asio::steady_timer timer;
};

std::shared_ptr<IoTimer> IoTimer::after(std::chrono::milliseconds delay, std::function<void()> fire) {
  auto t = std::shared_ptr<IoTimer>(new IoTimer());
  t->impl_ = std::make_shared<Impl>();
  auto impl = t->impl_;
  asio::post(io(), [impl, delay, fire = std::move(fire)]() mutable {
    impl->timer.expires_after(delay);
    impl->timer.async_wait([fire = std::move(fire)](const asio::error_code& ec) {
      if (!ec) fire();
    });
  });
  return t;
}

IoTimer::~IoTimer() { cancel(); }

void IoTimer::cancel() {
  auto impl = impl_;
  if (impl) asio::post(io(), [impl] { impl->timer.cancel(); });
}

}  // namespace ns::xpc
