// The updater's check-in exchange, content updates and engine notices.
#include <exception>
#include <utility>

#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/String.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/Updater/AgentSelfUpdate.h"
#include "qvagentd/Updater/Updater.h"
#include "qvagentd/Updater/UpdaterNotifications.h"

#define UPDATE_LOG(level, ...) writeToLog(BXLogCategoryUpdate, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define UPDATE_TRACE(marker, ...) \
    writeTraceToLog(BXLogCategoryUpdate, marker, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

ns::Dictionary Reply(int64_t status, const std::string& description) {
    return ns::Dictionary{{"status", ns::Value(status)}, {"description", ns::Value(description)}};
}

std::string CheckInError(const std::string& message) {
    return "Check in failed with error '" + message + "'. Has the agent been registered?\n";
}

}  // namespace

Updater::Updater(UpdaterParts parts) : parts_(std::move(parts)) {
    if (!parts_.hasPolicy) parts_.hasPolicy = [] { return ak::policy::CPolicyStore::HasPolicy(); };
    if (!parts_.installedEngines)
        parts_.installedEngines = [] { return std::vector<std::pair<std::string, std::string>>{}; };
}

// ---- the check-in exchange ----

std::vector<ak::checkin::CEngineStatus> Updater::engineStatuses() {
    std::vector<ak::checkin::CEngineStatus> statuses;
    for (const auto& [key, version] : parts_.installedEngines()) {
        ak::CEnginePluginClient client(key, parts_.pluginClients);
        auto pairs = client.GetEngineStatus();
        if (!pairs.empty()) statuses.push_back(ak::checkin::CEngineStatus{key, version, std::move(pairs)});
    }
    return statuses;
}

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
        const std::string version = AgentConfiguration::shared().platformVersion().value_or("");
        outcome = parts_.exchange(version, statuses, reportOnly);
    } catch (const pk::CException& e) {
        UPDATE_LOG(BXLogLevelError, "Check in: got an exception: %s", e.what());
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

ns::Dictionary Updater::checkIn(bool updateAll) {
    ns::Dictionary reply;
    doCheckIn(false, [&](const ak::update::CheckInOutcome* outcome, const std::optional<std::string>& error) {
        std::optional<ak::update::CheckInOutcome> result;
        if (outcome) result = *outcome;
        if (parts_.answerCheckIn)
            reply = parts_.answerCheckIn(result, error.value_or(""), updateAll);
        else
            reply = outcome ? Reply(0, "") : Reply(1, error.value_or(""));
    });
    return reply;
}

ns::Dictionary Updater::checkinAndUpdateAll() { return checkIn(true); }

// ---- content update ----

ns::Dictionary Updater::updateContent(const std::string& target) {
    UPDATE_TRACE(BXTraceFunctionMarkerEnter, "%@", target);
    if (!parts_.hasPolicy()) {
        UPDATE_TRACE(BXTraceFunctionMarkerLeave, "Unable to update, policy is missing or corrupted.");
        return Reply(1, "Unable to update, policy is missing or corrupted.\n");
    }
    const auto installed = parts_.installedEngines();
    std::vector<std::string> chosen;
    if (target == "all") {
        for (const auto& [key, version] : installed) chosen.push_back(key);
        if (chosen.empty()) {
            UPDATE_LOG(BXLogLevelInfo, "No engines installed.");
            UPDATE_TRACE(BXTraceFunctionMarkerLeave, nullptr);
            return Reply(0, "Update Contents. No packages installed");
        }
    } else {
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
        chosen.push_back(matches.front());
    }

    ns::Dictionary details;
    for (const auto& key : chosen) {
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
    if (parts_.notifications) parts_.notifications->informEngines(kind);
}

// ---- the default's ----

ns::Dictionary Updater::updateBinaries() { return parts_.rest ? parts_.rest->updateBinaries() : ns::Dictionary{}; }

void Updater::cancelRunningJobs(const std::shared_ptr<const ak::policy::CPolicy>& policy, bool forUninstall) {
    if (parts_.rest) parts_.rest->cancelRunningJobs(policy, forUninstall);
}

void Updater::cancelRunningJobsAndUnloadEngines(const std::vector<std::string>& manifestKeys, double timeoutSeconds) {
    if (parts_.rest) parts_.rest->cancelRunningJobsAndUnloadEngines(manifestKeys, timeoutSeconds);
}

std::string Updater::removeEnginePackage(const std::string& manifestKey) {
    return parts_.rest ? parts_.rest->removeEnginePackage(manifestKey) : std::string("Not removed");
}

void Updater::detach() {
    // A self-update waiting for its script on the updater queue would hold up the wait below.
    if (parts_.agentScriptRunner) parts_.agentScriptRunner->abandon();
    if (parts_.detach) parts_.detach();
}
