// The agent's MQTT service end to end: an installed agent with the sample engines, the console's policy
// naming a mosquitto broker on loopback (TLS with the console's server certificate, anonymous) and routing the
// sample reports' results to an MQTT topic, and a subscriber of that topic.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/FileText.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Wait.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Follows sample reports from their dispatch through the broker to a subscriber's output file,
// with one console, broker, subscriber and installed agent shared by the suite. Set-up brings
// these up in order and keeps the first error as text in the shared state. The output file and the
// logs grow across tests, so tests compare with a count taken beforehand. The test order matters:
// the last one assigns a policy without MQTT, which stops the service the others need.
const char* const kEnrolmentKey = "enrol-Mqtt-Results-7Hq2Wc9Lz4";
const char* const kTopic = "results/sample-report";

struct MqttState {
    // This body runs before the members are destroyed, so the subscriber has its SIGTERM before
    // the broker goes. It is null when set-up stopped early.
    ~MqttState() {
        if (subscriber) subscriber->signal(SIGTERM);
    }
    systest::ConsoleAgent suite{"mqtt-system-console"};
    std::unique_ptr<bxtest::Mosquitto> broker;
    std::unique_ptr<bxtest::Child> subscriber;
    std::string failure;
};

class MqttSystemTest : public systest::SuiteTest<MqttState> {
protected:
    static void SetUpTestSuite() {
        // The static helpers reach the suite, broker and subscriber through state_, so it must be
        // set before startAndRegister runs.
        state_ = new MqttState;
        state_->suite.addEnginePackage(BX_SAMPLE_PACKAGE);
        state_->failure = startAndRegister();
    }

    static nlohmann::json policy(bool withMqtt) {
        auto spec = nlohmann::json::parse(bxtest::fileText(BX_SAMPLE_POLICY));
        // Short waits let results held back by the outage test be retried well within its 240 s
        // limit.
        spec["minRetryWait"] = 5;
        spec["maxRetryWait"] = 10;
        if (withMqtt) {
            spec["mqttBroker"] = "mqtts://127.0.0.1:" + std::to_string(state_->broker->port());
            // The policy carries the certificate's text, not its path.
            spec["mqttCertificate"] = bxtest::fileText(state_->suite.consoleState() / "ca.pem");
            // The topic lies below kTopic, so the subscriber's filter "results/sample-report/#"
            // matches it whatever takes the place of [instanceId].
            spec["parts"]["customResultRoutes/sample-report.xml"] = std::string("<route type=\"Mqtt\" documentId=\"") +
                                                                    BX_SAMPLE_RESULT_TYPE + "\" topic=\"" + kTopic +
                                                                    "/[instanceId]\" ttl=\"PT1H\"/>";
        }
        return spec;
    }

    static std::string startAndRegister() {
        // A skip returns here too, with an empty error, because the steps below need a running
        // console.
        if (auto error = state_->suite.start(); !error.empty() || !state_->suite.skip().empty()) return error;
        // The console's server certificate; an orderly stop keeps the subscriber's session and what is
        // queued for it.
        const fs::path console = state_->suite.consoleState();
        state_->broker = std::make_unique<bxtest::Mosquitto>(
            console.parent_path() / "broker",
            bxtest::Mosquitto::Options{console / "server.pem", console / "server-key.pem", true});
        if (!state_->broker->start()) return "the broker did not start";
        // Needs the started broker's port, and comes before the daemon starts so that the
        // subscription has time to be in place before the first result.
        startSubscriber();
        const auto offered =
            state_->suite.consoleControl("POST", "/registration", nlohmann::json{{"cookies", {kEnrolmentKey}}}.dump());
        if (offered.status != 200) return "the console refused its settings: " + offered.body;
        const auto assigned = state_->suite.consoleControl("POST", "/agentsupport/policy", policy(true).dump());
        if (assigned.status != 200) return "the console refused the policy: " + assigned.body;
        if (auto error = state_->suite.startDaemon(); !error.empty()) return error;
        if (auto error = state_->suite.registerAgent(kEnrolmentKey); !error.empty()) return error;
        // The policy was assigned on the console beforehand, so this check-in can bring it to the
        // agent; the connection follows later and is polled for.
        if (const auto checkedIn = ctl({"update", "--checkin"}); checkedIn.status != 0)
            return "the check-in failed: " + checkedIn.out + checkedIn.err;
        if (!bxtest::waitUntil([] { return connectedClients() >= 1; }, 120s))
            return "the agent's MQTT service never connected: " + state_->broker->log();
        return {};
    }

    static bxtest::Launch ctlLaunch(std::vector<std::string> arguments) {
        return agent().inside(
            bxtest::Launch::program((agent().agentFolder() / "bin/qvagentctl").string(), std::move(arguments)),
            agent().adminUid());
    }
    static bxtest::Result ctl(std::vector<std::string> arguments) {
        return bxtest::run(ctlLaunch(std::move(arguments)), {}, 300s);
    }

    // Counts connections recorded in the broker's log, not clients present now, so a reconnect
    // raises it and a disconnect does not lower it. The subscriber's id, test-subscriber, does not
    // match.
    static size_t connectedClients() { return state_->broker->count(" as agt-"); }

    // Dispatches the RPC sample's report (it publishes one result of the routed type); the job id.
    static std::string report() {
        const auto dispatched = ctl({"dispatch", "--engine", BX_SAMPLE_RPC_ENGINE_ID, "--operation",
                                     BX_SAMPLE_REPORT_OPERATION, "--paramData", "tasks/sample-report.txt"});
        std::smatch match;
        // The whole output must match; 36 characters are a UUID's 32 digits and 4 hyphens.
        // Anything else gives an empty id, which callers treat as a failed dispatch.
        if (!std::regex_match(dispatched.out, match, std::regex("^Dispatched job:([0-9A-F-]{36})\n$"))) return {};
        return match[1].str();
    }

    // A persistent session at QoS 1: what is published while it is away is kept for it. It ends with the
    // broker's connection.
    static void startSubscriber() {
        // The old subscriber is stopped first because both use the same client id, and a broker
        // drops the earlier connection when an id connects again.
        if (state_->subscriber) state_->subscriber->signal(SIGTERM);
        state_->subscriber.reset();
        // exec puts mosquitto_sub in the shell's place, so a signal to the child reaches it. -v
        // prints the topic that receive() looks for, and >> keeps earlier messages across a
        // restart.
        state_->subscriber = std::make_unique<bxtest::Child>(bxtest::Launch::program(
            "/bin/sh",
            {"-c", "exec /usr/bin/mosquitto_sub -h 127.0.0.1 -p " + std::to_string(state_->broker->port()) +
                       " --cafile '" + (state_->suite.consoleState() / "ca.pem").string() +
                       "' -i test-subscriber -c -q 1 -t '" + kTopic + "/#' -v >>'" + received().string() + "'"}));
    }

    static fs::path received() { return state_->suite.consoleState().parent_path() / "received"; }

    // How many messages the subscriber got on the result topics, waiting up to `limit` for `count`.
    static size_t receive(size_t count, std::chrono::seconds limit) {
        size_t got = 0;
        bxtest::waitUntil(
            [&] {
                // "<topic> <payload>" lines; a payload's own line breaks give more lines, which do not count.
                std::istringstream in(bxtest::fileText(received()));
                // Each poll reads the file from its start; without the reset, two messages seen by
                // three polls would count as six.
                got = 0;
                // The comparison adds 1 for a line that starts with the topic and 0 for others.
                for (std::string line; std::getline(in, line);) got += line.rfind(kTopic, 0) == 0;
                return got >= count;
            },
            limit);
        return got;
    }

    // The pid of the MQTT service in the agent's namespace, or 0.
    static pid_t servicePid() {
        // Callers must rule out 0 before signalling: kill with pid 0 would hit the test's own
        // process group.
        const auto found = agent().processesWith("MacOS/com.brellix.qvmqtt");
        return found.empty() ? 0 : found.front();
    }
};

TEST_F(MqttSystemTest, AResultOfTheRoutedTypeArrivesOnItsTopicAndNothingIsReportedNotConnected) {
    // With a count of 0 the condition holds at the first look, so this is a snapshot, not a wait.
    const size_t before = receive(0, 0s);
    ASSERT_FALSE(report().empty());
    EXPECT_EQ(receive(before + 1, 120s), before + 1) << state_->broker->log();
    const auto diagnostics = ctl({"agent-state", "--topics", "diagnostics"});
    EXPECT_EQ(diagnostics.status, 0) << diagnostics.err;
    EXPECT_EQ(diagnostics.out.find("DIA_MQTT_NOT_CONNECTED"), std::string::npos) << diagnostics.out;
}

TEST_F(MqttSystemTest, ResultsPublishedDuringABrokerOutageArriveOnceItIsBack) {
    ASSERT_GT(servicePid(), 0);
    const size_t before = receive(0, 0s);
    // Earlier connections have left the same lines in the log, so the test waits for a rise, not
    // for a line's presence.
    const size_t connecting = agent().countLogLines("mqtt connection change: Connecting");
    const size_t connected = agent().countLogLines("mqtt connection change: Connected");
    state_->broker->stop(SIGTERM);
    EXPECT_TRUE(bxtest::waitUntil(
        [&] { return agent().countLogLines("mqtt connection change: Connecting") > connecting; }, 60s));
    const auto outage = std::chrono::steady_clock::now();
    std::vector<std::string> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back(report());
    for (const auto& job : jobs) EXPECT_FALSE(job.empty());
    // Keeps the outage going for at least 20 s, twice the longest retry wait. If the reports took
    // 12 s this sleeps 8 s; a negative rest returns at once.
    std::this_thread::sleep_for(20s - (std::chrono::steady_clock::now() - outage));
    EXPECT_EQ(receive(0, 0s), before);
    ASSERT_TRUE(state_->broker->start());
    startSubscriber();
    EXPECT_TRUE(bxtest::waitUntil(
        [&] { return agent().countLogLines("mqtt connection change: Connected") > connected; }, 120s));
    // Each result was kept for a retry (the policy's wait: 5 to 10 s), none deleted.
    EXPECT_EQ(receive(before + 3, 240s), before + 3) << state_->broker->log();
}

TEST_F(MqttSystemTest, AKilledServiceIsStartedAgainByTheWatchdog) {
    const pid_t killed = servicePid();
    ASSERT_GT(killed, 0);
    // Taken before the kill, so that a quick reconnect cannot slip into the baseline.
    const size_t clients = connectedClients();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    EXPECT_TRUE(bxtest::waitUntil(
        [&] {
            const pid_t now = servicePid();
            // A new pid alone would show only a started process; the added connection shows that
            // it reached the broker.
            return now != 0 && now != killed && connectedClients() > clients;
        },
        180s))
        << state_->broker->log();
    EXPECT_GE(agent().countLogLines("Restarting qvMQTT"), 1u);
}

TEST_F(MqttSystemTest, APolicyWithoutMqttStopsTheService) {
    const pid_t running = servicePid();
    ASSERT_GT(running, 0);
    const auto assigned = state_->suite.consoleControl("POST", "/agentsupport/policy", policy(false).dump());
    ASSERT_EQ(assigned.status, 200) << assigned.body;
    ASSERT_EQ(ctl({"update", "--checkin"}).status, 0);
    // Signal 0 sends nothing and only tests whether the old process exists. The second condition
    // rules out a replacement under another pid.
    EXPECT_TRUE(bxtest::waitUntil([&] { return ::kill(running, 0) != 0 && servicePid() == 0; }, 120s));
    EXPECT_GE(agent().countLogLines("stopping mqtt service"), 1u);
}

}  // namespace
