// EngineSDKV1_3: results and errors an engine publishes, with the id of the engine instance that produced
// them (the publication itself is EngineSDKPublishing's, shared with version 1.1).
#pragma once

#include <memory>
#include <string>

#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "qvagentd/EngineSDK/EngineSDKServing.h"
#include "qvagentd/Publication/EngineService.h"

class EngineSDKV1_3 final : public EngineSDKProtocolv1_3, public EngineSDKPublishing {
public:
    // Without a daemon core every call throws std::logic_error.
    explicit EngineSDKV1_3(std::shared_ptr<qvagentd::qvagentd> daemon);

    // The factory the daemon object publishes the class with.
    static ServingFactory servingFactory(std::shared_ptr<qvagentd::qvagentd> daemon);
    // Tests: an instance with a peer record of their own; the raw form does not own the core.
    static std::shared_ptr<EngineSDKV1_3> withPeer(std::shared_ptr<const XPCSecurity> security,
                                                   std::shared_ptr<qvagentd::qvagentd> daemon);
    static std::shared_ptr<EngineSDKV1_3> withPeer(std::shared_ptr<const XPCSecurity> security,
                                                   qvagentd::qvagentd* daemon);

    void publishResult(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                       const std::string& resultType, const std::string& instanceId, bool localOnly,
                       const std::optional<ns::Data>& results, ValueReply reply) override;
    void publishError(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                      const std::string& resultType, const std::string& instanceId, bool localOnly,
                      const ns::Value& errorNumber, const std::string& errorDescription, ValueReply reply) override;
};
