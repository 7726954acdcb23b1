// The binary update run: the agent and the policy's engines brought to the manifest's versions, the engines
// the policy dropped removed, the post-install steps, the report and the maintenance schedules.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "Common/AgentKit/AgentSchedules.h"
#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/DiagnosticEvents.h"
#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Common/AgentKit/environment/ConfigurationNames.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/reboot/RebootPreventLock.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Utility/CommandLine.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/Updater/EnginePackages.h"
#include "qvagentd/Updater/UpdateLog.h"
#include "qvagentd/Updater/Updater.h"
#include "qvagentd/Updater/UpdaterNotifications.h"

namespace fs = std::filesystem;
using ak::diagnostics::AgentStatus;
using ak::diagnostics::DiaFailureType;

namespace {

// doUpdateBinaries writes these texts per key into the change details and later compares them:
// "Failed" raises the missing-engine diagnostic, "Installed" selects the engines for the
// post-install steps. A changed text changes that flow as well as the reply.
constexpr const char* kInstalled = "Installed";
constexpr const char* kFailed = "Failed";
constexpr const char* kSkipped = "Skipped";
constexpr const char* kIgnored = "Ignored";
// The "what" value of the event that doUpdateBinaries posts once per run, after at least one
// engine was installed or its removal tried.
constexpr uint64_t kPackagesChanged = 8;

// Builds the reply of a run that could not be carried out: status 1 and a text as description. A
// completed run has status 0 and a dictionary there instead, and updateBinaries tells the two
// apart by that type.
ns::Dictionary Failure(const std::string& description) {
    return ns::Dictionary{{"status", ns::Value(int64_t{1})}, {"description", ns::Value(description)}};
}

// Null stands both for a missing key and for a value that is not text. The pointer refers into the
// dictionary, so it must not be used after the entry changes.
const std::string* TextOf(const ns::Dictionary& dictionary, const std::string& key) {
    const auto it = dictionary.find(key);
    return it != dictionary.end() ? it->second.string() : nullptr;
}

// Serves both kinds of reply for the trace, since a description may be a text or a dictionary of
// outcomes.
std::string DescriptionOf(const ns::Dictionary& reply) {
    const auto it = reply.find("description");
    return it != reply.end() ? it->second.description() : std::string("(null)");
}

// A script run as root: only root may have written it, and it is the file itself, not a link to another.
bool IsRootsOwnScript(const fs::path& path, std::string& why) {
    // `why` is set on each false return and reads as the end of the sentence "failed because: ..."
    // that runPostInstallScript writes.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        why = "it cannot be read";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return false;
    }
    // Mode 0755 owned by root passes; 0775 does not, because the group could write, and neither
    // does 0755 under another owner.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "it is not root's alone";
        return false;
    }
    return true;
}

}  // namespace

pk::CConfigurationStore& Updater::diagnostics() const { return *parts_.diagnostics; }

ak::diagnostics::CTelemetryDataManager Updater::telemetry() const { return *parts_.telemetry; }

std::string Updater::platformManifestKey() const { return parts_.platformManifestKey; }

// Without a postEvent hook the event is dropped silently.
void Updater::postEvent(uint64_t what) {
    if (parts_.postEvent)
        parts_.postEvent(ns::Dictionary{{"eventType", ns::Value(uint64_t{1})}, {"what", ns::Value(what)}});
}

// An entry of whatever outcome counts, so a run in which every engine was "Skipped" gives true as
// well; only empty change details give false.
bool Updater::binariesHaveBeenUpdated(const ns::Dictionary& changeDetails) { return !changeDetails.empty(); }

// Wraps doUpdateBinaries: takes the run lock, does the work, reports to the console and, after a
// run that postponed updates, enables the maintenance schedules. The reply is the one
// doUpdateBinaries gave; neither the report nor the schedules alter it.
ns::Dictionary Updater::updateBinaries() {
    UPDATE_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    // One run at a time: the mount point and the download folder are every run's. A direct request waits
    // for a running one and replies when its own has ended.
    std::unique_lock<std::recursive_mutex> runLock;
    // doUpdateBinaries takes the same lock again on this thread, which works because the mutex is
    // recursive. Held here, it also covers the report and the schedules below. Without packages no
    // lock is taken, and doUpdateBinaries then answers with a failure before it changes anything.
    if (parts_.packages) runLock = std::unique_lock(parts_.packages->lock());
    // Looked at after the lock was obtained, because the stop may have begun while this request
    // waited for another run.
    if (stopping_) {
        UPDATE_TRACE(BXTraceFunctionMarkerLeave, "%@", kStoppingText);
        return Failure(kStoppingText);
    }
    const ns::Dictionary reply = doUpdateBinaries();
    // The agent is ending (its own update's script has taken over): nothing more is reported or started.
    if (stopping_) {
        UPDATE_TRACE(BXTraceFunctionMarkerLeave, "%@", kStoppingText);
        return reply;
    }

    const auto status = reply.find("status");
    const auto description = reply.find("description");
    // A reply without a readable status counts as failed: the missing value is replaced by 1.
    const bool succeeded = status != reply.end() && status->second.int64Value().value_or(1) == 0;
    const ns::Dictionary* details = description != reply.end() ? description->second.dictionary() : nullptr;
    // A report is sent after a failure, and after a success that left at least one entry in the
    // details. A successful run stays silent only when there was nothing to examine, for example a
    // policy without engines and no installed ones.
    if (!succeeded || !details || binariesHaveBeenUpdated(*details)) {
        doCheckIn(true, [](const ak::update::CheckInOutcome* outcome, const std::optional<std::string>& error) {
            // What the console answers a report is not acted upon; an uninstall request comes again with
            // the next regular check-in.
            if (outcome)
                UPDATE_LOG(BXLogLevelDebug, "Ignoring checkin result: updatedItems = %d, uninstall = %s",
                           static_cast<int>(outcome->updatedItems), outcome->uninstall ? "true" : "false");
            else
                UPDATE_LOG(BXLogLevelWarning, "Ignoring checkin error: %@", error.value_or("unknown error"));
        });
    }

    // The flag is true when the run only installed missing engines. The postponed updates then
    // need a later run, which these two schedules are there to start: one for the maintenance
    // window, one after a boot.
    const auto maintenance = reply.find("EnableMaintenanceSchedule");
    if (succeeded && maintenance != reply.end() && maintenance->second.boolValue().value_or(false) &&
        parts_.enableSchedule) {
        // An error here is logged and the second schedule is still tried.
        if (auto error = parts_.enableSchedule(ak::ids::MaintenanceWindowUpdate))
            UPDATE_LOG(BXLogLevelError, "Error enabling maintenance window update schedule: %@",
                       error->localizedDescription());
        if (auto error = parts_.enableSchedule(ak::ids::PostBootMaintenanceUpdate))
            UPDATE_LOG(BXLogLevelError, "Error enabling post-boot update schedule: %@", error->localizedDescription());
    }
    UPDATE_TRACE(BXTraceFunctionMarkerLeave, "%@", DescriptionOf(reply));
    return reply;
}

// Works in a fixed order: preconditions, manifest, reboot lock, the agent itself, the policy's
// engines, removal of engines the policy no longer names, then the post-install steps. Each early
// return before the engine loop gives a Failure reply; once the engines are examined the status is
// 0, and a single engine's failure shows only in its own entry.
ns::Dictionary Updater::doUpdateBinaries() {
    UPDATE_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    if (!parts_.hasPolicy()) return Failure("Unable to update, policy is missing or corrupted.\n");
    // Every hook used without a test further down is required here; updateAgent, preventReboot and
    // the store's remove are optional and tested where they are called.
    if (!parts_.packages || !parts_.history || !parts_.downloadManifest || !parts_.installPackage) {
        UPDATE_LOG(BXLogLevelError, "%s", ak::update::defaulttexts::kUpdateUnavailable);
        return Failure(ak::update::defaulttexts::kUpdateUnavailable);
    }
    // The download folder is prepared (and its owner checked) by each download that goes there, not
    // by every run: most runs download nothing.
    std::lock_guard runLock(parts_.packages->lock());

    // Stays empty when the download throws or yields nothing, and both cases end the run with the
    // same reply.
    std::optional<ak::manifest::CManifest> manifest;
    __GetLogExceptionsImp(__func__, __FILE__, __LINE__)(BXLogCategoryUpdate, "Error downloading manifest",
                                                        [&] { manifest = parts_.downloadManifest(); });
    if (!manifest) return Failure("Unable to get the manifest.\n");

    // Held until this method returns, so the reboot lock spans the installs, the removals and the
    // post-install scripts.
    std::shared_ptr<void> preventLock;
    try {
        if (parts_.preventReboot) preventLock = parts_.preventReboot();
    } catch (const ak::reboot::CRebootPreventLock::LockException& e) {
        // A denied lock ends the run, whereas another error while obtaining it, handled below, is
        // only logged and the run goes on without the lock.
        UPDATE_LOG(BXLogLevelError, "Reboot prevent lock was denied - won't continue updating binaries: %s", e.what());
        return Failure("Unable to obtain reboot prevent lock.\n");
    } catch (const std::exception& e) {
        UPDATE_LOG(BXLogLevelWarning, "Unable to obtain a reboot prevent lock prior to updating binaries: %s",
                   e.what());
    }

    // Asked once and kept for the whole run, so a maintenance window that opens or closes
    // meanwhile does not treat two engines of one run differently. The call may also store the
    // postponement marker.
    const bool missingOnly = missingEnginesOnly();
    if (missingOnly) {
        UPDATE_LOG(BXLogLevelInfo,
                   "Not in a maintenance window period; postponing updates, only installing new engines");
    } else {
        __GetLogExceptionsImp(__func__, __FILE__, __LINE__)(BXLogCategoryUpdate, "Error removing the skip marker", [&] {
            // With a full update under way the postponement is over. Removing the marker makes the
            // next postponement count from its own start.
            if (parts_.commonStore.remove)
                parts_.commonStore.remove(ak::ConfigurationNames::updateBinariesSkippedSince);
        });
    }
    // Clears what earlier runs reported before this one adds its own failures, so an engine that
    // has recovered does not keep an old diagnostic.
    AgentStatus::RemoveDiagnostics({DiaFailureType::DIA_COMPONENT_DOWNLOAD, DiaFailureType::DIA_COMPONENT_INSTALL},
                                   diagnostics());

    ns::Dictionary changeDetails;
    const std::string platformKey = platformManifestKey();
    if (!missingOnly) {
        UPDATE_TRACE(BXTraceFunctionMarkerInside, "Checking for agent updates");
        // Without an updateAgent hook the agent counts as up to date. The hook writes its outcome
        // into changeDetails, which the engine loop then finds under the platform key.
        const bool updated = !parts_.updateAgent || parts_.updateAgent(*manifest, changeDetails);
        // The daemon's stop began meanwhile (the agent's own update hands over to its script by stopping
        // it): no engine is examined.
        if (stopping_) return Failure(kStoppingText);
        // No engine is examined after a failed agent update, so the engines stay at their present
        // versions until a later run.
        if (!updated) {
            AgentStatus::UpdateDiagnostics(DiaFailureType::DIA_COMPONENT_INSTALL, platformKey, diagnostics());
            return Failure("Agent update failed.");
        }
    }

    const auto snapshot = parts_.history->fetchInstalledEnginesDetails();
    // The installed versions come from this one snapshot instead of a round on the history's queue per
    // engine: the run's own installs only add records of the engine being examined, and another
    // thread's change (a cleared history) is then seen whole by the next run instead of engine by engine.
    std::map<std::string_view, std::string_view> installedVersions;
    // The views point into `snapshot`, which therefore has to stay unchanged and outlive the map.
    // For a key recorded twice, emplace keeps the first version.
    for (const auto& record : snapshot) installedVersions.emplace(record.manifestKey, record.version);
    AgentStatus::RemoveDiagnostics({DiaFailureType::DIA_ENGINES_MISSING}, diagnostics());
    // Fetched anew and tested again, because the policy may have gone since the check at the
    // start. The shared pointer keeps this policy alive while its engines are examined.
    const auto policy = parts_.policy();
    if (!policy) return Failure("Unable to update, policy is missing or corrupted.\n");
    UPDATE_LOG(BXLogLevelInfo, "Policy: %s Version:(%d)", policy->name, static_cast<int>(policy->ver));

    // Per engine skipped as current: the version offered and the version installed.
    std::map<std::string, std::pair<std::string, std::string>> skips;
    for (const auto& engine : policy->engines.engines) {
        const std::string& key = engine.manifestKey;
        // A lambda, so that each return ends the examination of this engine alone and the check
        // for a failed outcome after it still runs.
        [&] {
            // Covers a key the policy lists twice, and the platform key when the agent update
            // already recorded an outcome for it.
            if (changeDetails.count(key)) return;
            // The agent is not installed as an engine. Its entry also keeps the platform key out
            // of the removal loop below.
            if (key == platformKey) {
                changeDetails[key] = ns::Value(kIgnored);
                return;
            }
            const auto item = manifest->GetItem(key);
            // The same skip as the last run's (same offer, same installed version) says nothing new.
            std::string installed;
            if (item) {
                const auto found = installedVersions.find(key);
                installed = found != installedVersions.end() ? std::string(found->second)
                                                             : std::string(InstallationHistory::kNoInstalledVersion);
            }
            const auto lastSkip = loggedSkips_.find(key);
            // If the last run skipped an engine with 2.1 offered and 2.1 installed, the same pair
            // now is logged at debug level; an offer of 2.2 makes the pair differ and brings back
            // the info level. A missing manifest item is never a repeated skip.
            const bool sameSkip =
                item && lastSkip != loggedSkips_.end() && lastSkip->second == std::make_pair(item->version, installed);
            const BXLogLevel level = sameSkip ? BXLogLevelDebug : BXLogLevelInfo;
            UPDATE_LOG(level, "Examining package for: %@ ", key);
            if (!item) {
                const std::string message =
                    "Installation failed for " + key + " because the manifest item does not exist.";
                UPDATE_LOG(BXLogLevelError, "%@", message);
                changeDetails[key] = ns::Value(kFailed);
                ak::diagnostics::AddGenericUpdaterFailureEvent(message, telemetry());
                AgentStatus::UpdateDiagnostics(DiaFailureType::DIA_MANIFEST_OUT_OF_SYNC, key, diagnostics());
                return;
            }
            bool install = false;
            switch (checkVersionForUpdate(item->version, key, false, installed, *parts_.history, diagnostics(),
                                          telemetry(), level)) {
                case kVersionCurrent:
                    changeDetails[key] = ns::Value(kSkipped);
                    skips[key] = {item->version, installed};
                    break;
                // An installed engine with another version on offer is the one case a postponement
                // affects; an engine not installed yet is installed in either mode.
                case kVersionUpdate:
                    if (missingOnly) {
                        UPDATE_LOG(BXLogLevelInfo,
                                   "Skipping update of %@ (version %@), because we are currently installing missing "
                                   "engines only.",
                                   key, item->version);
                        // Not entered in `skips`, so a postponed update is logged at info level
                        // again in the next run.
                        changeDetails[key] = ns::Value(kSkipped);
                    } else {
                        install = true;
                    }
                    break;
                case kVersionInstall:
                    install = true;
                    break;
                // Refused by the retry limit: nothing is downloaded, yet the engine counts as
                // failed and gets the missing-engine diagnostic below.
                case kVersionRetryLimit:
                    changeDetails[key] = ns::Value(kFailed);
                    break;
            }
            if (install)
                changeDetails[key] = ns::Value(parts_.installPackage(engine, key, *manifest) ? kInstalled : kFailed);
        }();
        const std::string* outcome = TextOf(changeDetails, key);
        if (outcome && *outcome == kFailed)
            AgentStatus::UpdateDiagnostics(DiaFailureType::DIA_ENGINES_MISSING, key, diagnostics());
    }

    // Replaces the old record whole: an engine that was not skipped as current this time loses its
    // entry, and its next skip is logged in full.
    loggedSkips_ = std::move(skips);

    bool changed = false;
    // Each engine of the policy has an outcome by now, so an installed engine without one was
    // dropped from the policy. With A and B installed and a policy of A and C, only B is removed.
    // This must come after the engine loop, or engines still wanted would be removed.
    for (const auto& record : snapshot) {
        if (changeDetails.count(record.manifestKey)) continue;
        changeDetails[record.manifestKey] = ns::Value(removeEnginePackage(record.manifestKey));
        // Set whatever the removal answered, so the event is also posted after an attempt that
        // left the folder in place.
        changed = true;
    }
    // Done after all installs and removals, so a script finds the complete new set of engines. For
    // each engine the script comes before the notification, which is sent even when the script
    // failed.
    for (const auto& [key, outcome] : changeDetails) {
        if (!outcome.string() || *outcome.string() != kInstalled) continue;
        runPostInstallScript(key);
        changed = true;
        notifyUpdaterPostInstall(key);
    }
    if (changed) postEvent(kPackagesChanged);

    UPDATE_TRACE(BXTraceFunctionMarkerLeave, "%@", ns::Value(changeDetails).description());
    return ns::Dictionary{{"status", ns::Value(int64_t{0})},
                          {"description", ns::Value(std::move(changeDetails))},
                          {"EnableMaintenanceSchedule", ns::Value(missingOnly)}};
}

// True means: install what is missing and postpone the updates. That holds outside the maintenance
// window, until the postponement has lasted longer than the limit. The first postponed run stores
// its time as the marker, later ones measure from it, and doUpdateBinaries removes it with the
// next full update.
bool Updater::missingEnginesOnly() {
    bool answer = false;
    if (!inMaintenanceWindow()) {
        const ns::Date now = parts_.now();
        const char* key = ak::ConfigurationNames::updateBinariesSkippedSince;
        const auto since = parts_.commonStore.exists(key) ? parts_.commonStore.get(key) : std::nullopt;
        if (since) {
            // At exactly the limit updates are still postponed; only a longer interval lets them
            // through outside the window.
            if (now.timeIntervalSinceDate(*since) > kLongestPostponementSeconds) {
                UPDATE_LOG(BXLogLevelInfo,
                           "Update binaries has been skipped for more than 72 hours; proceeding with the full update.");
            } else {
                answer = true;
            }
        } else {
            // A marker that exists but cannot be read as a date starts the count again.
            UPDATE_LOG(BXLogLevelInfo, "Unable to load value for updateBinariesSkippedSince. Setting it now.");
            parts_.commonStore.set(key, now);
            answer = true;
        }
    }
    UPDATE_TRACE(BXTraceFunctionMarkerLeave, "Update missing engines only: %@", answer ? "True" : "False");
    return answer;
}

bool Updater::inMaintenanceWindow() {
    bool answer = false;
    // Answer and reason keep these first values when reading the window throws, so an error counts
    // as outside the window.
    std::string reason = "error -> false";
    __GetLogExceptionsImp(__func__, __FILE__, __LINE__)(BXLogCategoryUpdate, "Error getting maintenance window", [&] {
        const auto [start, stop] = ak::MaintenanceWindowStore::GetNextMaintenanceWindow(diagnostics());
        // A start at the largest possible date stands for no window at all, and then updates are
        // allowed at any time.
        if (start.GetTicks() == pk::CUtcDateTime::MaxValue().GetTicks()) {
            answer = true;
            reason = "no maintenance window -> true";
            return;
        }
        const pk::CUtcDateTime now(
            static_cast<int64_t>(parts_.now().timeIntervalSince1970() * pk::CUtcDateTime::TicksPerSecond));
        // The start belongs to the window and the end does not: for 02:00 to 04:00, an update may
        // begin at 02:00 but not at 04:00.
        answer = start.GetTicks() <= now.GetTicks() && now.GetTicks() < stop.GetTicks();
        reason = answer ? "True" : "False";
    });
    UPDATE_TRACE(BXTraceFunctionMarkerLeave, "%@", reason);
    return answer;
}

// Runs the engine's own PostInstall.sh, if it has one. A failure is logged and sent as telemetry,
// but the engine keeps its "Installed" outcome.
void Updater::runPostInstallScript(const std::string& manifestKey) {
    UPDATE_TRACE(BXTraceFunctionMarkerEnter, "%@", manifestKey);
    const fs::path script = parts_.packages->enginesFolder() / manifestKey / "PostInstall.sh";
    std::error_code ec;
    // symlink_status looks at the link itself, so even a link to nothing counts as present and is
    // refused below with a message instead of being passed over.
    if (!fs::exists(fs::symlink_status(script, ec))) {
        UPDATE_TRACE(BXTraceFunctionMarkerLeave, "%@", manifestKey);
        return;
    }
    const auto fail = [&](const std::string& why) {
        const std::string message = "PostInstall script for " + manifestKey + " failed because: " + why;
        UPDATE_LOG(BXLogLevelError, "%@", message);
        ak::diagnostics::AddPackageInstallFailureEvent(message, manifestKey, "", telemetry());
    };
    std::string why;
    if (!IsRootsOwnScript(script, why)) {
        fail(why);
        UPDATE_TRACE(BXTraceFunctionMarkerLeave, "%@", manifestKey);
        return;
    }
    CommandLine command;
    // One hanging script would hold every later update on the serial queue.
    const auto limit = parts_.postInstallLimit;
    // A limit of 0 or less is raised to one second.
    command.setTimeout(static_cast<int32_t>(std::max<int64_t>(1, limit.count())));
    command.setGracePeriods(std::chrono::seconds(5), std::chrono::seconds(5));
    const int32_t status =
        command.run(ns::URL::fileURLWithPath("/bin/bash"), std::vector<std::string>{script.string()});
    const std::string out = command.standardOutResult().value_or("");
    const std::string err = command.errorOutResult().value_or("");
    // Tested before the exit status, so a script that was ended for its time is reported as such
    // whatever status it left.
    if (command.timeoutFired()) {
        fail("it did not end within " + std::to_string(limit.count()) + " seconds and was ended");
    } else if (status == 0) {
        UPDATE_LOG(BXLogLevelInfo, "PostInstall script for %@ succeeded with: %@", manifestKey,
                   out.empty() ? std::string("<no output>") : out);
    } else {
        // The reason is the error output, else the standard output, else a placeholder, so the
        // event does not end in an empty text.
        fail(!err.empty() ? err : !out.empty() ? out : std::string("<no output>"));
    }
    UPDATE_TRACE(BXTraceFunctionMarkerLeave, "%@", manifestKey);
}

void Updater::notifyUpdaterPostInstall(const std::string& manifestKey) {
    if (parts_.informSingleEngine) parts_.informSingleEngine(manifestKey, static_cast<int32_t>(kPostInstallMode));
}
