// EngineSDKV1_1: engine registration, and the publications of results and errors without an instance id.
// An RPC engine registers for the task it was started for and hears back over its endpoint with the task's
// operation ("CANCELLED" when the task is not running); a service engine registers the endpoint on which
// service dispatch reaches it for every later task. The publications are EngineSDKPublishing's with no instance.
#pragma once

#include <memory>
#include <string>

#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "qvagentd/EngineSDK/EngineSDKServing.h"
#include "qvagentd/Publication/EngineService.h"

class EngineSDKV1_1 final : public EngineSDKProtocolv1_1, public EngineSDKPublishing {
public:
    static constexpr int64_t kNoJobCode = -34;
    static constexpr const char* kNoJob = "No job found for Instance Id";
    // A registration that can record nothing: an engine id that is no UUID text, or no endpoint.
    static constexpr int64_t kRefusedRegistrationCode = 87;
    static constexpr const char* kInvalidEngineId = "Invalid engine id";
    static constexpr const char* kMissingEndpoint = "Missing engine endpoint";

    // Without a daemon core every call throws std::logic_error.
    explicit EngineSDKV1_1(std::shared_ptr<qvagentd::qvagentd> daemon);

    // The factory the daemon object publishes the class with.
    static ServingFactory servingFactory(std::shared_ptr<qvagentd::qvagentd> daemon);
    // Tests: an instance with a peer record of their own; the raw form does not own the core.
    static std::shared_ptr<EngineSDKV1_1> withPeer(std::shared_ptr<const XPCSecurity> security,
                                                   std::shared_ptr<qvagentd::qvagentd> daemon);
    static std::shared_ptr<EngineSDKV1_1> withPeer(std::shared_ptr<const XPCSecurity> security,
                                                   qvagentd::qvagentd* daemon);

    void engineRegistration(const std::string& engineId, const std::string& instanceId, const Endpoint& endpoint,
                            ValueReply reply) override;
    void publishResult(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                       const std::string& resultType, bool localOnly, const std::optional<ns::Data>& results,
                       ValueReply reply) override;
    void publishError(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                      const std::string& resultType, bool localOnly, const ns::Value& errorNumber,
                      const std::string& errorDescription, ValueReply reply) override;

private:
    void registerServiceEngine(const std::string& engineId, const Endpoint& endpoint, const ValueReply& reply);
    void registerForTask(const std::string& instanceId, const Endpoint& endpoint, const ValueReply& reply);
};
