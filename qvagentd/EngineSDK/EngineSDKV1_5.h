// EngineSDKV1_5: reboot locks and reboot requests for engines. Every decision is reboot control's (the
// core's one IRebootLocks); this class converts the engine's values, turns refusals into errors of the
// "RebootLocks" domain and carries a control lock's later outcome back to the engine's listener.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Common/AgentKit/reboot/RebootLocks.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "qvagentd/EngineSDK/EngineSDKServing.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/XPCSecurity.h"

namespace qvagentd {
class qvagentd;
}

class EngineSDKV1_5 final : public EngineSDKProtocolv1_5, public EngineSDKServing {
public:
    static constexpr const char* kErrorDomain = "RebootLocks";
    static constexpr const char* kLockResultDomain = "RebootLockResult";
    static constexpr uint32_t kDefaultCriticality = 200;
    // What reboot control hears when the outcome could not reach the engine.
    static constexpr int kDeliveryFailed = -6265;

    static constexpr const char* kControlLockFailed = "Error acquiring reboot control lock";
    static constexpr const char* kPreventLockFailed = "Error acquiring reboot prevent lock";
    static constexpr const char* kReleaseFailed = "Error releasing reboot lock";
    static constexpr const char* kRenewFailed = "Error extending reboot lock life time";
    static constexpr const char* kExpirationFailed = "Error getting reboot lock expiration time";
    static constexpr const char* kRequestFailed = "Reboot request failed with unknown error";

    // Without a daemon core (or once its core object is gone) every call answers an error.
    explicit EngineSDKV1_5(std::shared_ptr<qvagentd::qvagentd> daemon);

    // The factory the daemon object publishes the class with.
    static ServingFactory servingFactory(std::shared_ptr<qvagentd::qvagentd> daemon);

    // Seconds as reboot control takes them: rounded up; nothing (or NaN) is 0, beyond 32 bits the 32-bit top.
    static uint32_t wholeSeconds(double seconds);
    // The text of a control lock's final result.
    static const char* lockResultText(uint32_t result);

    void acquireRebootControlLock(const std::string& reason, double lifeTime, double timeout, const ns::UUID& requestId,
                                  const Endpoint& endpoint, ErrorReply reply) override;
    void acquireRebootPreventLock(double lifeTime, LockReply reply) override;
    void releaseRebootLock(const ns::UUID& lockId, ErrorReply reply) override;
    void renewRebootLock(const ns::UUID& lockId, double lifeTime, DateReply reply) override;
    void getExpirationTimeForRebootLock(const ns::UUID& lockId, DateReply reply) override;
    void requestReboot(const std::string& reason, RebootReply reply) override;
    void acquireRebootControlLock(const std::string& reason, uint32_t criticality, double lifeTime, double timeout,
                                  const ns::UUID& requestId, const Endpoint& endpoint, ErrorReply reply) override;
    void requestReboot(const std::string& reason, uint32_t criticality, RebootReply reply) override;

    // Hands a control lock's outcome to the engine's listener: 0, or kDeliveryFailed when the failure was
    // known before returning. The connection is closed later from the main queue.
    static int acquireRebootLockRequestCompleted(const ns::UUID& requestId, const std::optional<ns::UUID>& lockId,
                                                 const ns::Value& expiration, const ns::ErrorPtr& error,
                                                 const Endpoint& endpoint);

private:
    std::shared_ptr<ak::RebootControl::IRebootLocks> rebootLocks() const;
    static unsigned int lockDecided(const ns::UUID& requestId, const Endpoint& endpoint, int32_t result,
                                    const pk::CGuid& lockId, const pk::CUtcDateTime& expiration);
};
