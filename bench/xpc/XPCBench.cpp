// The XPC stand-in against the plain socket it runs on: a small synchronous call on an open connection,
// the per-call pattern of the service clients (open, one call, close), parallel connections, and the
// property-list cost of one message. The reference is a ping-pong of the same bytes between two threads.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Frameworks/XPC/XPCWire.h"

namespace {

class EchoProtocol {
 public:
  virtual ~EchoProtocol() = default;
  virtual void echo(const std::string& text, std::function<void(std::string)> reply) = 0;
};

class EchoProxy final : public EchoProtocol, public ns::NSXPCProxy {
 public:
  using NSXPCProxy::NSXPCProxy;
  void echo(const std::string& text, std::function<void(std::string)> reply) override {
    invoke("echo:withReply:", std::move(reply), text);
  }
};

std::shared_ptr<ns::NSXPCInterface> EchoInterface() {
  auto i = ns::NSXPCInterface::interfaceWithProtocol<EchoProtocol, EchoProxy>("EchoProtocol");
  i->addMethod("echo:withReply:", &EchoProtocol::echo);
  return i;
}

class Echo final : public EchoProtocol {
 public:
  void echo(const std::string& text, std::function<void(std::string)> reply) override { reply(text); }
};

class Delegate final : public ns::NSXPCListenerDelegate {
 public:
  bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> c) override {
    c->setExportedInterface(EchoInterface());
    c->setExportedObject<EchoProtocol>(std::make_shared<Echo>());
    c->resume();
    return true;
  }
};

const std::string kText = "kvmValueForKey:withReply: loglevel";

struct Service {
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
  std::shared_ptr<ns::NSXPCListener> listener = ns::NSXPCListener::listenerWithMachServiceName("com.brellix.bench.echo");
  Service() {
    listener->setDelegate(delegate);
    listener->resume();
  }
};

Service& service() {
  static Service s;
  return s;
}

std::shared_ptr<ns::NSXPCConnection> connect() {
  auto c = ns::NSXPCConnection::connectionWithMachServiceName("com.brellix.bench.echo", ns::NSXPCConnectionPrivileged);
  c->setRemoteObjectInterface(EchoInterface());
  c->resume();
  return c;
}

size_t callFrameSize() {
  ns::xpc::Message m;
  m.kind = ns::xpc::MessageKind::Call;
  m.id = 1;
  m.selector = "echo:withReply:";
  m.arguments = {ns::Value(kText)};
  m.wantsReply = true;
  return ns::xpc::encodeMessage(m)->size() + 4;
}

void BM_SocketPingPong(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  size_t size = callFrameSize();
  std::thread peer([fd = fds[1], size] {
    std::vector<char> buffer(size);
    for (;;) {
      size_t got = 0;
      while (got < size) {
        ssize_t n = ::read(fd, buffer.data() + got, size - got);
        if (n <= 0) return;
        got += size_t(n);
      }
      if (::write(fd, buffer.data(), size) != ssize_t(size)) return;
    }
  });
  std::vector<char> buffer(size, 'x');
  for (auto _ : state) {
    if (::write(fds[0], buffer.data(), size) != ssize_t(size)) break;
    size_t got = 0;
    while (got < size) got += size_t(::read(fds[0], buffer.data() + got, size - got));
  }
  ::shutdown(fds[0], SHUT_RDWR);
  peer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.counters["bytes"] = double(size);
}
BENCHMARK(BM_SocketPingPong)->UseRealTime();

void BM_MessageEncodeDecode(benchmark::State& state) {
  ns::xpc::Message m;
  m.kind = ns::xpc::MessageKind::Call;
  m.id = 1;
  m.selector = "echo:withReply:";
  m.arguments = {ns::Value(kText)};
  m.wantsReply = true;
  for (auto _ : state) {
    auto bytes = ns::xpc::encodeMessage(m);
    auto back = ns::xpc::decodeMessage(*bytes);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_MessageEncodeDecode);

void BM_SyncCallOnOpenConnection(benchmark::State& state) {
  service();
  auto c = connect();
  auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler<EchoProtocol>([](ns::ErrorPtr) {});
  std::string out;
  for (auto _ : state) proxy->echo(kText, [&](std::string s) { out = std::move(s); });
  c->invalidate();
  if (out != kText) state.SkipWithError("no reply");
}
BENCHMARK(BM_SyncCallOnOpenConnection)->UseRealTime();

void BM_OpenCallClose(benchmark::State& state) {
  service();
  std::string out;
  for (auto _ : state) {
    auto c = connect();
    c->synchronousRemoteObjectProxyWithErrorHandler<EchoProtocol>([](ns::ErrorPtr) {})->echo(
        kText, [&](std::string s) { out = std::move(s); });
    c->invalidate();
  }
  if (out != kText) state.SkipWithError("no reply");
}
BENCHMARK(BM_OpenCallClose)->UseRealTime();

void BM_ParallelConnections(benchmark::State& state) {
  service();
  auto c = connect();
  auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler<EchoProtocol>([](ns::ErrorPtr) {});
  for (auto _ : state) proxy->echo(kText, [](std::string) {});
  c->invalidate();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParallelConnections)->Threads(16)->UseRealTime();

}  // namespace

static int runProgram(int argc, char** argv) {
  char pattern[] = "/tmp/bxxpc-bench-XXXXXX";
  std::string root = ::mkdtemp(pattern);
  ::setenv("BX_XPC_ROOT", root.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}

int main(int argc, char** argv) {
  lifetime::Program program(argc, argv);
  program.exit(runProgram(argc, argv));
}
