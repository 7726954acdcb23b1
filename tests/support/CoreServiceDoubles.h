#pragma once
// Recording doubles of the daemon core's parts (qvagentd/CoreServices.h), passed to a `qvagentd` object
// the way the daemon passes the real ones. Each records what it was asked, under one lock; `services()`
// gives their makers over the daemon's own (`platformServices`), `updater()` a recording updater for the
// tests that want one in place of the daemon's. `withDownloadDoubles` is the daemon's own parts with
// doubles of the two download services it must be given.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Utility/LogManager.h"
#include "qvagentd/CoreServices.h"
#include "qvagentd/DaemonParts.h"
#include "tests/support/FixedLog.h"

namespace bxtest {

// The agent download as its callers see it: records every request and manifest call, answers the sources,
// the manifest and the results a test scripts. Unscripted it answers as an agent without any download
// source would (no source, no manifest, every file 0x8000ffff). A scripted success writes a small file where the result
// says, so a test sees where it landed. The manifest item lookup throws as the real download does.
class AgentDownloadDouble final : public ak::download::IAgentDownload {
public:
    struct Request {
        std::string fileName;
        std::string url;
        std::string folder;
        std::optional<pk::crypto::CDigest> digest;
        std::string userName;
        std::string password;
    };
    struct ManagedFileCall {
        std::string manifestKey;
        int32_t strategy = -1;
        std::string folder;
        std::string fileName;
    };
    // What each file asked for gets: its code (0 writes the file), the source index, or no result at all.
    struct Outcome {
        uint32_t code = 0x8000ffff;
        uint64_t sourceIndex = 0;
        bool noResult = false;
        size_t fileBytes = 0;  // the written file's size; 0: a short text
    };
    struct Record {
        std::vector<Request> requests;
        std::vector<ManagedFileCall> managedFiles;
        int manifestUpdates = 0;
        int sourceLists = 0;
    };

    void setSources(std::vector<ak::download::DownloadSource> sources) {
        std::lock_guard lock(mutex_);
        sources_ = std::move(sources);
    }
    void setManifest(std::optional<ak::manifest::CManifest> manifest) {
        std::lock_guard lock(mutex_);
        manifest_ = std::move(manifest);
    }
    void setOutcome(Outcome outcome) {
        std::lock_guard lock(mutex_);
        outcome_ = outcome;
    }
    // Each later call (sources, files, manifest, item) runs this first; it throws what the test wants.
    void throwFirst(std::function<void()> thrower) {
        std::lock_guard lock(mutex_);
        thrower_ = std::move(thrower);
    }
    Record record() const {
        std::lock_guard lock(mutex_);
        return record_;
    }

    std::vector<ak::download::DownloadSource> GetDownloadSources() override {
        std::lock_guard lock(mutex_);
        ++record_.sourceLists;
        if (thrower_) thrower_();
        return sources_;
    }
    std::vector<pk::CDownloadResult> GetFiles(const std::vector<pk::CDownloadRequest>& requests) override {
        std::lock_guard lock(mutex_);
        std::vector<pk::CDownloadResult> results;
        for (const auto& request : requests)
            record_.requests.push_back(Request{request.filename, request.downloadUrl.ToString(),
                                               request.downloadLocation,
                                               request.digest ? std::optional(*request.digest) : std::nullopt,
                                               std::string(request.username.begin(), request.username.end()),
                                               std::string(request.password.begin(), request.password.end())});
        if (thrower_) thrower_();
        if (outcome_.noResult) return results;
        for (const auto& request : requests)
            results.push_back(deliver(request.filename, request.downloadUrl, request.downloadLocation));
        return results;
    }
    std::optional<ak::manifest::CManifest> UpdateAndGetManifest() override {
        std::lock_guard lock(mutex_);
        ++record_.manifestUpdates;
        if (thrower_) thrower_();
        return manifest_;
    }
    pk::CDownloadResult DownloadAgentManagedFile(const std::string& manifestKey,
                                                 const ak::manifest::CManifest& manifest, int32_t strategy,
                                                 const std::string& targetFolder,
                                                 const std::string& targetFileName) override {
        std::lock_guard lock(mutex_);
        record_.managedFiles.push_back(ManagedFileCall{manifestKey, strategy, targetFolder, targetFileName});
        if (thrower_) thrower_();
        const auto item = manifest.GetItem(manifestKey);
        if (!item)
            throw pk::CArgumentException("manifestKey", "The key '" + manifestKey + "' does not exist in the manifest",
                                         __func__, __FILE__, __LINE__);
        bool usable = false;
        for (const auto& digest : item->digests) {
            try {
                pk::crypto::SignatureHashAlgorithmExt::Parse(digest.algorithm.c_str());
                usable = usable || !digest.value.empty();
            } catch (const pk::CArgumentOutOfRangeException&) {
            }
        }
        if (!usable)
            throw pk::CNotFoundException("No valid digest algorithm found in manifest", __func__, __FILE__, __LINE__);
        return deliver(targetFileName.empty() ? item->name : targetFileName, item->downloadUri, targetFolder);
    }
    void CleanExpiredCacheFiles() override {}
    std::optional<ak::download::zqdownload::CZQPeerServiceSettings> GetPeerDownloadServiceSettings() override {
        return std::nullopt;
    }

private:
    pk::CDownloadResult deliver(const std::string& name, const pk::CUrl& url, const std::string& folder) {
        const std::string path = folder + "/" + name;
        if (outcome_.code == 0) {
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            if (outcome_.fileBytes == 0)
                file << "delivered by the double\n";
            else
                file << std::string(outcome_.fileBytes, 'd');
        }
        return pk::CDownloadResult(name, url, outcome_.code == 0 ? path : std::string(), outcome_.code,
                                   outcome_.sourceIndex);
    }

    mutable std::mutex mutex_;
    std::vector<ak::download::DownloadSource> sources_;
    std::optional<ak::manifest::CManifest> manifest_;
    Outcome outcome_;
    std::function<void()> thrower_;
    Record record_;
};

class CoreServiceDoubles {
public:
    struct Published {
        pk::CGuid engine;
        pk::CGuid documentType;
        std::string instance;
        std::vector<uint8_t> data;            // results only
        std::optional<uint32_t> errorNumber;  // error results only
        std::string description;
    };
    struct Counts {
        int mqttClientsMade = 0;
        int handlersMade = 0;
        int starts = 0;
        int stops = 0;
        int managedContentUpdates = 0;
        int mqttConfigurations = 0;
        int peerConfigurations = 0;
        int logLevelLoads = 0;
        int uninstalls = 0;
        std::vector<bool> rebootLockNotifyUser;  // one per reboot locks made
        std::vector<ns::Dictionary> events;
        std::vector<std::string> mqttConnectionStates;  // handleConnectionChange, in order
        std::vector<std::string> updaterCalls;          // the recording updater's calls, by name
        struct UpdateRunning {
            ns::UUID code;
            std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint;
            pid_t peer = -1;
        };
        std::vector<UpdateRunning> updatesRunning;
    };

    // What the next handler's Start throws (none: it starts).
    void failStarts(std::optional<std::string> what) {
        std::lock_guard lock(state_->mutex);
        state_->startFailure = std::move(what);
    }
    // What the recording updater's check-ins answer.
    void answerCheckIns(ns::Dictionary reply) {
        std::lock_guard lock(state_->mutex);
        state_->checkInReply = std::move(reply);
    }
    void failManagedContent(bool fail) {
        std::lock_guard lock(state_->mutex);
        state_->managedContentFails = fail;
    }

    // ---- managed content for engines ----
    // What DownloadContentFile answers for an id: a result, or whatever the answer throws. Unscripted ids
    // answer a default result (state Missing, no file, no error details).
    using ContentAnswer = std::function<ak::ManagedContent::CManagedContentResult()>;
    void answerContent(const pk::CGuid& id, ContentAnswer answer) {
        std::lock_guard lock(state_->mutex);
        state_->contentAnswers.emplace_back(id, std::move(answer));
    }
    void answerContent(const pk::CGuid& id, ak::ManagedContent::CManagedContentResult result) {
        answerContent(id, [result] { return result; });
    }
    // While held, requests wait (at most a minute) until released; each waits `delay` in any case.
    void holdContent() {
        std::lock_guard lock(state_->mutex);
        state_->contentHeld = true;
    }
    void releaseContent() {
        std::lock_guard lock(state_->mutex);
        state_->contentHeld = false;
        state_->changed.notify_all();
    }
    void delayContent(std::chrono::milliseconds delay) {
        std::lock_guard lock(state_->mutex);
        state_->contentDelay = delay;
    }
    // True once `count` requests wait in the hold together.
    bool waitForHeldContentRequests(int count) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(60),
                                        [&] { return state_->contentRequestsHeld >= count; });
    }
    // The ids asked for, in order of arrival.
    std::vector<pk::CGuid> contentRequests() const {
        std::lock_guard lock(state_->mutex);
        return state_->contentRequests;
    }

    Counts counts() const {
        std::lock_guard lock(state_->mutex);
        return state_->counts;
    }
    std::vector<Published> published() const {
        std::lock_guard lock(state_->mutex);
        return state_->published;
    }
    // True once `count` uninstallations were asked for.
    bool waitForUninstalls(int count) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(60),
                                        [&] { return state_->counts.uninstalls >= count; });
    }

    // ---- reboot control: every call recorded with its arguments, results scripted per call, and the control
    // lock's completions kept for the test to call ----
    struct RebootLockCall {
        std::string method;  // the IRebootLocks member called
        std::string reason;
        uint32_t lifetime = 0;
        uint32_t timeout = 0;
        uint32_t criticality = 0;
        pk::CGuid lockId;
    };
    struct RebootLockAnswer {
        uint32_t result = 0;
        pk::CGuid lockId;                      // what a prevent lock gets
        std::optional<pk::CUtcDateTime> time;  // expiration or estimated time; none leaves the caller's value
    };
    // Queues the answer of the next call of `method`; a call without one answers result 0 and nothing else.
    void scriptRebootLock(const std::string& method, RebootLockAnswer answer) {
        std::lock_guard lock(state_->mutex);
        state_->rebootLocks.scripted[method].push_back(std::move(answer));
    }
    std::vector<RebootLockCall> rebootLockCalls() const {
        std::lock_guard lock(state_->mutex);
        return state_->rebootLocks.calls;
    }
    // Control lock completions kept so far, called or not.
    size_t controlLockCompletions() const {
        std::lock_guard lock(state_->mutex);
        return state_->rebootLocks.completions.size();
    }
    // Calls the index-th kept completion as reboot control would; what it returned is answered and recorded.
    unsigned int completeControlLock(size_t index, int32_t result, const pk::CGuid& lockId,
                                     const pk::CUtcDateTime& expiration) {
        ak::RebootControl::IRebootLocks::LockCompletion completion;
        {
            std::lock_guard lock(state_->mutex);
            completion = state_->rebootLocks.completions.at(index);
        }
        const unsigned int returned = completion(result, lockId, expiration);
        std::lock_guard lock(state_->mutex);
        state_->rebootLocks.completionResults.push_back(returned);
        return returned;
    }
    std::vector<unsigned int> controlLockCompletionResults() const {
        std::lock_guard lock(state_->mutex);
        return state_->rebootLocks.completionResults;
    }
    // Drops the kept completions: each holds the serving object that made it, which holds the daemon core,
    // which holds these doubles, so the owner of the core ends them when the core ends.
    void dropControlLockCompletions() {
        std::vector<ak::RebootControl::IRebootLocks::LockCompletion> dropped;
        {
            std::lock_guard lock(state_->mutex);
            dropped.swap(state_->rebootLocks.completions);
        }
    }
    // ---- end of reboot control ----

    // The doubles of everything the core makes or calls; the daemon's own updater, uninstallation, uninstall
    // flag, launchd jobs and task dispatcher (the daemon's Dispatcher).
    qvagentd::CoreServices services() const {
        auto state = state_;
        qvagentd::CoreServices services = qvagentd::platformServices(
            agentDownload_, std::make_shared<PeerDownloadDouble>(state), bxtest::programContext());
        services.makeManagedContent = [state] { return std::make_unique<ManagedContentDouble>(state); };
        services.makeRebootLocks = [state](bool notifyUser) -> std::shared_ptr<ak::RebootControl::IRebootLocks> {
            std::lock_guard lock(state->mutex);
            state->counts.rebootLockNotifyUser.push_back(notifyUser);
            return std::make_shared<RebootLocksDouble>(state);
        };
        services.makeMqttClient = [state](const std::shared_ptr<ak::mqtt::IMqttService>&) {
            std::lock_guard lock(state->mutex);
            ++state->counts.mqttClientsMade;
            return std::make_unique<MqttClientDouble>();
        };
        services.makeResultReportHandler = [state](pk::mqtt::IMqttClient* client,
                                                   const std::shared_ptr<ak::results::CSenderFacts>&) {
            if (!client) throw std::logic_error("a result report handler made without its MQTT client");
            std::lock_guard lock(state->mutex);
            ++state->counts.handlersMade;
            return std::make_unique<HandlerDouble>(state);
        };
        services.makeMqttService = qvagentd::given(std::make_shared<MqttServiceDouble>(state));
        services.initializeLogLevel = [state] {
            std::lock_guard lock(state->mutex);
            ++state->counts.logLevelLoads;
        };
        services.makeUpdaterNotifications = qvagentd::given(std::make_shared<UpdaterNotificationsDouble>(state));
        services.makeEventSink = qvagentd::given(qvagentd::EventSink([state](ns::Dictionary event) {
            std::lock_guard lock(state->mutex);
            state->counts.events.push_back(std::move(event));
        }));
        return services;
    }

    // An updater that records its calls by name; its check-ins answer `answerCheckIns`'s reply.
    std::shared_ptr<ak::update::IUpdater> updater() const { return std::make_shared<UpdaterDouble>(state_); }

    // The agent download double: one for these doubles, the one `services()` gives.
    const std::shared_ptr<AgentDownloadDouble>& agentDownload() const { return agentDownload_; }

    // An uninstallation that only counts.
    std::shared_ptr<ak::update::IUninstall> uninstall() const { return std::make_shared<UninstallDouble>(state_); }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        Counts counts;
        std::vector<Published> published;
        std::optional<std::string> startFailure;
        bool managedContentFails = false;
        ns::Dictionary checkInReply{{"status", int64_t{0}}, {"description", "checked in"}};
        // Managed content for engines.
        std::vector<std::pair<pk::CGuid, ContentAnswer>> contentAnswers;
        std::vector<pk::CGuid> contentRequests;
        bool contentHeld = false;
        int contentRequestsHeld = 0;
        std::chrono::milliseconds contentDelay{0};
        struct RebootLocks {
            std::vector<RebootLockCall> calls;
            std::map<std::string, std::deque<RebootLockAnswer>> scripted;
            std::vector<ak::RebootControl::IRebootLocks::LockCompletion> completions;
            std::vector<unsigned int> completionResults;
        } rebootLocks;
    };
    using StatePtr = std::shared_ptr<State>;

    // Publishes nowhere; the core only hands it to the handler.
    class MqttClientDouble final : public pk::mqtt::IMqttClient {
    public:
        void PublishResult(const std::string&, const uint8_t*, size_t) override {}
    };

    class HandlerDouble final : public ak::results::IResultReportHandler {
    public:
        explicit HandlerDouble(StatePtr state) : state_(std::move(state)) {}
        bool Start() override {
            std::lock_guard lock(state_->mutex);
            ++state_->counts.starts;
            if (state_->startFailure) throw std::runtime_error(*state_->startFailure);
            return true;
        }
        void Stop() override {
            std::lock_guard lock(state_->mutex);
            ++state_->counts.stops;
        }
        void ReportResult(const pk::CGuid& engine, const pk::CGuid& type, const std::string& instance,
                          const std::vector<uint8_t>& data) override {
            std::lock_guard lock(state_->mutex);
            state_->published.push_back(Published{engine, type, instance, data, std::nullopt, {}});
        }
        void ReportError(const pk::CGuid& engine, const pk::CGuid& type, const std::string& instance, uint32_t number,
                         const std::string& description) override {
            std::lock_guard lock(state_->mutex);
            state_->published.push_back(Published{engine, type, instance, {}, number, description});
        }
        // One queue named for the double, so a reader can tell it came through this seam.
        ak::AgentState::ResultQueues GetResultQueues() const override {
            ak::AgentState::ResultQueues queues;
            ak::AgentState::QueueDetail queue;
            queue.resultType = "Http";
            queue.queueName = "handler double";
            queues.values.push_back(queue);
            return queues;
        }

    private:
        StatePtr state_;
    };

    class ManagedContentDouble final : public ak::ManagedContent::IAgentManagedContent {
    public:
        explicit ManagedContentDouble(StatePtr state) : state_(std::move(state)) {}
        void UpdateAvailableContentFromPolicy() override {
            std::lock_guard lock(state_->mutex);
            ++state_->counts.managedContentUpdates;
            if (state_->managedContentFails) throw std::runtime_error("content settings unreadable");
        }
        ak::ManagedContent::CManagedContentResult DownloadContentFile(const pk::CGuid& id) override {
            ContentAnswer answer;
            std::chrono::milliseconds delay;
            {
                std::unique_lock lock(state_->mutex);
                state_->contentRequests.push_back(id);
                for (const auto& [scripted, scriptedAnswer] : state_->contentAnswers)
                    if (scripted == id) answer = scriptedAnswer;
                delay = state_->contentDelay;
                if (state_->contentHeld) {
                    ++state_->contentRequestsHeld;
                    state_->changed.notify_all();
                    state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return !state_->contentHeld; });
                    --state_->contentRequestsHeld;
                }
            }
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            return answer ? answer() : ak::ManagedContent::CManagedContentResult{};
        }

    private:
        StatePtr state_;
    };

    class RebootLocksDouble final : public ak::RebootControl::IRebootLocks {
    public:
        explicit RebootLocksDouble(StatePtr state) : state_(std::move(state)) {}
        using ak::RebootControl::IRebootLocks::RequestRebootInternal;
        uint32_t RequestRebootInternal(const std::string& reason, const std::string&, uint32_t criticality,
                                       pk::CUtcDateTime& estimated, Completion) override {
            return answer({"RequestRebootInternal", reason, 0, 0, criticality, {}}, estimated);
        }
        uint32_t RequestReboot(const std::string& reason, uint32_t criticality, pk::CUtcDateTime& estimated,
                               Completion) override {
            return answer({"RequestReboot", reason, 0, 0, criticality, {}}, estimated);
        }
        uint32_t AcquireRebootPreventLock(uint32_t lifetime, pk::CGuid& lockId, pk::CUtcDateTime& expiration) override {
            return answer({"AcquireRebootPreventLock", {}, lifetime, 0, 0, {}}, expiration, &lockId);
        }
        uint32_t AcquireRebootControlLock(const std::string& reason, uint32_t lifetime, uint32_t timeout,
                                          uint32_t criticality, LockCompletion completion) override {
            {
                std::lock_guard lock(state_->mutex);
                state_->rebootLocks.completions.push_back(std::move(completion));
            }
            pk::CUtcDateTime unused;
            return answer({"AcquireRebootControlLock", reason, lifetime, timeout, criticality, {}}, unused);
        }
        uint32_t ReleaseRebootLock(const pk::CGuid& lockId) override {
            pk::CUtcDateTime unused;
            return answer({"ReleaseRebootLock", {}, 0, 0, 0, lockId}, unused);
        }
        uint32_t ExtendRebootLockLifeTime(const pk::CGuid& lockId, uint32_t lifetime,
                                          pk::CUtcDateTime& expiration) override {
            return answer({"ExtendRebootLockLifeTime", {}, lifetime, 0, 0, lockId}, expiration);
        }
        uint32_t GetRebootLockExpirationTime(const pk::CGuid& lockId, pk::CUtcDateTime& expiration) override {
            return answer({"GetRebootLockExpirationTime", {}, 0, 0, 0, lockId}, expiration);
        }
        // A minimum level no policy gives, so a reader can tell it came through this seam.
        ak::AgentState::RebootControlState GetRebootControlState() const override {
            ak::AgentState::RebootControlState state;
            state.minimumCriticality = 77;
            return state;
        }

    private:
        uint32_t answer(RebootLockCall call, pk::CUtcDateTime& time, pk::CGuid* lockId = nullptr) {
            std::lock_guard lock(state_->mutex);
            RebootLockAnswer scripted;
            auto& queue = state_->rebootLocks.scripted[call.method];
            if (!queue.empty()) {
                scripted = std::move(queue.front());
                queue.pop_front();
            }
            state_->rebootLocks.calls.push_back(std::move(call));
            if (scripted.time) time = *scripted.time;
            if (lockId) *lockId = scripted.lockId;
            return scripted.result;
        }
        StatePtr state_;
    };

    class MqttServiceDouble final : public ak::mqtt::IMqttService {
    public:
        explicit MqttServiceDouble(StatePtr state) : state_(std::move(state)) {}
        void configureMQTTForPolicy() override {
            std::lock_guard lock(state_->mutex);
            ++state_->counts.mqttConfigurations;
        }
        void handleConnectionChange(const std::string& state) override {
            std::lock_guard lock(state_->mutex);
            state_->counts.mqttConnectionStates.push_back(state);
        }

    private:
        StatePtr state_;
    };

    class UpdaterNotificationsDouble final : public ak::update::IUpdaterNotifications {
    public:
        explicit UpdaterNotificationsDouble(StatePtr state) : state_(std::move(state)) {}
        void updateRunning(const ns::UUID& code, std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint,
                           pid_t peer) override {
            std::lock_guard lock(state_->mutex);
            state_->counts.updatesRunning.push_back({code, std::move(endpoint), peer});
        }

    private:
        StatePtr state_;
    };

    class UpdaterDouble final : public ak::update::IUpdater {
    public:
        explicit UpdaterDouble(StatePtr state) : state_(std::move(state)) {}
        ns::Dictionary checkIn(bool updateAll) override {
            return checkInReply(updateAll ? "checkIn:YES" : "checkIn:NO");
        }
        ns::Dictionary checkinAndUpdateAll() override { return checkInReply("checkinAndUpdateAll"); }
        ns::Dictionary updateBinaries() override { return record("updateBinaries"); }
        ns::Dictionary updateContent(const std::string& package) override { return record("updateContent:" + package); }
        void cancelRunningJobs(const std::shared_ptr<const ak::policy::CPolicy>&, bool forUninstall) override {
            record(forUninstall ? "cancelRunningJobs:YES" : "cancelRunningJobs:NO");
        }
        void cancelRunningJobsAndUnloadEngines(const std::vector<std::string>&, double) override {
            record("cancelRunningJobsAndUnloadEngines");
        }
        std::string removeEnginePackage(const std::string& manifestKey) override {
            record("removeEnginePackage:" + manifestKey);
            return "Not removed";
        }
        void informEngines(int32_t kind) override { record("informEngines:" + std::to_string(kind)); }

    private:
        ns::Dictionary record(const std::string& call) {
            std::lock_guard lock(state_->mutex);
            state_->counts.updaterCalls.push_back(call);
            return ns::Dictionary{{"status", int64_t{1}}, {"description", "not available"}};
        }
        ns::Dictionary checkInReply(const std::string& call) {
            std::lock_guard lock(state_->mutex);
            state_->counts.updaterCalls.push_back(call);
            return state_->checkInReply;
        }
        StatePtr state_;
    };

    class PeerDownloadDouble final : public ak::download::IPeerDownloadService {
    public:
        explicit PeerDownloadDouble(StatePtr state) : state_(std::move(state)) {}
        void configurePeerDownloadService() override {
            std::lock_guard lock(state_->mutex);
            ++state_->counts.peerConfigurations;
        }

    private:
        StatePtr state_;
    };

    class UninstallDouble final : public ak::update::IUninstall {
    public:
        explicit UninstallDouble(StatePtr state) : state_(std::move(state)) {}
        int32_t uninstall() override {
            std::lock_guard lock(state_->mutex);
            ++state_->counts.uninstalls;
            state_->changed.notify_all();
            return 0;
        }
        std::optional<ns::Dictionary> xpcUninstall(bool) override { return ns::Dictionary{}; }
        int32_t removeCertificates() override { return 0; }

    private:
        StatePtr state_;
    };

    StatePtr state_ = std::make_shared<State>();
    std::shared_ptr<AgentDownloadDouble> agentDownload_ = std::make_shared<AgentDownloadDouble>();
};

// Counts the pushes of the peer settings; nothing else.
class PeerDownloadServiceDouble final : public ak::download::IPeerDownloadService {
public:
    void configurePeerDownloadService() override { ++configurations_; }
    int configurations() const { return configurations_.load(); }

private:
    std::atomic<int> configurations_{0};
};

// The daemon's own parts (its platform services) on these download services and the test configuration.
inline qvagentd::CoreServices platformServices(std::shared_ptr<ak::download::IAgentDownload> agentDownload,
                                               std::shared_ptr<ak::download::IPeerDownloadService> peer) {
    return qvagentd::platformServices(std::move(agentDownload), std::move(peer), bxtest::programContext());
}

// The daemon's own parts with a fresh double for each download service: the daemon takes none of its own.
inline qvagentd::CoreServices withDownloadDoubles() {
    return platformServices(std::make_shared<AgentDownloadDouble>(), std::make_shared<PeerDownloadServiceDouble>());
}

}  // namespace bxtest
