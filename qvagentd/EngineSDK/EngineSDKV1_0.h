// EngineSDKV1_0: the daemon's side of the engine SDK protocol version 1.0. One object per accepted
// connection, holding that peer's record. Every call answers exactly once; the calls whose components are
// not reachable from here yet answer {0x80004001, "Not implemented"}.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/XPCSecurity.h"

class EngineSDKV1_0 final : public EngineSDKProtocolv1_0, public XPCSecurityProtocol {
public:
    static constexpr const char* kNotImplemented = "Not implemented";

    // The factory the daemon object publishes the class with.
    static ServingFactory servingFactory();

    std::shared_ptr<const XPCSecurity> security() const override;
    void setSecurity(std::shared_ptr<const XPCSecurity> security) override;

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
    static void notImplemented(const DictionaryReply& reply);

    mutable std::mutex lock_;
    std::shared_ptr<const XPCSecurity> security_;
};
