// Registration: the daemon's front for registering the agent with a console, and for emptying a registered
// agent and restarting it through a script that registers it again. An object holds the daemon core and
// the daemon's parts its steps use, both given by its maker; its calls run on the calling handler's thread.
// The class methods need neither. Every `error` is an optional out-parameter.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include <memory>

#include "Common/AgentKit/mqtt/MqttService.h"
#include "Common/AgentKit/results/SenderFacts.h"
#include "Common/AgentKit/update/Updater.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Frameworks/Foundation/Error.h"

class AgentConfiguration;
class AgentContext;
class TelemetryQueue;

namespace qvagentd {
class qvagentd;
struct CoreParts;
}  // namespace qvagentd

class Registration {
public:
    // The daemon's parts the steps use: the common store (registration, diagnostics), the sender's facts
    // (told while the console certificate changes), the updater (engines removed before re-registration)
    // and the MQTT service (configured again after it).
    struct Parts {
        pk::CConfigurationStores stores;
        std::shared_ptr<ak::results::CSenderFacts> senderFacts;
        std::shared_ptr<ak::update::IUpdater> updater;
        std::shared_ptr<ak::mqtt::IMqttService> mqttService;
        // The program's context (outlives the daemon): the installation re-registration works on, the
        // daemon's launchd job, the telemetry queue.
        const AgentContext* context = nullptr;

        static Parts of(const qvagentd::CoreParts& made);
    };

    // `daemon` outlives the object.
    Registration(qvagentd::qvagentd& daemon, Parts parts);

    static constexpr const char* kRegistrationErrorDomain = "com.brellix.bxAgent.Registration";
    static constexpr int64_t kRegistrationErrorCode = 101;
    // Re-registration refused because nothing would start the daemon again.
    static constexpr int64_t kNoSupervisorErrorCode = 102;
    static constexpr const char* kRollbackFolderName = "Data_Rollback";
    static constexpr const char* kScriptName = "ReRegister.sh";
    // The script's registration output; it reaches the data folder only when the registration failed.
    static constexpr const char* kFailureFileName = "ReRegistrationFailure.txt";

    // YES fully registered; NO provisionally registered (no error) or failed (error set).
    bool registerAgentForPolicy(const std::string& policyName, const std::string& baseurl,
                                const std::string& passphrase, ns::ErrorPtr* error) const;
    bool registerAgentWithCookie(const std::string& cookie, const std::string& baseurl, ns::ErrorPtr* error) const;
    // Deletes the default environment's policy file; a missing file or a failure is ignored.
    static void removeExistingPolicyFile();

    // The folders and stores re-registration empties; `forAgent` takes them from the context's installation.
    struct Installation {
        std::string dataFolder;
        std::string enginesFolder;
        std::string platformManifestKey;
        TelemetryQueue* telemetry = nullptr;
        static Installation forAgent(const AgentContext& context);
    };
    // Stops the daemon's activity, removes engines and policy and moves the data folder aside.
    bool prepareForReRegistration(ns::ErrorPtr* error) const;
    bool prepareForReRegistration(const Installation& installation, ns::ErrorPtr* error) const;

    // The control tool's arguments; the secret is not part of them: the option reads it from standard input.
    static std::string registerWithCookieCmd(const std::string& baseurl);
    static std::string registerForPolicyCmd(const std::string& policyName, const std::string& baseurl);
    // One shell word that hands the value over unchanged.
    static std::string shellQuoted(const std::string& value);
    // The script for the bin folder, the daemon's pid, the control tool's arguments, the logger tool and the
    // data folder. It reads the secret from its standard input and hands it to the control tool the same way;
    // when the registration fails it puts the data folder kept aside back and starts the daemon again.
    static std::string reRegistrationScript(const std::string& binPath, pid_t pid, const std::string& registerCmd,
                                            const std::string& loggerPath, const std::string& dataFolder);
    // At start-up: a re-registration whose registration failed left its output in the restored data folder.
    // Records the failure in the operation history and the status's diagnostics and removes the file.
    void recordFailedReRegistration(const std::string& dataFolder, const std::string& platformDescription) const;

    // NO when the daemon is still running after the script ended (a normal run never returns). The script
    // goes beside the data folder of `configuration`'s installation and runs its bin folder's control tool.
    static bool reRegisterAgent(const AgentConfiguration& configuration, const std::string& registerCmd,
                                const std::string& secret);
    // The same for given folders and pid: writes the script into `<parent of data>/Data_Rollback` and runs it.
    static bool runReRegistrationScript(const std::string& binPath, const std::string& dataFolder, pid_t pid,
                                        const std::string& registerCmd, const std::string& secret,
                                        const std::string& loggerPath);
    // NO with an error, before anything is prepared, while no supervisor would start the daemon again. With
    // `restart`, a prepared agent answers YES and leaves the script (which ends this daemon) in `restart`,
    // for the caller to run once it has replied; without it the script runs here.
    using Restart = std::function<void()>;
    bool reRegisterAgentWithCookie(const std::string& cookie, const std::string& baseurl, ns::ErrorPtr* error,
                                   Restart* restart = nullptr) const;
    bool reRegisterAgentForPolicy(const std::string& policyName, const std::string& baseurl,
                                  const std::string& passphrase, ns::ErrorPtr* error, Restart* restart = nullptr) const;

private:
    template <class Register>
    bool registerGuarded(Register&& doRegister, bool logUntrusted, const char* failureFormat,
                         ns::ErrorPtr* error) const;
    template <class Register>
    bool reRegister(const char* function, Register&& makeCommand, const std::string& secret, ns::ErrorPtr* error,
                    Restart* restart) const;

    qvagentd::qvagentd& daemon_;
    const Parts parts_;
};
