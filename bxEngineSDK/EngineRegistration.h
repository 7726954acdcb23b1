// Engine registration and jobs: an engine registers with the daemon, serves the daemon's jobs on an
// anonymous listener whose endpoint it hands over, runs its job handler for each one on the global queue,
// publishes results and errors and completes each job when its handler returns.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Dispatch/Semaphore.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "bxEngineSDK/Export.h"

namespace bxEngineSDK {

// The domain of the framework's own errors.
inline constexpr const char* kAgentErrorDomain = "com.brellix.agent";
inline constexpr const char* kBadInstanceId = "BAD INSTANCE ID";

// One job as the daemon delivered it.
class BXSDK_EXPORT OCJobDetails {
public:
    OCJobDetails(std::optional<ns::UUID> engineId, std::string jobId, std::string operationId, ns::Data operationData);
    OCJobDetails(const OCJobDetails&) = delete;
    OCJobDetails& operator=(const OCJobDetails&) = delete;

    const std::string& jobId() const { return jobId_; }
    const std::string& operationId() const { return operationId_; }
    const std::optional<ns::UUID>& engineId() const { return engineId_; }
    const ns::Data& operationData() const { return operationData_; }
    ns::ErrorPtr lastError() const;
    bool isCancelRequested() const { return canceled_.load(); }
    void setCanceled() { canceled_.store(true); }

    // Tells the daemon the job is complete; the daemon's refusal ("Error" not 0) or the connection's error
    // lands in lastError.
    bool completeJob();
    // Publications for this job, never local-only; each keeps the returned error in lastError.
    bool publishJobResult(const std::string& resultTypeId, const ns::Data& resultData);
    bool publishJobError(const std::string& resultTypeId, uint32_t errorNumber, const std::string& errorDescription);
    bool publishJobResultInstance(const std::string& resultTypeId, const std::string& instanceId,
                                  const ns::Data& resultData);
    bool publishJobErrorInstance(const std::string& resultTypeId, const std::string& instanceId, uint32_t errorNumber,
                                 const std::string& errorDescription);

    std::string description() const;

private:
    void setLastError(ns::ErrorPtr error);

    const std::optional<ns::UUID> engineId_;
    const std::string jobId_;
    const std::string operationId_;
    const ns::Data operationData_;
    std::atomic<bool> canceled_{false};
    mutable std::mutex mutex_;
    ns::ErrorPtr lastError_;
};

using JobPtr = std::shared_ptr<OCJobDetails>;
using JobBlock = std::function<void(const JobPtr&)>;

class BXSDK_EXPORT OCEngineRegistration : public std::enable_shared_from_this<OCEngineRegistration> {
public:
    // What the process gives a registration: its arguments (for the instance id) and its main bundle's
    // engine type. `process()` reads them from the running program.
    struct Process {
        std::vector<std::string> arguments;
        std::optional<std::string> engineType;
        static Process current();
    };
    // How long waitForJobs waits for a first job, and then for a job that is still running.
    struct Waits {
        std::chrono::milliseconds forJob = std::chrono::seconds(300);
        std::chrono::milliseconds forRunningJob = std::chrono::seconds(86400);
    };

    // Not registered yet. A nullopt engine id is refused by registerEngine.
    static std::shared_ptr<OCEngineRegistration> create(std::optional<ns::UUID> engineId,
                                                        std::vector<ns::UUID> operations, JobBlock block);
    static std::shared_ptr<OCEngineRegistration> create(std::optional<ns::UUID> engineId,
                                                        std::vector<ns::UUID> operations, JobBlock block,
                                                        Process process);
    static std::shared_ptr<OCEngineRegistration> create(std::optional<ns::UUID> engineId,
                                                        std::vector<ns::UUID> operations, JobBlock block,
                                                        Process process, Waits waits);
    ~OCEngineRegistration();
    OCEngineRegistration(const OCEngineRegistration&) = delete;
    OCEngineRegistration& operator=(const OCEngineRegistration&) = delete;

    // Registers once: a registered object answers true without a call.
    bool registerEngine();
    // Ends the listener; answers the new `registered`, always false. Neither the daemon nor the store hears.
    bool unregisterEngine();
    // Blocks while jobs are expected: an RPC engine until its first job finished (or 300 s without one);
    // a service engine for ever. Returns at once when not registered.
    void waitForJobs();
    // The job in progress under that exact id, or null.
    JobPtr findJob(const std::string& jobId) const;

    // Results and errors that belong to no job (empty job id).
    bool publishResult(const std::string& operationId, const std::string& resultTypeId, bool local,
                       const ns::Data& resultData);
    bool publishError(const std::string& operationId, const std::string& resultTypeId, bool local, uint32_t errorNumber,
                      const std::string& errorDescription);
    bool publishResultInstance(const std::string& operationId, const std::string& resultTypeId,
                               const std::string& instanceId, bool local, const ns::Data& resultData);
    bool publishErrorInstance(const std::string& operationId, const std::string& resultTypeId,
                              const std::string& instanceId, bool local, uint32_t errorNumber,
                              const std::string& errorDescription);

    // Served to the daemon.
    void doOperation(const std::string& operationId, const std::string& jobId,
                     const std::optional<ns::Data>& operationData);
    void doNotification(const ns::Value& event);
    // Whether a peer of this effective uid may talk to the engine's listener: root or the engine's own user.
    static bool peerMayConnect(uid_t peerUid);

    // Completes the job at the daemon and counts it finished for waitForJobs.
    void helperJobFinished(const JobPtr& job);
    // The argument after "--rpc_endpoint", or "BAD INSTANCE ID".
    static std::string helperExtractInstanceId(const std::vector<std::string>& arguments);
    // The engine type of the program at `programPath`: a bundle's Contents/Info.plist, or a flat folder's
    // Info.plist only when its CFBundleExecutable names the program.
    static std::optional<std::string> engineTypeForProgram(const std::string& programPath);

    const std::optional<ns::UUID>& engineId() const { return engineId_; }
    const std::string& instanceId() const { return instanceId_; }
    const std::vector<ns::UUID>& operationList() const { return operations_; }
    bool serviceEngine() const { return serviceEngine_; }
    bool registered() const { return registered_.load(); }
    ns::ErrorPtr lastError() const;
    void setLastError(ns::ErrorPtr error);
    // The listener's endpoint while registered (null otherwise).
    std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint() const;
    // Jobs in progress.
    size_t jobCount() const;
    std::string description() const;

private:
    OCEngineRegistration(std::optional<ns::UUID> engineId, std::vector<ns::UUID> operations, JobBlock block,
                         Process process, Waits waits);
    class ListenerDelegate;

    const std::optional<ns::UUID> engineId_;
    const std::vector<ns::UUID> operations_;
    const JobBlock block_;
    const Waits waits_;
    std::string instanceId_;
    bool serviceEngine_ = false;
    std::atomic<bool> registered_{false};
    std::shared_ptr<dispatch::Semaphore> sema_;

    mutable std::mutex mutex_;  // guards what follows
    ns::ErrorPtr lastError_;
    std::shared_ptr<ns::NSXPCListener> listener_;
    std::shared_ptr<ListenerDelegate> delegate_;  // the listener holds its delegate weakly
    std::map<std::string, JobPtr, std::less<>> jobStore_;
};

using RegistrationPtr = std::shared_ptr<OCEngineRegistration>;

// The calls of a registered engine to the daemon.
class BXSDK_EXPORT OCEngineToAgent {
public:
    // Hands the registration's endpoint to the daemon; the daemon's error (or none) becomes its lastError.
    static bool connect(OCEngineRegistration& registration);
    // The publication's error: the daemon's, else the connection's; null on success.
    static ns::ErrorPtr publishResults(const std::optional<ns::UUID>& engineId, const std::string& operationId,
                                       const std::string& jobId, const std::string& resultTypeId,
                                       const std::string& instanceId, bool local, const ns::Data& resultData);
    static ns::ErrorPtr publishError(const std::optional<ns::UUID>& engineId, const std::string& operationId,
                                     const std::string& jobId, const std::string& resultTypeId,
                                     const std::string& instanceId, bool local, uint32_t errorNumber,
                                     const std::string& errorDescription);
};

// The engine's registrations for the life of the process (an engine has no daemon object to keep them).
class BXSDK_EXPORT RegistrationStore {
public:
    // The process's: never destroyed.
    static RegistrationStore& shared();
    RegistrationStore() = default;
    RegistrationStore(const RegistrationStore&) = delete;
    RegistrationStore& operator=(const RegistrationStore&) = delete;

    void add(const RegistrationPtr& registration);
    void remove(const ns::UUID& engineId);
    RegistrationPtr find(const ns::UUID& engineId) const;
    size_t count() const;
    // Sends every stored registration to the daemon again; results ignored.
    void repeatRegistration();

private:
    mutable std::mutex mutex_;
    std::map<ns::UUID, RegistrationPtr> store_;
};

}  // namespace bxEngineSDK
