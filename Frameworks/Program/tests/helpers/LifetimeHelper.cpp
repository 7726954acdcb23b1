// Programs for the program object's tests, one per mode (argv[1]). Each says "ready" on standard output
// when the test may act, and reports on standard output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/Semaphore.h"
#include "Frameworks/Dispatch/Source.h"
#include "Frameworks/Foundation/DistributedNotificationCenter.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Log/Log.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"

extern char** environ;

namespace {

class PingProtocol {
public:
    virtual ~PingProtocol() = default;
    virtual void ping(const std::string& text, std::function<void(std::string)> reply) = 0;
};

class PingProxy final : public PingProtocol, public ns::NSXPCProxy {
public:
    using NSXPCProxy::NSXPCProxy;
    void ping(const std::string& text, std::function<void(std::string)> reply) override {
        invoke("ping:withReply:", std::move(reply), text);
    }
};

std::shared_ptr<ns::NSXPCInterface> pingInterface() {
    auto i = ns::NSXPCInterface::interfaceWithProtocol<PingProtocol, PingProxy>("PingProtocol");
    i->addMethod("ping:withReply:", &PingProtocol::ping);
    return i;
}

class PingService final : public PingProtocol {
public:
    void ping(const std::string& text, std::function<void(std::string)> reply) override { reply(text); }
};

class PingDelegate final : public ns::NSXPCListenerDelegate {
public:
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> c) override {
        c->setExportedInterface(pingInterface());
        c->setExportedObject<PingProtocol>(std::make_shared<PingService>());
        c->resume();
        return true;
    }
};

void say(const std::string& line) { std::cout << line << std::endl; }

void waitForStdinEof() {
    char buffer[64];
    while (::read(0, buffer, sizeof(buffer)) > 0) {
    }
}

// An anonymous listener serving PingProtocol in this process, and a connection to it.
struct PingPair {
    std::shared_ptr<PingDelegate> delegate = std::make_shared<PingDelegate>();
    std::shared_ptr<ns::NSXPCListener> listener = ns::NSXPCListener::anonymousListener();
    std::shared_ptr<ns::NSXPCConnection> connection;

    bool open() {
        listener->setDelegate(delegate);
        if (!listener->resume()) return false;
        connection = ns::NSXPCConnection::connectionWithListenerEndpoint(listener->endpoint());
        connection->setRemoteObjectInterface(pingInterface());
        connection->resume();
        return true;
    }
    // One synchronous ping; false when the connection failed.
    bool ping() {
        bool failed = false, answered = false;
        connection->synchronousRemoteObjectProxyWithErrorHandler<PingProtocol>([&](ns::ErrorPtr) { failed = true; })
            ->ping("x", [&](std::string) { answered = true; });
        return answered && !failed;
    }
};

int threadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A client keeps calling while main returns: the end must stop it in order, and nothing it reaches
// may be destroyed under it.
int sendWhileMainReturns(lifetime::Program& program) {
    auto pair = std::make_shared<PingPair>();
    if (!pair->open() || !pair->ping()) return 1;
    auto sent = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 4; ++i)
        dispatch::Queue::global()->async([pair, sent] {
            while (pair->ping()) ++*sent;
        });
    while (sent->load() < 20) std::this_thread::yield();
    program.exit(0);
}

// Logs, listens and observes first, then takes SIGTERM with its own source: every SIGTERM is handled.
int countSignals(lifetime::Program& program) {
    oslog::write(oslog::defaultLog(), oslog::Type::Default, "signals helper starts");
    PingPair pair;
    if (!pair.open() || !pair.ping()) return 1;
    auto token = ns::DistributedNotificationCenter::defaultCenter().addObserverForName("com.example.none",
                                                                                       [](const ns::Notification&) {});
    auto queue = dispatch::Queue::createSerial("com.example.signals");
    unsigned long handled = 0;
    auto source = dispatch::Source::createSignal(SIGTERM, queue);
    source->setEventHandler([&] {
        handled += source->data();
        say("term " + std::to_string(handled));
    });
    source->resume();
    say("ready");
    waitForStdinEof();
    ns::DistributedNotificationCenter::defaultCenter().removeObserver(token);
    program.exit(0);
}

// A SIGCHLD source must leave children to waitpid.
int childStatus(lifetime::Program& program) {
    auto queue = dispatch::Queue::createSerial("com.example.children");
    auto arrived = dispatch::Semaphore::create(0);
    auto source = dispatch::Source::createSignal(SIGCHLD, queue);
    source->setEventHandler([&] { arrived->signal(); });
    source->resume();
    char shell[] = "/bin/sh", dashC[] = "-c", script[] = "exit 7";
    char* argv[] = {shell, dashC, script, nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    lifetime::setChildSignalDefaults(attributes);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return 1;
    if (!arrived->waitFor(std::chrono::seconds(20))) {
        say("no SIGCHLD");
        program.exit(1);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        say(std::string("waitpid: ") + std::strerror(errno));
        program.exit(1);
    }
    say("status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    program.exit(0);
}

}  // namespace

// The signal mask and ignored signals this process started with, before anything else ran.
static std::string startingSignals() {
    std::ifstream status("/proc/self/status");
    std::string line, out;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out += line + "\n";
    return out;
}

int main(int argc, char** argv) {
    const std::string started = startingSignals();
    lifetime::Program program(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "send-while-main-returns") return sendWhileMainReturns(program);
    if (mode == "signals") return countSignals(program);
    if (mode == "sigchld") return childStatus(program);
    if (mode == "starting-signals") {
        std::cout << started << std::flush;
        program.exit(0);
    }
    if (mode == "tool") {
        // No source of its own: SIGTERM ends it in order (the step below runs) with status 143.
        lifetime::atEnd(lifetime::Stage::program, [] { say("ended in order"); });
        dispatch::Queue::global()->async([] {});
        say("ready");
        waitForStdinEof();
        program.exit(0);
    }
    if (mode == "served") {
        // The same for a program in run(): SIGINT ends its run loop, the end follows.
        return program.run([] {
            lifetime::atEnd(lifetime::Stage::program, [] { say("ended in order"); });
            say("ready");
        });
    }
    if (mode == "signal-while-ending") {
        // Its shutdown requested with status 0, a SIGTERM comes while it ends: the signal's own end waits
        // for this one, then both leave with the requested status.
        return program.run([&program] {
            lifetime::atEnd(lifetime::Stage::program, [] {
                const int before = threadCount();
                ::kill(::getpid(), SIGTERM);
                // The signal is taken once its end thread exists (bounded: the status is what is checked).
                for (int i = 0; i < 1000 && threadCount() == before; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                say("ended in order");
            });
            program.requestShutdown(0);
        });
    }
    if (mode == "threads-after-end") {
        PingPair pair;
        if (!pair.open() || !pair.ping()) return 1;
        auto& center = ns::DistributedNotificationCenter::defaultCenter();
        auto token = center.addObserverForName("com.example.threads", [](const ns::Notification&) {});
        auto timer = dispatch::Source::createTimer(dispatch::Queue::createSerial("com.example.timer"));
        timer->setTimer(dispatch::wallNow() + std::chrono::hours(1), std::chrono::hours(1));
        timer->resume();
        oslog::write(oslog::defaultLog(), oslog::Type::Default, "threads helper");
        say("before " + std::to_string(threadCount()));
        program.end(0);
        say("after " + std::to_string(threadCount()));
        center.removeObserver(token);
        return 0;
    }
    if (mode == "cycle") {
        // One start and stop of the XPC and notification threads, with work in flight.
        PingPair pair;
        if (!pair.open() || !pair.ping()) return 1;
        auto& center = ns::DistributedNotificationCenter::defaultCenter();
        auto seen = dispatch::Semaphore::create(0);
        const std::string name = "com.example.cycle." + std::to_string(::getpid());
        center.addObserverForName(name, [seen](const ns::Notification&) { seen->signal(); });
        if (!center.postNotificationName(name) || !seen->waitFor(std::chrono::seconds(20))) return 1;
        dispatch::Queue::global()->async([pair = &pair] { pair->ping(); });
        program.exit(0);
    }
    if (mode == "stuck") {
        // A block that never returns keeps the end waiting: the watchdog ends the process with its status.
        auto never = dispatch::Semaphore::create(0);
        auto started = dispatch::Semaphore::create(0);
        dispatch::Queue::createSerial("com.example.stuck")->async([never, started] {
            started->signal();
            never->wait();
        });
        started->wait();
        program.exit(3);
    }
    if (mode == "throw") {
        dispatch::Queue::createSerial("com.example.throwing")->async([] { throw std::runtime_error("no luck"); });
        waitForStdinEof();
        program.exit(0);
    }
    return 64;
}
