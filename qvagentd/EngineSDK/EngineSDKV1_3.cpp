/*
 * Forwards an engine's results and errors, together with the engine instance id, to the publishing
 * base it shares with another version. The factory and the withPeer forms differ only in who
 * supplies the peer record and who owns the daemon core.
 */
#include "qvagentd/EngineSDK/EngineSDKV1_3.h"

#include <utility>

EngineSDKV1_3::EngineSDKV1_3(std::shared_ptr<qvagentd::qvagentd> daemon)
    : EngineSDKPublishing(std::move(daemon), "the engine SDK's results service was made without its daemon core") {}

ServingFactory EngineSDKV1_3::servingFactory(std::shared_ptr<qvagentd::qvagentd> daemon) {
    // The lambda keeps its own shared pointer to the daemon, so the core lives at least as long as
    // the lambda does.
    return ServingFactory::of<EngineSDKProtocolv1_3, EngineSDKV1_3>(
        EngineSDKProtocolv1_3Interface,
        [daemon]() -> std::shared_ptr<EngineSDKV1_3> { return std::make_shared<EngineSDKV1_3>(daemon); });
}

std::shared_ptr<EngineSDKV1_3> EngineSDKV1_3::withPeer(std::shared_ptr<const XPCSecurity> security,
                                                       std::shared_ptr<qvagentd::qvagentd> daemon) {
    auto served = std::make_shared<EngineSDKV1_3>(std::move(daemon));
    // Set before the object is handed out, so no call can run without the peer record.
    served->setSecurity(std::move(security));
    return served;
}

std::shared_ptr<EngineSDKV1_3> EngineSDKV1_3::withPeer(std::shared_ptr<const XPCSecurity> security,
                                                       qvagentd::qvagentd* daemon) {
    // The aliasing constructor with an empty owner gives a pointer that is not null but owns
    // nothing. A plain shared_ptr would delete the daemon; here the caller must keep it alive
    // longer than the served object.
    return withPeer(std::move(security), std::shared_ptr<qvagentd::qvagentd>(std::shared_ptr<void>(), daemon));
}

void EngineSDKV1_3::publishResult(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                                  const std::string& resultType, const std::string& instanceId, bool localOnly,
                                  const std::optional<ns::Data>& results, ValueReply reply) {
    publishResultForInstance(engineId, operationId, jobId, resultType, instanceId, localOnly, results, reply);
}

void EngineSDKV1_3::publishError(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                                 const std::string& resultType, const std::string& instanceId, bool localOnly,
                                 const ns::Value& errorNumber, const std::string& errorDescription, ValueReply reply) {
    publishErrorForInstance(engineId, operationId, jobId, resultType, instanceId, localOnly, errorNumber,
                            errorDescription, reply);
}
