// `bench_mqtt [pairs | idle | route [pairs] | route-idle]`: 1 KB publications at QoS 1, each answered after
// the broker's acknowledgement. Reference: the asynchronous client library publishing sequentially on its own
// connection. Subject: the MQTT service as the daemon calls it (a connection per call, sendResult:, close).
// Both to one mosquitto broker with TLS on a loopback port, in interleaved pairs (tests/support/PairedRuns.h).
// The program builds a bundle in a temporary folder (itself as the bundle's program, the service inside),
// starts the broker and runs itself there. With "idle" it counts what wakes the connected service in 60 s
// instead. With "route" the subject is the daemon's whole path: 2,000 queued files drained through an Mqtt
// route of the result queue, the daemon's publisher and its service manager; "route-idle" counts what wakes
// that daemon side (manager, watchdog, listener) in 60 s with the service connected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Common/AgentKit/results/FileTransferQueue.h"
#include "Ferrule/QVMQTTProtocol.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Utility/BXTimer.h"
#include "qvagentd/Mqtt/MQTTService.h"
#include "qvagentd/Mqtt/MqttClient.h"
#include "qvmqtt/Service/BrokerClient.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/Processes.h"
#include "tests/support/TestPki.h"

// Runs in two processes, told apart by one environment variable. The outer one lays out the
// bundle, certificates and broker, passes the port, CA path and root folder on through the
// environment, and starts its own copy. That copy picks a mode from its first argument and either
// compares two ways of publishing or counts context switches while nothing is sent. In the
// comparisons both sides share one failure flag, checked before any figures are printed, and the
// service's process id is fetched first so that its CPU time can be counted. The outer process
// then stops everything and passes on the copy's exit code.
extern char** environ;

namespace {

namespace fs = std::filesystem;
// Only its presence is tested, not its value.
constexpr const char* kInside = "BX_MQTT_BENCH_INSIDE";
// Publications for each side over a whole run, divided among the pairs: 20 pairs give 100 each,
// while 30 pairs give 66 each and so 1,980 in all.
constexpr size_t kPublications = 2000;

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next step uses it.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// One whole call as a client makes it: connect, send, wait, disconnect. The result tells three
// cases apart: "(error)" when no reply came, "(nil)" for a reply without a value, and otherwise
// the service's own text.
std::string sendThroughService(const std::string& topic, const ns::Data& payload) {
    // Built on the first call and kept, so the later calls measure the connection and not the
    // description of the protocol.
    static const auto interface = QVMQTTProtocolInterface();
    auto connection = ns::NSXPCConnection::connectionWithServiceName(std::string(kQVMQTTServiceName));
    connection->setRemoteObjectInterface(interface);
    connection->resume();
    std::string answer = "(error)";
    // The proxy is synchronous, so the reply block may write to a local by reference. The error
    // handler does nothing because the answer already holds "(error)".
    connection->synchronousRemoteObjectProxyWithErrorHandler<QVMQTTProtocol>([](ns::ErrorPtr) {})
        ->sendResult(topic, payload, [&answer](std::optional<std::string> reply) { answer = reply.value_or("(nil)"); });
    connection->invalidate();
    return answer;
}

// Voluntary and forced context switches of each thread of a process so far, by thread id.
std::map<std::string, long> contextSwitches(pid_t pid) {
    std::map<std::string, long> switches;
    std::error_code error;
    // The error argument makes a process that has gone give an empty map instead of an exception.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        // The entry is made before the file is read, so a thread that ends in between stays in the
        // map with 0.
        long& total = switches[task.path().filename().string()];
        // Both names must match at position 0, since the shorter one also occurs inside
        // "nonvoluntary_ctxt_switches:". Counts of 12 and 3 add up to 15 for the thread.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::strtol(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
    }
    return switches;
}

// Counts the entries of the task folder, one for each thread, and gives 0 when the folder cannot
// be opened.
int threadCount(pid_t pid) {
    int count = 0;
    std::error_code error;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        ++count;
    return count;
}

// The name is empty when the thread has ended by the time it is read; callers append the id, which
// still identifies it.
std::string threadName(pid_t pid, const std::string& thread) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + thread + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Context switches of each thread between two snapshots, by thread name and id, the busiest first.
std::string wakeupsByName(pid_t pid, const std::map<std::string, long>& before,
                          const std::map<std::string, long>& after, long& total) {
    std::map<std::string, long> byName;
    total = 0;
    for (const auto& [thread, count] : after) {
        // A thread missing from the first snapshot started later and counts from 0. One that went
        // from 40 to 52 adds 12. A thread that ended before the second snapshot is not counted.
        const auto old = before.find(thread);
        const long woke = count - (old == before.end() ? 0 : old->second);
        total += woke;
        if (woke > 0) byName[threadName(pid, thread) + "/" + thread] += woke;
    }
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& [name, count] : byName) sorted.emplace_back(count, name);
    // Sorting through reverse iterators puts the largest count first; equal counts come in
    // descending order of name.
    std::sort(sorted.rbegin(), sorted.rend());
    std::string text;
    for (const auto& [count, name] : sorted) text += " " + name + "=" + std::to_string(count);
    return text;
}

// Lets the manager stop a BXTimer through the watchdog interface it knows, and keeps the timer
// referenced for as long as the manager holds the watchdog.
class TimerWatchdog final : public qvagentd::MQTTWatchdog {
public:
    explicit TimerWatchdog(std::shared_ptr<BXTimer> timer) : timer_(std::move(timer)) {}
    void invalidate() override { timer_->invalidate(); }

private:
    std::shared_ptr<BXTimer> timer_;
};

// The daemon's side of an Mqtt route: its result queue with one Mqtt route, its publisher and its service
// manager (the daemon's watchdog timer, an engine SDK listener of its own, an in-memory diagnostics store).
// The reference: the library's own client on a connection of its own, trusting the broker's CA; none (and
// why, on standard error) when it cannot connect.
auto referenceClient(const std::string& url, const std::string& ca) {
    int64_t failure = 0;
    qvmqtt::BrokerLogin login;
    std::ifstream caFile(ca);
    // The PEM text goes in whole, as the login takes its anchors as text and not as a path.
    login.anchorsPem.assign(std::istreambuf_iterator<char>(caFile), {});
    // The converted address is dereferenced at once, so the url must be one that clientUri
    // accepts. The failure number is filled in for the message below.
    auto client = qvmqtt::BrokerClient::connect(*qvmqtt::clientUri(url), "bench-reference", login, {}, {}, failure);
    if (!client)
        std::fprintf(stderr, "bench_mqtt: the reference client failed with %lld\n", static_cast<long long>(failure));
    return client;
}

// Sets up the manager and starts the service for both modes. The idle mode returns before any
// queue, payload or reference client exists, so none of them can add wakeups to its count.
int route(bool idle, size_t pairs, const MQTTSettings& settings, const std::string& url, const std::string& ca) {
    auto listener = ns::NSXPCListener::anonymousListener();
    listener->resume();
    bxtest::MemoryConfigurationStore store;
    // Shared with the timer's callback, which holds its own reference and so can still count
    // safely whenever it runs.
    auto firings = std::make_shared<std::atomic<int>>(0);
    // Starts from the platform's parts and replaces those that would need a real daemon around
    // them.
    qvagentd::MQTTServiceParts parts = qvagentd::MQTTServiceParts::platform([](ns::Dictionary) {}, store.Low());
    // No policy is offered; the broker comes from the settings passed to startMQTTWithSettings
    // instead.
    parts.policy = [] { return std::optional<qvagentd::MQTTPolicy>(); };
    parts.environment = [] { return MQTTEnvironment("0A0B0C0D-1A1B-2C2D-3E3F-4A4B5C5D6E6F", "bench"); };
    parts.endpoint = [listener] { return listener->endpoint(); };
    parts.reportConnectFailure = [](const std::string&, const ak::policy::CPolicyInformation&,
                                    const std::vector<ak::policy::CMqttServer>&) {};
    // The daemon's watchdog, counted.
    parts.watchdog = [firings](int32_t period, std::function<void()> fire) -> std::shared_ptr<qvagentd::MQTTWatchdog> {
        // The count goes up before the manager's own callback runs, so a firing is counted
        // whatever that callback does.
        return std::make_shared<TimerWatchdog>(
            BXTimer::every(period, std::nullopt, "MQTTWatchdog", nullptr,
                           [firings, fire = std::move(fire)](const std::shared_ptr<BXTimer>&) {
                               ++*firings;
                               fire();
                           }));
    };
    auto manager = qvagentd::MQTTService::create(std::move(parts));
    if (!manager->startMQTTWithSettings(settings)) {
        std::fprintf(stderr, "bench_mqtt: the manager could not start the service\n");
        return 1;
    }
    const pid_t self = ::getpid();
    if (idle) {
        // Settle: the start's connections and the first connection change end.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // The counters are cumulative, so the firings, switches and CPU time of the start are
        // taken here and subtracted later.
        const int firedBefore = *firings;
        const auto before = contextSwitches(self);
        const double cpuBefore = benchpairs::processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        // Taken straight after the sleep, before looking up thread names adds switches of its own
        // to this thread.
        const auto after = contextSwitches(self);
        long total = 0;
        const std::string perThread = wakeupsByName(self, before, after, total);
        std::printf(
            "daemon side idle 60 s, service connected (status %s): watchdog fired %d times (period %d s), "
            "%ld context switches over %d threads:%s; %.3f ms CPU\n",
            manager->statusMQTT().c_str(), *firings - firedBefore, manager->watchdogInterval(), total,
            threadCount(self), perThread.c_str(), (benchpairs::processCpuSeconds() - cpuBefore) * 1000);
        return 0;
    }

    // The queues get a plain pointer to this publisher. It is declared here, outside the lambda
    // that creates them, so it outlives every one.
    qvagentd::MqttClient publisher(manager);
    const fs::path base = fs::path(std::getenv("BX_MQTT_BENCH_ROOT")) / "FTQ";
    const fs::path payloads = fs::path(std::getenv("BX_MQTT_BENCH_ROOT")) / "payloads";
    fs::create_directories(payloads);
    // Ten more than are measured: indices 0 to 9 serve the warm-up, and 10 to 2009 the pairs.
    std::vector<std::vector<uint8_t>> bytes(kPublications + 10);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Each payload is 1,024 copies of one letter, chosen by index: number 27 is all "b". The
        // file written next holds the same bytes, so both sides publish equal content.
        bytes[i].assign(1024, uint8_t('a' + i % 26));
        std::ofstream(payloads / (std::to_string(i) + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes[i].data()), std::streamsize(bytes[i].size()));
    }
    const pk::CGuid documentType = pk::CGuid(std::string("5C1A9E3B-7D24-4F6A-9B3E-2D8C4A1F6E07"));
    const auto mqttRoute =
        std::make_shared<const ak::policy::CCustomMqttResultRoute>(documentType, "bench/route", 86400);
    const ak::results::CFileTransferQueueConfig config({}, "bench", 1, 1, base.string());
    auto services = ak::results::CFileTransferQueueServices::Agent();
    // Replaces the agent's source of routes with one that returns just this route, whose document
    // type also selects the folder the files are put in.
    services.customRoutes = [mqttRoute] { return ak::results::CFileTransferQueueServices::Routes{mqttRoute}; };

    auto client = referenceClient(url, ca);
    if (!client) return 1;
    bool failed = false;
    uint64_t removed = 0;
    const auto referenceSide = [&](size_t first, size_t n) {
        // publish returns a value only on failure. The |= keeps an earlier failure while still
        // making every call.
        for (size_t i = first; i < first + n; ++i) failed |= client->publish("bench/reference", bytes[i]).has_value();
    };
    struct Side {
        double wall = 0, cpu = 0, serviceCpu = 0;
    };
    // Captured by reference in the timing lambda, so it must be filled in before the first timed
    // batch; the lookup below does that.
    pid_t service = 0;
    // The CPU counters are read before the clock starts, so reading them is not part of the wall
    // time.
    const auto timed = [&](auto&& body) {
        const double cpu = benchpairs::processCpuSeconds(), serviceCpu = benchpairs::processCpuSeconds(service);
        const auto start = std::chrono::steady_clock::now();
        body();
        // Braced initialisers are evaluated from left to right, so the clock is read first, before
        // the two CPU readings.
        return Side{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                    benchpairs::processCpuSeconds() - cpu, benchpairs::processCpuSeconds(service) - serviceCpu};
    };
    // The files wait in the route's folder before the queue starts, as after a time without the broker.
    const auto routeSide = [&](size_t first, size_t n) {
        // Each batch gets a new queue on the same folder, destroyed when the batch returns.
        const auto queue = ak::results::CFileTransferQueue::Create(config, &publisher, services);
        const fs::path folder = queue->GetQueueDirectory(false, documentType);
        for (size_t i = first; i < first + n; ++i) {
            char name[32];
            // Zero-padding makes the order of names the order of indices: number 10 becomes
            // "1700000000-00000010.dat". That is 23 characters, well within the buffer.
            std::snprintf(name, sizeof name, "1700000000-%08zu.dat", i);
            fs::copy_file(payloads / (std::to_string(i) + ".bin"), folder / name);
        }
        // Copying the files is left out of the time; starting the queue, draining it and stopping
        // it are all in.
        return timed([&] {
            queue->Start();
            for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);;) {
                // Reset on every poll, because the queue reports running totals and not what
                // changed since the last look.
                uint64_t sent = 0, dropped = 0;
                for (const auto& detail : queue->GetResultQueues().values) {
                    sent += detail.sent;
                    dropped += detail.removed;
                }
                // Dropped files count towards the end too. Otherwise one dropped file would keep
                // the loop waiting until the deadline; with 98 sent and 2 dropped, a batch of 100
                // is over.
                if (sent + dropped >= n) {
                    removed += dropped;
                    break;
                }
                // A queue that stops making progress ends the run as a failure after ten minutes
                // instead of hanging it.
                if (std::chrono::steady_clock::now() > deadline) {
                    failed = true;
                    break;
                }
                // Coarse enough not to compete with the worker; at most 2 ms on a batch of a second or more.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            queue->Stop();
        });
    };
    // The service's pid, for its CPU: it answers the manager's status call.
    {
        auto connection = ns::NSXPCConnection::connectionWithServiceName(std::string(kQVMQTTServiceName));
        connection->setRemoteObjectInterface(QVMQTTProtocolInterface());
        connection->resume();
        connection->synchronousRemoteObjectProxyWithErrorHandler<QVMQTTProtocol>([](ns::ErrorPtr) {})
            ->status([](std::optional<std::string>) {});
        // Read after the synchronous status call, when the service has had to be running to
        // answer.
        service = connection->processIdentifier();
        connection->invalidate();
    }

    // Ten publications on each side before measuring, with the times thrown away, so that
    // first-use costs do not fall on the first pair.
    referenceSide(0, 10);
    routeSide(0, 10);
    const size_t n = kPublications / pairs;
    std::vector<double> ratios, referenceWalls, routeWalls, referenceCpu, routeCpu, referenceService, routeService;
    for (size_t pair = 0; pair < pairs && !failed; ++pair) {
        // Each pair takes its own slice: with 20 pairs of 100, the first covers 10 to 109 and the
        // last 1910 to 2009, the final payload.
        const size_t first = 10 + pair * n;
        const Side reference = timed([&] { referenceSide(first, n); });
        const Side subject = routeSide(first, n);
        // The ratio is formed within a pair, so load that slows both sides of it largely cancels
        // out. The other figures are seconds per file.
        ratios.push_back(subject.wall / reference.wall);
        referenceWalls.push_back(reference.wall / double(n));
        routeWalls.push_back(subject.wall / double(n));
        referenceCpu.push_back(reference.cpu / double(n));
        routeCpu.push_back(subject.cpu / double(n));
        referenceService.push_back(reference.serviceCpu / double(n));
        routeService.push_back(subject.serviceCpu / double(n));
    }
    // A dropped file fails the run as well: it was never published, so its batch would look faster
    // than it was.
    if (failed || removed) {
        std::fprintf(stderr, "bench_mqtt: a publication failed (%llu files dropped)\n",
                     static_cast<unsigned long long>(removed));
        return 1;
    }
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    // The stored values are seconds, and the factor 1e6 prints them as microseconds.
    std::printf(
        "%zu queued 1 KB files drained through an Mqtt route vs the library publishing them, %zu a side per pair: "
        "library %.0f us (CPU %.0f us), route %.0f us (CPU %.0f us, service %.0f us) a file, ratio %.2fx (pairs "
        "%zu, ratios %.2f..%.2f), load %s\n",
        pairs * n, n, benchpairs::median(referenceWalls) * 1e6, benchpairs::median(referenceCpu) * 1e6,
        benchpairs::median(routeWalls) * 1e6, benchpairs::median(routeCpu) * 1e6,
        benchpairs::median(routeService) * 1e6, benchpairs::median(ratios), pairs, *lowest, *highest,
        benchpairs::loadAverage().c_str());
    client.reset();
    return 0;
}

// Runs in the bundle's copy, and reads the port and CA path that the outer process put in the
// environment. A first argument that names no mode is taken as the number of pairs.
int inside(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "route" || mode == "route-idle") {
        const std::string url = std::string("mqtts://127.0.0.1:") + std::getenv("BX_MQTT_BENCH_PORT");
        // One broker on the loopback address, the same one the reference client connects to.
        const MQTTSettings settings({MQTTBroker(std::nullopt, *ns::URL::URLWithString(url), 1, {}, {}, {}, {})},
                                    MQTTConfig(std::string("bench-daemon"), MQTTTopics{}, std::nullopt, std::nullopt));
        return route(mode == "route-idle", argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20, settings, url,
                     std::getenv("BX_MQTT_BENCH_CA"));
    }
    const bool idle = mode == "idle";
    const size_t pairs = argc > 1 && !idle ? std::strtoul(argv[1], nullptr, 10) : 20;
    const std::string url = std::string("mqtts://127.0.0.1:") + std::getenv("BX_MQTT_BENCH_PORT");
    const std::string ca = std::getenv("BX_MQTT_BENCH_CA");

    // The service started as the daemon starts it.
    pid_t service = 0;
    {
        auto connection = ns::NSXPCConnection::connectionWithServiceName(std::string(kQVMQTTServiceName));
        connection->setRemoteObjectInterface(QVMQTTProtocolInterface());
        connection->resume();
        std::string result;
        connection->synchronousRemoteObjectProxyWithErrorHandler<QVMQTTProtocol>([](ns::ErrorPtr) {})
            ->startWithSettings(
                MQTTSettings({MQTTBroker(std::nullopt, *ns::URL::URLWithString(url), 1, {}, {}, {}, {})},
                             MQTTConfig(std::string("bench-service"), MQTTTopics{}, std::nullopt, std::nullopt)),
                nullptr, [&result](std::optional<std::string> r, std::optional<MQTTConnectionFailures>) {
                    result = r.value_or("(nil)");
                });
        // The process id is kept for the CPU and context-switch readings, so the service must go
        // on running as this same process until the end.
        service = connection->processIdentifier();
        connection->invalidate();
        // The text stays empty when no reply arrives, so a lost connection is caught here together
        // with a refusal.
        if (result != "Started") {
            std::fprintf(stderr, "bench_mqtt: the service answered %s\n", result.c_str());
            return 1;
        }
    }
    if (idle) {
        // The connected service left alone for 60 s: what wakes it (the keep-alive is 60 s).
        const auto before = contextSwitches(service);
        const double cpuBefore = benchpairs::processCpuSeconds(service);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        const auto after = contextSwitches(service);
        long total = 0;
        std::string perThread;
        // Same subtraction as for the daemon side, but threads with no switches are listed too, as
        // 0.
        for (const auto& [thread, count] : after) {
            const auto old = before.find(thread);
            const long woke = count - (old == before.end() ? 0 : old->second);
            total += woke;
            perThread += " " + std::to_string(woke);
        }
        std::printf("idle 60 s: %ld context switches over %d threads (each:%s), %.3f ms CPU\n", total,
                    threadCount(service), perThread.c_str(),
                    (benchpairs::processCpuSeconds(service) - cpuBefore) * 1000);
        return 0;
    }
    auto client = referenceClient(url, ca);
    if (!client) return 1;
    const std::vector<uint8_t> bytes(1024, 'r');
    // The same 1,024 bytes again in the type the service's protocol takes, converted once so that
    // no call pays for it.
    const ns::Data payload(bytes.begin(), bytes.end());
    const size_t n = kPublications / pairs;
    bool failed = false;
    // Each lambda is a single publication, repeated n times for a side. Passing the service's
    // process id lets its CPU time be counted next to this program's own.
    const auto result = benchpairs::runPairs(
        pairs, n, [&] { failed |= client->publish("bench/reference", bytes).has_value(); },
        [&] { failed |= sendThroughService("bench/service", payload) != QVMQTTSendResultAttempted; }, service);
    if (failed) {
        std::fprintf(stderr, "bench_mqtt: a publication failed\n");
        return 1;
    }
    benchpairs::printPairs("1 KB publication at QoS 1 (library | service, connect per call)", pairs, result, true);
    std::printf("load: %s\n", benchpairs::loadAverage().c_str());
    client.reset();
    return 0;
}

// Prepares everything the copy needs, waits for it, and takes it all down again in the reverse
// direction: programs first, then the broker, then the folder.
int outside(char** argv) {
    char pattern[] = "/tmp/bx-mqtt-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path root = pattern;
    const fs::path bundle = root / "Agent.app/Contents";
    // The service sits in the bundle's XPCServices folder under its own bundle name, where a
    // connection by service name looks for it.
    const fs::path serviceFolder = bundle / "XPCServices/com.brellix.qvmqtt.xpc/Contents/MacOS";
    fs::create_directories(bundle / "MacOS");
    fs::create_directories(serviceFolder);
    // Copies the running executable itself, so the program in the bundle is the same build as this
    // one.
    fs::copy_file("/proc/self/exe", bundle / "MacOS/bench_mqtt");
    fs::copy_file(QVMQTT_PROGRAM, serviceFolder / "com.brellix.qvmqtt");

    // The broker: the test PKI's server certificate for 127.0.0.1 under a CA that is the only anchor.
    const auto ca = testpki::makeCert(testpki::specFor("MQTT Bench CA", true), testpki::rsaKey(2048, 0));
    auto spec = testpki::specFor("127.0.0.1");
    spec.dnsNames = {"127.0.0.1"};
    spec.ipAddresses = {"127.0.0.1"};
    spec.serial = {0x02};
    const auto server = testpki::makeCert(spec, testpki::rsaKey(2048, 1), &ca);
    fs::create_directories(root / "anchors");
    fs::create_directories(root / "admin");
    writeFile(root / "anchors/ca.pem", testpki::pemOf(ca));
    writeFile(root / "server.pem", testpki::pemOf(server));
    writeFile(root / "server.key", testpki::pemOf(server.key));
    const int port = bxtest::freeLoopbackPort();
    // The user line names the current account. Started as root, mosquitto would otherwise switch
    // to its own user, which cannot enter the temporary folder that mkdtemp makes private to its
    // owner.
    writeFile(root / "mosquitto.conf", "persistence false\nlog_dest none\nallow_anonymous true\nuser " +
                                           std::string(::getpwuid(::geteuid())->pw_name) + "\nlistener " +
                                           std::to_string(port) + " 127.0.0.1\ncertfile " +
                                           (root / "server.pem").string() + "\nkeyfile " +
                                           (root / "server.key").string() + "\n");
    // Kept in a variable because the argument array below holds only a pointer to its characters.
    const std::string conf = (root / "mosquitto.conf").string();
    const char* brokerArgs[] = {"/usr/sbin/mosquitto", "-c", conf.c_str(), nullptr};
    pid_t broker = -1;
    if (::posix_spawn(&broker, brokerArgs[0], nullptr, nullptr, const_cast<char**>(brokerArgs), environ) != 0) return 1;
    // Waits for the broker to accept connections, at most 500 times 10 ms, which is about five
    // seconds.
    for (int i = 0; i < 500 && !bxtest::acceptsOnLoopback(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    ::setenv("BX_XPC_ROOT", (root / "xpc").c_str(), 1);
    ::setenv("BX_LOG_STORE", (root / "log").c_str(), 1);
    ::setenv("BX_SYSTEM_ANCHORS_DIR", (root / "anchors").c_str(), 1);
    ::setenv("BX_ADMIN_TRUST_DIR", (root / "admin").c_str(), 1);
    ::setenv("BX_MQTT_BENCH_PORT", std::to_string(port).c_str(), 1);
    ::setenv("BX_MQTT_BENCH_CA", (root / "anchors/ca.pem").c_str(), 1);
    ::setenv("BX_MQTT_BENCH_ROOT", root.c_str(), 1);
    ::setenv(kInside, "1", 1);
    const std::string program = (bundle / "MacOS/bench_mqtt").string();
    // The first argument becomes the path inside the bundle; the caller's other arguments follow
    // unchanged, and the null pointer ends the list as posix_spawn requires.
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    pid_t pid = -1;
    // When the spawn fails this value stays. Read as a wait status, 1 means ended by a signal, so
    // the function returns 1.
    int status = 1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ) == 0) ::waitpid(pid, &status, 0);
    // The service may still be running after the copy has ended. It is stopped before its files
    // are removed.
    bxtest::stopProgramsUnder(root);
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
    std::error_code ignored;
    // With the error argument, a file that cannot be removed neither throws nor changes the
    // result.
    fs::remove_all(root, ignored);
    // An exit status of 256 gives exit code 1; an end by a signal also gives 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

// The check comes before anything else, so the outer process sets up neither the program object
// nor the agent context and leaves both to the copy.
int main(int argc, char** argv) {
    if (!std::getenv(kInside)) return outside(argv);
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(inside(argc, argv));
}
