// The MQTT service manager against a test service with set answers. The manager reaches its service through
// the bundle of the program that calls it, so each case runs again in this program copied into a test
// bundle that holds the test service; there the case's body runs with the daemon's doubles.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/AgentKit/AgentStatus.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "qvagentd/Mqtt/MQTTService.h"
#include "qvagentd/Mqtt/MqttClient.h"
#include "tests/support/Child.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/Refused.h"
#include "tests/support/TestBundle.h"
#include "tests/support/TraceLines.h"

namespace mqtt_manager_tests {

namespace fs = std::filesystem;
using namespace qvagentd;

// This environment variable does two jobs: its presence tells a process that it is the copy inside
// the bundle, and its value is the folder where that case exchanges files with the test service.
constexpr char kInBundle[] = "MQTT_TEST_ROOT";

// ---- the outer side: one bundle for the program, a folder of its own for each case ----

class MQTTServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Built once for the whole suite, because the copied program and service are the same for
        // each case; what differs between cases lives in the folders made by RunInBundle.
        bundle_ = new bxtest::TestBundle(bxtest::testProgram(), "client", false);
        // The harness keeps the default service name, so the test service has to lie under the
        // bundle's XPCServices folder, where macOS looks up a program's private services.
        bxtest::copyProgram(MQTT_TEST_SERVICE, bundle_->bundle() /
                                                   "Contents/XPCServices/com.brellix.qvmqtt.xpc/Contents/MacOS/"
                                                   "com.brellix.qvmqtt");
    }
    static void TearDownTestSuite() {
        delete bundle_;
        bundle_ = nullptr;
    }

    // Runs one case as a child process: the filter picks the inner twin of the outer test, and the
    // child's whole output becomes the failure message.
    static void RunInBundle(const std::string& name) {
        const fs::path root = bundle_->root() / name;
        fs::create_directories(root);
        bxtest::Launch launch = bundle_->launch({"--gtest_filter=MQTTServiceInBundle." + name});
        launch.set(kInBundle, root.string());
        launch.mergeErrors = true;
        const bxtest::Result result = bxtest::run(launch, {}, std::chrono::seconds(120));
        EXPECT_EQ(result.status, 0) << result.out;
        // A gtest run whose filter matches nothing also exits with 0, so the status alone would
        // hide a case that was never registered; the printed count proves that one ran.
        EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
    }

    static bxtest::TestBundle* bundle_;
};
bxtest::TestBundle* MQTTServiceTest::bundle_ = nullptr;

// ---- the inner side ----

class InnerCase : public ::testing::Test {
public:
    // Lets a plain function serve as a gtest test, since RegisterTest wants a factory that makes
    // Test objects.
    explicit InnerCase(void (*body)()) : body_(body) {}
    void TestBody() override { body_(); }

private:
    void (*body_)();
};

// Called from the initialisers of namespace-scope variables, so before main and before gtest
// applies its filter. In the outer process the variable is unset and nothing is registered, which
// keeps the bodies from running outside the bundle. kInBundle is constexpr and therefore ready
// however early this runs.
bool RegisterInner(const char* name, void (*body)()) {
    if (!std::getenv(kInBundle)) return false;
    ::testing::RegisterTest("MQTTServiceInBundle", name, nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> ::testing::Test* { return new InnerCase(body); });
    return true;
}

// One use makes two tests: MQTT_BUNDLE_TEST(X) defines MQTTServiceTest.X, which launches the
// child, and registers MQTTServiceInBundle.X, which runs the braces that follow the macro. The
// child contains the outer tests too; only the filter in RunInBundle stops it from launching
// children of its own.
#define MQTT_BUNDLE_TEST(Name)                                                        \
    void Name##Body();                                                                \
    TEST_F(MQTTServiceTest, Name) { RunInBundle(#Name); }                             \
    [[maybe_unused]] const bool Name##Registered = RegisterInner(#Name, &Name##Body); \
    void Name##Body()

// Only for code running in the child: getenv gives null when the variable is unset, and a path
// must not be built from null.
fs::path Root() { return std::getenv(kInBundle); }

// Replaces the whole set of answers, so a method left out goes back to the service's default and
// Answer({}) resets them all. The stream closes on return, before the caller can make its next
// call. For example, start with "Error 10004,10002" is written as the line "start Error
// 10004,10002".
void Answer(const std::map<std::string, std::string>& answers) {
    std::ofstream out(Root() / "answers", std::ios::trunc);
    for (const auto& [method, text] : answers) out << method << " " << text << "\n";
}

// The service's calls since the last Take.
class Calls {
public:
    // Reads the file from the beginning and returns the lines past those already seen; with no
    // file yet the result is empty. A new Calls object starts at zero, so it also sees calls made
    // earlier in the same case.
    std::vector<std::string> Take() {
        std::ifstream in(Root() / "calls");
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);) all.push_back(line);
        // The min keeps the start of the range inside the vector should the file hold fewer lines
        // than were seen before.
        std::vector<std::string> fresh(all.begin() + std::min(seen_, all.size()), all.end());
        seen_ = all.size();
        return fresh;
    }

private:
    size_t seen_ = 0;
};

std::vector<std::string> Verbs(const std::vector<std::string>& calls) {
    std::vector<std::string> verbs;
    // A call without arguments has no space: find then gives npos and substr keeps the whole line,
    // so "status" stays "status" and "start agt-AB12 ..." becomes "start".
    for (const auto& call : calls) verbs.push_back(call.substr(0, call.find(' ')));
    return verbs;
}

// One anonymous broker and one subscription, with the placeholders still unfilled so that the
// expansion can be observed. The hash is just the bytes of the given text; the cases need only
// that "h1" and "h2" differ.
ak::policy::CMqttSettings Settings(const std::string& hash) {
    ak::policy::CMqttSettings settings;
    settings.tenantId = "[tenantid]";
    settings.clientId = "agt-[agentid]";
    settings.servers.emplace_back("broker", pk::CUrl(), "", pk::CUrl("mqtts://broker.example:8883"),
                                  ak::policy::AuthType::Anonymous, "", qvstd::zeromemory_string(), "");
    settings.subscriptions.emplace_back("jobs/[agentid]", "json");
    settings.hash = std::vector<uint8_t>(hash.begin(), hash.end());
    return settings;
}

// Watchdogs that never fire by themselves: a case calls the recorded fire when it wants a tick, so
// no test waits for a timer. The factory captures this object, which must therefore outlive the
// manager using it.
class RecordingWatchdogs {
public:
    struct Made {
        int32_t period;
        std::function<void()> fire;
        std::shared_ptr<bool> valid;
    };
    MQTTWatchdogFactory Factory() {
        return [this](int32_t period, std::function<void()> fire) -> std::shared_ptr<MQTTWatchdog> {
            // The record and the handle share this flag, so a case can still read it after the
            // manager has dropped the handle.
            auto valid = std::make_shared<bool>(true);
            std::lock_guard lock(mutex_);
            made_.push_back({period, std::move(fire), valid});
            return std::make_shared<Handle>(valid);
        };
    }
    std::vector<Made> Made_() {
        // Returns a copy taken under the lock, because the manager may make a watchdog on its
        // start queue while the case is reading.
        std::lock_guard lock(mutex_);
        return made_;
    }

private:
    class Handle final : public MQTTWatchdog {
    public:
        explicit Handle(std::shared_ptr<bool> valid) : valid_(std::move(valid)) {}
        // Only this call clears the flag, as the handle's destruction leaves it alone; a cleared
        // flag therefore proves that the manager stopped the watchdog and did not merely forget
        // it.
        void invalidate() override { *valid_ = false; }

    private:
        std::shared_ptr<bool> valid_;
    };
    std::mutex mutex_;
    std::vector<Made> made_;
};

// The manager with the daemon's doubles: a policy the case sets, an engine SDK listener of its own, recorded
// events and telemetry reports, a seeded random source, recording watchdogs and an in-memory store.
struct Harness {
    // The lambdas below capture this harness, so it has to stay in place while the manager lives.
    // Passing false leaves the listener null, which the endpoint lambda then hands to the manager
    // as a missing endpoint.
    Harness(bool withEndpoint = true) {
        if (withEndpoint) {
            listener = ns::NSXPCListener::anonymousListener();
            listener->resume();
        }
        // Starting from the platform's parts keeps the set complete for create(); the assignments
        // that follow replace what would otherwise depend on the machine's policy, its timers or
        // its randomness.
        MQTTServiceParts parts = MQTTServiceParts::platform(
            [this](ns::Dictionary event) {
                std::lock_guard lock(mutex);
                events.push_back(ns::Value(std::move(event)));
            },
            store.Low());
        parts.policy = [this]() -> std::optional<MQTTPolicy> {
            std::lock_guard lock(mutex);
            return policy;
        };
        // Needs a policy with settings, since it dereferences them. The agent id "ab12" shows up
        // in the expanded texts in upper case, as in "agt-AB12".
        parts.expand = [](const MQTTPolicy& p) {
            return ak::mqtt::CMqttExpandedSettings(*p.settings,
                                                   {"0A0B0C0D-1A1B-2C2D-3E3F-4A4B5C5D6E6F", "ab12", "policy-1"});
        };
        parts.environment = [] { return MQTTEnvironment("0A0B0C0D-1A1B-2C2D-3E3F-4A4B5C5D6E6F", "ab12"); };
        parts.endpoint = [this] { return listener ? listener->endpoint() : nullptr; };
        parts.reportConnectFailure = [this](const std::string& message, const ak::policy::CPolicyInformation&,
                                            const std::vector<ak::policy::CMqttServer>& servers) {
            std::lock_guard lock(mutex);
            // Keeps the message and the number of servers in one string, so a report about the
            // single test broker reads "Mqtt connect failed 1".
            reports.push_back(message + " " + std::to_string(servers.size()));
        };
        parts.random = [this](uint32_t bound) -> uint32_t {
            // A bound of 0 is handled first because bound - 1 would wrap around to the largest
            // uint32_t. The engine's seed is fixed, so it yields the same sequence on each run.
            return bound == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, bound - 1)(engine);
        };
        parts.watchdog = watchdogs.Factory();
        manager = MQTTService::create(std::move(parts));
    }
    ~Harness() {
        // The manager goes first: its destructor waits for a start under way, and such a start may
        // still ask for the policy or the listener's endpoint. Only then can the listener be
        // invalidated.
        manager.reset();
        if (listener) listener->invalidate();
    }

    // Without a hash this stores a policy that has no MQTT settings, which is different from the
    // initial state, where there is no policy at all.
    void SetPolicy(std::optional<std::string> hash) {
        std::lock_guard lock(mutex);
        if (hash)
            policy = MQTTPolicy{{}, Settings(*hash)};
        else
            policy = MQTTPolicy{};
    }
    // A configuration pass and the start it may have queued.
    void Configure() {
        manager->configureMQTTForPolicy();
        // The start runs on another queue; without this wait the checks that follow would race
        // with it.
        manager->waitForStarts();
    }
    // Goes straight to a start, without the configuration pass and its comparison of hashes, so a
    // case can repeat starts under an unchanged policy.
    void Start() {
        manager->startMQTT();
        manager->waitForStarts();
    }
    // Looks in the same low-integrity store that the manager was given; none means that the
    // diagnostic is absent, which is not the same as one with an empty list.
    std::optional<std::string> Diagnostic() {
        for (const auto& [name, code, value] : ak::diagnostics::AgentStatus::GetDiagnosticValues(store.Low()))
            if (name == "DIA_MQTT_NOT_CONNECTED") return value;
        return std::nullopt;
    }
    std::vector<ns::Value> Events() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<std::string> Reports() {
        std::lock_guard lock(mutex);
        return reports;
    }

    // Guards policy, events and reports, which the manager's callbacks may touch from its queues
    // while the case reads or sets them.
    std::mutex mutex;
    std::optional<MQTTPolicy> policy;
    std::vector<ns::Value> events;
    std::vector<std::string> reports;
    std::mt19937 engine{20261216};
    RecordingWatchdogs watchdogs;
    bxtest::MemoryConfigurationStore store;
    std::shared_ptr<ns::NSXPCListener> listener;
    // Declared last and so destroyed first among the members, before anything its callbacks use.
    std::shared_ptr<MQTTService> manager;
};

// The events expected here differ only in "what": 256 for a connection that is up and 512 for any
// other status.
ns::Value Event(uint64_t what) { return ns::Value(ns::Dictionary{{"eventType", uint64_t{1}}, {"what", what}}); }

// ---- configuration passes ----

MQTT_BUNDLE_TEST(APolicyWithoutMqttStopsARunningServiceAndStartsNone) {
    Answer({});
    Calls calls;
    Harness h;
    h.SetPolicy("h1");
    h.Configure();
    const auto started = calls.Take();
    ASSERT_EQ(Verbs(started), (std::vector<std::string>{"start"}));
    // The settings arrive expanded, with the daemon's listener.
    EXPECT_EQ(started[0], "start agt-AB12 brokers 1 endpoint jobs/AB12=json; auth1:");
    EXPECT_TRUE(h.manager->started());

    bxtest::TraceLines lines;
    h.SetPolicy(std::nullopt);
    h.Configure();
    // The service is asked for its status before it is told to quit, so both calls are expected,
    // in this order.
    EXPECT_EQ(Verbs(calls.Take()), (std::vector<std::string>{"status", "quit"}));
    EXPECT_EQ(lines.Count("stopping mqtt service"), 1u);
    EXPECT_FALSE(h.manager->started());
    // Not started any more: the next pass asks the service nothing.
    h.Configure();
    EXPECT_TRUE(calls.Take().empty());
}

MQTT_BUNDLE_TEST(OnlyAChangedSettingsHashRestartsARunningService) {
    Answer({});
    Calls calls;
    Harness h;
    h.SetPolicy("h1");
    h.Configure();
    ASSERT_EQ(Verbs(calls.Take()), (std::vector<std::string>{"start"}));

    // Made after the first start, so that start's own log line does not spoil the zero count
    // below.
    bxtest::TraceLines lines;
    h.Configure();
    EXPECT_EQ(Verbs(calls.Take()), (std::vector<std::string>{"status"}));
    EXPECT_EQ(lines.CountContaining("mqtt service"), 0u);

    h.SetPolicy("h2");
    h.Configure();
    // The old service is told to quit before the new start; with the unchanged hash above, the
    // pass ended after the status question.
    EXPECT_EQ(Verbs(calls.Take()), (std::vector<std::string>{"status", "quit", "start"}));
    EXPECT_EQ(lines.Count("restarting mqtt service"), 1u);
}

// A missing endpoint is recorded as 10011, the same code that a dropped connection gives, and the
// diagnostic shows it as 108. The server is empty because no broker was ever tried.
MQTT_BUNDLE_TEST(WithoutTheListenerEndpointTheStartFailsWithoutCallingTheService) {
    Answer({});
    Calls calls;
    Harness h(false);
    h.SetPolicy("h1");
    h.Configure();
    EXPECT_TRUE(calls.Take().empty());
    const auto failures = h.manager->connectionFailures();
    ASSERT_TRUE(failures);
    ASSERT_EQ(failures->size(), 1u);
    EXPECT_EQ((*failures)[0].errorCode(), 10011);
    EXPECT_EQ(h.Diagnostic(), R"({"connectionFailures":[{"errorCode":108,"server":"","viaProxy":false}]})");
    // The started flag stays set after a failed start.
    EXPECT_TRUE(h.manager->started());
}

// A bare "Error" yields one failure with code 10000 and no server, while listed codes yield one
// failure each, naming the broker. "Started 10001" keeps its failure but leaves no diagnostic,
// since the service did start. With "drop" the connection ends without a reply.
MQTT_BUNDLE_TEST(StartRepliesGiveTheStoredFailuresAndTheDiagnostic) {
    struct Case {
        std::string answer;
        std::vector<int64_t> codes;
        std::optional<std::string> diagnostic;
    };
    const std::vector<Case> cases = {
        {"Error", {10000}, R"({"connectionFailures":[{"errorCode":999,"server":"","viaProxy":false}]})"},
        {"Error 10004,10002",
         {10004, 10002},
         R"({"connectionFailures":[{"errorCode":100,"server":"broker","viaProxy":false},)"
         R"({"errorCode":106,"server":"broker","viaProxy":false}]})"},
        {"Started 10001", {10001}, std::nullopt},
        {"Started", {}, std::nullopt},
        {"drop", {10011}, R"({"connectionFailures":[{"errorCode":108,"server":"","viaProxy":false}]})"},
    };
    for (const auto& c : cases) {
        Answer({{"start", c.answer}});
        // A new harness for each answer, so failures, diagnostic and watchdogs cannot carry over
        // from the previous one.
        Harness h;
        h.SetPolicy("h1");
        h.Start();
        const auto failures = h.manager->connectionFailures();
        std::vector<int64_t> codes;
        // No stored list and an empty one both leave codes empty, so the plain "Started" row
        // accepts either.
        if (failures)
            for (const auto& failure : *failures) codes.push_back(failure.errorCode());
        EXPECT_EQ(codes, c.codes) << c.answer;
        EXPECT_EQ(h.Diagnostic(), c.diagnostic) << c.answer;
        // A started service's watchdog, and a failed start's retry, both come.
        EXPECT_EQ(h.watchdogs.Made_().size(), 1u) << c.answer;
    }
}

// Follows the counter: five failures give one report and set it back to 0, four more bring it to
// 4, a good start clears it, and the last four reach 4 again. If the good start did not clear it,
// the first of those last four would be a fifth failure and cause a second report.
MQTT_BUNDLE_TEST(EveryFifthFailedStartInARowIsReportedOnce) {
    Answer({{"start", "Error"}});
    Harness h;
    h.SetPolicy("h1");
    for (int i = 1; i <= 4; ++i) h.Start();
    EXPECT_TRUE(h.Reports().empty());
    EXPECT_EQ(h.manager->startFailureCount(), 4u);
    h.Start();
    EXPECT_EQ(h.Reports(), (std::vector<std::string>{"Mqtt connect failed 1"}));
    EXPECT_EQ(h.manager->startFailureCount(), 0u);
    for (int i = 1; i <= 4; ++i) h.Start();
    EXPECT_EQ(h.Reports().size(), 1u);
    // A good start resets the count.
    Answer({});
    h.Start();
    EXPECT_EQ(h.manager->startFailureCount(), 0u);
    Answer({{"start", "Error"}});
    for (int i = 1; i <= 4; ++i) h.Start();
    EXPECT_EQ(h.Reports().size(), 1u);
}

MQTT_BUNDLE_TEST(FailedStartsDoubleTheWatchdogPeriodWithJitterAndResetBeyondADay) {
    Answer({{"start", "Error"}});
    Harness h;
    h.SetPolicy("h1");
    int32_t period = h.manager->watchdogInterval();
    EXPECT_EQ(period, 15);
    bool reset = false;
    // Twenty rounds are enough: doubling alone takes 15 to 61440 after twelve failures, and the
    // thirteenth would give at least 122880, more than the 86400 seconds of a day.
    for (int i = 0; i < 20 && !reset; ++i) {
        h.Start();
        const int32_t next = h.manager->watchdogInterval();
        // 2 I + a jitter in [0, I / 5), or 15 once that exceeds a day.
        const int64_t low = 2 * int64_t(period), highest = low + (period / 5 > 0 ? period / 5 - 1 : 0);
        if (next == 15) {
            // A reset is accepted once the largest possible next value passes a day. After 40000,
            // for instance, the next lies between 80000 and 87999, so the jitter decides whether
            // it is kept or reset.
            EXPECT_GT(highest, 86400) << "reset too early after " << period;
            reset = true;
        } else {
            EXPECT_GE(next, low) << "after " << period;
            EXPECT_LE(next, highest) << "after " << period;
            EXPECT_LE(next, 86400);
        }
        if (i == 0) {
            // From 15 the jitter is 0 to 2, because 15 / 5 is 3 and that bound is excluded.
            EXPECT_TRUE(next >= 30 && next <= 32) << next;
        }
        if (i == 1) {
            // From 30 to 32 the jitter is 0 to 5, so the extremes are 2 * 30 and 2 * 32 + 5.
            EXPECT_TRUE(next >= 60 && next <= 69) << next;
        }
        period = next;
    }
    EXPECT_TRUE(reset);
    // The failed start's watchdog (a retry) was made with the period the first failure left.
    const auto made = h.watchdogs.Made_();
    // Later failures change the interval but make no new watchdog while one is running, hence a
    // single record after all these starts.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_GE(made[0].period, 30);
    EXPECT_LE(made[0].period, 32);
}

// The failure raises the interval to between 30 and 32. The good start still makes its watchdog
// with that value and puts the interval back to 15, which only the third start's watchdog uses.
MQTT_BUNDLE_TEST(AGoodStartAfterAFailedOneWatchesAtTheBackedOffPeriodThenAtFifteen) {
    Answer({{"start", "Error"}});
    Harness h;
    h.SetPolicy("h1");
    h.Start();
    // The stop is needed for the next start to make a watchdog of its own, since a running one is
    // kept.
    h.manager->stopMQTT();
    Answer({});
    h.Start();
    h.manager->stopMQTT();
    h.Start();
    const auto made = h.watchdogs.Made_();
    ASSERT_EQ(made.size(), 3u);
    EXPECT_GE(made[1].period, 30);
    EXPECT_LE(made[1].period, 32);
    EXPECT_EQ(made[2].period, 15);
    // A stop ends the watchdog it had.
    EXPECT_FALSE(*made[0].valid);
    EXPECT_FALSE(*made[1].valid);
    EXPECT_TRUE(*made[2].valid);
}

MQTT_BUNDLE_TEST(NoBrokerPasswordReachesALogLine) {
    // Both outcomes are tried, because a successful and a failed start each log a result line that
    // could carry the settings.
    for (const char* answer : {"Started", "Error 10005"}) {
        Answer({{"start", answer}});
        Calls calls;
        Harness h;
        h.SetPolicy("h1");
        {
            // The policy is changed directly here, so the lock that SetPolicy would take is taken
            // by hand.
            std::lock_guard lock(h.mutex);
            h.policy->settings->servers.emplace_back(
                "secret", pk::CUrl("https://sts.example/token"), "", pk::CUrl("mqtts://secret.example"),
                ak::policy::AuthType::UsernamePassword, "broker-user", qvstd::zeromemory_string("pw-Zq81-secret"), "");
        }
        bxtest::TraceLines lines;
        calls.Take();  // the earlier case's
        h.Start();
        // The service got it.
        const auto started = calls.Take();
        ASSERT_EQ(started.size(), 1u) << answer;
        // Shows that the password really went through the manager; otherwise its absence from the
        // log would prove nothing.
        EXPECT_NE(started[0].find("auth2:pw-Zq81-secret"), std::string::npos) << started[0];
        // Likewise shows that the log was being captured during the start.
        EXPECT_GT(lines.CountContaining("result: "), 0u) << answer;
        EXPECT_EQ(lines.CountContaining("pw-Zq81-secret"), 0u) << answer;
        EXPECT_EQ(lines.CountContaining("broker-user"), 0u) << answer;
    }
}

// ---- the watchdog and connection changes ----

MQTT_BUNDLE_TEST(AWatchdogFindingTheServiceDownTellsTheEnginesAndRestartsIt) {
    Answer({});
    Calls calls;
    Harness h;
    h.SetPolicy("h1");
    h.Configure();
    calls.Take();
    auto made = h.watchdogs.Made_();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].period, 15);

    // Connected or connecting: nothing but the question.
    for (const char* status : {"Connected", "Connecting"}) {
        Answer({{"status", status}});
        // Calls the watchdog's function on the test's own thread, so the status question has been
        // answered by the time it returns; only a restart needs the wait used further down.
        made[0].fire();
        EXPECT_EQ(Verbs(calls.Take()), (std::vector<std::string>{"status"})) << status;
    }
    EXPECT_TRUE(h.Events().empty());

    bxtest::TraceLines lines;
    Answer({{"status", "Not started"}});
    made[0].fire();
    h.manager->waitForStarts();
    EXPECT_EQ(lines.Count("Restarting qvMQTT"), 1u);
    EXPECT_EQ(h.Events(), (std::vector<ns::Value>{Event(512)}));
    // The first status is the watchdog's own question. The remaining status, quit and start are
    // the same sequence that a configuration pass with a changed hash produces.
    EXPECT_EQ(Verbs(calls.Take()), (std::vector<std::string>{"status", "status", "quit", "start"}));
    EXPECT_EQ(lines.Count("starting mqtt service"), 1u);
}

// Only the exact text "Connected" counts as connected: the lower-case spelling and the empty text
// are reported as 512, like the other statuses. No service has to be started for this.
MQTT_BUNDLE_TEST(ConnectionChangesReachTheEnginesAsFrameworkEvents) {
    Harness h;
    for (const char* status : {"Connected", "Connecting", "Not started", "connected", ""})
        h.manager->handleConnectionChange(status);
    EXPECT_EQ(h.Events(), (std::vector<ns::Value>{Event(256), Event(512), Event(512), Event(512), Event(512)}));
}

MQTT_BUNDLE_TEST(StatusAsksTheServiceOnlyOnceStarted) {
    Answer({{"status", "Connecting"}});
    Calls calls;
    Harness h;
    // The service would answer "Connecting", so this text can only come from the manager itself.
    EXPECT_EQ(h.manager->statusMQTT(), "Not started");
    EXPECT_TRUE(calls.Take().empty());
    h.SetPolicy("h1");
    h.Start();
    calls.Take();
    EXPECT_EQ(h.manager->statusMQTT(), "Connecting");
    // A lost connection becomes a fixed text for the caller, not an exception.
    Answer({{"status", "drop"}});
    EXPECT_EQ(h.manager->statusMQTT(), "Could not connect through XPC");
}

// ---- publishing ----

MQTT_BUNDLE_TEST(PublishFailuresHaveTheirCodesAndOnlyPassingOnesAreTransient) {
    // The two "Not connected" and "Queue full" rows share the code -1096, so only the text
    // separates a transient refusal from a final one. The start flag is false in the single row
    // that expects -67585.
    struct Case {
        std::optional<std::string> topic;
        std::optional<ns::Data> data;
        bool start;
        std::string answer;
        int64_t code;
        std::string text;
        bool transient;
    };
    const ns::Data bytes{'a', 'b'};
    const std::vector<Case> cases = {
        {std::nullopt, bytes, true, "", -50, "Invalid topic: nil", false},
        {"", bytes, true, "", -50, "Invalid topic: empty", false},
        {"t", std::nullopt, true, "", -50, "Invalid data: nil", false},
        {"t", bytes, false, "", -67585, "mqtt service not running", true},
        {"t", bytes, true, "Queue full", -1096, "Queue full", false},
        {"t", bytes, true, "Invalid topic", -1096, "Invalid topic", false},
        {"t", bytes, true, "Not connected", -1096, "Not connected", true},
        {"t", bytes, true, "drop", ns::NSXPCConnectionInterrupted, "", true},
    };
    for (const auto& c : cases) {
        Answer({{"send", c.answer}});
        Harness h;
        h.SetPolicy("h1");
        if (c.start) h.Start();
        ns::ErrorPtr error;
        EXPECT_FALSE(h.manager->publishData(c.data, c.topic, &error)) << c.text;
        ASSERT_TRUE(error) << c.text;
        // A failed connection gives the connection's own error.
        if (c.answer == "drop") {
            // Either code may arrive, depending on how the connection ended, and both count as
            // transient; this row's own code and text are not compared.
            EXPECT_TRUE(error->code() == ns::NSXPCConnectionInterrupted || error->code() == ns::NSXPCConnectionInvalid)
                << error->description();
        } else {
            EXPECT_EQ(error->code(), c.code) << c.text;
            EXPECT_EQ(error->domain(), "MQTTError");
            EXPECT_EQ(error->localizedDescription(), c.text);
        }
        EXPECT_EQ(MqttClient::isTransient(*error), c.transient) << c.text;
        // PublishResult takes a plain topic and bytes, so the rows without one of them cannot go
        // through it; the row with an empty topic can. The message is sent a second time here and
        // meets the same answer.
        if (c.topic && c.data) {
            MqttClient client(h.manager);
            try {
                client.PublishResult(*c.topic, c.data->data(), c.data->size());
                // Reached only when nothing was thrown, which would mean that a failed publish was
                // taken for a delivered one.
                ADD_FAILURE() << "published: " << c.text;
            } catch (const pk::mqtt::CMqttClientTransientError&) {
                EXPECT_TRUE(c.transient) << c.text;
            } catch (const pk::mqtt::CMqttClientError& e) {
                EXPECT_FALSE(c.transient) << c.text;
                EXPECT_EQ(e.GetErrorMessage(), c.text);
                EXPECT_EQ(e.GetFunctionName(), "PublishResult");
            }
        }
    }
}

MQTT_BUNDLE_TEST(AnAcceptedMessageReachesTheServiceWithItsTopic) {
    Answer({});
    Calls calls;
    Harness h;
    h.SetPolicy("h1");
    h.Start();
    calls.Take();
    MqttClient client(h.manager);
    const std::string payload = "result bytes";
    client.PublishResult("results/A/data", reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    // Exactly one call is expected, so a message sent twice would fail here as well.
    EXPECT_EQ(calls.Take(), (std::vector<std::string>{"send results/A/data result bytes"}));
}

// ---- the settings the service is given (no service needed) ----

// A manager is made only with every part: a missing one is named at once, not met at the first start.
TEST(MQTTServicePartsTest, AManagerWithoutAPartIsRefusedWithItsName) {
    bxtest::MemoryConfigurationStore store;
    const std::vector<std::pair<std::string, std::function<void(MQTTServiceParts&)>>> cases{
        {"policy", [](MQTTServiceParts& p) { p.policy = nullptr; }},
        {"endpoint", [](MQTTServiceParts& p) { p.endpoint = nullptr; }},
        {"event sink", [](MQTTServiceParts& p) { p.postEvent = nullptr; }},
        {"diagnostics store", [](MQTTServiceParts& p) { p.diagnostics = nullptr; }},
        {"watchdog", [](MQTTServiceParts& p) { p.watchdog = nullptr; }},
    };
    for (const auto& [name, remove] : cases) {
        SCOPED_TRACE(name);
        // Made anew for each entry because create() takes the parts by move; exactly one member is
        // then removed, so the refusal can be traced to it.
        MQTTServiceParts parts = MQTTServiceParts::platform([](ns::Dictionary) {}, store.Low());
        remove(parts);
        bxtest::expectRefused([&] { (void)MQTTService::create(std::move(parts)); },
                              "The MQTT service manager was made without its " + name);
    }
    // The counter-check: the same parts with nothing removed are accepted.
    EXPECT_TRUE(MQTTService::create(MQTTServiceParts::platform([](ns::Dictionary) {}, store.Low())));
}

TEST(MQTTServiceSettingsTest, BrokersFollowTheirAuthenticationAndUnknownOnesAreLeftOut) {
    using ak::policy::AuthType;
    // The first three servers carry a token address, scope, user name and password whatever their
    // authentication, so the checks show which of these each type drops. The fourth uses a value
    // outside the types handled here.
    std::vector<ak::policy::CMqttServer> servers;
    servers.emplace_back("a", pk::CUrl("https://sts.example/token"), "scope-a", pk::CUrl("mqtts://a.example"),
                         AuthType::Anonymous, "user-a", qvstd::zeromemory_string("pw-a"), "CERT-A");
    servers.emplace_back("t", pk::CUrl("https://sts.example/token"), "scope-t", pk::CUrl("wss://t.example/mqtt"),
                         AuthType::Token, "user-t", qvstd::zeromemory_string("pw-t"), "");
    servers.emplace_back("u", pk::CUrl("https://sts.example/token"), "scope-u", pk::CUrl("mqtts://u.example:8884"),
                         AuthType::UsernamePassword, "user-u", qvstd::zeromemory_string("pw-u"), "CERT-U");
    servers.emplace_back("x", pk::CUrl(), "", pk::CUrl("mqtts://x.example"), static_cast<AuthType>(7), "", "", "");
    bxtest::TraceLines lines;
    const auto brokers = MQTTService::expandBrokersVector(servers);
    // The unknown server is left out and logged, while the other three keep their order.
    ASSERT_EQ(brokers.size(), 3u);
    EXPECT_EQ(lines.Count("Unknown authtype requested: 7"), 1u);

    EXPECT_EQ(brokers[0].authType(), 1);
    EXPECT_FALSE(brokers[0].stsUri());
    EXPECT_EQ(brokers[0].rpUri().absoluteString(), "mqtts://a.example");
    // An anonymous broker loses the user name and password it was configured with but keeps its
    // certificate.
    EXPECT_EQ(brokers[0].username(), "");
    EXPECT_EQ(brokers[0].password(), "");
    EXPECT_EQ(brokers[0].tokenScope(), "");
    EXPECT_EQ(brokers[0].certificate(), "CERT-A");

    EXPECT_EQ(brokers[1].authType(), 3);
    ASSERT_TRUE(brokers[1].stsUri());
    EXPECT_EQ(brokers[1].stsUri()->absoluteString(), "https://sts.example/token");
    EXPECT_EQ(brokers[1].username(), "user-t");
    // A token broker keeps the token address, user name and scope; the password is dropped.
    EXPECT_EQ(brokers[1].password(), "");
    EXPECT_EQ(brokers[1].tokenScope(), "scope-t");
    EXPECT_EQ(brokers[1].certificate(), "");

    EXPECT_EQ(brokers[2].authType(), 2);
    // With user name and password the token address and scope are dropped instead.
    EXPECT_FALSE(brokers[2].stsUri());
    EXPECT_EQ(brokers[2].username(), "user-u");
    EXPECT_EQ(brokers[2].password(), "pw-u");
    EXPECT_EQ(brokers[2].tokenScope(), "");
    EXPECT_EQ(brokers[2].certificate(), "CERT-U");
}

TEST(MQTTServiceSettingsTest, ATopicNamedByTwoSubscriptionsKeepsTheLaterFormats) {
    ak::policy::CMqttSettings settings;
    settings.tenantId = "t";
    settings.clientId = "c-[agentid]";
    settings.deviceStatusTopic = "status/[agentid]";
    settings.subscriptions.emplace_back("jobs/x", "json");
    settings.subscriptions.emplace_back("jobs/x", "json/base64");
    settings.subscriptions.emplace_back("longer/topic", "xml");
    const ak::mqtt::CMqttExpandedSettings expanded(settings, {"0A0B0C0D-1A1B-2C2D-3E3F-4A4B5C5D6E6F", "ab", "p"});
    const MQTTSettings out =
        MQTTService::settingsFor(expanded, MQTTEnvironment("0A0B0C0D-1A1B-2C2D-3E3F-4A4B5C5D6E6F", "ab"));
    EXPECT_EQ(out.config().clientId(), "c-AB");
    EXPECT_EQ(out.config().deviceStatusTopic(), "status/AB");
    // The later entry for "jobs/x" replaces the earlier formats and does not add to them, so
    // "json" is gone.
    EXPECT_EQ(out.config().topics(), (MQTTTopics{{"jobs/x", {"json/base64"}}, {"longer/topic", {"xml"}}}));
    ASSERT_TRUE(out.config().environment());
    // The environment keeps the id as it was given, "ab", although the expanded client id and
    // topic above show it in upper case.
    EXPECT_EQ(out.config().environment()->agentId(), "ab");
}

}  // namespace mqtt_manager_tests
