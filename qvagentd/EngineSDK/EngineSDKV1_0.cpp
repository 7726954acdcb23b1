#include "qvagentd/EngineSDK/EngineSDKV1_0.h"

#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"

ServingFactory EngineSDKV1_0::servingFactory() {
    return ServingFactory::of<EngineSDKProtocolv1_0, EngineSDKV1_0>(
        EngineSDKProtocolv1_0Interface,
        []() -> std::shared_ptr<EngineSDKV1_0> { return std::make_shared<EngineSDKV1_0>(); });
}

std::shared_ptr<const XPCSecurity> EngineSDKV1_0::security() const {
    std::lock_guard lock(lock_);
    return security_;
}

void EngineSDKV1_0::setSecurity(std::shared_ptr<const XPCSecurity> security) {
    std::lock_guard lock(lock_);
    security_ = std::move(security);
}

void EngineSDKV1_0::notImplemented(const DictionaryReply& reply) {
    reply(enginesdk::failureReply(enginesdk::kNotImplementedCode, kNotImplemented));
}

void EngineSDKV1_0::getSupportedSDK(TextReply reply) {
    // The newest version's own description, so the answer cannot lag a version added to the table.
    const ns::Dictionary newest = enginesdk::EngineSDKProtocolv1_7();
    reply(*newest.at(enginesdk::kVersionKey).string());
}

void EngineSDKV1_0::getAgentCertificate(DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::getAgentDataDirectory(DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::getAgentLogDirectory(DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::getAgentId(DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::getConsoleCertificate(DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::getPolicyPartBytes(const std::string&, DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::getPolicyPartExists(const std::string&, DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::getPolicyPartNames(const std::string&, DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::getPolicySectionNames(const std::string&, DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::getProxyCredentialId(DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::requestToken(const std::string&, const std::string&, DictionaryReply reply) {
    notImplemented(reply);
}
void EngineSDKV1_0::storeDeleteData(const std::string&, const std::string&, DictionaryReply reply) {
    notImplemented(reply);
}
void EngineSDKV1_0::storeGetData(const std::string&, const std::string&, DictionaryReply reply) {
    notImplemented(reply);
}
void EngineSDKV1_0::storeSetData(const std::string&, const std::string&, const ns::Data&, const ns::Data&,
                                 DictionaryReply reply) {
    notImplemented(reply);
}
void EngineSDKV1_0::storeGetCredential(const std::string&, DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::protectData(const ns::Data&, DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::unprotectData(const ns::Data&, const ns::Data&, DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::completeJob(const std::string&, DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::registerUpdater(const std::string&, const Endpoint&, DictionaryReply reply) {
    notImplemented(reply);
}
void EngineSDKV1_0::cancelJob(const std::string&, DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::dispatchJobById(const std::string&, const std::string&, const std::string&, bool,
                                    DictionaryReply reply) {
    notImplemented(reply);
}
void EngineSDKV1_0::dispatchCheckInAndUpdateAll(const std::optional<std::string>&, DictionaryReply reply) {
    notImplemented(reply);
}
void EngineSDKV1_0::dispatchJob(const std::string&, const std::string&, const std::optional<ns::Data>&, bool,
                                DictionaryReply reply) {
    notImplemented(reply);
}
void EngineSDKV1_0::getRunningJobs(DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::getDownloadSources(DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::agentDownloadFile(const std::string&, const std::string&, DictionaryReply reply) {
    notImplemented(reply);
}
void EngineSDKV1_0::agentDownloadFileForManifestKey(const std::string&, const std::string&, const std::string&,
                                                    const ns::Value&, DictionaryReply reply) {
    notImplemented(reply);
}
void EngineSDKV1_0::enableSchedule(const std::string&, DictionaryReply reply) { notImplemented(reply); }
void EngineSDKV1_0::notifyMQTTConnectionChange(const std::string&, DictionaryReply reply) { notImplemented(reply); }
