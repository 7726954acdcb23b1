// EngineSDKV1_3: results and errors an engine publishes, with the id of the engine instance that produced
// them. Each is handed to the daemon core's result reporting unless it stays on the machine (the engine
// asks so, or its task was dispatched local-only), and is announced to the engines subscribed to result
// events in every case.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/XPCSecurity.h"

class Dispatcher;

namespace qvagentd {
class qvagentd;
}

class EngineSDKV1_3 final : public EngineSDKProtocolv1_3, public XPCSecurityProtocol {
public:
    // Answers a publication under an engine id that is no UUID text.
    static constexpr int64_t kInvalidEngineIdCode = 87;
    static constexpr const char* kInvalidEngineId = "Invalid engine id";

    // Without a daemon core every call throws std::logic_error.
    explicit EngineSDKV1_3(std::shared_ptr<qvagentd::qvagentd> daemon);

    // The factory the daemon object publishes the class with.
    static ServingFactory servingFactory(std::shared_ptr<qvagentd::qvagentd> daemon);
    // Tests: an instance with a peer record of their own; the raw form does not own the core.
    static std::shared_ptr<EngineSDKV1_3> withPeer(std::shared_ptr<const XPCSecurity> security,
                                                   std::shared_ptr<qvagentd::qvagentd> daemon);
    static std::shared_ptr<EngineSDKV1_3> withPeer(std::shared_ptr<const XPCSecurity> security,
                                                   qvagentd::qvagentd* daemon);

    std::shared_ptr<const XPCSecurity> security() const override;
    void setSecurity(std::shared_ptr<const XPCSecurity> security) override;

    void publishResult(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                       const std::string& resultType, const std::string& instanceId, bool localOnly,
                       const std::optional<ns::Data>& results, ValueReply reply) override;
    void publishError(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                      const std::string& resultType, const std::string& instanceId, bool localOnly,
                      const ns::Value& errorNumber, const std::string& errorDescription, ValueReply reply) override;

    // The same with an instance id that may be nil: the version 1.1 forms come here without one.
    void publishResultForInstance(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                                  const std::string& resultType, const std::optional<std::string>& instanceId,
                                  bool localOnly, const std::optional<ns::Data>& results, const ValueReply& reply);
    void publishErrorForInstance(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                                 const std::string& resultType, const std::optional<std::string>& instanceId,
                                 bool localOnly, const ns::Value& errorNumber, const std::string& errorDescription,
                                 const ValueReply& reply);

    // Whether the job's task was dispatched local-only; NO when the id is no UUID text or no task has it.
    static bool dispatchedWithLocalOnly(Dispatcher& dispatcher, const std::string& jobId);
    // The number's 32-bit value as the engine meant it (a signed 32-bit integer); 0 for anything else.
    static uint32_t errorNumberValue(const ns::Value& number);

private:
    qvagentd::qvagentd& daemon() const;
    bool staysLocal(bool localOnly, const std::string& jobId) const;
    void postResultEvent(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                         const std::string& resultType, ns::Data resultData) const;

    const std::shared_ptr<qvagentd::qvagentd> daemon_;
    mutable std::mutex lock_;
    std::shared_ptr<const XPCSecurity> security_;
};
