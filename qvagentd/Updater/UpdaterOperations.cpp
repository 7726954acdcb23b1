// The updater's check-in exchange with its follow-up, content updates and engine notices.
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "Common/AgentKit/policy/EngineSignerInfo.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/String.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/IPC/KeyValueIPCManager.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/Updater/AgentSelfUpdate.h"
#include "qvagentd/Updater/EnginePackages.h"
#include "qvagentd/Updater/UpdateLog.h"
#include "qvagentd/Updater/Updater.h"
#include "qvagentd/Updater/UpdaterNotifications.h"

namespace {

// Status is 0 when the request went through, including when there was nothing to do, and 1 when it
// was refused or failed; callers tell the two apart by this number, not by the text.
ns::Dictionary Reply(int64_t status, const std::string& description) {
    return ns::Dictionary{{"status", ns::Value(status)}, {"description", ns::Value(description)}};
}

// A reply may lack the text: checkIn returns an empty dictionary after an uninstall, and its
// closing trace line then shows "(null)".
std::string DescriptionText(const ns::Dictionary& reply) {
    const auto it = reply.find("description");
    return it != reply.end() ? it->second.description() : std::string("(null)");
}

std::string CheckInError(const std::string& message) {
    return "Check in failed with error '" + message + "'. Has the agent been registered?\n";
}

// The four commonStore functions in platform() must pass the same number, or a date written by set
// would not be found by exists, get or remove.
constexpr int32_t kSkipMarkerStore = 0;
// A bit of updatedItems, so it is tested with a mask: 6 & 2 is 2 and means a changed policy, while
// 4 & 2 is 0 and does not.
constexpr uint32_t kPolicyChanged = 0x02;
// A policy engine whose history reports this version makes isBinaryUpdateRequired answer true.
constexpr const char* kNoEngineVersion = "0.0.0";

// Runs its action when the scope ends, on every path.
template <typename Action>
class AtScopeEnd {
public:
    // The action runs inside a destructor, which is noexcept by default: an exception leaving it
    // would end the process, so an action has to catch its own.
    explicit AtScopeEnd(Action action) : action_(std::move(action)) {}
    ~AtScopeEnd() { action_(); }
    // A copy would run the action a second time when its own scope ended.
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;

private:
    Action action_;
};

}  // namespace

// Does not assign installedEngines, which the Updater constructor demands, so the caller adds it,
// for instance from installedIn, before building an Updater.
UpdaterParts UpdaterParts::platform() {
    UpdaterParts parts;
    parts.hasPolicy = [] { return ak::policy::CPolicyStore::HasPolicy(); };
    parts.policy = []() -> std::optional<UpdaterPolicy> {
        const auto policy = ak::policy::CPolicyStore::GetPolicy();
        if (!policy) return std::nullopt;
        return UpdaterPolicy{policy->policyInformation.name, policy->policyInformation.ver, policy->engines};
    };
    // A reference, so the assignments below fill parts.commonStore itself; a plain auto would fill
    // a copy that is then lost.
    auto& store = parts.commonStore;
    store.exists = [](const std::string& key) { return KeyValueIPCManager::valueForKeyExists(key, kSkipMarkerStore); };
    store.get = [](const std::string& key) { return KeyValueIPCManager::dateValueForKey(key, kSkipMarkerStore); };
    // The argument order turns round here: this function takes the key first, setDateValue the
    // date first.
    store.set = [](const std::string& key, const ns::Date& date) {
        KeyValueIPCManager::setDateValue(date, key, kSkipMarkerStore);
    };
    store.remove = [](const std::string& key) { KeyValueIPCManager::remove(key, kSkipMarkerStore); };
    parts.now = [] { return ns::Date::now(); };
    parts.registerSignerInfos = ak::policy::EngineSignerInfo::RegisterTemporarySignerInfos;
    parts.unregisterSignerInfos = ak::policy::EngineSignerInfo::UnregisterTemporarySignerInfos;
    parts.diagnostics = &pk::CConfigurationStore::GetLowIntegrityStore();
    parts.telemetry = ak::diagnostics::CTelemetryDataManager();
    return parts;
}

// The history is read anew on each call, so an engine installed later shows up without rebuilding
// the function. The captured shared_ptr keeps the history alive; a null one gives an empty list.
std::function<std::vector<std::pair<std::string, std::string>>()> UpdaterParts::installedIn(
    std::shared_ptr<InstallationHistory> history) {
    return [history = std::move(history)] {
        std::vector<std::pair<std::string, std::string>> engines;
        if (!history) return engines;
        for (const auto& record : history->fetchInstalledEnginesDetails())
            engines.emplace_back(record.manifestKey, record.version);
        return engines;
    };
}

// Holds the packages weakly, so a stored function does not prolong their life. Once they are gone
// it answers false, the same as a failed installation.
std::function<bool(const ak::policy::CEngine&, const std::string&, const ak::manifest::CManifest&)>
UpdaterParts::installThrough(std::weak_ptr<EnginePackages> packages) {
    return [packages = std::move(packages)](const ak::policy::CEngine& engine, const std::string& manifestKey,
                                            const ak::manifest::CManifest& manifest) {
        // The locked pointer keeps the packages alive until the installation returns, even if
        // their last other owner lets go meanwhile.
        auto current = packages.lock();
        return current && current->downloadAndInstallEnginePackage(engine, manifestKey, manifest);
    };
}

// Unlike installThrough, this shares ownership of the download object; a null one yields no
// manifest.
std::function<std::optional<ak::manifest::CManifest>()> UpdaterParts::manifestOf(
    std::shared_ptr<ak::download::IAgentDownload> download) {
    return [download = std::move(download)]() -> std::optional<ak::manifest::CManifest> {
        if (!download) return std::nullopt;
        return download->DownloadManifest();
    };
}

// Weak as in installThrough; when the notifications are gone the notice is dropped silently.
std::function<void(const std::string& manifestKey, int32_t mode)> UpdaterParts::informThrough(
    std::weak_ptr<UpdaterNotifications> notifications) {
    return [notifications = std::move(notifications)](const std::string& manifestKey, int32_t mode) {
        if (auto current = notifications.lock()) current->informSingleEngine(manifestKey, mode);
    };
}

// The checks below read parts_, as parts has already been moved from. Members not checked here,
// such as packages, notifications and history, may be missing, and the methods that use those
// three test for them first.
Updater::Updater(UpdaterParts parts)
    : parts_(std::move(parts)), updaterQueue_(dispatch::Queue::createSerial(kQueueLabel)) {
    // The second argument completes the message, as in "The updater has no clock".
    const auto require = [](bool given, const char* what) {
        if (!given) throw std::invalid_argument(std::string("The updater has no ") + what);
    };
    require(parts_.hasPolicy && parts_.policy, "policy");
    const auto& dates = parts_.commonStore;
    require(dates.exists && dates.get && dates.set && dates.remove, "common store");
    require(bool(parts_.now), "clock");
    require(parts_.registerSignerInfos && parts_.unregisterSignerInfos, "signer registry");
    require(bool(parts_.installedEngines), "installed engines' list");
    require(parts_.diagnostics && parts_.telemetry, "diagnostics store or telemetry queue");
}

// Blocks on the serial queue hold a bare this, so destruction waits behind them with an empty
// synchronous block. On the queue itself that wait would deadlock, hence the test.
Updater::~Updater() {
    if (!updaterQueue_->isCurrent()) updaterQueue_->sync([] {});
}

// ---- the check-in exchange ----

std::vector<ak::checkin::CEngineStatus> Updater::engineStatuses() {
    // An engine that returns no status pairs is left out of the report altogether instead of
    // appearing with an empty entry.
    std::vector<ak::checkin::CEngineStatus> statuses;
    for (const auto& [key, version] : parts_.installedEngines()) {
        ak::CEnginePluginClient client(key, parts_.pluginClients);
        auto pairs = client.GetEngineStatus();
        if (!pairs.empty()) statuses.push_back(ak::checkin::CEngineStatus{key, version, std::move(pairs)});
    }
    return statuses;
}

// Runs the exchange and passes its result to the handler on the calling thread, before returning,
// so handlers may capture the caller's locals by reference. The handler gets either an outcome or
// an error text, never both. The outcome pointer refers to a local and must not be kept after the
// handler ends.
void Updater::doCheckIn(bool reportOnly, const CheckInHandler& handler) {
    UPDATE_TRACE(BXTraceFunctionMarkerEnter, "%@", reportOnly ? "reporting only" : "regular");
    // A cache that cannot be cleaned does not keep the agent from checking in.
    if (!reportOnly && parts_.agentDownload)
        __GetLogExceptionsImp(__func__, __FILE__, __LINE__)(BXLogCategoryUpdate,
                                                            "Error cleaning cache files on checkin",
                                                            [&] { parts_.agentDownload->CleanExpiredCacheFiles(); });
    const auto statuses = engineStatuses();
    std::optional<ak::update::CheckInOutcome> outcome;
    std::optional<std::string> error;
    try {
        outcome = parts_.exchange(parts_.platformVersion, statuses, reportOnly);
    } catch (const pk::CException& e) {
        UPDATE_LOG(BXLogLevelError, "Check in: got an exception: %s", e.what());
        // The reply carries GetErrorMessage() while the log has what(); the handler for other
        // exceptions uses what() for both.
        error = CheckInError(e.GetErrorMessage());
    } catch (const std::exception& e) {
        UPDATE_LOG(BXLogLevelError, "Check in: got an exception: %s", e.what());
        error = CheckInError(e.what());
    }
    // The handler runs once: a failure of its own is logged, never answered by a second call, whose reply
    // and side effects would come twice.
    try {
        handler(outcome ? &*outcome : nullptr, error);
    } catch (const std::exception& e) {
        UPDATE_LOG(BXLogLevelError, "Check in: handling the result failed: %s", e.what());
    }
    UPDATE_TRACE(BXTraceFunctionMarkerLeave, nullptr);
}

// Signers come from the stored policy as it stands at the call, so checkIn calls this before the
// exchange, which may bring a new policy. Without a policy the map is empty.
std::map<std::string, ak::policy::CSignerInfo> Updater::signingInfoForInstalledEngines() {
    std::map<std::string, ak::policy::CSignerInfo> signers;
    try {
        if (!parts_.hasPolicy()) return signers;
        const auto policy = parts_.policy();
        if (!policy) return signers;
        for (const auto& [key, version] : parts_.installedEngines()) {
            const auto engines = policy->engines.GetEngines(key);
            // When the policy lists several engines under one key, the first one's signer counts.
            // An installed engine the policy does not list gets no entry.
            if (!engines.empty()) signers[key] = engines.front().signerInfo;
        }
    } catch (const std::exception& e) {
        UPDATE_LOG(BXLogLevelError, "Error reading current engine signing information: %s", e.what());
        // All or nothing: an error halfway through would otherwise leave signers for only some of
        // the engines.
        signers.clear();
    }
    return signers;
}

// True as soon as one engine named by the policy is at "0.0.0" or has a recorded installation
// failure. With A at "1.2.0" and no failures and B at "0.0.0", A passes and B gives true. Without
// a policy or a history the answer is false.
bool Updater::isBinaryUpdateRequired() {
    const auto policy = parts_.hasPolicy() ? parts_.policy() : std::nullopt;
    if (!policy || !parts_.history) return false;
    // The set drops repeated keys, so the history is asked about each key once.
    const std::set<std::string> keys(policy->engines.manifestKeys.begin(), policy->engines.manifestKeys.end());
    for (const auto& key : keys) {
        if (key.empty()) continue;
        if (parts_.history->fetchInstalledVersion(key) == kNoEngineVersion) return true;
        if (parts_.history->installationFailureCount(key, "0.0") > 0) return true;
    }
    return false;
}

// The reply describes the exchange only: binary and content updates are queued and may still be
// running, or fail, after it has been returned.
ns::Dictionary Updater::checkIn(bool updateAll) {
    UPDATE_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    const auto signers = signingInfoForInstalledEngines();
    ns::Dictionary reply;
    doCheckIn(false, [&](const ak::update::CheckInOutcome* outcome, const std::optional<std::string>& error) {
        UPDATE_TRACE(BXTraceFunctionMarkerInside, "handling %@", outcome ? "result" : "error");
        if (!outcome) {
            const std::string text = error.value_or("unknown error");
            writeToLog(BXLogCategoryCheckin, BXLogLevelError, __FILE__, __LINE__, __func__, "%@", text);
            reply = Reply(1, text);
            return;
        }
        // Comes before the uninstall branch, so the event goes out in that case too.
        if (outcome->updatedItems != 0) postEvent(outcome->updatedItems);
        // An uninstall queues no follow-up and leaves the reply empty.
        if (outcome->uninstall) {
            if (parts_.uninstall) parts_.uninstall->uninstall();
            return;
        }
        reply = Reply(
            0, bxformat::format("Updater returned the bit mask %u for what was updated.\n", outcome->updatedItems));
        const bool policyChanged = (outcome->updatedItems & kPolicyChanged) != 0;
        if (policyChanged) UPDATE_LOG(BXLogLevelInfo, "Policy changed");
        // Worked out before the follow-up is queued, so it shows the state the exchange left, not
        // the effect of followUp's own updates.
        const bool binaryUpdateRequired = isBinaryUpdateRequired();
        // Everything but this is captured by value, since the block outlives this call. The queue
        // is serial, so follow-ups of successive check-ins run one after another.
        updaterQueue_->async([this, signers, policyChanged, binaryUpdateRequired, updateAll] {
            followUp(signers, policyChanged, binaryUpdateRequired, updateAll);
        });
    });
    UPDATE_TRACE(BXTraceFunctionMarkerLeave, "%@", DescriptionText(reply));
    return reply;
}

void Updater::followUp(const std::map<std::string, ak::policy::CSignerInfo>& signers, bool policyChanged,
                       bool binaryUpdateRequired, bool updateAll) {
    // A failed registration is logged and the updates still go ahead.
    try {
        parts_.registerSignerInfos(signers);
    } catch (const std::exception& e) {
        UPDATE_LOG(BXLogLevelError, "Error registering engine signer infos: %s", e.what());
    }
    // Destroyed after the reload lock taken further down, as locals go in reverse order: the
    // signers stay registered through the updates and the reload, and are unregistered with the
    // mutex already free.
    const AtScopeEnd unregister([&] {
        std::vector<std::string> keys;
        for (const auto& [key, signer] : signers) keys.push_back(key);
        try {
            parts_.unregisterSignerInfos(keys);
        } catch (const std::exception& e) {
            UPDATE_LOG(BXLogLevelError, "Error unregistering engine signer infos: %s", e.what());
        }
    });
    if (!policyChanged && binaryUpdateRequired)
        UPDATE_LOG(BXLogLevelInfo, "Updating binaries that failed previous update");
    // Each step first asks whether the daemon's stop has begun (a self-update's script stops it).
    if (!stopping_ && (updateAll || policyChanged || binaryUpdateRequired)) (void)updateBinaries();
    // Runs after the binaries, so the updaters called are those that run left in place. Missing
    // binaries alone do not lead here: with only binaryUpdateRequired set, updateBinaries runs and
    // this step is skipped.
    if (!stopping_ && (updateAll || policyChanged)) (void)updateContent("all");
    if (!policyChanged || stopping_) return;
    std::lock_guard lock(reloadMutex_);
    // Tested under reloadMutex_, because detach clears the function under the same mutex; once
    // detach has done so, no reload can start.
    if (parts_.reload) parts_.reload();
}

ns::Dictionary Updater::checkinAndUpdateAll() { return checkIn(true); }

// ---- content update ----

ns::Dictionary Updater::updateContent(const std::string& target) {
    UPDATE_TRACE(BXTraceFunctionMarkerEnter, "%@", target);
    // Not beside a binary update run, which may be replacing the updaters called here.
    std::unique_lock<std::recursive_mutex> runLock;
    // Held until the method returns, so the wait covers the engine calls below as well. The mutex
    // is recursive: a thread already inside a binary update run can enter without blocking itself.
    if (parts_.packages) runLock = std::unique_lock(parts_.packages->lock());
    // Tested after the lock is obtained, since a stop may have begun during the wait for it.
    if (stopping_) {
        UPDATE_TRACE(BXTraceFunctionMarkerLeave, "%@", kStoppingText);
        return Reply(1, kStoppingText);
    }
    if (!parts_.hasPolicy()) {
        UPDATE_TRACE(BXTraceFunctionMarkerLeave, "Unable to update, policy is missing or corrupted.");
        return Reply(1, "Unable to update, policy is missing or corrupted.\n");
    }
    const auto installed = parts_.installedEngines();
    std::vector<std::string> chosen;
    // Only the exact lower-case word selects every engine; any other target is treated as a key
    // prefix.
    if (target == "all") {
        for (const auto& [key, version] : installed) chosen.push_back(key);
        if (chosen.empty()) {
            UPDATE_LOG(BXLogLevelInfo, "No engines installed.");
            UPDATE_TRACE(BXTraceFunctionMarkerLeave, nullptr);
            // Nothing installed counts as success here, whereas a named target that matches
            // nothing gets status 1.
            return Reply(0, "Update Contents. No packages installed");
        }
    } else {
        // Both sides are lowered and rfind at position 0 tests for a leading match: "AB" matches
        // "abc" and "Abd" but not "cab". An empty target matches each key and so ends with the
        // first.
        const std::string prefix = pk::CString::ToLowerInvariant(target);
        std::vector<std::string> matches;
        for (const auto& [key, version] : installed)
            if (pk::CString::ToLowerInvariant(key).rfind(prefix, 0) == 0) matches.push_back(key);
        if (matches.empty()) {
            const std::string text = "Unable to match '" + target + "' to an installed engine.";
            UPDATE_LOG(BXLogLevelWarning, "%@", text);
            UPDATE_TRACE(BXTraceFunctionMarkerLeave, nullptr);
            return Reply(1, text);
        }
        if (matches.size() == 1) {
            UPDATE_LOG(BXLogLevelVerbose, "Matched package prefix '%@' to '%@'.", target, matches.front());
        } else {
            std::string list;
            for (const auto& key : matches) list += (list.empty() ? "" : ", ") + key;
            UPDATE_LOG(BXLogLevelWarning, "Multiple installed engines match '%@': (%@). Picking the first one (%@).",
                       target, list, matches.front());
        }
        // The first match in the order installedEngines returned them; only one engine is updated
        // for a named target.
        chosen.push_back(matches.front());
    }

    // One result text per engine. A missing or unloadable updater does not stop the loop and
    // leaves the final status at 0, so callers have to read the description to learn how each
    // engine fared.
    ns::Dictionary details;
    for (const auto& key : chosen) {
        // Without notifications every chosen engine is reported as "No updater found"; past this
        // test the notifications pointer is known to be set.
        const auto updater = parts_.notifications ? parts_.notifications->findUpdaterBinary(key) : std::nullopt;
        if (!updater) {
            details[key] = ns::Value("No updater found");
            if (target != "all")
                UPDATE_LOG(BXLogLevelWarning,
                           "Engine %@ was requested to update content data, but we could not locate an updater", key);
            continue;
        }
        UPDATE_LOG(BXLogLevelInfo, "%@ updater path: %@", key, updater->string());
        if (auto calls = parts_.notifications->loadEngineUpdater(*updater)) {
            UPDATE_LOG(BXLogLevelVerbose, "Calling updateCatalogData callback for %@", key);
            calls->updateCatalogData();
            // Follows the catalog call, as the loaded updater is needed for that call only.
            calls->unload();
            details[key] = ns::Value("Updated");
        } else {
            UPDATE_LOG(BXLogLevelWarning, "Engine %@ updater failed to load", key);
            details[key] = ns::Value("Updater failed to load");
        }
    }
    UPDATE_TRACE(BXTraceFunctionMarkerLeave, nullptr);
    return Reply(0, "Update Content: " + ns::Value(details).description());
}

// ---- engines ----

void Updater::informEngines(int32_t kind) {
    // With no notifications, kinds other than 2 are dropped without notice.
    if (parts_.notifications)
        parts_.notifications->informEngines(kind);
    else if (kind == 2)
        postEvent(8);  // the engines hear of an agent update through the framework event at least
}

// ---- packages and jobs ----

void Updater::cancelRunningJobs(const std::shared_ptr<const ak::policy::CPolicy>& policy, bool forUninstall) {
    // Does nothing when either the policy or the packages are missing.
    if (policy && parts_.packages) parts_.packages->cancelRunningJobs(*policy, forUninstall);
}

void Updater::cancelRunningJobsAndUnloadEngines(const std::vector<std::string>& manifestKeys, double timeoutSeconds) {
    if (parts_.packages) parts_.packages->cancelRunningJobsAndUnloadEngines(manifestKeys, timeoutSeconds);
}

// Without packages the caller gets the fixed text "Not removed" instead of an exception.
std::string Updater::removeEnginePackage(const std::string& manifestKey) {
    return parts_.packages ? parts_.packages->removeEnginePackage(manifestKey) : std::string("Not removed");
}

void Updater::stop() {
    // Set before the waits below are broken off, so a follow-up released by them finds the flag at
    // its next step and goes no further. This method does not wait for the queue; detach does.
    stopping_.store(true);
    // A self-update waiting for its script on the updater queue would hold up the daemon's end.
    if (parts_.agentScriptRunner) parts_.agentScriptRunner->abandon();
    if (parts_.notifications) parts_.notifications->stop();
}

// Stops, withdraws the reload function, then waits for queued work. It must not be called on the
// updater queue, where the final synchronous block would wait for itself.
void Updater::detach() {
    stop();
    {
        // Waits for a reload already in progress. The lock ends with this inner scope, before the
        // queue is awaited: a follow-up wanting the mutex would otherwise block the queue while
        // this thread waits for it.
        std::lock_guard lock(reloadMutex_);
        parts_.reload = nullptr;
    }
    // Follow-ups queued earlier have finished once this returns; with stopping_ set they skip the
    // steps they have not begun.
    updaterQueue_->sync([] {});
}
