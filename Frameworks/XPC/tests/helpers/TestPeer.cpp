// The other processes of the stand-in's tests: a named service, an anonymous listener that hands its
// endpoint to a broker, a client that reports who the service saw, and an XPC service of a bundle.
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/XPCWire.h"
#include "Frameworks/XPC/tests/TestProtocol.h"

namespace {

void waitForStdinEof() {
    char buffer[64];
    while (::read(0, buffer, sizeof(buffer)) > 0) {
    }
}

std::shared_ptr<TestProtocol> syncProxy(const std::shared_ptr<ns::NSXPCConnection>& c, ns::ErrorPtr& error) {
    return c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([&error](ns::ErrorPtr e) { error = e; });
}

// Up to `count` non-blocking raw connections to a listener's socket (those that fail are left out).
std::vector<int> connectRaw(const std::string& path, long count) {
    std::vector<int> fds;
    for (long i = 0; i < count; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    return fds;
}

}  // namespace

static int runProgram(int argc, char** argv) {
    registerTestThing();
    if (std::getenv("BX_XPC_SERVICE_FD")) return ns::runXPCService(std::make_shared<TestDelegate>());
    if (argc < 2) return 2;
    // "as <uid> <mode> ...": the mode runs as another user (an attacker or a victim of the tests).
    if (std::string(argv[1]) == "as" && argc >= 4) {
        uid_t uid = uid_t(std::atol(argv[2]));
        rlimit files{8192, 8192};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 4;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 || ::setuid(uid) != 0) return 4;
        argv += 2;
        argc -= 2;
    }
    std::string mode = argv[1];
    if (mode == "squat" && argc == 4) {
        // Takes a domain folder's name first and listens at a service's name inside it.
        std::string folder = argv[2];
        if (::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 0777) != 0) return 5;
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = folder + "/" + argv[3];
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::chmod(path.c_str(), 0777) != 0 || ::listen(fd, 16) != 0)
            return 6;
        std::cout << "ready" << std::endl;
        for (;;) {
            pollfd fds[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) return 7;
            if (fds[1].revents & POLLIN) {
                int client = ::accept(fd, nullptr, nullptr);
                if (client >= 0) std::cout << "accepted" << std::endl;
            }
            if (fds[0].revents) {
                char buffer[64];
                if (::read(0, buffer, sizeof buffer) <= 0) return 0;
            }
        }
    }
    if (mode == "user-call" && argc == 3) {
        auto c = ns::NSXPCConnection::connectionWithMachServiceName(argv[2]);
        c->setRemoteObjectInterface(TestProtocolInterface());
        c->resume();
        ns::ErrorPtr error;
        std::string echoed;
        syncProxy(c, error)->echo("hello", [&](std::string s) { echoed = s; });
        c->invalidate();
        if (error)
            std::cout << "error " << error->code() << std::endl;
        else
            std::cout << "ok " << echoed << std::endl;
        return 0;
    }
    if (mode == "held-end" && argc == 3) {
        // Sends to a name held for a job that never publishes it, then ends while the sends wait.
        auto c = ns::NSXPCConnection::connectionWithMachServiceName(argv[2], ns::NSXPCConnectionPrivileged);
        c->setRemoteObjectInterface(TestProtocolInterface());
        c->resume();
        auto proxy = c->remoteObjectProxyWithErrorHandler<TestProtocol>([](ns::ErrorPtr) {});
        proxy->echo("held", [](std::string) { std::cout << "replied" << std::endl; });
        // A synchronous caller held on a pool thread, which the end must not wait for either.
        dispatch::Queue::global()->async([c] {
            ns::ErrorPtr error;
            syncProxy(c, error)->echo("held", [](std::string) {});
        });
        std::cout << "sent" << std::endl;
        waitForStdinEof();
        return 0;
    }
    if (mode == "cycles" && argc == 4) {
        // Connect, one call, close, as many times as asked: each result on a line, then the next cycle once
        // a line comes in.
        const long count = std::atol(argv[3]);
        for (long i = 0; i < count; ++i) {
            auto c = ns::NSXPCConnection::connectionWithMachServiceName(argv[2], ns::NSXPCConnectionPrivileged);
            c->setRemoteObjectInterface(TestProtocolInterface());
            c->resume();
            ns::ErrorPtr error;
            std::string echoed;
            syncProxy(c, error)->echo("cycle", [&](std::string s) { echoed = s; });
            c->invalidate();
            if (error)
                std::cout << "error " << error->code() << std::endl;
            else
                std::cout << "ok " << echoed << std::endl;
            std::string next;
            if (!std::getline(std::cin, next)) return 1;
        }
        return 0;
    }
    if (mode == "silent" && argc == 4) {
        // Opens connections that never send, then reports how many the listener has closed.
        std::string path = argv[2];
        long count = std::atol(argv[3]);
        std::vector<int> fds = connectRaw(path, count);
        std::cout << "opened " << fds.size() << std::endl;
        // Waits (in poll, no timer) until the listener has closed every one, or stdin closes.
        std::vector<bool> closed(fds.size(), false);
        size_t closedCount = 0;
        while (closedCount < fds.size()) {
            std::vector<pollfd> polls{{0, POLLIN, 0}};
            std::vector<size_t> index;
            for (size_t i = 0; i < fds.size(); ++i)
                if (!closed[i]) {
                    polls.push_back({fds[i], POLLIN | POLLRDHUP, 0});
                    index.push_back(i);
                }
            if (::poll(polls.data(), polls.size(), -1) < 0) return 7;
            if (polls[0].revents) return 0;
            for (size_t k = 1; k < polls.size(); ++k) {
                if (!polls[k].revents) continue;
                char buffer[256];
                ssize_t n;
                while ((n = ::read(polls[k].fd, buffer, sizeof buffer)) > 0) {
                }
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    closed[index[k - 1]] = true;
                    ++closedCount;
                    if (closedCount % 100 == 0 || closedCount == fds.size())
                        std::cout << "closed " << closedCount << std::endl;
                }
            }
        }
        waitForStdinEof();
        return 0;
    }
    if (mode == "flood" && argc == 5) {
        // Another user's attack on a service's memory and threads: <count> connections, each sending
        // frames of one <kind> and never reading what comes back. "bomb": one call of an unknown 300 KiB
        // selector and a million nulls ("nulls": 120,000, which decode); "echo": 64 calls echoing 256 KiB each; "half": the first half of
        // a 64 MiB frame. Reports "sent <frames written whole or in part>" and holds the connections until
        // stdin closes, then "closed <connections the service had closed>".
        const std::string path = argv[2];
        const long count = std::atol(argv[3]);
        const std::string kind = argv[4];
        std::vector<std::string> frames;
        auto frameOf = [](const std::vector<uint8_t>& payload) {
            std::string frame = {char(payload.size() >> 24), char(payload.size() >> 16), char(payload.size() >> 8),
                                 char(payload.size())};
            frame.append(payload.begin(), payload.end());
            return frame;
        };
        if (kind == "bomb" || kind == "nulls") {
            // Written by hand: the codec refuses to encode more than its values limit.
            std::vector<uint8_t> payload = {1, 1};  // a call, id 1
            auto varint = [&payload](size_t n) {
                for (; n >= 0x80; n >>= 7) payload.push_back(uint8_t((n & 0x7f) | 0x80));
                payload.push_back(uint8_t(n));
            };
            const std::string selector(300 * 1024, 's');
            varint(selector.size());
            payload.insert(payload.end(), selector.begin(), selector.end());
            payload.push_back(1);                                    // wants a reply
            payload.push_back(1);                                    // one argument: an array of a million nulls
            payload.push_back(0x0c);                                 // array
            const size_t nulls = kind == "bomb" ? 1000000 : 120000;  // past the values limit, or within it
            varint(nulls);
            payload.insert(payload.end(), nulls, uint8_t(1));
            frames.push_back(frameOf(payload));
        } else if (kind == "echo") {
            for (uint64_t id = 1; id <= 64; ++id) {
                ns::xpc::Message call;
                call.kind = ns::xpc::MessageKind::Call;
                call.id = id;
                call.selector = "echo:withReply:";
                call.wantsReply = true;
                call.arguments = {ns::Value(std::string(256 * 1024, 'e'))};
                frames.push_back(frameOf(*ns::xpc::encodeMessage(call)));
            }
        } else if (kind == "half") {
            const size_t length = 64u * 1024 * 1024;
            std::string frame = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
            frame.append(length / 2, '\x01');
            frames.push_back(frame);
        } else {
            return 2;
        }
        std::vector<int> fds = connectRaw(path, count);
        // Writes what each socket takes, for up to five seconds: a service that stops reading stops this.
        std::vector<size_t> frame(fds.size(), 0), offset(fds.size(), 0);
        size_t started = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (bool progress = true; progress && std::chrono::steady_clock::now() < until;) {
            progress = false;
            for (size_t i = 0; i < fds.size(); ++i) {
                while (frame[i] < frames.size()) {
                    const std::string& f = frames[frame[i]];
                    ssize_t n = ::send(fds[i], f.data() + offset[i], f.size() - offset[i], MSG_NOSIGNAL);
                    if (n <= 0) break;
                    if (offset[i] == 0) ++started;
                    offset[i] += size_t(n);
                    progress = true;
                    if (offset[i] == f.size()) {
                        ++frame[i];
                        offset[i] = 0;
                    }
                }
            }
            if (!progress) {
                ::usleep(50 * 1000);
                for (size_t i = 0; i < fds.size() && !progress; ++i) progress = frame[i] < frames.size();
            }
        }
        std::cout << "sent " << started << std::endl;
        waitForStdinEof();
        size_t closed = 0;
        for (int fd : fds) {
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) ++closed;
        }
        std::cout << "closed " << closed << std::endl;
        return 0;
    }
    if (mode == "raw-frame" && argc == 4) {
        // A client that is not the stand-in's codec: writes one frame (its payload given in hexadecimal) and
        // reports how the connection ended.
        std::string payload;
        for (const char* h = argv[3]; h[0] && h[1]; h += 2)
            payload.push_back(char(std::stoi(std::string(h, 2), nullptr, 16)));
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, argv[2], sizeof(address.sun_path) - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 5;
        std::string frame = {char(payload.size() >> 24), char(payload.size() >> 16), char(payload.size() >> 8),
                             char(payload.size())};
        frame += payload;
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) return 6;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
        }
        std::cout << (n == 0 ? "closed" : "read error") << std::endl;
        ::close(fd);
        return 0;
    }
    if (mode == "serve-named" && argc == 3) {
        auto delegate = std::make_shared<TestDelegate>();
        auto listener = ns::NSXPCListener::listenerWithMachServiceName(argv[2]);
        listener->setDelegate(delegate);
        ns::ErrorPtr error;
        if (!listener->resume(&error)) {
            std::cout << "error " << error->description() << std::endl;
            return 1;
        }
        std::cout << "ready " << ::getpid() << std::endl;
        waitForStdinEof();
        return 0;
    }
    if (mode == "serve-anon" && argc == 3) {
        auto delegate = std::make_shared<TestDelegate>();
        auto listener = ns::NSXPCListener::anonymousListener();
        listener->setDelegate(delegate);
        if (!listener->resume()) return 1;
        auto broker = ns::NSXPCConnection::connectionWithMachServiceName(argv[2], ns::NSXPCConnectionPrivileged);
        broker->setRemoteObjectInterface(TestProtocolInterface());
        broker->resume();
        ns::ErrorPtr error;
        bool stored = false;
        syncProxy(broker, error)->storeEndpoint(listener->endpoint(), [&](bool ok) { stored = ok; });
        broker->invalidate();
        if (!stored) return 1;
        std::cout << "ready " << ::getpid() << std::endl;
        waitForStdinEof();
        return 0;
    }
    if (mode == "whoami" && argc == 4) {
        uid_t uid = uid_t(std::atol(argv[3]));
        if (uid != ::geteuid()) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 || ::setuid(uid) != 0) return 4;
        }
        auto c = ns::NSXPCConnection::connectionWithMachServiceName(argv[2], ns::NSXPCConnectionPrivileged);
        c->setRemoteObjectInterface(TestProtocolInterface());
        c->resume();
        ns::ErrorPtr error;
        int64_t pid = -2, seenUid = -2;
        syncProxy(c, error)->whoAmI([&](int64_t p, int64_t u, std::string) {
            pid = p;
            seenUid = u;
        });
        c->invalidate();
        if (error) {
            std::cout << "error " << error->code() << std::endl;
            return 1;
        }
        std::cout << pid << " " << seenUid << std::endl;
        return 0;
    }
    if (mode == "bundle-call" && argc == 3) {
        auto c = ns::NSXPCConnection::connectionWithServiceName(argv[2]);
        c->setRemoteObjectInterface(TestProtocolInterface());
        c->resume();
        ns::ErrorPtr error;
        std::string echoed;
        syncProxy(c, error)->echo("hello", [&](std::string s) { echoed = s; });
        pid_t servicePid = c->processIdentifier();
        if (error) {
            std::cout << "error " << error->code() << std::endl;
            return 1;
        }
        std::cout << servicePid << " " << echoed << std::endl;
        // Connected until the test lets go: the service cannot idle out while other first users still come.
        waitForStdinEof();
        c->invalidate();
        return 0;
    }
    return 2;
}

// As an XPC service with $BX_XPC_TEST_SIGNAL_REPORT set: appends the signal mask and ignored signals it
// started with, read before anything else, to that file.
static void reportStartingSignals() {
    const char* report = std::getenv("BX_XPC_TEST_SIGNAL_REPORT");
    if (!report || !std::getenv("BX_XPC_SERVICE_FD")) return;
    std::ifstream status("/proc/self/status");
    std::ofstream out(report, std::ios::app);
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out << line << "\n";
}

int main(int argc, char** argv) {
    reportStartingSignals();
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
