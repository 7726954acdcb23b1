// One use of the sample's updater as the daemon makes it (findUpdaterBinary with its signature check,
// loadEngineUpdater, shortStatusPair, unload, and the process's end) against the floor: CommandLine
// starting the same program with a code, waiting for its registration, then one connection carrying
// shortStatusPair and unload, and the process's end. Also: how long after the registrar handed a
// registration over the start noticed it. Paired, interleaved runs.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "Mac/Common/Utility/CommandLine.h"
#include "qvagentd/Updater/UpdaterNotifications.h"
#include "tests/support/EngineServiceName.h"
#include "tests/support/FixedLog.h"
#include "tests/support/OwnDomainListener.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/TestBundle.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Expanded once per method of the protocol's list: types carries the parenthesised parameters,
// while the selector and whatever follows it are dropped. Each method becomes an empty override,
// so a stubbed call that takes a reply block never answers it.
#define BENCH_STUB(name, types, selector, ...) \
    void name types override {}
class SilentV1_0 : public EngineSDKProtocolv1_0 {
public:
    ENGINESDK_PROTOCOL_V1_0_METHODS(BENCH_STUB)
};
#undef BENCH_STUB

// Registrations as the engine SDK service hands them on: to the notifications with the peer's pid, or to
// the floor's waiter.
struct Registrations {
    std::mutex mutex;
    std::condition_variable arrived;
    // Doubles as the switch between the two ways: while it locks, Service feeds the notifications,
    // and once it is reset, endpoints go into the map below. runProgram holds the owning pointer.
    std::weak_ptr<UpdaterNotifications> notifications;
    std::map<std::string, std::shared_ptr<const ns::NSXPCListenerEndpoint>> endpoints;  // the floor's
    // Written on the subject's path only, under the mutex, and read back there once
    // loadEngineUpdater has returned.
    Clock::time_point lastHandedOver;
};

class Service final : public SilentV1_0 {
public:
    Service(std::shared_ptr<Registrations> registrations, pid_t peer)
        : registrations_(std::move(registrations)), peer_(peer) {}
    void registerUpdater(const std::string& code, const Endpoint& endpoint, DictionaryReply reply) override {
        if (auto notifications = registrations_->notifications.lock()) {
            {
                std::lock_guard lock(registrations_->mutex);
                // Stamped before updateRunning, since that call may wake the waiting start at
                // once; stamped later, the start could read the previous run's time.
                registrations_->lastHandedOver = Clock::now();
            }
            // A code that does not parse as a UUID is passed to nobody, yet the reply below still
            // reports 0.
            if (auto id = ns::UUID::fromString(code)) notifications->updateRunning(*id, endpoint, peer_);
        } else {
            std::lock_guard lock(registrations_->mutex);
            registrations_->endpoints[code] = endpoint;
            // The endpoint is stored before the wake-up and under the same lock, so the floor's
            // waiter finds it when its condition is checked again.
            registrations_->arrived.notify_all();
        }
        reply(ns::Dictionary{{"Error", ns::Value(int64_t{0})}});
    }

private:
    std::shared_ptr<Registrations> registrations_;
    pid_t peer_;
};

class Registrar final : public ns::NSXPCListenerDelegate {
public:
    explicit Registrar(std::shared_ptr<Registrations> registrations) : registrations_(std::move(registrations)) {}
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(EngineSDKProtocolv1_0Interface());
        // One Service per connection, because the pid it passes on is that of this connection's
        // peer.
        connection->setExportedObject<EngineSDKProtocolv1_0>(
            std::make_shared<Service>(registrations_, connection->processIdentifier()));
        // Interface and object are set first, as messages can arrive from here on.
        connection->resume();
        return true;
    }

private:
    std::shared_ptr<Registrations> registrations_;
};

// Until the process has ended (a pidfd becomes readable then).
void awaitEnd(pid_t pid) {
    // A process that has ended but is not yet reaped still opens, and its descriptor is readable
    // at once.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;  // already gone
    pollfd one{fd, POLLIN, 0};
    ::poll(&one, 1, 30'000);
    ::close(fd);
}

// The exit status tells the failing step: 1 no temporary folder, 2 updater not found or not
// loaded, 3 no status in the subject, 4 no status in the floor.
int runProgram(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 11;
    const size_t perRun = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5;
    ::setenv("BX_CODESIGN_ANCHORS_DIR", (fs::path(DEVELOPMENT_IDENTITY) / "anchors").c_str(), 1);
    char pattern[] = "/tmp/bench-updater.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path engines = fs::path(pattern) / "Engines";
    // The folder carries the name that the subject passes to findUpdaterBinary, under the root
    // that enginesFolder returns.
    const fs::path updater = engines / "BXSAMPLE/Updater";
    fs::create_directories(updater.parent_path());
    fs::copy_file(SAMPLE_UPDATER, updater);

    // The updater finds the registrar by the name it looks version 1.0 up by, in the run's own domain.
    bxtest::TemporaryDomain domain;
    auto registrations = std::make_shared<Registrations>();
    // Published before any updater is started, since a started updater looks this name up to
    // register.
    auto registrar = std::make_unique<bxtest::OwnDomainListener>(bxtest::engineServiceName("EngineSDKProtocolv1_0"),
                                                                 std::make_shared<Registrar>(registrations));

    UpdaterNotificationsParts parts = UpdaterNotificationsParts::platform();
    parts.hasPolicy = [] { return true; };
    // An engaged but default-filled result, which differs from nullopt, the answer for having no
    // signer information.
    parts.signerInfo = [](const std::string&) -> std::optional<ak::policy::CSignerInfo> {
        return ak::policy::CSignerInfo{};
    };
    parts.enginesFolder = [engines]() -> std::optional<fs::path> { return engines; };
    auto notifications = std::make_shared<UpdaterNotifications>(parts);

    std::vector<double> noticed;
    // Sets the weak pointer on every run, because the floor clears it and the two are interleaved.
    const auto subject = [&] {
        registrations->notifications = notifications;
        const auto found = notifications->findUpdaterBinary("BXSAMPLE");
        auto calls = found ? notifications->loadEngineUpdater(*found) : nullptr;
        if (!calls) std::exit(2);
        {
            std::lock_guard lock(registrations->mutex);
            // Taken right after loadEngineUpdater returns, so it spans updateRunning's work, the
            // wake-up and the rest of the load. Kept in seconds; 0.002 is printed as 2.000 ms.
            noticed.push_back(std::chrono::duration<double>(Clock::now() - registrations->lastHandedOver).count());
        }
        if (!calls->shortStatusPair()) std::exit(3);
        calls->unload();
        // Keeps the process's end inside the measured run and stops this updater from overlapping
        // the next one.
        awaitEnd(calls->peer());
    };
    const auto floor = [&] {
        registrations->notifications.reset();
        // A fresh code per run, so the wait below cannot be satisfied by another run's
        // registration.
        const std::string code = ns::UUID::random().UUIDString();
        auto process = std::make_shared<CommandLine>();
        // run returns only when the process has ended, so it needs its own thread while this one
        // talks to the updater. The captured locals stay valid because of the join below.
        std::thread run([&] { process->run(ns::URL::fileURLWithPath(updater.string()), {{"--verification", code}}); });
        std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint;
        {
            std::unique_lock lock(registrations->mutex);
            // The condition looks for this run's code, so a registration that came before the wait
            // is not missed and a spurious wake-up does no harm.
            registrations->arrived.wait(lock, [&] { return registrations->endpoints.count(code) != 0; });
            endpoint = registrations->endpoints[code];
            registrations->endpoints.erase(code);
        }
        auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(endpoint);
        connection->setRemoteObjectInterface(EngineUpdateProtocolInterface());
        connection->resume();
        auto proxy =
            connection->synchronousRemoteObjectProxyWithErrorHandler<EngineUpdateProtocol>([](ns::ErrorPtr) {});
        bool answered = false;
        // The proxy is synchronous, so the block has run before the next line and may write to a
        // local. On an error the empty handler runs instead and answered stays false.
        proxy->shortStatusPair([&](ns::Dictionary) { answered = true; });
        proxy->unload([](ns::Dictionary) {});
        connection->invalidate();
        run.join();  // the process has ended
        if (!answered) std::exit(4);
    };
    // The floor goes first, as the reference, and the subject second; swapping them would turn the
    // comparison round.
    const auto result = benchpairs::runPairs(count, perRun, floor, subject);
    benchpairs::printPairs("sample updater use vs CommandLine + one connection", count, result);
    // Sorted so that back() is the maximum.
    std::sort(noticed.begin(), noticed.end());
    std::printf("registration noticed after: median %.3f ms, max %.3f ms (%zu starts); load %s\n",
                benchpairs::median(noticed) * 1000, noticed.back() * 1000, noticed.size(),
                benchpairs::loadAverage().c_str());
    registrar.reset();
    fs::remove_all(pattern);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    // The context is still alive while the runs use it, and the returned number becomes the exit
    // status.
    program.exit(runProgram(argc, argv));
}
