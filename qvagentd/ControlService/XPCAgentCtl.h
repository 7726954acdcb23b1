#pragma once
// XPCAgentCtl: the daemon's serving class of the control protocol, one instance per accepted connection
// holding its peer's record. The handlers live in one file per group (XPCAgentCtl<Group>.cpp); this file's
// own .cpp holds what they share: the control reply, the administrator gate and the entry and exit traces.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>

#include "Mac/Common/IPC/AgentCtlProtocol.h"
#include "qvagentd/CoreServices.h"
#include "qvagentd/Publication/XPCSecurity.h"

namespace pk {
class IDataCacheBackend;
}
namespace qvagentd {
class qvagentd;
}  // namespace qvagentd
class XPCAgentCtl : public AgentCtlProtocol, public XPCSecurityProtocol {
public:
    // What an operation this agent does not offer answers.
    static constexpr const char* kNotAvailable = "This operation is not available in this agent.";

    // The methods only administrators may call, each with its refusal text.
    enum class AdminOnly {
        Registration,   // registration and certificates
        Uninstall,      // logged as an error too
        PasswordReset,  // the secure store's password
        Download,       // root would write into a folder of the caller's choosing
    };
    static const char* refusalText(AdminOnly method);

    // The daemon's parts the handlers reach beside the core's facade.
    struct Parts {
        std::shared_ptr<ak::update::IUpdater> updater;
        std::shared_ptr<ak::update::IUninstall> uninstall;
        std::shared_ptr<ak::update::ILaunchdJobs> launchdJobs;
        std::shared_ptr<ak::download::IAgentDownload> agentDownload;
        pk::CConfigurationStores stores;
        // With the updater and the stores, what registration uses.
        std::shared_ptr<ak::results::CSenderFacts> senderFacts;
        std::shared_ptr<ak::mqtt::IMqttService> mqttService;
        // The program's context (outlives the daemon): the installation's configuration, the log settings.
        const AgentContext* context = nullptr;

        static Parts of(const qvagentd::CoreParts& made);
    };

    // The daemon core its handlers reach and the parts they use; the daemon object's factory makes one per
    // accepted connection.
    XPCAgentCtl(std::shared_ptr<qvagentd::qvagentd> daemon, Parts parts);
    // Tests: on a core's own parts. Without a core, a handler that needs it throws std::logic_error.
    explicit XPCAgentCtl(std::shared_ptr<qvagentd::qvagentd> daemon = nullptr);

    // Tests: an instance with a peer record of their own, the daemon core its handlers reach (the raw form
    // does not own it) and the telemetry queue (none: the platform's).
    static std::shared_ptr<XPCAgentCtl> withPeer(std::shared_ptr<const XPCSecurity> security,
                                                 std::shared_ptr<qvagentd::qvagentd> daemon,
                                                 pk::IDataCacheBackend* telemetry = nullptr);
    static std::shared_ptr<XPCAgentCtl> withPeer(std::shared_ptr<const XPCSecurity> security,
                                                 qvagentd::qvagentd* daemon = nullptr,
                                                 pk::IDataCacheBackend* telemetry = nullptr);

    std::shared_ptr<const XPCSecurity> security() const override;
    void setSecurity(std::shared_ptr<const XPCSecurity> security) override;

    // ---- status and agent state (XPCAgentCtlStatus.cpp) ----
    void getStatus(DictionaryReply reply) override;
    void getAgentState(const ns::Value& topics, DataReply reply) override;
    void getAgentStateTopics(NamesReply reply) override;

    // ---- available tasks, dispatch and job status (XPCAgentCtlTasks.cpp) ----
    void availableTasks(bool verbose, DictionaryReply reply) override;
    void dispatch(const std::string& engineId, const std::string& operationId, const std::string& taskData,
                  bool localOnly, DictionaryReply reply) override;
    void dispatch(const std::string& taskIndex, bool localOnly, DictionaryReply reply) override;
    void getJobStatus(const ns::UUID& jobId, DictionaryReply reply) override;

    // ---- registration, policies and certificates (XPCAgentCtlRegistration.cpp) ----
    void getPolicyList(const std::string& baseURL, const std::string& passphrase, DictionaryReply reply) override;
    void registerAgentWithCookie(const std::string& cookie, const std::string& baseURL, DictionaryReply reply) override;
    void registerAgentForPolicy(const std::string& policy, const std::string& baseURL, const std::string& passphrase,
                                DictionaryReply reply) override;
    void addCertificate(const ns::Data& certificate, DictionaryReply reply) override;
    void removeCertificate(const std::string& serialNumber, DictionaryReply reply) override;
    // The replies of a first registration and of a re-registration for the front's result and error.
    static ns::Dictionary handleRegisterAgentReply(bool result, const ns::ErrorPtr& error);
    static ns::Dictionary handleReRegisterAgentReply(bool result, const ns::ErrorPtr& error);

    // ---- check-in, update, uninstall, histories, cancel, service engines (XPCAgentCtlMaintenance.cpp) ----
    void cancelJob(const ns::UUID& jobId, TextReply reply) override;
    void taskHistory(const std::string& status, uint64_t count, bool collapse, bool detail,
                     const std::string& predicate, DictionaryReply reply) override;
    void installationHistory(const std::string& filter, const std::string& format, DictionaryReply reply) override;
    void checkin(DictionaryReply reply) override;
    void checkinAndUpdateAll(DictionaryReply reply) override;
    void updateDataForPackage(const std::string& package, DictionaryReply reply) override;
    void updateBinaries(DictionaryReply reply) override;
    void uninstall(DictionaryReply reply) override;
    void loadServiceEngine(const std::string& folderPath, DictionaryReply reply) override;
    void unloadServiceEngine(const std::string& folderPath, DictionaryReply reply) override;
    // The group's administrator gate: status 1 "Operation not permitted. <what> requires Admin privileges."
    bool allowMaintenanceAdministrator(const std::string& what, const DictionaryReply& reply,
                                       std::source_location where = std::source_location::current()) const;

    // ---- telemetry (XPCAgentCtlTelemetry.cpp) ----
    void writeTelemetry(const ns::Value& event, DictionaryReply reply) override;
    void reportTelemetry(const ns::Data& target, DictionaryReply reply) override;
    void fetchTelemetry(DictionaryReply reply) override;
    // A copy of a caller's event properties without private values ("--passphrase", "--file" paths).
    static ns::Dictionary anonymizeTelemetry(const ns::Dictionary& properties);

    // ---- downloads, manifest keys and configuration (XPCAgentCtlDownloads.cpp) ----
    void configuration(DictionaryReply reply) override;
    void getManifestKeys(DictionaryReply reply) override;
    void downloadByManifestKey(const std::string& manifestKey, const ns::Value& destination,
                               DictionaryReply reply) override;
    void getPeerDownloadServiceSettings(PeerSettingsReply reply) override;

    // ---- settings, logs, password reset and test hooks (XPCAgentCtlSettings.cpp) ----
    void resetKeyholdPassword(DictionaryReply reply) override;
    void setLogLevel(const std::string& logLevel, const std::optional<std::string>& persistenceLevel,
                     DictionaryReply reply) override;
    void getLogLevel(DictionaryReply reply) override;
    void logShow(const std::string& logFile, const std::string& process, const std::string& category,
                 const std::string& logLast, const std::string& logStart, const std::string& logEnd,
                 const std::string& logLevel, const std::string& outputStyle, const std::string& componentFilter,
                 DictionaryReply reply) override;
    void UpdateResetFailed(const std::string& manifestKey, TextReply reply) override;
    void testTool(const ns::Value& request, TextReply reply) override;
    void injectQAOverride(const std::string& overrideJSON, const std::string& certificate, TextReply reply) override;
    void removeQAOverride(TextReply reply) override;
    // The gate of this group's own administrator-only hooks: true for an administrator; otherwise the
    // refusal is replied (status 1, or an error of the security domain) and false returned.
    bool allowAdministratorOnly(const char* refusal, const DictionaryReply& reply,
                                std::source_location where = std::source_location::current()) const;
    bool allowAdministratorOnly(const char* refusal, const TextReply& reply,
                                std::source_location where = std::source_location::current()) const;

    // ---- local web relay (XPCAgentCtlRelay.cpp) ----
    void listenerRequest(const std::string& requestHead, const ns::UUID& listenerId, DataReply reply) override;

    // ---- shared by the handlers ----

    // {"status": status, "description": description}
    static ns::Dictionary controlReply(int32_t status, ns::Value description);
    // The answer to an operation this agent does not offer: status 1 with kNotAvailable; for (value, error)
    // replies an error of the agent's domain with that text.
    static ns::Dictionary notAvailableReply();
    static ns::ErrorPtr notAvailableError();

    // The administrator gate: true when the peer is an administrator. Otherwise the refusal is traced as
    // the handler's exit, replied with status 1 and false returned: the handler then does nothing else.
    bool allowAdministrator(AdminOnly method, const DictionaryReply& reply,
                            std::source_location where = std::source_location::current()) const;

    // The "[->]" and "[<-]" lines of a handler in category "AgentCtlProtocol"; `detail` is written on the
    // line (a job id, a path).
    static void traceEntry(const std::string& detail = {},
                           std::source_location where = std::source_location::current());
    static void traceExitLine(const std::string& detail = {},
                              std::source_location where = std::source_location::current());

    // The daemon core handlers call.
    qvagentd::qvagentd& daemon() const;
    // The parts handlers use; without a core, std::logic_error.
    const Parts& parts() const;
    // The telemetry queue handlers use.
    pk::IDataCacheBackend& telemetryQueue() const;

private:
    mutable std::mutex lock_;
    std::shared_ptr<const XPCSecurity> security_;
    std::shared_ptr<qvagentd::qvagentd> daemon_;
    Parts parts_;
    pk::IDataCacheBackend* telemetry_ = nullptr;
};
