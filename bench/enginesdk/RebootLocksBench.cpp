// Reboot locks through the engine SDK on the engine SDK test daemon (its version 1.5 class, reboot control
// the recording double), in interleaved pairs; the ratio is the median of the per-pair ratios.
// 1. A prevent lock acquired and released through the C functions against two bare connect + call + close
//    of the same messages.
// 2. A control lock's outcome from reboot control's call of the completion until the engine's procedure ran,
//    against one connect + one-way call + close to a listener until the listener has it. The requests are
//    made before each timed call.
// Usage: bench_enginesdk_reboot_locks [pairs [iterations per block]]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/bxEngineSDK.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/EngineServiceName.h"
#include "tests/support/FixedLog.h"
#include "tests/support/OwnDomainListener.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/TestBundle.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts what arrived, for both sides of the second pair.
struct Arrivals {
    // Guards count. engineBlock also takes it directly to read the count between waits.
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t count = 0;
    void add() {
        std::lock_guard lock(mutex);
        ++count;
        changed.notify_all();
    }
    // Compares the running total with a target, so an arrival that came before the wait is not
    // lost: with count already at 5, waitFor(5) returns at once.
    void waitFor(uint64_t target) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return count >= target; });
    }
};

// Ignores the outcome's contents and only counts it, so the floor measures delivery alone. It
// keeps a reference, so the Arrivals must outlive it.
class Receiver final : public RebootLockRequestProtocol {
public:
    explicit Receiver(Arrivals& arrivals) : arrivals_(arrivals) {}
    void acquireRebootLockRequestCompleted(const ns::UUID&, const std::optional<ns::UUID>&, const ns::Value&,
                                           const ns::ErrorPtr&) override {
        arrivals_.add();
    }

private:
    Arrivals& arrivals_;
};

// One receiver serves every accepted connection. The floor opens a new connection for each call,
// and all of them add to the same count.
class ReceiverDelegate final : public ns::NSXPCListenerDelegate {
public:
    explicit ReceiverDelegate(std::shared_ptr<Receiver> receiver) : receiver_(std::move(receiver)) {}
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        // The interface and the object are set before resume, so that no message is handled before
        // there is something to receive it.
        connection->setExportedInterface(RebootLockRequestProtocolInterface());
        connection->setExportedObject<RebootLockRequestProtocol>(receiver_);
        connection->resume();
        return true;
    }

private:
    std::shared_ptr<Receiver> receiver_;
};

// The engine's side of the second measurement; userData is the Arrivals named in the request. The
// lock is released before the arrival is counted, so the timed part in engineBlock includes that
// release. An outcome without a lock is still counted, which lets the waiting block go on.
void procedure(QVRebootLockHandle lock, uint32_t, void* userData) {
    if (lock) ReleaseRebootLock(lock);
    static_cast<Arrivals*>(userData)->add();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int run(int argc, char** argv) {
    const size_t pairs = argc > 1 ? size_t(std::atol(argv[1])) : 21;
    const size_t perBlock = argc > 2 ? size_t(std::atol(argv[2])) : 200;

    bxtest::TemporaryDomain domain;  // the run's own names
    enginesdktest::EngineSDKTestDaemon daemon;
    const auto endpoint = daemon.endpoint("EngineSDKV1_5");
    const auto interface = daemon.interface("EngineSDKV1_5");
    // The same serving class under its service name, for the C functions; the bare calls connect
    // through the endpoint above. It has to stay alive for as long as C calls are made.
    const bxtest::OwnDomainListener named(bxtest::engineServiceName("EngineSDKProtocolv1_5"),
                                          daemon.delegate("EngineSDKV1_5"));
    bool ok = true;

    // ---- 1: prevent lock acquire + release ----
    auto bareCall = [&](const std::function<void(EngineSDKProtocolv1_5&)>& send) {
        auto c = ns::NSXPCConnection::connectionWithListenerEndpoint(endpoint);
        c->setRemoteObjectInterface(interface);
        c->resume();
        // The proxy is synchronous: the reply or the error handler has run when send returns. That
        // is why the reply blocks may write to locals by reference and the connection can be
        // closed right after.
        send(
            *c->synchronousRemoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_5>([&](ns::ErrorPtr) { ok = false; }));
        c->invalidate();
    };
    auto bare = [&] {
        std::optional<ns::UUID> id;
        bareCall([&](EngineSDKProtocolv1_5& p) {
            p.acquireRebootPreventLock(60, [&](std::optional<ns::UUID> i, ns::Value, ns::ErrorPtr) { id = i; });
        });
        bareCall([&](EngineSDKProtocolv1_5& p) {
            // If the acquire brought no id, a default UUID is sent, so the iteration still makes
            // its second call.
            p.releaseRebootLock(id.value_or(ns::UUID()), [&](ns::ErrorPtr e) { ok = ok && !e; });
        });
    };
    auto framework = [&] {
        QVRebootLockHandle lock = nullptr;
        // The chain stops at the first failure: a lock is released only if it was acquired. Once
        // ok is false, later iterations make no calls and run ends with 1.
        ok = ok && AcquireRebootPreventLock(60, &lock) == 0 && ReleaseRebootLock(lock) == 0;
    };
    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto prevent = benchpairs::runPairs(pairs, perBlock, bare, framework);
    benchpairs::printPairs("prevent lock acquire + release through the C functions", pairs, prevent);

    // ---- 2: a control lock's outcome ----
    Arrivals floorArrivals, engineArrivals;
    auto receiver = std::make_shared<Receiver>(floorArrivals);
    // Kept in a local for the listener's whole life, because the listener holds its delegate only
    // weakly.
    auto delegate = std::make_shared<ReceiverDelegate>(receiver);
    auto listener = ns::NSXPCListener::anonymousListener();
    listener->setDelegate(delegate);
    listener->resume();
    const auto callbackInterface = RebootLockRequestProtocolInterface();
    // Index of the control request to complete next. Each engineBlock iteration makes one request
    // and completes it, so the index runs on across blocks: with 200 iterations the warm-up uses 0
    // to 199 and the first pair 200 to 399.
    size_t completions = 0;
    uint64_t target = 0;  // what the floor's listener has had
    auto floorBlock = [&] {
        const auto start = Clock::now();
        for (size_t i = 0; i < perBlock; ++i) {
            auto c = ns::NSXPCConnection::connectionWithListenerEndpoint(listener->endpoint());
            c->setRemoteObjectInterface(callbackInterface);
            c->resume();
            c->remoteObjectProxyWithErrorHandler<RebootLockRequestProtocol>([&](ns::ErrorPtr) {
                 ok = false;
             })->acquireRebootLockRequestCompleted(ns::UUID::random(), ns::UUID::random(), ns::Value(), nullptr);
            // The call is one-way, so its return does not show that it arrived. Waiting here puts
            // the delivery into the timing and keeps the connection open until the message is in.
            floorArrivals.waitFor(target + 1);
            ++target;
            c->invalidate();
        }
        return seconds(Clock::now() - start) / double(perBlock);
    };
    auto engineBlock = [&] {
        // Adds up only the stretches from completion to procedure. The request before each one
        // stays out, unlike in floorBlock, where the whole loop is timed.
        Clock::duration timed{};
        for (size_t i = 0; i < perBlock; ++i) {
            const QVAcquireRebootControlRequest request{const_cast<char*>("bench"), 60, 60, procedure, &engineArrivals};
            ok = ok && AcquireRebootControlLock(&request) == 0;
            uint64_t expected;
            {
                std::lock_guard lock(engineArrivals.mutex);
                // Read before the completion is called; read afterwards, it could already include
                // this outcome and the wait would be for one too many. After 3 outcomes expected
                // is 4.
                expected = engineArrivals.count + 1;
            }
            const auto start = Clock::now();
            ok = ok &&
                 daemon.doubles().completeControlLock(completions++, 1, pk::CGuid(), pk::CUtcDateTime::MinValue()) == 0;
            engineArrivals.waitFor(expected);
            timed += Clock::now() - start;
        }
        return seconds(timed) / double(perBlock);
    };
    // One untimed round of each, so first-use costs stay out of the first pair. The counters above
    // live outside the blocks because they must carry on from here.
    floorBlock();
    engineBlock();
    std::vector<double> ratios, floors, subjects;
    for (size_t p = 0; p < pairs; ++p) {
        floors.push_back(floorBlock());
        subjects.push_back(engineBlock());
        // Each ratio comes from two neighbouring blocks, so a slow change in machine load touches
        // both of its sides.
        ratios.push_back(subjects.back() / floors.back());
    }
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    double low = ratios.front(), high = ratios.front();
    for (double r : ratios) low = std::min(low, r), high = std::max(high, r);
    // The ratio printed is not the quotient of the two medians beside it. Floors of 10, 20 and 40
    // with subjects of 20, 20 and 120 give ratios 2, 1 and 3, so 2.00x, although both medians are
    // 20.
    std::printf(
        "control lock outcome to the engine's procedure (%zu pairs): floor %.1f us, subject %.1f us, ratio "
        "%.2fx (pairs %.2f-%.2f)\n",
        pairs, benchpairs::median(floors) * 1e6, benchpairs::median(subjects) * 1e6, benchpairs::median(ratios), low,
        high);
    listener->invalidate();
    // Covers both measurements. Their figures are already printed by now, so the exit code is what
    // tells whether they count.
    if (!ok) {
        std::fprintf(stderr, "a call failed\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(run(argc, argv));
}
