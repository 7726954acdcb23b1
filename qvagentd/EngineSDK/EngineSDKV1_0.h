// EngineSDKV1_0: the daemon's side of the engine SDK protocol version 1.0. One object per accepted
// connection, holding that peer's record, the daemon core its job calls reach and the daemon's parts its
// other calls use (given by the daemon's build, never looked up through the core). Every call answers
// exactly once, between an entry and an exit trace line. The agent-information, data and download calls
// reach the agent through one EngineAgentServices shared by every connection of a factory (its context store
// included); the downloads (EngineSDKV1_0Download.cpp) reach the agent download of its parts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>

#include "Common/AgentKit/download/AgentDownload.h"
#include "Common/AgentKit/mqtt/MqttService.h"
#include "Common/AgentKit/update/Updater.h"
#include "Common/AgentKit/update/UpdaterNotifications.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "Mac/Common/EngineSDK/RunnableParameters.h"
#include "qvagentd/EngineSDK/EngineAgentServices.h"
#include "qvagentd/EngineSDK/EngineSDKServing.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/XPCSecurity.h"

namespace qvagentd {
class qvagentd;
struct CoreParts;
}  // namespace qvagentd

class EngineSDKV1_0 final : public EngineSDKProtocolv1_0, public EngineSDKServing {
public:
    // The daemon's parts the calls use beside the core: updater registration, the check-in, MQTT connection
    // changes and the downloads. A call whose part is missing answers 1 with the reason.
    struct Parts {
        std::shared_ptr<ak::update::IUpdaterNotifications> updaterNotifications;
        std::shared_ptr<ak::update::IUpdater> updater;
        std::shared_ptr<ak::mqtt::IMqttService> mqttService;
        std::shared_ptr<ak::download::IAgentDownload> agentDownload;

        static Parts of(const qvagentd::CoreParts& made);
    };

    // The daemon core its job calls reach; without one, a call that needs it answers 1 with the reason.
    // `agent`: where its agent-information, data and download calls go; throws std::invalid_argument
    // without.
    EngineSDKV1_0(std::shared_ptr<qvagentd::qvagentd> daemon, Parts parts,
                  std::shared_ptr<const EngineAgentServices> agent);

    // The factory the daemon object publishes the class with: each object reaches `daemon`, `parts` and the
    // one `agent`.
    static ServingFactory servingFactory(std::shared_ptr<qvagentd::qvagentd> daemon, Parts parts,
                                         std::shared_ptr<const EngineAgentServices> agent);
    // Tests: an object with a peer record of their own; the raw form does not own the core.
    static std::shared_ptr<EngineSDKV1_0> withPeer(std::shared_ptr<const XPCSecurity> security,
                                                   std::shared_ptr<qvagentd::qvagentd> daemon, Parts parts,
                                                   std::shared_ptr<const EngineAgentServices> agent);
    static std::shared_ptr<EngineSDKV1_0> withPeer(std::shared_ptr<const XPCSecurity> security,
                                                   qvagentd::qvagentd* daemon, Parts parts,
                                                   std::shared_ptr<const EngineAgentServices> agent);

    // The value of "Dictionary Value" in the reply of getRunningJobs:, from the dispatcher's snapshot.
    static ns::Dictionary runningJobsDictionary(const std::map<std::string, RunnableParametersPtr>& jobs);

    void getSupportedSDK(TextReply reply) override;
    void getAgentCertificate(DictionaryReply reply) override;
    void getAgentDataDirectory(DictionaryReply reply) override;
    void getAgentLogDirectory(DictionaryReply reply) override;
    void getAgentId(DictionaryReply reply) override;
    void getConsoleCertificate(DictionaryReply reply) override;
    void getPolicyPartBytes(const std::string& partName, DictionaryReply reply) override;
    void getPolicyPartExists(const std::string& partName, DictionaryReply reply) override;
    void getPolicyPartNames(const std::string& sectionName, DictionaryReply reply) override;
    void getPolicySectionNames(const std::string& sectionName, DictionaryReply reply) override;
    void getProxyCredentialId(DictionaryReply reply) override;
    void requestToken(const std::string& url, const std::string& scope, DictionaryReply reply) override;
    void storeDeleteData(const std::string& store, const std::string& key, DictionaryReply reply) override;
    void storeGetData(const std::string& store, const std::string& key, DictionaryReply reply) override;
    void storeSetData(const std::string& store, const std::string& key, const ns::Data& value, const ns::Data& context,
                      DictionaryReply reply) override;
    void storeGetCredential(const std::string& credentialId, DictionaryReply reply) override;
    void protectData(const ns::Data& data, DictionaryReply reply) override;
    void unprotectData(const ns::Data& data, const ns::Data& context, DictionaryReply reply) override;
    void completeJob(const std::string& taskId, DictionaryReply reply) override;
    void registerUpdater(const std::string& code, const Endpoint& endpoint, DictionaryReply reply) override;
    void cancelJob(const std::string& jobId, DictionaryReply reply) override;
    void dispatchJobById(const std::string& engineId, const std::string& operationId, const std::string& dataId,
                         bool localOnly, DictionaryReply reply) override;
    void dispatchCheckInAndUpdateAll(const std::optional<std::string>& unused, DictionaryReply reply) override;
    void dispatchJob(const std::string& engineId, const std::string& operationId, const std::optional<ns::Data>& data,
                     bool localOnly, DictionaryReply reply) override;
    void getRunningJobs(DictionaryReply reply) override;
    void getDownloadSources(DictionaryReply reply) override;
    void agentDownloadFile(const std::string& url, const std::string& target, DictionaryReply reply) override;
    void agentDownloadFileForManifestKey(const std::string& manifestKey, const std::string& folder,
                                         const std::string& fileName, const ns::Value& option,
                                         DictionaryReply reply) override;
    void enableSchedule(const std::string& name, DictionaryReply reply) override;
    void notifyMQTTConnectionChange(const std::string& state, DictionaryReply reply) override;

private:
    using Work = std::function<ns::Dictionary()>;
    // One version 1.0 call: the entry line with `detail`, the work inside the exception bridge (an error
    // answers 1 with its description), exactly one reply, then the exit line with the reply's "Error".
    static void serve(const DictionaryReply& reply, const std::string& detail, const Work& work,
                      std::source_location where = std::source_location::current()) {
        serve(reply, detail, enginesdk::BridgedCode::One, work, where);
    }
    static void serve(const DictionaryReply& reply, const std::string& detail, enginesdk::BridgedCode rule,
                      const Work& work, std::source_location where = std::source_location::current());
    // The caller's type for dispatched tasks: 2 (neither the MQTT service nor an administrator) without a
    // peer record.
    int32_t callerType() const;
    ns::Dictionary dispatchReply(const std::string& engineId, const std::string& operationId,
                                 const std::function<std::optional<ns::UUID>(const ns::UUID&, const ns::UUID&)>& start);

    // The parts; a service made without its daemon core answers that reason for every call, these too.
    const Parts& parts() const;
    ak::download::IAgentDownload& agentDownload() const;

    const Parts parts_;
    const std::shared_ptr<const EngineAgentServices> agent_;
};
