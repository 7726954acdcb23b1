// `bench_mqtt [pairs | idle]`: 1 KB publications at QoS 1, each answered after the broker's acknowledgement.
// Reference: the asynchronous client library publishing sequentially on its own connection. Subject: the
// MQTT service as the daemon calls it (a connection per call, sendResult:, close). Both to one mosquitto
// broker with TLS on a loopback port, in interleaved pairs (tests/support/PairedRuns.h). The program builds
// a bundle in a temporary folder (itself as the bundle's program, the service inside), starts the broker and
// runs itself there. With "idle" it counts what wakes the connected service in 60 s instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Ferrule/QVMQTTProtocol.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "qvmqtt/Service/BrokerClient.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/Processes.h"
#include "tests/support/TestPki.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* kInside = "BX_MQTT_BENCH_INSIDE";
constexpr size_t kPublications = 2000;

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string sendThroughService(const std::string& topic, const ns::Data& payload) {
    static const auto interface = QVMQTTProtocolInterface();
    auto connection = ns::NSXPCConnection::connectionWithServiceName(std::string(kQVMQTTServiceName));
    connection->setRemoteObjectInterface(interface);
    connection->resume();
    std::string answer = "(error)";
    connection->synchronousRemoteObjectProxyWithErrorHandler<QVMQTTProtocol>([](ns::ErrorPtr) {})
        ->sendResult(topic, payload, [&answer](std::optional<std::string> reply) { answer = reply.value_or("(nil)"); });
    connection->invalidate();
    return answer;
}

// Voluntary and forced context switches of each thread of a process so far, by thread id.
std::map<std::string, long> contextSwitches(pid_t pid) {
    std::map<std::string, long> switches;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        long& total = switches[task.path().filename().string()];
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::strtol(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
    }
    return switches;
}

int threadCount(pid_t pid) {
    int count = 0;
    std::error_code error;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        ++count;
    return count;
}

int inside(int argc, char** argv) {
    const bool idle = argc > 1 && std::string(argv[1]) == "idle";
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
        service = connection->processIdentifier();
        connection->invalidate();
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
    // The reference: the library's own client on a connection of its own.
    int64_t failure = 0;
    qvmqtt::BrokerLogin login;
    std::ifstream caFile(ca);
    login.anchorsPem.assign(std::istreambuf_iterator<char>(caFile), {});
    auto client = qvmqtt::BrokerClient::connect(*qvmqtt::clientUri(url), "bench-reference", login, {}, {}, failure);
    if (!client) {
        std::fprintf(stderr, "bench_mqtt: the reference client failed with %lld\n", static_cast<long long>(failure));
        return 1;
    }
    const std::vector<uint8_t> bytes(1024, 'r');
    const ns::Data payload(bytes.begin(), bytes.end());
    const size_t n = kPublications / pairs;
    bool failed = false;
    const auto result = benchpairs::runPairs(
        pairs, n, [&] { failed |= client->publish("bench/reference", bytes).has_value(); },
        [&] { failed |= sendThroughService("bench/service", payload) != "Send attempted"; }, service);
    if (failed) {
        std::fprintf(stderr, "bench_mqtt: a publication failed\n");
        return 1;
    }
    benchpairs::printPairs("1 KB publication at QoS 1 (library | service, connect per call)", pairs, result, true);
    std::printf("load: %s\n", benchpairs::loadAverage().c_str());
    client.reset();
    return 0;
}

int outside(char** argv) {
    char pattern[] = "/tmp/bx-mqtt-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path root = pattern;
    const fs::path bundle = root / "Agent.app/Contents";
    const fs::path serviceFolder = bundle / "XPCServices/com.brellix.qvmqtt.xpc/Contents/MacOS";
    fs::create_directories(bundle / "MacOS");
    fs::create_directories(serviceFolder);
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
    writeFile(root / "mosquitto.conf", "persistence false\nlog_dest none\nallow_anonymous true\nuser " +
                                           std::string(::getpwuid(::geteuid())->pw_name) + "\nlistener " +
                                           std::to_string(port) + " 127.0.0.1\ncertfile " +
                                           (root / "server.pem").string() + "\nkeyfile " +
                                           (root / "server.key").string() + "\n");
    const std::string conf = (root / "mosquitto.conf").string();
    const char* brokerArgs[] = {"/usr/sbin/mosquitto", "-c", conf.c_str(), nullptr};
    pid_t broker = -1;
    if (::posix_spawn(&broker, brokerArgs[0], nullptr, nullptr, const_cast<char**>(brokerArgs), environ) != 0) return 1;
    for (int i = 0; i < 500 && !bxtest::acceptsOnLoopback(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    ::setenv("BX_XPC_ROOT", (root / "xpc").c_str(), 1);
    ::setenv("BX_LOG_STORE", (root / "log").c_str(), 1);
    ::setenv("BX_SYSTEM_ANCHORS_DIR", (root / "anchors").c_str(), 1);
    ::setenv("BX_ADMIN_TRUST_DIR", (root / "admin").c_str(), 1);
    ::setenv("BX_MQTT_BENCH_PORT", std::to_string(port).c_str(), 1);
    ::setenv("BX_MQTT_BENCH_CA", (root / "anchors/ca.pem").c_str(), 1);
    ::setenv(kInside, "1", 1);
    const std::string program = (bundle / "MacOS/bench_mqtt").string();
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    pid_t pid = -1;
    int status = 1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ) == 0) ::waitpid(pid, &status, 0);
    bxtest::stopProgramsUnder(root);
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv(kInside)) return outside(argv);
    lifetime::Program program(argc, argv);
    program.exit(inside(argc, argv));
}
