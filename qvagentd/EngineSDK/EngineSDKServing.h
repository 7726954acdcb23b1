// EngineSDKServing: what every engine SDK serving class shares, one object per accepted connection: the
// peer record of that connection and the daemon core its calls reach. EngineSDKPublishing: the publication
// of results and errors, implemented once for version 1.1 (without an instance id) and 1.3 (with one).
// Each version's class adds its own selectors; none makes an object of another.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "qvagentd/Publication/XPCSecurity.h"

class Dispatcher;

namespace qvagentd {
class qvagentd;
}

class EngineSDKServing : public XPCSecurityProtocol {
public:
    std::shared_ptr<const XPCSecurity> security() const override;
    void setSecurity(std::shared_ptr<const XPCSecurity> security) override;

protected:
    // `daemon` may be null; `missing` is what a call that needs it then throws (std::logic_error).
    EngineSDKServing(std::shared_ptr<qvagentd::qvagentd> daemon, const char* missing);

    // The daemon core; throws std::logic_error when the object was made without one.
    qvagentd::qvagentd& daemon() const;
    const std::shared_ptr<qvagentd::qvagentd>& daemonPointer() const { return daemon_; }

private:
    const std::shared_ptr<qvagentd::qvagentd> daemon_;
    const char* const missing_;
    mutable std::mutex lock_;
    std::shared_ptr<const XPCSecurity> security_;
};

class EngineSDKPublishing : public EngineSDKServing {
public:
    // Answers a publication under an engine id that is no UUID text.
    static constexpr int64_t kInvalidEngineIdCode = 87;
    static constexpr const char* kInvalidEngineId = "Invalid engine id";

    // Each is handed to the daemon core's result reporting unless it stays on the machine (the engine asks
    // so, or its task was dispatched local-only), and is announced to the engines subscribed to result
    // events in every case. The instance id may be nil: the version 1.1 forms have none.
    void publishResultForInstance(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                                  const std::string& resultType, const std::optional<std::string>& instanceId,
                                  bool localOnly, const std::optional<ns::Data>& results,
                                  const enginesdk::ValueReply& reply);
    void publishErrorForInstance(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                                 const std::string& resultType, const std::optional<std::string>& instanceId,
                                 bool localOnly, const ns::Value& errorNumber, const std::string& errorDescription,
                                 const enginesdk::ValueReply& reply);

    // Whether the job's task was dispatched local-only; NO when the id is no UUID text or no task has it.
    static bool dispatchedWithLocalOnly(Dispatcher& dispatcher, const std::string& jobId);
    // The number's 32-bit value as the engine meant it (a signed 32-bit integer); 0 for anything else.
    static uint32_t errorNumberValue(const ns::Value& number);

protected:
    // `missing` is what a call of the class's own selectors throws without a daemon core; a publication
    // throws the results service's.
    EngineSDKPublishing(std::shared_ptr<qvagentd::qvagentd> daemon, const char* missing);

private:
    qvagentd::qvagentd& publishingDaemon() const;
    bool staysLocal(bool localOnly, const std::string& jobId) const;
    void postResultEvent(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                         const std::string& resultType, ns::Data resultData) const;
};
