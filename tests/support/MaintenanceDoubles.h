/*
 * Four doubles stand in for the updater, uninstall, download and launchd-jobs interfaces, and each
 * holds a shared pointer to a MaintenanceCalls. Given the same one, they append to a single list,
 * so a test can check the order of calls across interfaces. The test sets the failure and answer
 * switches there, lets a handler run, then collects the list with take(). Stubs that only return a
 * fixed value or throw leave no entry, so their absence from the list proves nothing.
 */
#pragma once
// Recording doubles of the updater, uninstall, agent download and launchd-jobs seams for the maintenance
// handlers of both protocols: each call is written down as text, and each reply is one no handler makes
// itself (status 7 and a key of its own), so a test sees it passed on unchanged.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "qvagentd/CoreServices.h"

namespace bxtest {

// The doubles read the switches under `lock`, so a test that changes one while a handler may be
// running on another thread must hold it too. The mutex is not recursive: calling add() or take()
// while holding it would deadlock.
struct MaintenanceCalls {
    std::mutex lock;
    std::vector<std::string> calls;
    bool uninstallAnswers = true;
    // When set, CleanExpiredCacheFiles throws this text after noting its call.
    std::optional<std::string> sweepFailure;
    std::optional<std::string> updaterFailure;  // what the updater throws

    void add(std::string call) {
        const std::lock_guard hold(lock);
        calls.push_back(std::move(call));
    }
    // Hands over the list and leaves it empty in one locked step, so a second take() returns just
    // the calls made since the first.
    std::vector<std::string> take() {
        const std::lock_guard hold(lock);
        return std::exchange(calls, {});
    }
};

// The description carries the call's text, so replies can be told apart: "updateContent:x" gives
// "answer of updateContent:x".
inline ns::Dictionary maintenanceReply(const std::string& call) {
    return {{"status", int64_t{7}}, {"description", "answer of " + call}, {"extra", "kept"}};
}

class RecordingUpdater final : public ak::update::IUpdater {
public:
    explicit RecordingUpdater(std::shared_ptr<MaintenanceCalls> calls) : calls_(std::move(calls)) {}
    ns::Dictionary checkIn(bool updateAll) override { return record(updateAll ? "checkIn:YES" : "checkIn:NO"); }
    ns::Dictionary checkinAndUpdateAll() override { return record("checkinAndUpdateAll"); }
    ns::Dictionary updateBinaries() override { return record("updateBinaries"); }
    ns::Dictionary updateContent(const std::string& package) override { return record("updateContent:" + package); }
    // Registration's calls; the maintenance handlers never make them.
    void cancelRunningJobs(const std::shared_ptr<const ak::policy::CPolicy>&, bool forUninstall) override {
        calls_->add(forUninstall ? "cancelRunningJobs:YES" : "cancelRunningJobs:NO");
    }
    void cancelRunningJobsAndUnloadEngines(const std::vector<std::string>&, double) override {
        calls_->add("cancelRunningJobsAndUnloadEngines");
    }
    // Gives the same text whatever the key, and updaterFailure has no effect here: that switch is
    // read in record() alone.
    std::string removeEnginePackage(const std::string& manifestKey) override {
        calls_->add("removeEnginePackage:" + manifestKey);
        return "Not removed";
    }
    void informEngines(int32_t kind) override { calls_->add("informEngines:" + std::to_string(kind)); }

private:
    // The call is noted before the failure is looked at, so a call that throws is still in the
    // list. add() has to finish before the lock is taken here, as it takes the same one.
    ns::Dictionary record(const std::string& call) {
        calls_->add(call);
        std::optional<std::string> failure;
        {
            const std::lock_guard hold(calls_->lock);
            failure = calls_->updaterFailure;
        }
        if (failure) throw pk::CInvalidOperationException(failure->c_str(), __func__, __FILE__, __LINE__);
        return maintenanceReply(call);
    }
    std::shared_ptr<MaintenanceCalls> calls_;
};

class RecordingUninstall final : public ak::update::IUninstall {
public:
    explicit RecordingUninstall(std::shared_ptr<MaintenanceCalls> calls) : calls_(std::move(calls)) {}
    int32_t uninstall() override { return 1; }
    // With uninstallAnswers false the call is still noted but the result is empty, which a test
    // can tell from a reply dictionary.
    std::optional<ns::Dictionary> xpcUninstall(bool admin) override {
        const std::string call = admin ? "xpcUninstall:YES" : "xpcUninstall:NO";
        calls_->add(call);
        const std::lock_guard hold(calls_->lock);
        if (!calls_->uninstallAnswers) return std::nullopt;
        return maintenanceReply(call);
    }
    int32_t removeCertificates() override { return 0; }

private:
    std::shared_ptr<MaintenanceCalls> calls_;
};

class RecordingAgentDownload final : public ak::download::IAgentDownload {
public:
    explicit RecordingAgentDownload(std::shared_ptr<MaintenanceCalls> calls) : calls_(std::move(calls)) {}
    std::vector<ak::download::DownloadSource> GetDownloadSources() override { return {}; }
    std::vector<pk::CDownloadResult> GetFiles(const std::vector<pk::CDownloadRequest>&) override { return {}; }
    std::optional<ak::manifest::CManifest> UpdateAndGetManifest() override { return std::nullopt; }
    pk::CDownloadResult DownloadAgentManagedFile(const std::string&, const ak::manifest::CManifest&, int32_t,
                                                 const std::string&, const std::string&) override {
        throw pk::CInvalidOperationException("not in these tests", __func__, __FILE__, __LINE__);
    }
    void CleanExpiredCacheFiles() override {
        calls_->add("CleanExpiredCacheFiles");
        // The text is copied under the lock and thrown after its release, as in record().
        std::optional<std::string> failure;
        {
            const std::lock_guard hold(calls_->lock);
            failure = calls_->sweepFailure;
        }
        if (failure) throw pk::CInvalidOperationException(failure->c_str(), __func__, __FILE__, __LINE__);
    }
    std::optional<ak::download::zqdownload::CZQPeerServiceSettings> GetPeerDownloadServiceSettings() override {
        return std::nullopt;
    }

private:
    std::shared_ptr<MaintenanceCalls> calls_;
};

class RecordingLaunchdJobs final : public ak::update::ILaunchdJobs {
public:
    explicit RecordingLaunchdJobs(std::shared_ptr<MaintenanceCalls> calls) : calls_(std::move(calls)) {}
    bool bootstrapAgent() override { return true; }
    void bootoutService(const ns::URL& executable) override { calls_->add("bootoutService:" + executable.path()); }
    // The flag becomes the prefix: true with folder /x is noted as "bootout:/x", false as
    // "bootstrap:/x".
    void reconcileServices(const ns::URL& folder, bool bootout) override {
        calls_->add(std::string(bootout ? "bootout:" : "bootstrap:") + folder.path());
    }

private:
    std::shared_ptr<MaintenanceCalls> calls_;
};

}  // namespace bxtest
