// JobManager: the daemon's hub for what engines register at run time: their event subscriptions, to which
// it delivers job events over XPC, and the service engines that take operations.
//
// Subscriptions, deliveries and closes all run on one serial queue, so deliveries never interleave and a
// removal asked for during a delivery takes effect after it. The service-engine registry has its own lock,
// so lookups by running tasks never wait for event delivery.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/Value.h"
#include "qvagentd/types/ServiceEngine.h"

// Keys of a subscription.
inline constexpr std::string_view kEventTypeKey = "eventType";
inline constexpr std::string_view kRequestIDKey = "requestID";
inline constexpr std::string_view kRequestorIDKey = "requestorID";
inline constexpr std::string_view kEngineEndpointKey = "engineEndpoint";
inline constexpr std::string_view kEngineManifestKeyKey = "engineManifestKey";

// Event types.
enum JobEventType : uint64_t {
    kJobEventJobStatus = 0,
    kJobEventFramework = 1,
    kJobEventResult = 2,
    kJobEventMaintenanceWindow = 3,
    kJobEventTaskCancelled = 1005,
};

class JobManager : public std::enable_shared_from_this<JobManager> {
public:
    using Predicate = std::function<bool(const ns::Dictionary& subscription)>;

    // The daemon core makes one and hands it to its dispatcher; tests make their own.
    static std::shared_ptr<JobManager> create();
    ~JobManager();
    JobManager(const JobManager&) = delete;
    JobManager& operator=(const JobManager&) = delete;

    // All return at once; the work runs on the manager's queue.
    void addEventRequest(ns::Dictionary subscription);
    void removeEventRequestWithPredicate(Predicate predicate);
    void removeEventRequest(const std::string& requestID);
    void postEventNotification(ns::Dictionary event);

    void addServiceEngine(std::shared_ptr<const ServiceEngine> engine);
    std::shared_ptr<const ServiceEngine> getServiceEngine(const ns::UUID& engineID) const;

    // The subscriptions once everything queued before has run.
    std::vector<ns::Dictionary> eventRequests() const;
    // Numbers of the deliveries made so far (the next one takes the returned value).
    static uint64_t nextNotificationNumber();

private:
    JobManager();
    void deliver(const ns::Dictionary& event);
    void logCount() const;

    dispatch::QueuePtr syncQueue_;
    std::vector<ns::Dictionary> trackEventRequests_;  // syncQueue_ only
    mutable std::mutex serviceEnginesLock_;
    std::map<ns::UUID, std::shared_ptr<const ServiceEngine>> serviceEnginesList_;
};
