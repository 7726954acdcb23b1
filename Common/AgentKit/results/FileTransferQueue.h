#pragma once
// ak::results::CFileTransferQueue: the store-and-forward queue of engine results. A result is written to a
// file of its route's folder under <data>/FTQ before anything is sent; one worker thread uploads the
// folders' files in name order through the route's import client, deletes what was delivered or can never
// be, and after a passing failure waits for a randomised retry timer. Files outlive the process: a new queue
// sends what an old one left.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/policy/AgentSettings.h"
#include "Common/AgentKit/policy/CustomResultRoutes.h"
#include "Common/AgentKit/results/ResultImportClient.h"
#include "Common/AgentKit/results/SenderFacts.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/TimerRunner.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/mqtt/MqttClient.h"
#include "Common/PlatformKit/timer/Timer.h"

namespace ak::results {

class CFileTransferQueueConfig {
public:
    // A wait of 0 throws pk::CArgumentOutOfRangeException ("value"). An empty base folder stands for the
    // agent environment's <data>/FTQ.
    CFileTransferQueueConfig(std::vector<policy::CRelyingParty> relyingParties, std::string queueId,
                             uint64_t minRetryWait, uint64_t maxRetryWait, std::string baseQueueDirectory = {});

    const std::vector<policy::CRelyingParty>& GetRelyingParties() const { return m_relyingParties; }
    const std::string& GetQueueId() const { return m_queueId; }
    uint64_t GetMinRetryWait() const { return m_minRetryWait; }
    uint64_t GetMaxRetryWait() const { return m_maxRetryWait; }
    std::string GetBaseQueueDirectory() const;

private:
    std::vector<policy::CRelyingParty> m_relyingParties;
    std::string m_queueId;
    uint64_t m_minRetryWait;
    uint64_t m_maxRetryWait;
    std::string m_baseQueueDirectory;
};

// What a queue reaches beyond its folders; Agent() gives the agent's own, tests replace members.
struct CFileTransferQueueServices {
    using Routes = std::vector<std::shared_ptr<const policy::CCustomResultRoute>>;
    using Wrap = std::function<std::vector<uint8_t>(const pk::CGuid& engineId, const pk::CGuid& documentTypeId,
                                                    const std::string& instanceId, const std::vector<uint8_t>& data)>;
    // The client of one pass over a route: the default route when `route` is null. `mqtt` is the queue's
    // client (may be null; an Mqtt route is never asked for without one).
    using MakeClient = std::function<std::unique_ptr<IResultImportClient>(
        const CFileTransferQueueConfig& config, const policy::CCustomResultRoute* route, pk::mqtt::IMqttClient* mqtt)>;

    // The custom routes of the policy in force, in policy order; none without a policy.
    std::function<Routes()> customRoutes;
    // The upload document of a default-route result.
    Wrap wrapForUpload;
    MakeClient makeClient;
    // The retry timer's runner; empty: the platform's.
    pk::TimerRunnerFactory timerRunner;
    // Names the files; the system clock by default.
    std::function<pk::CUtcDateTime()> now;
    // The file counter, shared by every queue of the process so that names never repeat within it.
    std::shared_ptr<std::atomic<int64_t>> counter;
    // Tests only: called after a result's companion took its final name and before the result does.
    std::function<void(const std::string& dataPath)> betweenRenames;

    // The policy store's routes, the upload document of the sender's facts kept in `sender`, the HTTP
    // client, the MQTT one over the queue's client and the blob storage one.
    static CFileTransferQueueServices Agent(std::shared_ptr<CSenderFacts> sender);
    // The same with sender facts of its own (CSenderFacts::Sources::Agent()).
    static CFileTransferQueueServices Agent();
};

class CFileTransferQueue final : public std::enable_shared_from_this<CFileTransferQueue>, public pk::CTimerInvoker {
public:
    using ResultQueues = AgentState::ResultQueues;

    // Creates and restricts the default route's folder and those of the policy's custom routes; folder
    // errors propagate. The MQTT client is not owned and may be null.
    static std::shared_ptr<CFileTransferQueue> Create(
        const CFileTransferQueueConfig& config, pk::mqtt::IMqttClient* mqttClient,
        CFileTransferQueueServices services = CFileTransferQueueServices::Agent());
    ~CFileTransferQueue();
    CFileTransferQueue(const CFileTransferQueue&) = delete;
    CFileTransferQueue& operator=(const CFileTransferQueue&) = delete;

    // Removes stale temporaries, builds the statistics and starts the worker. A second call does nothing.
    void Start();
    // Ends the pass after the file in progress and joins the worker; files stay. Idempotent.
    void Stop();
    bool IsRunning() const;

    // Queues one result of the document type (wrapped for upload on the default route) and wakes the
    // worker. A failure to write throws pk::CInvalidOperationException and leaves no file behind.
    void SendData(const pk::CGuid& documentTypeId, const std::vector<uint8_t>& data, const pk::CGuid& engineId,
                  const std::string& instanceId);
    // Wakes the worker for the routes that are not waiting for their retry.
    void QueueInvoke();
    // The retry timer's expiry: every route is sent at the next pass.
    void Invoke(void* context) override;

    std::string GetQueueDirectory(bool defaultRoute, const pk::CGuid& documentTypeId) const;
    // A new "<seconds>-<counter>.dat" path in that folder.
    std::string MakeQueueFileName(bool defaultRoute, const pk::CGuid& documentTypeId) const;
    bool UsesDefaultRoute(const pk::CGuid& documentTypeId) const;
    ResultQueues GetResultQueues() const;

private:
    struct RouteStatistics {
        uint32_t type = 1;
        std::string destination;
        std::string folder;
        std::optional<pk::CUtcDateTime> lastSent;
        bool success = false;
        uint64_t sent = 0;
        uint64_t removed = 0;
        uint64_t queued = 0;
    };
    struct FileSendState {
        uint64_t sent = 0;
        uint64_t removed = 0;
        uint64_t total = 0;
    };

    CFileTransferQueue(const CFileTransferQueueConfig& config, pk::mqtt::IMqttClient* mqttClient,
                       CFileTransferQueueServices services);

    // A name of that second was taken: the counter goes past every counter of that second in the folder.
    void SkipTakenNames(bool defaultRoute, const pk::CGuid& documentTypeId, const std::string& takenName) const;
    void Run();
    // One pass; `everyRoute` also sends the routes that wait for their retry.
    void ProcessQueue(bool everyRoute);
    // False when a file failed for a passing reason.
    bool SendFiles(const std::vector<std::string>& files, bool checkHeader, IResultImportClient& client,
                   FileSendState& state, int64_t timeToLiveSeconds);
    void DeleteQueueFile(const std::string& path);
    void EnterDisconnectedState();
    void UpdateStatistics(const std::string& folder, bool success, const FileSendState& state);
    void RemoveStaleFiles(const std::string& folder);
    static std::vector<std::string> QueueFiles(const std::string& folder);

    const CFileTransferQueueConfig m_config;
    const std::string m_defaultFolder;
    pk::mqtt::IMqttClient* const m_mqttClient;
    const CFileTransferQueueServices m_services;
    std::set<std::string> m_madeFolders;  // the custom routes' folders made at construction (then constant)

    mutable std::mutex m_stateMutex;
    std::condition_variable m_wake;
    bool m_running = false;
    bool m_stopping = false;
    bool m_wakeRequested = false;
    bool m_retryDue = false;  // the timer fired: the next pass sends every route
    bool m_timerArmed = false;
    std::atomic<bool> m_stopRequested{false};
    std::set<std::string> m_backingOff;  // folders whose last pass failed for a passing reason (worker only)
    std::thread m_worker;

    mutable std::mutex m_statisticsMutex;
    pk::CUtcDateTime m_statisticsStart = pk::CUtcDateTime::MinValue();
    std::vector<RouteStatistics> m_statistics;

    // Last: destroyed (waiting for a running Invoke) before what Invoke touches.
    pk::CTimer m_timer;
};

}  // namespace ak::results
