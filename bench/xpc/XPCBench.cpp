// The XPC stand-in against the plain socket it runs on, measured in interleaved pairs (tests/support/PairedRuns.h).
//   call        a small synchronous call on an open connection vs a ping-pong of the same frame
//               (same process: two threads; two processes: a served child)
//   connect     connect + one call + close vs raw connect + one round trip + close
//   parallel16  16 connections calling at once vs 16 sockets ping-ponging at once
//   payload1M   a call carrying 1 MB vs a 1 MB ping-pong
// Wall times per iteration, with the CPU times of this process and of the served child beside them.
// Usage: bench_xpc [pairs [name part]]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <new>
#include <thread>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Frameworks/XPC/XPCWire.h"
#include "tests/support/PairedRuns.h"

namespace {

std::atomic<size_t> allocations{0};

}  // namespace

// Counts allocations (the replaced operators pair malloc with free, which the compiler cannot see).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using benchpairs::EchoInterface;
using benchpairs::EchoProtocol;
using Delegate = benchpairs::EchoDelegate;

const std::string kText = "kvmValueForKey:withReply: loglevel";

std::vector<uint8_t> callFrame(const std::string& text) {
    ns::xpc::Message m;
    m.kind = ns::xpc::MessageKind::Call;
    m.id = 1;
    m.selector = "echo:withReply:";
    m.arguments = {ns::Value(text)};
    m.wantsReply = true;
    auto bytes = *ns::xpc::encodeMessage(m);
    std::vector<uint8_t> frame(4 + bytes.size());
    for (int i = 0; i < 4; ++i) frame[size_t(i)] = uint8_t(bytes.size() >> (24 - 8 * i));
    std::copy(bytes.begin(), bytes.end(), frame.begin() + 4);
    return frame;
}

bool readAll(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
        ssize_t got = ::read(fd, b, n);
        if (got <= 0) return false;
        b += got;
        n -= size_t(got);
    }
    return true;
}

bool writeAll(int fd, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n) {
        ssize_t put = ::send(fd, b, n, MSG_NOSIGNAL);
        if (put <= 0) return false;
        b += put;
        n -= size_t(put);
    }
    return true;
}

// Echoes length-prefixed frames until the peer closes; each frame goes back in one write, as the XPC layer
// sends its frames (two writes would wake the peer twice and flatter the reference).
void echoFrames(int fd) {
    std::vector<uint8_t> frame;
    for (;;) {
        uint8_t header[4];
        if (!readAll(fd, header, 4)) break;
        size_t n = (size_t(header[0]) << 24) | (size_t(header[1]) << 16) | (size_t(header[2]) << 8) | header[3];
        frame.resize(4 + n);
        std::copy(header, header + 4, frame.begin());
        if (!readAll(fd, frame.data() + 4, n) || !writeAll(fd, frame.data(), frame.size())) break;
    }
    ::close(fd);
}

// One round trip of `frame` on `fd`.
bool pingPong(int fd, const std::vector<uint8_t>& frame, std::vector<uint8_t>& back) {
    back.resize(frame.size());
    return writeAll(fd, frame.data(), frame.size()) && readAll(fd, back.data(), back.size());
}

int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A raw echo server at `path`: a thread per connection for long-lived ones, or the accepting thread
// itself for the connect + round trip + close reference.
void serveRaw(const std::string& path, bool threadPerConnection) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, SOMAXCONN);
    std::thread([listener, threadPerConnection] {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (threadPerConnection)
                std::thread(echoFrames, fd).detach();
            else
                echoFrames(fd);  // one short connection at a time: no thread start in the reference
        }
    }).detach();
}

const char* kLocalService = "com.brellix.bench.local";
const char* kRemoteService = "com.brellix.bench.remote";

std::shared_ptr<ns::NSXPCListener> publish(const char* name, std::shared_ptr<Delegate> delegate) {
    auto listener = ns::NSXPCListener::listenerWithMachServiceName(name);
    listener->setDelegate(delegate);
    ns::ErrorPtr error;
    if (!listener->resume(&error)) {
        std::cerr << "cannot publish " << name << ": " << (error ? error->description() : "") << "\n";
        std::exit(1);
    }
    return listener;
}

std::shared_ptr<ns::NSXPCConnection> connect(const char* name) {
    // Chosen once: a system call per connection of the bench's own would be charged to the subject.
    static const uint64_t options = ::geteuid() == 0 ? ns::NSXPCConnectionPrivileged : 0;
    auto c = ns::NSXPCConnection::connectionWithMachServiceName(name, options);
    c->setRemoteObjectInterface(EchoInterface());
    c->resume();
    return c;
}

bool call(const std::shared_ptr<EchoProtocol>& proxy, const std::string& text) {
    bool ok = false;
    proxy->echo(text, [&](std::string s) { ok = s.size() == text.size(); });
    return ok;
}

std::shared_ptr<EchoProtocol> syncProxy(const std::shared_ptr<ns::NSXPCConnection>& c) {
    return c->synchronousRemoteObjectProxyWithErrorHandler<EchoProtocol>([](ns::ErrorPtr e) {
        std::cerr << "call failed: " << e->description() << "\n";
        std::exit(1);
    });
}

std::string only;  // runs only the scenarios whose name holds this text

// Wall times per iteration, with this process's CPU time beside them and, for the scenarios with a served
// child, the child's.
void pairs(const char* name, size_t count, size_t n, const std::function<void()>& reference,
           const std::function<void()>& subject, pid_t served = 0) {
    if (std::string(name).find(only) == std::string::npos) return;
    benchpairs::printPairs(name, count, benchpairs::runPairs(count, n, reference, subject, served), served != 0);
}

int serve(const std::string& root) {
    ::setenv("BX_XPC_ROOT", root.c_str(), 1);
    auto delegate = std::make_shared<Delegate>();
    auto listener = publish(kRemoteService, delegate);
    serveRaw(root + "/raw.sock", true);
    serveRaw(root + "/short.sock", false);
    std::cout << "ready" << std::endl;
    char buffer[16];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

}  // namespace

static int runProgram(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
    size_t count = argc > 1 ? size_t(std::atol(argv[1])) : 21;
    if (argc > 2) only = argv[2];

    char pattern[] = "/tmp/bxxpc-bench-XXXXXX";
    std::string root = ::mkdtemp(pattern);
    ::chmod(root.c_str(), 0755);
    ::setenv("BX_XPC_ROOT", root.c_str(), 1);

    // The served child: an XPC listener and a raw echo server side by side.
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 1;
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::execl("/proc/self/exe", argv[0], "--serve", root.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    char ready[8] = {};
    if (!readAll(fromChild[0], ready, 6)) return 1;

    auto delegate = std::make_shared<Delegate>();
    auto local = publish(kLocalService, delegate);
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    std::thread(echoFrames, pair[1]).detach();
    const std::string rawPath = root + "/raw.sock";
    int rawRemote = connectTo(rawPath);

    const auto frame = callFrame(kText);
    std::vector<uint8_t> back;
    std::string loadBefore = benchpairs::loadAverage();
    std::printf("load average before: %s\n", loadBefore.c_str());

    if (only.empty()) {
        ns::xpc::Message callMessage = *ns::xpc::decodeMessage(std::vector<uint8_t>(frame.begin() + 4, frame.end()));
        ns::xpc::Message reply;
        reply.kind = ns::xpc::MessageKind::Reply;
        reply.id = 1;
        reply.arguments = {ns::Value(kText)};
        size_t replySize = ns::xpc::encodeMessage(reply)->size() + 4;
        size_t n = 200000;
        size_t before = allocations;
        double codec = benchpairs::perIteration(n, [&] {
                           auto c = ns::xpc::decodeMessage(*ns::xpc::encodeMessage(callMessage));
                           auto r = ns::xpc::decodeMessage(*ns::xpc::encodeMessage(reply));
                           if (!c || !r) std::exit(1);
                       }).wall;
        std::printf(
            "codec: call frame %zu bytes, reply frame %zu bytes; encode+decode of a call and its reply %.2f us, "
            "%.1f allocations\n",
            frame.size(), replySize, codec * 1e6, double(allocations - before) / double(n));
    }

    auto localConnection = connect(kLocalService);
    auto localProxy = syncProxy(localConnection);
    auto remoteConnection = connect(kRemoteService);
    auto remoteProxy = syncProxy(remoteConnection);
    if (only.empty()) {
        size_t n = 20000;
        size_t before = allocations;
        for (size_t i = 0; i < n; ++i) call(localProxy, kText);
        std::printf("allocations per call, both ends in one process: %.1f\n", double(allocations - before) / double(n));
        before = allocations;
        for (size_t i = 0; i < n; ++i) call(remoteProxy, kText);
        std::printf("allocations per call, client end only: %.1f\n", double(allocations - before) / double(n));
    }

    pairs(
        "call, same process", count, 2000, [&] { pingPong(pair[0], frame, back); }, [&] { call(localProxy, kText); });
    pairs(
        "call, two processes", count, 2000, [&] { pingPong(rawRemote, frame, back); },
        [&] { call(remoteProxy, kText); }, child);
    pairs(
        "connect+call+close", count, 300,
        [&] {
            int fd = connectTo(root + "/short.sock");
            pingPong(fd, frame, back);
            ::close(fd);
        },
        [&] {
            auto c = connect(kRemoteService);
            call(syncProxy(c), kText);
            c->invalidate();
        },
        child);
    {
        constexpr int kThreads = 16;
        constexpr size_t kCalls = 200;
        std::vector<int> rawFds;
        std::vector<std::shared_ptr<ns::NSXPCConnection>> connections;
        std::vector<std::shared_ptr<EchoProtocol>> proxies;
        for (int t = 0; t < kThreads; ++t) {
            rawFds.push_back(connectTo(rawPath));
            connections.push_back(connect(kRemoteService));
            proxies.push_back(syncProxy(connections.back()));
        }
        auto inParallel = [&](const std::function<void(int)>& body) {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    std::vector<uint8_t> mine;
                    for (size_t i = 0; i < kCalls; ++i) body(t);
                });
            for (auto& t : threads) t.join();
        };
        pairs(
            "parallel16 (per round)", count, 1,
            [&] {
                inParallel([&](int t) {
                    std::vector<uint8_t> b;
                    pingPong(rawFds[size_t(t)], frame, b);
                });
            },
            [&] { inParallel([&](int t) { call(proxies[size_t(t)], kText); }); }, child);
        for (auto& c : connections) c->invalidate();
        for (int fd : rawFds) ::close(fd);
    }
    {
        std::string big(1024 * 1024, 'x');
        for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
        auto bigFrame = callFrame(big);
        pairs(
            "payload1M, two procs", count, 10, [&] { pingPong(rawRemote, bigFrame, back); },
            [&] { call(remoteProxy, big); }, child);
    }

    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    localConnection->invalidate();
    remoteConnection->invalidate();
    ::close(rawRemote);
    ::close(toChild[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}

int main(int argc, char** argv) {
    // Both ends with the daemon's malloc settings (qvagentd/main.cpp), as the agent runs them.
    lifetime::Program program(argc, argv,
                              {.mallocArenas = 1,
                               .mallocMmapThreshold = lifetime::Program::kKeptMmapThreshold,
                               .mallocTrimThreshold = lifetime::Program::kKeptTrimThreshold});
    program.exit(runProgram(argc, argv));
}
