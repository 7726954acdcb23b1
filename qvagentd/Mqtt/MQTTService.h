// The daemon's manager of the outside MQTT service: decides from the policy whether the service runs,
// starts it with the expanded settings and the daemon's engine SDK listener, restarts it when the settings
// change, stops it, watches it with a backed-off watchdog, hands it results to publish, keeps its connection
// failures for the diagnostics and passes its connection changes on to the engines. Every call to the service
// opens its own connection and waits for the reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/AgentKit/mqtt/ExpandedSettings.h"
#include "Common/AgentKit/mqtt/MqttService.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Ferrule/QVMQTTProtocol.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/Error.h"

class IPCService;

namespace qvagentd {

// Errors of publishData (domain "MQTTError"): a missing topic or data, the service not started, and a
// send the service answered with anything but "Send attempted" (the answer is the description).
inline constexpr std::string_view kMQTTErrorDomain = "MQTTError";
inline constexpr int64_t kMQTTErrorInvalidArgument = -50;
inline constexpr int64_t kMQTTErrorNotRunning = -67585;
inline constexpr int64_t kMQTTErrorRejected = -1096;

// A running watchdog; dropping it does not stop it, invalidate() does.
class MQTTWatchdog {
public:
    virtual ~MQTTWatchdog() = default;
    virtual void invalidate() = 0;
};
// A repeating watchdog every `periodSeconds` calling `fire`.
using MQTTWatchdogFactory =
    std::function<std::shared_ptr<MQTTWatchdog>(int32_t periodSeconds, std::function<void()> fire)>;

// What the manager reads of the policy.
struct MQTTPolicy {
    ak::policy::CPolicyInformation information;
    qvstd::optional<ak::policy::CMqttSettings> settings;  // none: the service should not run
};

// What the manager needs of the daemon, every member given.
struct MQTTServiceParts {
    // The current policy, none when there is none; may throw.
    std::function<std::optional<MQTTPolicy>()> policy;
    // The settings the service is started with (placeholders filled for this agent); may throw.
    std::function<ak::mqtt::CMqttExpandedSettings(const MQTTPolicy&)> expand;
    // The tenant (console id) and agent id the service is told.
    std::function<MQTTEnvironment()> environment;
    // The daemon's listener "EngineSDKV1_0", null while it has none.
    std::function<QVMQTTEndpoint()> endpoint;
    // Where framework events for the engines go.
    std::function<void(ns::Dictionary)> postEvent;
    // Where DIA_MQTT_NOT_CONNECTED is kept (the core's low-integrity store).
    pk::CConfigurationStore* diagnostics = nullptr;
    // The telemetry event of every fifth failed start in a row.
    std::function<void(const std::string& message, const ak::policy::CPolicyInformation&,
                       const std::vector<ak::policy::CMqttServer>&)>
        reportConnectFailure;
    // A uniform number in [0, bound) (0 when bound is 0).
    std::function<uint32_t(uint32_t bound)> random;
    MQTTWatchdogFactory watchdog;
    std::string serviceName = std::string(kQVMQTTServiceName);
    // How long a stop waits for the service's process to end.
    std::chrono::milliseconds quitWait = std::chrono::seconds(5);

    // The daemon's own: the stored policy, its settings filled for this agent, this agent's tenant and id,
    // no listener, the telemetry event, a seeded random source and a timer watchdog, with the events and
    // the store given (the store outlives the manager). Tests start from it and replace what they examine.
    static MQTTServiceParts platform(std::function<void(ns::Dictionary)> postEvent,
                                     pk::CConfigurationStore& diagnostics);
};

class MQTTService final : public ak::mqtt::IMqttService, public std::enable_shared_from_this<MQTTService> {
public:
    // Throws std::invalid_argument naming a member `parts` lacks.
    static std::shared_ptr<MQTTService> create(MQTTServiceParts parts);
    // Waits for a start under way and stops the watchdog; a started service is told to quit, so a later
    // daemon finds none left behind.
    ~MQTTService() override;
    MQTTService(const MQTTService&) = delete;
    MQTTService& operator=(const MQTTService&) = delete;

    void configureMQTTForPolicy() override;
    void handleConnectionChange(const std::string& status) override;

    // Starts the service asynchronously on its start queue.
    void startMQTT();
    // True when the service answered "Started".
    bool startMQTTWithSettings(const MQTTSettings& settings);
    void stopMQTT();
    std::string statusMQTT();
    // True when the service took the message; else false with *error set.
    bool publishData(const std::optional<ns::Data>& data, const std::optional<std::string>& topic, ns::ErrorPtr* error);

    void setConnectionFailures(std::optional<MQTTConnectionFailures> failures);
    std::optional<MQTTConnectionFailures> connectionFailures() const;
    // The not-connected diagnostic text of the stored failures, none when it could not be made.
    std::optional<std::string> notConnectedDiagnosticValue() const;
    // The brokers for these servers, in order; servers of an unknown authentication are left out.
    static std::vector<MQTTBroker> expandBrokersVector(const std::vector<ak::policy::CMqttServer>& servers);
    // The service's settings for the expanded policy settings.
    static MQTTSettings settingsFor(const ak::mqtt::CMqttExpandedSettings& expanded, MQTTEnvironment environment);

    // ---- for tests ----
    bool started() const;
    int32_t watchdogInterval() const;
    uint32_t startFailureCount() const;
    // Returns once every start queued so far has finished.
    void waitForStarts() const;

private:
    explicit MQTTService(MQTTServiceParts parts);
    void startWatchdog();
    void stopWatchdog();
    void watchdogFired();
    void finishStart(bool started, const MQTTPolicy& policy, const std::vector<ak::policy::CMqttServer>& servers);
    void clearNotConnectedDiagnostic();
    // Tells the service to quit and waits (up to quitWait) for its process to end.
    void quitService();
    void recordNotConnectedDiagnostic();
    // A fresh connection to the service with the start reply's failures allowed.
    std::shared_ptr<IPCService> connect() const;

    MQTTServiceParts parts_;
    const dispatch::QueuePtr internal_;  // guards the state below
    const dispatch::QueuePtr startQueue_;
    // One configuration pass at a time (the reload, the registration and the watchdog may ask at once).
    std::mutex configureMutex_;

    bool started_ = false;
    std::optional<MQTTConnectionFailures> failures_;
    std::vector<uint8_t> lastHash_;
    std::shared_ptr<MQTTWatchdog> watchdog_;
    int32_t watchdogInterval_ = 15;
    uint32_t startFailures_ = 0;
};

}  // namespace qvagentd
