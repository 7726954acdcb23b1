/*
 * Keeps the separate MQTT service in step with the stored policy. A configuration pass compares
 * policy, last hash and live status, then stops or starts the service; a start runs on its own
 * queue, expands the settings, sends them over XPC and hands the outcome to the back-off and
 * failure count. A watchdog later asks for the status and, if the connection is down, runs the
 * pass again. The shared state is read and written on one serial queue, and XPC calls are made
 * outside it, because the status query itself waits on that queue.
 */
#include "qvagentd/Mqtt/MQTTService.h"

#include <signal.h>

#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/DiagnosticEvents.h"
#include "Common/AgentKit/QaOverride.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/String.h"
#include "Mac/Common/IPC/IPCService.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Utility/BXTimer.h"
#include "qvagentd/Mqtt/ConnectionFailures.h"

// A macro and not a function, so that the file, line and function logged are those of the caller.
#define MQTT_LOG(category, level, ...) writeToLog(category, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace qvagentd {

namespace {

// Also the value the back-off falls back to once it would pass the longest interval.
constexpr int32_t kFirstWatchdogInterval = 15;
constexpr int32_t kLongestWatchdogInterval = 86400;
constexpr uint32_t kFailuresPerReport = 5;
// These two codes are for failures found on this side: the first when the service answers with an
// error but names no failure, the second when there is no endpoint or the XPC call fails.
constexpr auto kFailureStartError = int64_t(MQTTConnectionFailureCode::code10000);
constexpr auto kFailureNoConnection = int64_t(MQTTConnectionFailureCode::code10011);

const char* trueFalse(bool value) { return value ? "True" : "False"; }

// Connecting counts as running, so neither the watchdog nor a configuration pass restarts a
// service that is still on its way to the broker.
bool connectedOrConnecting(const std::string& status) {
    return status == MQTTServiceStatusConnected || status == MQTTServiceStatusConnecting;
}

MQTTConnectionFailures madeUpFailure(int64_t code) { return {MQTTConnectionFailure(std::string(), code, false)}; }

// The framework event of a connection change: what 256 for "Connected", 512 for any other state.
ns::Dictionary connectionChangeEvent(const std::string& status) {
    constexpr uint64_t kFrameworkEvent = 1;
    constexpr uint64_t kConnected = 256;
    constexpr uint64_t kNotConnected = 512;
    return ns::Dictionary{{"eventType", ns::Value(kFrameworkEvent)},
                          {"what", ns::Value(status == MQTTServiceStatusConnected ? kConnected : kNotConnected)}};
}

// Puts a repeating timer behind the watchdog interface, so the service knows only how to end it
// and the parts can supply another kind.
class TimerWatchdog final : public MQTTWatchdog {
public:
    explicit TimerWatchdog(std::shared_ptr<BXTimer> timer) : timer_(std::move(timer)) {}
    void invalidate() override { timer_->invalidate(); }

private:
    std::shared_ptr<BXTimer> timer_;
};

// The second null check covers a policy that is gone between the two calls. A policy without MQTT
// settings is still returned, which lets configureMQTTForPolicy tell "no policy" from "policy
// without MQTT".
std::optional<MQTTPolicy> storedPolicy() {
    if (!ak::policy::CPolicyStore::HasPolicy()) return std::nullopt;
    const auto policy = ak::policy::CPolicyStore::GetPolicy();
    if (!policy) return std::nullopt;
    return MQTTPolicy{policy->policyInformation, policy->agentSettings.mqttSettings};
}

ak::mqtt::CMqttExpandedSettings expandForThisAgent(const MQTTPolicy& policy) {
    // The source comes first: "Missing MQTT settings" before any id is read.
    const auto source =
        ak::mqtt::CMqttExpandedSettings::SourceSettings(policy.settings, ak::qa::COverride::GetValue("mqttconfigfile"));
    const auto environment = ak::CAgentEnvironment::GetDefault();
    return ak::mqtt::CMqttExpandedSettings(
        source, ak::mqtt::CMqttIdentity{environment->GetConsoleId().ToString('D'), environment->agentId,
                                        policy.information.id.ToString('D')});
}

// The tenant is the console id in upper case, so "3f2a" becomes "3F2A", while expandForThisAgent
// uses the id as formatted. Only a to z are changed, whatever the locale.
MQTTEnvironment environmentOfThisAgent() {
    const auto environment = ak::CAgentEnvironment::GetDefault();
    std::string tenant = environment->GetConsoleId().ToString('D');
    for (char& c : tenant)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return MQTTEnvironment(std::move(tenant), environment->agentId);
}

// The name of the first member `parts` lacks, null when it has them all.
const char* missingPart(const MQTTServiceParts& parts) {
    // The names returned are literals, so create() can put them into its exception text without
    // owning them.
    if (!parts.policy) return "policy";
    if (!parts.expand) return "settings expansion";
    if (!parts.environment) return "environment";
    if (!parts.endpoint) return "endpoint";
    if (!parts.postEvent) return "event sink";
    if (!parts.diagnostics) return "diagnostics store";
    if (!parts.reportConnectFailure) return "failure report";
    if (!parts.random) return "random source";
    if (!parts.watchdog) return "watchdog";
    return nullptr;
}

}  // namespace

// The diagnostics store is kept by address and has to outlive the service. The service name and
// quit wait are not set here and keep the values MQTTServiceParts gives them.
MQTTServiceParts MQTTServiceParts::platform(std::function<void(ns::Dictionary)> postEvent,
                                            pk::CConfigurationStore& diagnostics) {
    MQTTServiceParts parts;
    parts.policy = storedPolicy;
    parts.expand = expandForThisAgent;
    parts.environment = environmentOfThisAgent;
    parts.endpoint = [] { return QVMQTTEndpoint(); };
    parts.postEvent = std::move(postEvent);
    parts.diagnostics = &diagnostics;
    parts.reportConnectFailure = [](const std::string& message, const ak::policy::CPolicyInformation& policy,
                                    const std::vector<ak::policy::CMqttServer>& servers) {
        ak::diagnostics::AddMqttConnectionFailureEvent(message, policy, servers);
    };
    // Shared, so that copies of the function draw from one sequence and do not each repeat the
    // same numbers.
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    // Called on the internal queue only.
    parts.random = [engine](uint32_t bound) -> uint32_t {
        // With a bound of 0, bound - 1 would wrap round to the largest uint32_t and the draw could
        // be any number. Otherwise the result runs from 0 to bound - 1.
        if (bound == 0) return 0;
        return std::uniform_int_distribution<uint32_t>(0, bound - 1)(*engine);
    };
    parts.watchdog = [](int32_t period, std::function<void()> fire) -> std::shared_ptr<MQTTWatchdog> {
        return std::make_shared<TimerWatchdog>(
            BXTimer::every(period, std::nullopt, "MQTTWatchdog", nullptr,
                           [fire = std::move(fire)](const std::shared_ptr<BXTimer>&) { fire(); }));
    };
    return parts;
}

// Checks the parts before anything is built, so later code can call them without testing. The
// object must be held by a shared_ptr: the queued blocks use weak_from_this(), which would be
// empty otherwise, and each start would return without doing anything.
std::shared_ptr<MQTTService> MQTTService::create(MQTTServiceParts parts) {
    if (const char* missing = missingPart(parts))
        throw std::invalid_argument(std::string("The MQTT service manager was made without its ") + missing);
    return std::shared_ptr<MQTTService>(new MQTTService(std::move(parts)));
}

// Two serial queues, because a start waits for XPC replies. On the queue that guards the state it
// would hold up every reader until the service answered.
MQTTService::MQTTService(MQTTServiceParts parts)
    : parts_(std::move(parts)),
      internal_(dispatch::Queue::createSerial("com.brellix.agent.mqttservice.internal")),
      startQueue_(dispatch::Queue::createSerial("MQTTService::Start")) {}

// Does its own teardown and does not call stopMQTT(): weak pointers to this object have expired by
// now, so the block queued by stopWatchdog() would find nothing to lock and leave the timer
// running. Quitting the service can block for as long as the quit wait.
MQTTService::~MQTTService() {
    // Blocks hold this object only weakly: a start under way ends before the state goes. The last holder may
    // be a block of either queue itself, which must not wait for itself.
    if (!startQueue_->isCurrent()) startQueue_->sync([] {});
    std::shared_ptr<MQTTWatchdog> watchdog;
    bool wasStarted = false;
    const auto take = [&] {
        watchdog = std::exchange(watchdog_, nullptr);
        wasStarted = started_;
    };
    // A sync from the queue onto itself would deadlock, so the state is taken directly when the
    // last reference was dropped there.
    if (internal_->isCurrent())
        take();
    else
        internal_->sync(take);
    if (watchdog) watchdog->invalidate();
    // The service holds its broker connection until told to quit; a daemon started later would find it
    // answering "Already running" with this daemon's listener.
    if (wasStarted) quitService();
}

// Makes a new connection for each use, which the caller closes. The class parameter lets the start
// reply carry an array of failures: index 1 is the second argument of the reply block, after the
// result text.
std::shared_ptr<IPCService> MQTTService::connect() const {
    return IPCService::init<QVMQTTProtocol>(
        parts_.serviceName, QVMQTTProtocolInterface(),
        std::vector<IPCCustomClassParam>{IPCCustomClassParam::paramWithArrayOfClass(
            std::string(MQTTConnectionFailure::kClassName), 1, std::string(kQVMQTTStartSelector), true)});
}

// ---- state ----

bool MQTTService::started() const {
    bool value = false;
    // Waits on the state queue, as the other getters do, so a block already running on that queue
    // must read the member itself or it would deadlock.
    internal_->sync([&] { value = started_; });
    return value;
}

int32_t MQTTService::watchdogInterval() const {
    int32_t value = 0;
    internal_->sync([&] { value = watchdogInterval_; });
    return value;
}

uint32_t MQTTService::startFailureCount() const {
    uint32_t value = 0;
    internal_->sync([&] { value = startFailures_; });
    return value;
}

// An empty block on a serial queue runs only after the starts queued before it, so returning means
// those are finished. Calling this from within a start would deadlock.
void MQTTService::waitForStarts() const {
    startQueue_->sync([] {});
}

// Replaces the whole list; nullopt wipes what an earlier start left.
void MQTTService::setConnectionFailures(std::optional<MQTTConnectionFailures> failures) {
    internal_->sync([&] { failures_ = std::move(failures); });
}

std::optional<MQTTConnectionFailures> MQTTService::connectionFailures() const {
    std::optional<MQTTConnectionFailures> value;
    internal_->sync([&] { value = failures_; });
    return value;
}

std::optional<std::string> MQTTService::notConnectedDiagnosticValue() const {
    try {
        // Works on a copy of the list, so the JSON is made outside the state queue. On an
        // exception the caller gets nullopt and leaves the stored diagnostic alone.
        return mqttstatus::NotConnectedDiagnosticValue(connectionFailures());
    } catch (const std::exception& e) {
        MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelError, "Error getting diagnostic value for mqtt connection failure: %s",
                 e.what());
        return std::nullopt;
    }
}

// Errors are logged and go no further, so trouble in the diagnostics store cannot stop a
// configuration pass, a start or a stop.
void MQTTService::clearNotConnectedDiagnostic() {
    try {
        ak::diagnostics::AgentStatus::ClearDiagnostics(ak::diagnostics::DiaFailureType::DIA_MQTT_NOT_CONNECTED, "",
                                                       *parts_.diagnostics);
    } catch (const std::exception& e) {
        MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelError, "Error clearing diagnostics for mqtt connection failures: %s",
                 e.what());
    }
}

// Writes whatever failure list is stored at this moment, so setConnectionFailures() has to come
// first.
void MQTTService::recordNotConnectedDiagnostic() {
    try {
        const auto value = notConnectedDiagnosticValue();
        if (!value) return;
        ak::diagnostics::AgentStatus::UpdateDiagnostics(ak::diagnostics::DiaFailureType::DIA_MQTT_NOT_CONNECTED, *value,
                                                        *parts_.diagnostics);
    } catch (const std::exception& e) {
        MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelError, "Error updating diagnostics with mqtt connection failure: %s",
                 e.what());
    }
}

// ---- settings ----

std::vector<MQTTBroker> MQTTService::expandBrokersVector(const std::vector<ak::policy::CMqttServer>& servers) {
    std::vector<MQTTBroker> brokers;
    brokers.reserve(servers.size());
    for (const auto& server : servers) {
        const auto broker = ns::URL::URLWithString(server.rpUri.ToString());
        // Only this server is left out; the others still go to the service. Of three servers, one
        // with a bad address and one with an unknown authentication type, one broker remains.
        if (!broker) {
            MQTT_LOG("MQTT Settings", BXLogLevelError, "Invalid broker address of server %@", server.name);
            continue;
        }
        const std::string certificate = server.serverCertificate;
        switch (server.authType) {
            case ak::policy::AuthType::Anonymous:
                brokers.emplace_back(std::nullopt, *broker, int64_t(MQTTBrokerAuthentication::anonymous), "", "", "",
                                     certificate);
                break;
            case ak::policy::AuthType::Token:
                // Only token brokers carry the address of a token service and a scope. That
                // address may fail to parse without the broker being dropped.
                brokers.emplace_back(ns::URL::URLWithString(server.stsUri.ToString()), *broker,
                                     int64_t(MQTTBrokerAuthentication::token), server.username, "",
                                     server.tokenRequestScope, certificate);
                break;
            case ak::policy::AuthType::UsernamePassword:
                // Copied out of its wiping string only for the call.
                brokers.emplace_back(std::nullopt, *broker, int64_t(MQTTBrokerAuthentication::usernamePassword),
                                     server.username, std::string(server.password.data(), server.password.size()), "",
                                     certificate);
                break;
            default:
                MQTT_LOG("MQTT Settings", BXLogLevelError, "Unknown authtype requested: %d",
                         static_cast<int32_t>(server.authType));
                break;
        }
    }
    return brokers;
}

// Topics are keyed by name, so three subscriptions of which two share a topic give two entries.
MQTTSettings MQTTService::settingsFor(const ak::mqtt::CMqttExpandedSettings& expanded, MQTTEnvironment environment) {
    MQTTTopics topics;
    // A new array per subscription: a topic named twice keeps the later subscription's formats.
    for (const auto& subscription : expanded.subscriptions)
        topics[subscription.topic] = subscription.parser.GetMessageFormats();
    MQTTConfig config(expanded.clientId, std::move(topics), expanded.deviceStatusTopic, std::move(environment));
    return MQTTSettings(expandBrokersVector(expanded.settings.servers), std::move(config));
}

// ---- configuration ----

void MQTTService::configureMQTTForPolicy() {
    // Held for the whole pass. The state queue is released between the steps below, so without
    // this lock a watchdog pass and a policy change could both decide to restart and undo each
    // other's work.
    std::lock_guard pass(configureMutex_);
    clearNotConnectedDiagnostic();
    bool havePolicy = false;
    bool shouldRun = false;
    std::vector<uint8_t> hash;
    // A policy that cannot be read counts as one without MQTT settings: shouldRun stays false and
    // the hash empty, so a running service is stopped.
    try {
        if (const auto policy = parts_.policy()) {
            havePolicy = true;
            if (policy->settings) {
                shouldRun = true;
                hash = policy->settings->hash;
            }
        }
    } catch (const std::exception& e) {
        MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelError, "Unable to read mqtt settings from policy: %s", e.what());
    }
    bool isStarted = false;
    bool hashMatches = false;
    // Both values are taken in one block so they belong to the same moment.
    internal_->sync([&] {
        isStarted = started_;
        hashMatches = hash == lastHash_;
    });
    // The status is asked for outside the queue, because statusMQTT() waits on it too. A service
    // that was not started is not contacted at all.
    const bool isRunning = isStarted && connectedOrConnecting(statusMQTT());
    MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelDebug, "isRunning: %@, shouldRun: %@, havePolicy: %@, hashMatches: %@",
             trueFalse(isRunning), trueFalse(shouldRun), trueFalse(havePolicy), trueFalse(hashMatches));
    // Running with another hash means restart, wanted but not running means start, running but not
    // wanted means stop, and anything else is left alone. A started service that lost its
    // connection counts as not running, so it is started again even when the hash matches; the
    // watchdog relies on this.
    if ((isRunning && !hashMatches) || shouldRun != isRunning) {
        const char* what = shouldRun ? (isRunning ? "restarting" : "starting") : "stopping";
        MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelInfo, "%s mqtt service", what);
        // Also needed before a plain start: an instance that is up but not connected has to quit
        // first. It queues the removal of the old watchdog ahead of the new one; otherwise
        // startWatchdog() would find the old one and keep its period.
        stopMQTT();
        if (shouldRun) startMQTT();
    }
    // Stored without waiting for the queued start to succeed. A failed start is retried because
    // the service is not running, not because the hash differs.
    internal_->sync([&] { lastHash_ = hash; });
}

void MQTTService::startMQTT() {
    // Set before the block is queued, so that a status query or stopMQTT() arriving in the
    // meantime already treats the service as started.
    internal_->sync([&] { started_ = true; });
    std::weak_ptr<MQTTService> weak = weak_from_this();
    startQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        try {
            // Read afresh here, so a start that waited in the queue uses the policy in force when
            // it runs.
            const auto policy = self->parts_.policy();
            if (!policy) throw std::runtime_error("no policy");
            const auto expanded = self->parts_.expand(*policy);
            const MQTTSettings settings = settingsFor(expanded, self->parts_.environment());
            const bool started = self->startMQTTWithSettings(settings);
            self->finishStart(started, *policy, expanded.settings.servers);
        } catch (const std::exception& e) {
            MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelError, "Unable to start qvmqtt: %s", e.what());
        }
    });
}

void MQTTService::finishStart(bool started, const MQTTPolicy& policy,
                              const std::vector<ak::policy::CMqttServer>& servers) {
    bool report = false;
    bool watch = false;
    internal_->sync([&] {
        if (started) {
            startFailures_ = 0;
            watchdogInterval_ = kFirstWatchdogInterval;
            return;
        }
        MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelError, "Unable to start qvmqtt");
        // Counts failures in a row, as a success sets it back to 0. The fifth is reported and the
        // count begins again, so the next report comes with the tenth.
        if (++startFailures_ >= kFailuresPerReport) {
            startFailures_ = 0;
            report = true;
        }
        const int32_t old = watchdogInterval_;
        // Doubles the interval and adds up to a fifth of the old one at random: 15 gives 30 to 32,
        // and 30 gives 60 to 65. The random part spreads out the retries of many agents.
        int64_t next = 2 * int64_t(old) + parts_.random(uint32_t(old / 5));
        // Past the longest interval the back-off starts over and does not stay at the limit: 50000
        // would give at least 100000, so the next interval is 15.
        watchdogInterval_ = next > kLongestWatchdogInterval ? kFirstWatchdogInterval : int32_t(next);
        // A failed start is tried again by the watchdog, with the backed-off period.
        watch = true;
    });
    // Done after leaving the state queue, so slow reporting does not block readers, and an
    // exception does not keep the watchdog from being started.
    if (report) {
        try {
            parts_.reportConnectFailure("Mqtt connect failed", policy.information, servers);
        } catch (const std::exception& e) {
            MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelError, "Error reporting MQTT connect failure via telemetry: %s",
                     e.what());
        }
    }
    if (watch) startWatchdog();
}

// True only if the service replied "started" and the connection shows no error. The reason for a
// failure is stored before returning, for the diagnostic and for connectionFailures().
bool MQTTService::startMQTTWithSettings(const MQTTSettings& settings) {
    bool started = false;
    const QVMQTTEndpoint endpoint = parts_.endpoint();
    if (!endpoint) {
        MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelError, "ERROR: No listening endpoint available to start MQTT service.");
        setConnectionFailures(madeUpFailure(kFailureNoConnection));
    } else {
        clearNotConnectedDiagnostic();
        // startMQTT() has set this already; it is repeated for callers that come here directly.
        internal_->sync([&] { started_ = true; });
        const auto service = connect();
        std::optional<MQTTConnectionFailures> failures;
        bool replied = false;
        if (auto proxy = service->vendedService<QVMQTTProtocol>()) {
            // The reply block writes to locals by reference and the code below reads them at once,
            // so the proxy must be done with the block when this call returns.
            proxy->startWithSettings(
                settings, endpoint,
                [&](std::optional<std::string> result, std::optional<MQTTConnectionFailures> reported) {
                    replied = true;
                    // Any other text, or no result at all, counts as not started.
                    started = result && *result == QVMQTTStartupResultStarted;
                    std::string brokers;
                    for (const auto& broker : settings.brokers()) brokers += broker.description() + "\n";
                    const std::string topics =
                        settings.config().topics() ? std::to_string(settings.config().topics()->size()) : "0";
                    if (reported && !reported->empty()) {
                        std::string text;
                        for (const auto& failure : *reported) text += failure.description() + "\n";
                        MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelError,
                                 "result: %@  \ntopics: %@  \nhost: %@\nfailure: %@", result.value_or("(null)"), topics,
                                 brokers, text);
                    } else {
                        MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelDebug, "result: %@  \ntopics: %@  \nhost: %@",
                                 result.value_or("(null)"), topics, brokers);
                        // A failure is made up only when the service named none; a list it did
                        // report is kept as it came.
                        if (result && *result == QVMQTTStartupResultError) reported = madeUpFailure(kFailureStartError);
                    }
                    failures = std::move(reported);
                });
        }
        // A reply without failures stores nullopt and so clears those of an earlier attempt.
        if (replied) setConnectionFailures(std::move(failures));
        // Comes after the line above because a connection error outweighs the reply: even a
        // "started" result is turned back and its failure list replaced.
        if (const auto error = service->error(); error || !replied) {
            MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelError, "Error starting MQTT service: xpc call failed: %@",
                     error ? error->localizedDescription() : std::string("no reply"));
            started = false;
            setConnectionFailures(madeUpFailure(kFailureNoConnection));
        }
        service->closeConnection();
    }
    // Only a success sets the watchdog here. After a failure finishStart() does so, once it has
    // worked out the longer interval.
    if (started)
        startWatchdog();
    else
        recordNotConnectedDiagnostic();
    return started;
}

// ---- watchdog ----

void MQTTService::startWatchdog() {
    std::weak_ptr<MQTTService> weak = weak_from_this();
    internal_->async([weak] {
        auto self = weak.lock();
        // A watchdog already in place is kept, with the period it was made with; a changed
        // interval takes effect only after stopWatchdog().
        if (!self || self->watchdog_) return;
        // The service owns the watchdog, so the block holds the service weakly; a strong reference
        // would form a cycle and keep both alive.
        self->watchdog_ = self->parts_.watchdog(self->watchdogInterval_, [weak] {
            if (auto owner = weak.lock()) owner->watchdogFired();
        });
    });
}

void MQTTService::stopWatchdog() {
    std::weak_ptr<MQTTService> weak = weak_from_this();
    internal_->async([weak] {
        auto self = weak.lock();
        if (!self || !self->watchdog_) return;
        // The member is emptied in the same step, so a startWatchdog() queued later makes a new
        // one.
        std::exchange(self->watchdog_, nullptr)->invalidate();
    });
}

// Must not run on the state queue, since the status query waits on it. If it fires after a stop,
// the status is "not started" and the configuration pass decides from the policy whether the
// service should run.
void MQTTService::watchdogFired() {
    MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelDebug, "Firing watchdog");
    const std::string status = statusMQTT();
    if (connectedOrConnecting(status)) return;
    MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelInfo, "Restarting qvMQTT");
    handleConnectionChange(status);
    configureMQTTForPolicy();
}

// ---- stop, status, publish ----

void MQTTService::stopMQTT() {
    // Queued ahead of the block below on the same serial queue, so the watchdog is gone by the
    // time the sync returns.
    stopWatchdog();
    bool wasStarted = false;
    // Read and cleared in one block, so of two callers at the same time only one goes on to quit
    // the service.
    internal_->sync([&] {
        wasStarted = started_;
        started_ = false;
    });
    if (!wasStarted) return;
    clearNotConnectedDiagnostic();
    quitService();
}

void MQTTService::quitService() {
    // Stays 0 when no reply comes, and the wait is then skipped. Given 0 or a negative number,
    // kill() would address process groups and not one process.
    int32_t pid = 0;
    try {
        const auto service = connect();
        if (auto proxy = service->vendedService<QVMQTTProtocol>())
            proxy->quit([&](std::optional<std::string> result, int32_t processId) {
                MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelDebug, "result %@ (pid: %d)", result.value_or("(null)"),
                         processId);
                pid = processId;
            });
        service->closeConnection();
    } catch (const std::exception& e) {
        MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelError, "Unable to stop qvmqtt: %s", e.what());
    }
    // A start right after must not reach the instance that is ending.
    if (pid <= 0) return;
    // A steady clock, so a change of the system time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + parts_.quitWait;
    // Signal 0 delivers nothing and only tests whether the process can be signalled; the loop ends
    // when that fails.
    while (::kill(pid, 0) == 0) {
        // Gives up with a warning, and the caller carries on, so a restart may still meet the old
        // instance.
        if (std::chrono::steady_clock::now() >= deadline) {
            MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelWarning, "mqtt service with pid %d still running", pid);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string MQTTService::statusMQTT() {
    if (!started()) return std::string(MQTTServiceStatusNotStarted);
    std::optional<std::string> status;
    const auto service = connect();
    if (auto proxy = service->vendedService<QVMQTTProtocol>())
        proxy->status([&](std::optional<std::string> reply) {
            MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelDebug, "result %@", reply.value_or("(null)"));
            status = std::move(reply);
        });
    service->closeConnection();
    // This text is neither "connected" nor "connecting", so a service that does not answer is
    // treated as not running and gets restarted.
    return status.value_or("Could not connect through XPC");
}

bool MQTTService::publishData(const std::optional<ns::Data>& data, const std::optional<std::string>& topic,
                              ns::ErrorPtr* error) {
    writeTraceToLog(BXLogCategoryMqtt, BXTraceFunctionMarkerEnter, __FILE__, __LINE__, __func__, "%lu bytes -> %@",
                    static_cast<unsigned long>(data ? data->size() : 0), topic.value_or("(null)"));
    // The checks run from the cheapest to the dearest and the first that fails decides the error,
    // so the service is contacted only with a topic, data and a started state. Empty data is
    // allowed; only nil is refused.
    ns::ErrorPtr failure;
    if (!topic)
        failure = ns::Error::make(kMQTTErrorDomain, kMQTTErrorInvalidArgument, "Invalid topic: nil");
    else if (topic->empty())
        failure = ns::Error::make(kMQTTErrorDomain, kMQTTErrorInvalidArgument, "Invalid topic: empty");
    else if (!data)
        failure = ns::Error::make(kMQTTErrorDomain, kMQTTErrorInvalidArgument, "Invalid data: nil");
    else if (!started())
        failure = ns::Error::make(kMQTTErrorDomain, kMQTTErrorNotRunning, "mqtt service not running");
    else {
        const auto service = connect();
        bool replied = false;
        if (auto proxy = service->vendedService<QVMQTTProtocol>())
            proxy->sendResult(*topic, *data, [&](std::optional<std::string> reply) {
                replied = true;
                MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelDebug, "topic: %@ result: %@", *topic,
                         reply.value_or("(null)"));
                // Success means the service attempted to send, not that the broker received the
                // message. Any other reply becomes the error's text.
                if (!reply || *reply != QVMQTTSendResultAttempted)
                    failure = ns::Error::make(kMQTTErrorDomain, kMQTTErrorRejected, reply.value_or("unknown error"));
            });
        // A rejection by the service is kept in preference to a connection error. The next test
        // covers the case where there was neither an error nor a reply, which would otherwise pass
        // as success.
        if (!failure) failure = service->error();
        if (!failure && !replied)
            failure = ns::Error::make("NSCocoaErrorDomain", ns::NSXPCConnectionInvalid,
                                      "Couldn't communicate with a helper application.");
        service->closeConnection();
    }
    if (failure) {
        MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelError, "topic: %@ error: %@", topic.value_or("(null)"),
                 failure->localizedDescription());
        // The caller's error is set only on failure, so the return value has to be checked first.
        ns::setError(error, failure);
    }
    writeTraceToLog(BXLogCategoryMqtt, BXTraceFunctionMarkerLeave, __FILE__, __LINE__, __func__, "%@ - %@",
                    trueFalse(!failure), failure ? failure->localizedDescription() : std::string("(null)"));
    return !failure;
}

// The watchdog calls this before it restarts the service, so listeners hear that the connection is
// down before any new start. A status text such as "Could not connect through XPC" is sent as not
// connected.
void MQTTService::handleConnectionChange(const std::string& status) {
    MQTT_LOG(BXLogCategoryQvmqtt, BXLogLevelInfo, "mqtt connection change: %@", status);
    if (parts_.postEvent) parts_.postEvent(connectionChangeEvent(status));
}

}  // namespace qvagentd
