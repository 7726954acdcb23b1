// AgentLaunchCtl: the daemon and its service engines of one installation as jobs of the system domain: one
// job file per job in /Library/LaunchDaemons (root:root 0644, replaced atomically), loaded and unloaded
// through launchctl (the tool sys::toolPath("launchctl") gives). Holds only the installation's values; every
// method blocks while launchctl runs and logs under "LaunchControl".
#pragma once

#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"

class AgentConfiguration;

class AgentLaunchCtl {
public:
    // The installation the jobs are of: the daemon's program path (its argv[0]), the manufacturer id that
    // starts every label (none: an empty one, and "[Brand]" stays unreplaced) and the engines folder that
    // every service engine must lie in (none: no engine does).
    struct Installation {
        std::string programPath;
        std::optional<std::string> manufacturerId;
        std::optional<std::string> enginesFolder;
        static Installation of(const AgentConfiguration& configuration, std::string programPath);
    };

    explicit AgentLaunchCtl(Installation installation);
    const Installation& installation() const { return installation_; }

    static constexpr const char* kLaunchDaemonsFolder = "/Library/LaunchDaemons";
    // The argument a service engine's job starts it with after "--rpc_endpoint".
    static constexpr const char* kServiceEngineEndpoint = "Service";

    // "/Library/LaunchDaemons/<label>.plist"
    static std::string jobFilePath(const std::string& label);

    // Writes the daemon's seven-key job and loads it. NO when the file cannot be written, launchctl wrote
    // to standard error or was ended by a signal; its exit status alone does not count.
    bool bootstrapAgent() const;
    // `launchctl bootout system/<manufacturer id>.qvagentd`; nothing is judged, the file stays.
    void bootoutAgent() const;
    // The same bootout started and left running: launchctl answers only once the job's process has ended,
    // so the daemon itself must not wait for it. False when launchctl could not be started. With a
    // descriptor of openLaunchctl, that program runs even when its file has been deleted since.
    bool startBootoutAgent(int launchctl = -1) const;
    // launchctl opened for a later start (the uninstallation deletes the folder it lies in); -1 on failure.
    static int openLaunchctl();
    bool removeAgentLaunchDaemonFile() const;
    // True when launchd runs this process as the daemon's job: `print system/<id>.qvagentd` shows its pid.
    static bool agentJobRunsThisProcess(const std::optional<std::string>& manufacturerId);

    // The daemon's label for its own argv[0] (exactly), else "<id>.<last component>.<digest>" where the
    // digest is the Base64 SHA-256 of the lower-cased path with "/" written "-".
    std::string helperFormServiceName(const std::string& path) const;
    // The engine's complete job; the label is formed from the URL's path when none is given.
    ns::Dictionary launchdPlistForService(const ns::URL& url, const std::optional<std::string>& serviceName) const;
    // Merges the engine's own job values (BrellixServiceEngineJobFileValues, else BrellixMachServiceNames).
    void updateLaunchDaemonPlist(ns::Dictionary& plist, const ns::URL& engineURL, const std::string& serviceName) const;
    ns::Dictionary fetchAdditionalMachServiceNames(const ns::Dictionary& info, const ns::URL& engineURL) const;
    // The names whose text a brand-only replacement changes, replaced; the others are logged and dropped.
    ns::Array adjustCustomMachServiceNames(const std::optional<ns::Array>& names) const;

    bool bootstrapService(const ns::URL& url) const;
    // YES when unloaded or when there was no job file; the file is deleted either way.
    bool bootoutService(const ns::URL& url) const;
    static bool isServiceEngine(const ns::URL& url);
    // Loads (bootout NO) or unloads every service engine at or below the URL, which must lie in the engines
    // folder by its real path.
    void reconcileServices(const ns::URL& url, bool bootout) const;

    // The information dictionary of an engine: an application's ("<name>.app" folder) Info.plist; for a
    // plain executable its folder's Info.plist when that names it as CFBundleExecutable; else empty.
    static ns::Dictionary infoDictionaryForURL(const ns::URL& url);

private:
    // Inside the engines folder by real paths and whole components (the folder itself included).
    bool insideEnginesFolder(const std::string& path) const;

    Installation installation_;
};
