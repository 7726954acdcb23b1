#pragma once
// The agent's self-update: the platform package (a disk image under the platform manifest key holding an
// installer package for the whole agent) is checked and downloaded here; then the daemon prepares a rollback
// copy of its programs and starts a shell script that has launchd end the daemon, replaces the agent and,
// when that fails, restores the copy and registers the previous agent again. Every value the script is made
// of is checked first, since the script runs as root.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/AgentKit/download/AgentDownload.h"
#include "Common/AgentKit/manifest/Manifest.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/SignatureValidation/EngineUpdatePackageDetails.h"

class AgentConfiguration;
class InstallationHistory;

// Runs the update script and waits for it. The daemon's end abandons the wait (the script runs on and ends
// the daemon's job itself), so an update in progress never holds up the daemon's orderly end.
class AgentScriptRunner {
public:
    enum class Outcome { ended, abandoned };
    virtual ~AgentScriptRunner() = default;
    // Blocks until the script ended, or until abandon(); after abandon() every run answers at once.
    virtual Outcome run(const std::string& script) = 0;
    virtual void abandon() = 0;
};

// `/bin/bash -c <script>` as a child in a session of its own, waited for on its pidfd.
class BashScriptRunner final : public AgentScriptRunner {
public:
    BashScriptRunner();
    ~BashScriptRunner() override;
    Outcome run(const std::string& script) override;
    void abandon() override;

private:
    int wakeFd_ = -1;  // an eventfd that abandon() makes readable for good
};

// The installation's folders and names the update works on.
struct AgentUpdateInstallation {
    std::string agentFolder;
    std::string binFolder;
    std::string enginesFolder;
    std::string dataFolder;
    std::string platformManifestKey;
    std::string platformDescription;
    // From the agent's configuration.
    static AgentUpdateInstallation forAgent(const AgentConfiguration& configuration);
};

// What the update script is made of.
struct AgentUpdateScriptValues {
    AgentUpdateInstallation installation;
    std::string version;
    std::string imageName;    // the downloaded disk image's file name
    std::string packageName;  // the image details' "PackageName", without ".pkg"
    std::string volumeName;   // the image details' "VolumeName"
    pid_t pid = 0;
    std::string loggerPath;
    std::string hdiutilPath;
    std::string installerPath;
    int waitSeconds = 120;  // for the daemon's end, 1 to 3600
};

namespace agentupdate {

inline constexpr std::string_view kRollbackFolderName = "AgentRollback";
inline constexpr std::string_view kScriptName = "Uninstall.sh";

inline constexpr std::string_view kInvalidImageDetails =
    "Agent update failed: because of invalid or missing disk image details.";
inline constexpr std::string_view kInvalidInstallation =
    "Agent update failed: the installation's folders, key or version cannot be written into the update script";
inline constexpr std::string_view kNoLaunchdJob = "Agent update failed: the daemon does not run as its launchd job";
inline constexpr std::string_view kScriptFailed = "Agent update failed: Update script failed with an unknown error";

// A plain name for the script: not empty, no "/", quote, "$", backquote, backslash or control character, and
// no leading ".".
bool isScriptName(std::string_view name);
// An absolute, normalised path of [A-Za-z0-9._/-] (no trailing "/", no "." or ".." component).
bool isScriptPath(std::string_view path);
// [0-9A-Za-z._-]+
bool isScriptVersion(std::string_view version);
// The path is the folder itself or lies inside it (both already checked).
bool isInside(std::string_view path, std::string_view folder);

// Why the image's values cannot be used (kInvalidImageDetails), or why the others cannot
// (kInvalidInstallation); none when all can.
std::optional<std::string> checkScriptValues(const AgentUpdateScriptValues& values);

// The script with every placeholder replaced; the values must have passed checkScriptValues.
std::string agentUpdateScript(const AgentUpdateScriptValues& values);

// The engine folders whose service engines the preparation unloads, kept in the data folder (root's, private)
// across the daemon's end: whoever runs next (the new daemon, the restored one, or this one when the script
// ended without stopping it) loads them again and removes the record.
inline constexpr const char* kServiceEnginesRecord = "AgentUpdateServiceEngines.plist";
void rememberServiceEngines(const std::string& dataFolder, const std::vector<std::string>& engineFolders);
// The folders recorded (none without a record), the record removed.
std::vector<std::string> takeServiceEngines(const std::string& dataFolder);

}  // namespace agentupdate

// What the update needs of the daemon and of the rest of the updater; tests pass doubles.
struct AgentSelfUpdateParts {
    AgentUpdateInstallation installation;
    std::shared_ptr<InstallationHistory> history;
    std::shared_ptr<ak::download::IAgentDownload> download;
    std::function<bool()> hasPolicy;
    std::function<std::shared_ptr<const ak::policy::CPolicy>()> policy;
    std::function<bool(const EngineUpdatePackageDetails&)> isSignatureValid;

    // Outdated: the installed version of the platform key is higher than the manifest's.
    std::function<bool(const std::string& manifestVersion)> isOutdatedManifest;
    // 0 nothing to do, 1 an update, 2 not installed yet, 3 refused by the retry limit.
    std::function<int(const std::string& version, const std::string& manifestKey, bool isFramework)>
        checkVersionForUpdate;
    // <0, 0 or >0 as the first version is lower, the same or higher.
    std::function<int(const std::string& first, const std::string& second)> compareVersions;

    // The daemon.
    std::function<void()> stopScheduler;
    std::function<void(bool allowed)> setTaskDispatchAllowed;
    // Re-applies the policy, which starts the scheduler again.
    std::function<void()> restartScheduler;
    std::function<void(int32_t mode)> informEngines;
    std::function<void(const std::shared_ptr<const ak::policy::CPolicy>&)> removePackagesForPlatformUpgrade;
    std::function<void(const std::shared_ptr<const ak::policy::CPolicy>&, bool forUninstall)> cancelRunningJobs;
    // Required (the constructor throws std::invalid_argument without it): AgentLaunchCtl's
    // agentJobRunsThisProcess for the installation's manufacturer id.
    std::function<bool()> runsAsLaunchdJob;
    // Loads the service engines of an engine folder again (after a script that ended while the daemon runs).
    std::function<void(const std::string& engineFolder)> loadServiceEngines;

    std::function<void(const std::string& message, const std::string& installedVersion, const std::string& version)>
        failureEvent;
    std::function<void(const std::string& manifestKey)> componentDownloadFailed;

    std::shared_ptr<AgentScriptRunner> runner;
    // The daemon's process, which the script waits for.
    pid_t pid = 0;
    int waitSeconds = 120;
    std::string loggerPath;
    std::string hdiutilPath;
    std::string installerPath;

    // The platform's member for every one the daemon does not give: the policy store's policy,
    // SignatureValidation's check, the engine packages' version checks (Updater::checkVersionForUpdate,
    // versionCompare) over `history`, the telemetry event and the agent status's diagnostic, the bash
    // runner, this process and sys::toolPath's tools (the version checks hold `history`: a history set
    // later is not theirs). The daemon's hooks, `download` and `runsAsLaunchdJob` are the caller's. Tests
    // start from it and replace what they examine.
    static AgentSelfUpdateParts platform(AgentUpdateInstallation installation,
                                         std::shared_ptr<InstallationHistory> history);
};

class AgentSelfUpdate {
public:
    // Throws std::invalid_argument naming a member `parts` lacks.
    explicit AgentSelfUpdate(AgentSelfUpdateParts parts);

    // NO on a failure; YES also when nothing had to be done. The outcome text goes into the change details
    // under the platform manifest key, the version being installed under "newVersion".
    bool updateAgent(const ak::manifest::CManifest& manifest, ns::Dictionary& changeDetails);
    bool downloadAndInstallAgentPackage(const ak::manifest::CManifest& manifest, ns::Dictionary& changeDetails);
    // Scheduler and task dispatch stopped, engines told, packages removed and jobs cancelled as the policy
    // says, the rollback folder made afresh with copies of the bin and platform package folders.
    void prepareForAgentUpdate();
    // The failure message; none when the daemon's end abandoned the wait (the script has taken over). A
    // script that ended while the daemon runs has its preparation undone first.
    std::optional<std::string> installAgentUpdate(const EngineUpdatePackageDetails& details);

    std::string rollbackFolder() const;

private:
    AgentSelfUpdateParts parts_;
};
