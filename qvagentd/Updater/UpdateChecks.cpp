// The version check that decides between skipping, updating and installing a package, with its retry limit.
#include <ctime>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/DiagnosticEvents.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/Updater/Updater.h"
#include "qvagentd/Updater/VersionCompare.h"

// A macro rather than a function, so that the file, line and function in each log entry are those
// of the check that wrote it.
#define CHECK_LOG(level, ...) writeToLog(BXLogCategoryUpdate, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// What the history calls nothing installed.
constexpr const char* kNothingInstalled = "0.0.0";

}  // namespace

// The cast drops the fraction of a second, and gmtime_r breaks the time down in UTC, which is what
// the literal Z in the format states. A date of 0.9 seconds after the epoch gives
// 1970-01-01T00:00:00Z. A time that gmtime_r can't represent gives an empty string.
std::string Updater::iso8601(const ns::Date& date) {
    const auto seconds = static_cast<std::time_t>(date.timeIntervalSince1970());
    std::tm utc{};
    if (!gmtime_r(&seconds, &utc)) return {};
    char text[32];
    // strftime returns 0 when the text doesn't fit and then leaves the buffer's contents
    // unspecified, so the string is built from the returned length.
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

Updater::VersionCheck Updater::checkVersionForUpdate(const std::string& version, const std::string& manifestKey,
                                                     bool isFramework, const InstallationHistory& history,
                                                     pk::CConfigurationStore& diagnostics,
                                                     const ak::diagnostics::CTelemetryDataManager& telemetry) {
    return checkVersionForUpdate(version, manifestKey, isFramework, history.fetchInstalledVersion(manifestKey), history,
                                 diagnostics, telemetry, BXLogLevelInfo);
}

// The version comparison comes before the retry limit, so a package that is already current gives
// kVersionCurrent however many attempts the history holds. The caller supplies the installed
// version and the level of the ordinary log lines; the retry-limit line is an error whatever that
// level is.
Updater::VersionCheck Updater::checkVersionForUpdate(const std::string& version, const std::string& manifestKey,
                                                     bool isFramework, const std::string& installed,
                                                     const InstallationHistory& history,
                                                     pk::CConfigurationStore& diagnostics,
                                                     const ak::diagnostics::CTelemetryDataManager& telemetry,
                                                     BXLogLevel level) {
    CHECK_LOG(level, "Package status: newVersion (%@) installedVersion (%@)", version, installed);
    if (isSameOrLowerVersionThan(version, installed)) {
        CHECK_LOG(level,
                  "Skipping installation of %@ because the installed version %@ is the same as or newer than the "
                  "update version %@.",
                  manifestKey, installed, version);
        // Only an engine strictly older than the installed one is reported: 1.1.0 offered over
        // 1.2.0 updates the diagnostics, while 1.2.0 over 1.2.0 is the normal up-to-date case and
        // is only logged.
        if (!isFramework && isLowerVersionThan(version, installed))
            ak::diagnostics::AgentStatus::UpdateDiagnostics(ak::diagnostics::DiaFailureType::DIA_MANIFEST_OUT_OF_SYNC,
                                                            manifestKey, diagnostics);
        return kVersionCurrent;
    }
    const ns::Date next = history.nextInstallAttempt(manifestKey, version, kMaximumRetryAttempts, kRetryBackoffSeconds);
    // A next attempt falling exactly now still counts as blocked; the package goes ahead only once
    // that time has passed.
    if (next >= ns::Date::now()) {
        CHECK_LOG(BXLogLevelError,
                  "Skipping '%@' version %@ because its installation has been attempted too many times in a single "
                  "period. Next install attempt after %@.",
                  manifestKey, version, iso8601(next));
        ak::diagnostics::AddPackageInstallFailureEvent(
            isFramework ? "Upgrade of agent framework skipped because retry limit exceeded"
                        : "Upgrade of engine package skipped because retry limit exceeded",
            manifestKey, version, telemetry);
        return kVersionRetryLimit;
    }
    return isSameVersionAs(installed, kNothingInstalled) ? kVersionInstall : kVersionUpdate;
}

bool Updater::isOutdatedManifest(const std::string& manifestVersion, const std::string& platformManifestKey,
                                 const InstallationHistory& history) {
    return isHigherVersionThan(history.fetchInstalledVersion(platformManifestKey), manifestVersion);
}
