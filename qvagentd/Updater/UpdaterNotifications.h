// The daemon's side of engine updaters: finds an engine's updater in its package folder and checks its
// signature, starts it with a one-time verification code, waits for its registration, and tells the
// updaters of all installed engines about a coming change. A registration counts only while its start
// waits for it and only from the process that start made; anything else is dropped, so the registry
// holds awaited codes only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/policy/Engines.h"
#include "Common/AgentKit/update/UpdaterNotifications.h"
#include "Frameworks/Dispatch/Queue.h"
#include "qvagentd/Updater/UpdaterEngineCalls.h"

// What the notifications read and reach; every empty member gets the daemon's own.
// Every member given (the event sink may be empty: no event).
struct UpdaterNotificationsParts {
    std::function<bool()> hasPolicy;
    std::function<std::optional<ak::policy::CSignerInfo>(const std::string& manifestKey)> signerInfo;
    std::function<bool(const std::filesystem::path& item, const ak::policy::CSignerInfo& signer)> signatureValid;
    // The configuration's engines folder (the build passes it); none: no engine updater is found.
    std::function<std::optional<std::filesystem::path>()> enginesFolder;
    // Manifest keys of the installed engines, in the installation history's order.
    std::function<std::vector<std::string>()> installedEngines;
    // Where the framework event before an agent update goes (the job manager).
    std::function<void(ns::Dictionary event)> postEvent;
    std::chrono::milliseconds registrationWait{30'000};
    UpdaterCallLimits callLimits;
    // Engines informed side by side at most (at least one).
    std::size_t informConcurrency = 8;

    // The daemon's own: the stored policy and its engines' signers, the platform's signature check, no
    // engines folder, no installed engine and no event sink (the daemon's build gives those three). Tests
    // start from it and replace what they examine.
    static UpdaterNotificationsParts platform();
};

class UpdaterNotifications final : public ak::update::IUpdaterNotifications,
                                   public std::enable_shared_from_this<UpdaterNotifications> {
public:
    static constexpr const char* kQueueLabel = "com.brellix.agent.UpdaterNotifications.access";

    // Throws std::invalid_argument naming a member `parts` lacks.
    explicit UpdaterNotifications(UpdaterNotificationsParts parts);
    ~UpdaterNotifications() override;

    // Stored asynchronously when a start waits for the code; dropped with a warning otherwise.
    void updateRunning(const ns::UUID& code, std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint,
                       pid_t peer) override;
    // Synchronous reads of the registry.
    std::shared_ptr<UpdaterEngineCalls> runningUpdaterForVerificationCode(const ns::UUID& code);
    std::size_t runningUpdaterCount();

    // (checkFile and a regular file) or (checkBundle and an application or package); links are neither.
    static bool isFileOrBundle(const std::filesystem::path& item, bool checkBundle, bool checkFile);
    // The verified updater of the engine, or none.
    std::optional<std::filesystem::path> findUpdaterBinary(const std::string& manifestKey);
    // The calls of the started and registered updater, or null (not started, ended, or not in time).
    std::shared_ptr<UpdaterEngineCalls> loadEngineUpdater(const std::filesystem::path& updater);
    // Find, start, prepareBinary(mode), unload.
    void informSingleEngine(const std::string& manifestKey, int32_t mode);
    // Every installed engine, a few side by side; returns when all are done. Mode 2 first posts the
    // framework event {1, 8}.
    void informEngines(int32_t mode);
    // The daemon's stop: no updater is started any more, and an updater's start still waiting for its
    // registration gives up now (the updater is terminated).
    void stop();

    const dispatch::QueuePtr& accessQueue() const { return queue_; }
    const UpdaterNotificationsParts& parts() const { return parts_; }

private:
    struct Wait;
    void setRunningUpdaterAsync(std::shared_ptr<UpdaterEngineCalls> calls, const ns::UUID& code);

    UpdaterNotificationsParts parts_;
    dispatch::QueuePtr queue_;
    struct Registry {
        std::map<ns::UUID, std::shared_ptr<Wait>> awaited;                        // the queue only
        std::map<ns::UUID, std::shared_ptr<UpdaterEngineCalls>> runningUpdaters;  // the queue only
        bool stopping = false;                                                    // the queue only
    };
    std::shared_ptr<Registry> registry_;
};
