// Reboot locks and reboot requests for engines: prevent locks held while an engine must not be interrupted,
// the one control lock an engine asks for when it wants to lead an upcoming restart (its outcome comes later
// on an anonymous listener of the engine's), and reboot requests. Everything is decided by the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCInterface.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "bxEngineSDK/Export.h"
#include "bxEngineSDK/bxEngineSDK.h"

namespace bxEngineSDK {

class BXSDK_EXPORT OCRebootLock {
public:
    static constexpr const char* kControlLock = "RebootControlLock";
    static constexpr const char* kPreventLock = "RebootPreventLock";
    static constexpr const char* kErrorDomain = "OCRebootLock";
    static constexpr const char* kLockResultDomain = "RebootLockResult";
    // The framework's own code for an agent that never answered (also the XPC failures' code elsewhere).
    static constexpr int64_t kNoAnswerCode = -6265;
    static constexpr const char* kNoAnswerText = "Communication with the agent via XPC failed";
    // A lock that was released already.
    static constexpr int64_t kReleasedCode = 6;
    static constexpr uint32_t kDefaultCriticality = 200;

    using Completion = std::function<void(std::shared_ptr<OCRebootLock> lock, ns::ErrorPtr error)>;

    OCRebootLock(std::optional<ns::UUID> lockID, std::string lockType);
    // Releases a lock still held (a synchronous call to the agent on the destroying thread).
    ~OCRebootLock();
    OCRebootLock(const OCRebootLock&) = delete;
    OCRebootLock& operator=(const OCRebootLock&) = delete;

    std::optional<ns::UUID> lockID() const;
    std::string lockType() const;
    // "{<type> <id>}"
    std::string description() const;

    // The completion runs once: before this returns when the agent refused at once or never answered,
    // later on a thread of the framework otherwise. `declaration` is version 1.5 as the agent is spoken to
    // (null: the framework's own; an older agent's in tests).
    static void acquireRebootControlLock(const std::string& reason, uint32_t criticality, double lifeTime,
                                         double timeout, Completion completion,
                                         std::shared_ptr<ns::NSXPCInterface> declaration = nullptr);
    static void acquireRebootControlLock(const std::string& reason, double lifeTime, double timeout,
                                         Completion completion);
    static std::shared_ptr<OCRebootLock> acquireRebootPreventLock(double lifeTime, ns::ErrorPtr* error);

    // Null on success. The lock id is cleared once the agent answered, whatever it answered.
    ns::ErrorPtr releaseLock();
    bool extendLifeTime(double lifeTime, ns::ErrorPtr* error);
    // Nil on any failure.
    std::optional<ns::Date> expirationTime();

    static ns::ErrorPtr noAnswerError();
    static ns::ErrorPtr releasedError();
    // Control lock requests still waiting for the agent's outcome.
    static size_t pendingRequests();

private:
    mutable std::mutex mutex_;
    std::optional<ns::UUID> lockID_;
    std::string lockType_;
};

class BXSDK_EXPORT OCReboot {
public:
    // 0, or the error's code (0x80004005 when the agent never answered or gave no code). The outputs given
    // are written: the estimated time (nil when none) and the result (4 until the agent answers).
    // `declaration` as for the control lock.
    static uint32_t requestReboot(const std::string& reason, uint32_t criticality,
                                  std::optional<ns::Date>* estimatedRebootTime, uint32_t* rebootResult,
                                  std::shared_ptr<ns::NSXPCInterface> declaration = nullptr);
    static uint32_t requestReboot(const std::string& reason, std::optional<ns::Date>* estimatedRebootTime,
                                  uint32_t* rebootResult);
};

// Serves RebootLockRequestProtocol on a control lock request's anonymous listener, to root and the engine's
// own user only: a grant forged by another account would have the engine act on a lock it does not hold.
class BXSDK_EXPORT RebootLockRequestCompletion final
    : public ns::NSXPCListenerDelegate,
      public RebootLockRequestProtocol,
      public std::enable_shared_from_this<RebootLockRequestCompletion> {
public:
    using Callback = std::function<void(const ns::UUID& requestId, const std::optional<ns::UUID>& lockId,
                                        const ns::Value& expiration, const ns::ErrorPtr& error)>;
    void setCallback(Callback callback);
    Callback callback() const;

    bool shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                   std::shared_ptr<ns::NSXPCConnection> connection) override;
    void acquireRebootLockRequestCompleted(const ns::UUID& requestId, const std::optional<ns::UUID>& lockId,
                                           const ns::Value& expiration, const ns::ErrorPtr& error) override;

private:
    mutable std::mutex mutex_;
    Callback callback_;
};

// The C interface's layer: lock handles and the calls behind the C functions.
class BXSDK_EXPORT OCRebootManager {
public:
    static void rememberLockHandle(QVRebootLockHandle handle);
    static bool forgetLockHandle(QVRebootLockHandle handle);
    static bool isValidLockHandle(QVRebootLockHandle handle);

    // `declaration` as for OCRebootLock's control lock.
    static uint32_t acquireRebootControlLock(const QVAcquireRebootControlRequest2* request,
                                             std::shared_ptr<ns::NSXPCInterface> declaration = nullptr);
    static uint32_t acquireRebootPreventLockWithLifeTime(double lifeTime, QVRebootLockHandle* lock);
    static uint32_t releaseRebootLock(QVRebootLockHandle lock);
    static uint32_t extendRebootLock(QVRebootLockHandle lock, double lifeTime);
    static uint32_t getRebootLockExpirationTime(QVRebootLockHandle lock, uint64_t* expirationTime);
    static uint32_t requestRebootWithReason(const char* reason, uint32_t criticality, uint64_t* estimatedRebootTime,
                                            QVRebootResult* rebootResult,
                                            std::shared_ptr<ns::NSXPCInterface> declaration = nullptr);
};

}  // namespace bxEngineSDK
