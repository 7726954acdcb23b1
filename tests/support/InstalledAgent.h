#pragma once

// An installed agent for tests: a private mount and PID namespace (its /proc its own, so the daemon's
// single-instance check sees only its processes, and parallel tests share the installed paths) with empty
// /usr/local, /Library, /var/run/xpc, /Volumes, notification folder, log store, a sticky /private/tmp and
// logind's /run/systemd (seats, sessions, users: tests write the console user's session there through root()); the built
// qvagentd.app (with its secure-store and download services) in the manufacturer's bin folder, a
// Config.plist and the build's anchor. Private /etc/passwd and /etc/group add an administrator and a plain
// user, and an empty /var/db/receipts. Programs run inside as a chosen user; the test reads and writes the namespace's files through
// root(). A complete installation (Installation) adds the tools, a cloud URI and trusted roots; scripts/run
// lays out its agent through this class too (installed_agent_host), so both follow the same rules.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/TempDir.h"

namespace bxtest {

class StoreFollower;
class AgentFailureLog;

class InstalledAgent {
public:
    // Needs root; available() is false (with the reason in whyNot()) where namespaces are refused, and when its
    // start failed.
    explicit InstalledAgent(std::string manufacturerId = "com.brellix");
    // The same with the job supervisor as the namespace's first process (`launchd` and its arguments),
    // available once its control socket exists; the end stops it with SIGTERM (its jobs first).
    struct Supervisor {
        std::filesystem::path program;
        std::vector<std::string> arguments;
    };
    InstalledAgent(std::string manufacturerId, Supervisor supervisor);
    // What a complete installation adds: the control tool in bin/, the updater in
    // Engines/<kPlatformManifestKey>/ and the system tools in bin/tools/, Config.plist's PlatformManifestKey
    // and DefaultCloudURI (when given), and the roots the agent trusts in the admin trust folder. Its
    // supervisor and the programs started inside() see none of the tests' isolation variables, so they
    // use the namespace's own folders as an installed agent does.
    // `hosts` are names the namespace resolves to the given addresses (a private /etc/hosts); `logStore`, when
    // given, is a folder of the machine that holds the namespace's log store (kept after the end).
    struct Installation {
        std::string defaultCloudURI;
        std::vector<std::filesystem::path> trustedCertificates;
        std::vector<std::pair<std::string, std::string>> hosts = {};
        std::filesystem::path logStore = {};
        // Engine package folders, each copied whole to Engines/<its folder name> (what the package
        // installer would leave).
        std::vector<std::filesystem::path> engines = {};
        // Config.plist's PlatformVersion; the build's version when empty.
        std::string platformVersion = {};
        // The agent's platform package (PlatformPackage.h): when given, the agent, its tools, updater and
        // Config.plist come from `installer -pkg <it> -target /` run inside once the supervisor runs (the
        // receipts stay in /var/db/receipts), and its postinstall registers the daemon's job. Needs a
        // supervisor; made for this namespace's manufacturer id, platform key and cloud URI.
        std::filesystem::path platformPackage = {};
    };
    static constexpr const char* kPlatformManifestKey = "AGENTMAC64";
    InstalledAgent(std::string manufacturerId, Supervisor supervisor, Installation installation);
    // Ends every process of the namespace.
    ~InstalledAgent();
    InstalledAgent(const InstalledAgent&) = delete;
    InstalledAgent& operator=(const InstalledAgent&) = delete;

    bool available() const { return pid_ > 0; }
    const std::string& whyNot() const { return whyNot_; }
    // This machine cannot hold one (not root, namespaces refused), as against a start that failed.
    bool lacking() const { return lacking_; }

    // The namespace's root as seen from the test: prefix a path inside with it.
    std::filesystem::path root() const;
    std::filesystem::path outside(const std::filesystem::path& inside) const { return root() / inside.relative_path(); }
    // The job supervisor's control socket as seen from the test.
    std::filesystem::path supervisorSocket() const;
    // /usr/local/<manufacturer id>/BrellixAgent
    std::filesystem::path agentFolder() const;
    const std::string& manufacturerId() const { return manufacturerId_; }

    // The accounts only the namespace knows: an administrator ("admin" group) and a plain user.
    uid_t adminUid() const { return adminUid_; }
    uid_t userUid() const { return userUid_; }

    // The namespace's first process as the test sees it (the supervisor, when there is one).
    pid_t firstProcess() const { return pid_; }

    // `launch` started inside the namespace (as `uid`, root by default).
    Launch inside(Launch launch, uid_t uid = 0) const;

    // Stores the administrator's debug log level as the control tool stores it, before the daemon starts:
    // the agent's debug lines (the daemon's "Startup took" among them) are then kept with the "Default" type.
    void keepDebugLines() const;
    // How many records of the namespace's unified log contain the text.
    size_t countLogLines(const std::string& text) const;
    // The namespace's processes (pids as the test sees them) whose command line, its arguments joined by
    // spaces, holds the text.
    std::vector<pid_t> processesWith(const std::string& commandText) const;
    // The namespace's processes whose executable, deleted or not, lies in `folder` (a path inside), one
    // "<pid inside> <executable>" each, as the namespace's own /proc names them.
    std::vector<std::string> programsIn(const std::filesystem::path& folder) const;

    // Prints the namespace's newest log records written since `since` (at most `limit`) to standard output,
    // one "[agent log] " line each. A case that fails while this agent lives does it on its own, so that a
    // CI log (and scripts/failure-digest) says what the agent did without a rerun.
    void printLogSince(std::chrono::system_clock::time_point since, std::size_t limit = kFailureLogRecords) const;
    static constexpr std::size_t kFailureLogRecords = 150;

private:
    InstalledAgent(std::string manufacturerId, Supervisor supervisor, std::optional<Installation> installation);
    void installFromPackage(const std::filesystem::path& package);

    std::string manufacturerId_;
    TempDir accounts_{"agent-accounts", 0755};
    uid_t adminUid_ = 0, userUid_ = 0;
    std::unique_ptr<Child> holder_;
    pid_t pid_ = -1;
    bool supervised_ = false;
    bool complete_ = false;
    std::string whyNot_;
    bool lacking_ = false;
    // Owned by GoogleTest's listeners while this agent lives (none outside a test program's run).
    AgentFailureLog* failureLog_ = nullptr;
    // countLogLines' reader, made at its first call.
    mutable std::once_flag logLinesOnce_;
    mutable std::unique_ptr<StoreFollower> logLines_;
};

}  // namespace bxtest
