/*
 * Replaces the running agent with a newer version. The update is decided from the manifest and the
 * history, the disk image is downloaded, and its version and signature are checked. Then a bash
 * script is started that waits for this daemon to exit, removes the old files and runs the
 * installer, or restores the rollback copy. Before the script starts, the scheduler and the
 * engines are stopped and the rollback copy is made; if the script ends while the daemon still
 * lives, the work is resumed. Control passes from updateAgent through
 * downloadAndInstallAgentPackage to installAgentUpdate, and the callbacks, paths and history they
 * share are in parts_.
 */
#include "qvagentd/Updater/AgentSelfUpdate.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/DiagnosticEvents.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/BXFormat.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Foundation/URLLoading.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/System/Tools.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/SignatureValidation/SignatureValidation.h"
#include "Mac/Common/Utility/FillTemplate.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/Updater/EnginePackages.h"
#include "qvagentd/Updater/UpdateLog.h"
#include "qvagentd/Updater/Updater.h"
#include "qvagentd/Updater/VersionCompare.h"

namespace fs = std::filesystem;

namespace {

// Stands in where no version is known. As it is the lowest ordinary version, an image without a
// version does not count as newer than a real installed one, and a real image counts as newer than
// an unknown installation.
constexpr const char* kNoVersion = "0.0.0";

// Each line: leading blanks, text, trailing blank. The tools are the system stand-ins' (the platform's paths
// do not exist here); the wait for the daemon is bounded and gives up before anything is removed; a restore
// first removes what the failed installation left, so that the copy replaces the folder rather than being
// nested inside it, and puts back Config.plist too (the branding component installs it before the agent's
// component, whose failure leaves it naming the failed version).
constexpr std::string_view kScriptTemplate =
    "         exec 1> >($loggerPath$ -s -t $(basename $0)) 2>&1\n"
    "         echo \"Unloading qvagentd\"\n"
    "         $binPath$/qvagentd.app/Contents/MacOS/qvagentd agent --update\n"
    "         echo \"Waiting for qvagentd to exit...\"\n"
    "         waited=0; while ps -p $pid$ ; do [ $waited -ge $waitLimit$ ] && { echo \"qvagentd did not exit\"; "
    "exit 1; }; sleep 1; waited=$((waited+1)); done; echo \"...qvagentd exited.\"\n"
    "         echo \"Removing agent binaries...\"\n"
    "         rm -r \"$binPath$/\"\n"
    "         echo \"Removing Agent Engines\"\n"
    "         rm -r \"$enginesPath$/$platformManifestKey$/\"\n"
    "         echo \"Installing $installerDMGName$\"\n"
    "         echo \"Mount point: $mountPoint$\"\n"
    "         echo \"hdiutil attach: $enginesPath$/Cache/Download/$installerDMGName$\"\n"
    "         $hdiutilPath$ attach \"$enginesPath$/Cache/Download/$installerDMGName$\" -nobrowse\n"
    "         INSTALLED=$?\n"
    "         if [ $INSTALLED -eq 0 ]; then \n"
    "             echo \"installer: Package path is $mountPoint$/$installerPKGName$\"\n"
    "             $installerPath$ -pkg \"$mountPoint$/$installerPKGName$\" -target / \n"
    "             INSTALLED=$? \n"
    "             echo \"Install result: $INSTALLED\"\n"
    "         fi \n"
    "         echo \"Unmounting disk image\"\n"
    "         $hdiutilPath$ detach \"$mountPoint$\" -force\n"
    "         echo \"Deleting disk image\"\n"
    "         rm \"$enginesPath$/Cache/Download/$installerDMGName$\"\n"
    "         if [ $INSTALLED -ne 0 ]; then \n"
    "             echo \"Reverting to previous agent...\"\n"
    "             echo \"Restoring Agent Engines\"\n"
    "             rm -rf \"$enginesPath$/$platformManifestKey$\"; cp -Rpf "
    "\"$dataPath$/AgentRollback/$platformManifestKey$\" "
    "\"$enginesPath$/$platformManifestKey$\" \n"
    "             echo \"Restoring Agent binaries to $binPath$\"\n"
    "             rm -rf \"$binPath$\"; cp -Rpf \"$dataPath$/AgentRollback/bin\" \"$binPath$\" \n"
    "             echo \"Restoring the agent's configuration\"\n"
    "             cp -pf \"$dataPath$/AgentRollback/Config.plist\" \"$agentPath$/Config.plist\" \n"
    "             echo \"Loading qvagentd\" \n"
    "             $binPath$/qvagentd.app/Contents/MacOS/qvagentd agent --rollback --version $version$ \n"
    "         fi \n"
    "         echo \"Removing rollback\" \n"
    "         rm -rf \"$dataPath$/AgentRollback\" \n"
    "         exit 0";

// Takes an unsigned char on purpose: as a signed char, a UTF-8 byte such as 0xC3 would be -61,
// fall below 0x20 and be refused as a control character.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The result points into the dictionary, so it is valid only while that entry exists and is
// unchanged. Null means that the key is missing or that its value is not text.
const std::string* textOf(const ns::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : found->second.string();
}

// Written beside and renamed, private from the first byte: the script names the agent's folders.
void writeRecord(const fs::path& path, const std::string& text) {
    // The temporary file lies in the same folder, hence on the same file system, which rename
    // needs in order to replace the record in one step.
    const fs::path temporary = path.string() + ".tmp";
    ::unlink(temporary.c_str());
    // With O_EXCL the file must be new: if something takes the name again after the unlink, the
    // open fails instead of writing into it.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A failure is silent and does not stop the update, because the runner gets the script as text
    // and does not read this file.
    if (fd < 0) return;
    size_t done = 0;
    // A write may take only part of the text, so the loop goes on from the byte reached. An
    // interrupted call is repeated; an error or a zero count leaves done short of the size, which
    // counts as failure below.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for a file whose content was not yet written.
    const bool ok = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    // On failure just the temporary file goes; a record from before stays as it was.
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace

// ---- the script runner ----

BashScriptRunner::BashScriptRunner() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BashScriptRunner::~BashScriptRunner() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Called from another thread while run is blocked. The write raises the eventfd's counter and so
// makes it readable. As run does not read the counter back, the wake is permanent: a later run
// returns at once too.
void BashScriptRunner::abandon() {
    const uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

// Starts the script and blocks until the script ends or abandon is called. The outcome tells which
// of the two came first, not whether the script succeeded.
AgentScriptRunner::Outcome BashScriptRunner::run(const std::string& script) {
    pollfd wake{wakeFd_, POLLIN, 0};
    // A poll with no timeout sees an abandon that came before the call, and then no script is
    // started. The same answer is given when the eventfd could not be created, since such a run
    // could not be woken.
    if (wakeFd_ < 0 || ::poll(&wake, 1, 0) > 0) return Outcome::abandoned;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
    lifetime::setChildSignalDefaults(attributes);
    // The flags are read back and extended rather than set afresh, because setting them alone
    // would drop the ones already in the attributes, and settings depending on them would be
    // ignored.
    short flags = 0;
    ::posix_spawnattr_getflags(&attributes, &flags);
    // A session of its own: it outlives the daemon, and nothing meant for the daemon's group reaches it.
    ::posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSID));
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The script is passed as text and no name follows it, so bash takes $0 from the first
    // argument: basename gives "bash", which is the tag of the script's lines in the log.
    const char* argv[] = {"/bin/bash", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so the message below is made
    // from the returned value.
    const int spawned =
        ::posix_spawn(&pid, "/bin/bash", &actions, &attributes, const_cast<char* const*>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        UPDATE_LOG(BXLogLevelError, "The update script could not be started: %s", std::strerror(spawned));
        // A script that did not start counts as ended: the daemon is still alive and the caller
        // has to resume its work, just as after a script that gave up.
        return Outcome::ended;
    }
    // A process descriptor becomes readable when the child exits, so a single poll can wait for
    // the child and for the wake together, without a signal handler or a timer.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd >= 0) {
        for (;;) {
            pollfd fds[2] = {{pidFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) break;
            // The wake is looked at before the child's exit, so if both are ready in the same
            // round the answer is abandoned. The child is left running and is not waited for.
            if (fds[1].revents != 0) {
                ::close(pidFd);
                return Outcome::abandoned;  // whoever outlives this daemon (launchd) reaps it
            }
            if (fds[0].revents != 0) break;
        }
        ::close(pidFd);
    }
    int status = 0;
    // Collects the child so that no zombie stays. The status is not looked at: a script that ends
    // while the daemon lives has not done its work, whatever its exit code. If there is no process
    // descriptor, or poll failed, this call does the waiting itself.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Outcome::ended;
}

// ---- values ----

AgentUpdateInstallation AgentUpdateInstallation::forAgent(const AgentConfiguration& configuration) {
    // A setting that is missing becomes an empty string rather than an error here. Empty folders
    // and an empty platform key are refused later by checkScriptValues, before anything is stopped
    // or removed; the description goes only into history records.
    AgentUpdateInstallation installation;
    installation.agentFolder = configuration.agentFolder().value_or("");
    installation.binFolder = configuration.binFolder().value_or("");
    installation.enginesFolder = configuration.enginesFolder() ? configuration.enginesFolder()->path() : "";
    installation.dataFolder = configuration.dataFolder().value_or("");
    installation.platformManifestKey = configuration.platformManifestKey().value_or("");
    installation.platformDescription = configuration.platformDescription().value_or("");
    return installation;
}

namespace agentupdate {

// Writes the list that takeServiceEngines reads, either in the next daemon or in this one if the
// update did not end it.
void rememberServiceEngines(const std::string& dataFolder, const std::vector<std::string>& engineFolders) {
    if (dataFolder.empty()) return;
    const fs::path record = fs::path(dataFolder) / kServiceEnginesRecord;
    std::error_code ignored;
    // With nothing to load, a record left by an earlier update must go, or its engines would be
    // loaded after this one.
    if (engineFolders.empty()) {
        fs::remove(record, ignored);
        return;
    }
    ns::Array folders;
    for (const auto& folder : engineFolders) folders.push_back(ns::Value(folder));
    ns::ErrorPtr error;
    // A failed write is logged and the update goes on; the price is that these engines are not
    // loaded from the record afterwards.
    if (!ns::writePropertyListToFile(ns::Dictionary{{"folders", ns::Value(std::move(folders))}}, record, &error, 0600))
        UPDATE_LOG(BXLogLevelWarning, "The service engines to load after the update were not recorded: %@",
                   error ? error->description() : std::string("(null)"));
}

// Reads the record once and deletes it, so a second call returns an empty list and the engines are
// not loaded twice from the same record.
std::vector<std::string> takeServiceEngines(const std::string& dataFolder) {
    std::vector<std::string> folders;
    if (dataFolder.empty()) return folders;
    const fs::path record = fs::path(dataFolder) / kServiceEnginesRecord;
    std::error_code ec;
    // symlink_status does not follow links, so a link, a folder or a missing record gives an empty
    // list and is left untouched.
    if (!fs::is_regular_file(fs::symlink_status(record, ec))) return folders;
    if (const auto read = ns::dictionaryWithContentsOfFile(record))
        if (const auto found = read->find("folders"); found != read->end())
            if (const ns::Array* items = found->second.array())
                for (const auto& item : *items)
                    if (const std::string* folder = item.string()) folders.push_back(*folder);
    // The record goes even when it could not be parsed or held entries that are not text;
    // otherwise a damaged one would be met again at the next call.
    fs::remove(record, ec);
    return folders;
}

// Accepts one path component that the script puts between double quotes. Blanks are therefore
// allowed, as in "Agent 7.2.dmg", but not a quote, dollar sign, backquote or backslash, which
// would end the quoting or be expanded inside it. Refusing a leading dot also rules out "." and
// "..".
bool isScriptName(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (const char c : name)
        if (c == '/' || c == '"' || c == '\'' || c == '$' || c == '`' || c == '\\' ||
            isControl(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Stricter than isScriptName, because the script uses the bin folder and the tools without quotes
// in places. Only characters without a meaning to the shell pass, and the path must be absolute,
// not the root, and without a slash at its end.
bool isScriptPath(std::string_view path) {
    if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
    for (const char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '/' || c == '-';
        if (!plain) return false;
    }
    // Goes through the components after the leading slash. For "/a/../b" the first is "a" at 1 to
    // 2, the next ".." at 3 to 5, and the path is refused; "/a//b" fails on the empty one. For the
    // last component find returns npos, which min turns into the path's length.
    for (size_t at = 1; at <= path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string_view component = path.substr(at, end - at);
        if (component.empty() || component == "." || component == "..") return false;
        at = end + 1;
    }
    return true;
}

// The version is an unquoted argument of the rollback command. Without blanks or shell characters
// in it, it stays a single word.
bool isScriptVersion(std::string_view version) {
    if (version.empty()) return false;
    for (const char c : version) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

// The character after the prefix must be a slash: "/opt/agent2/bin" begins with "/opt/agent" but
// is not inside it. The folder itself counts as inside. The comparison is of text alone, so both
// paths should have passed isScriptPath, which excludes "..".
bool isInside(std::string_view path, std::string_view folder) {
    return path == folder ||
           (path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/');
}

// Gatekeeper for agentUpdateScript, which inserts the values as they are. Nothing returned means
// that all values are usable; otherwise the text names which group was wrong, the image's names
// being checked first.
std::optional<std::string> checkScriptValues(const AgentUpdateScriptValues& values) {
    if (!isScriptName(values.imageName) || !isScriptName(values.packageName) || !isScriptName(values.volumeName))
        return std::string(kInvalidImageDetails);
    const auto& in = values.installation;
    // The three folders must lie strictly below the agent's folder. The script deletes the bin
    // folder recursively, so if it were equal to the agent's folder, the engines and the rollback
    // copy would go with it.
    const bool folders = isScriptPath(in.agentFolder) && isScriptPath(in.binFolder) && isScriptPath(in.enginesFolder) &&
                         isScriptPath(in.dataFolder) && in.binFolder != in.agentFolder &&
                         isInside(in.binFolder, in.agentFolder) && in.enginesFolder != in.agentFolder &&
                         isInside(in.enginesFolder, in.agentFolder) && in.dataFolder != in.agentFolder &&
                         isInside(in.dataFolder, in.agentFolder);
    const bool tools =
        isScriptPath(values.loggerPath) && isScriptPath(values.hdiutilPath) && isScriptPath(values.installerPath);
    // The wait must be 1 to 3600 seconds and the process number positive, since both go straight
    // into the script's waiting loop.
    if (!folders || !tools || !isScriptName(in.platformManifestKey) || !isScriptVersion(values.version) ||
        values.pid <= 0 || values.waitSeconds < 1 || values.waitSeconds > 3600)
        return std::string(kInvalidInstallation);
    return std::nullopt;
}

// Does no quoting or checking of its own, so the values must have passed checkScriptValues. A
// volume "Agent" with a package "Setup" gives the installer the path /Volumes/Agent/Setup.pkg.
std::string agentUpdateScript(const AgentUpdateScriptValues& values) {
    const auto& in = values.installation;
    return FillTemplate(kScriptTemplate, {{"$version$", values.version},
                                          {"$agentPath$", in.agentFolder},
                                          {"$binPath$", in.binFolder},
                                          {"$enginesPath$", in.enginesFolder},
                                          {"$dataPath$", in.dataFolder},
                                          {"$installerDMGName$", values.imageName},
                                          {"$installerPKGName$", values.packageName + ".pkg"},
                                          {"$mountPoint$", "/Volumes/" + values.volumeName},
                                          {"$platformManifestKey$", in.platformManifestKey},
                                          {"$pid$", std::to_string(values.pid)},
                                          {"$waitLimit$", std::to_string(values.waitSeconds)},
                                          {"$loggerPath$", values.loggerPath},
                                          {"$hdiutilPath$", values.hdiutilPath},
                                          {"$installerPath$", values.installerPath}});
}

}  // namespace agentupdate

// ---- the update ----

AgentSelfUpdateParts AgentSelfUpdateParts::platform(AgentUpdateInstallation installation,
                                                    std::shared_ptr<InstallationHistory> history) {
    // Fills in what the platform itself can supply. The link to the rest of the daemon, such as
    // runsAsLaunchdJob, is not set here, and the constructor refuses parts without that one.
    AgentSelfUpdateParts parts;
    parts.hasPolicy = [] { return ak::policy::CPolicyStore::HasPolicy(); };
    parts.policy = [] { return ak::policy::CPolicyStore::GetPolicy(); };
    parts.isSignatureValid = [](const EngineUpdatePackageDetails& details) {
        return SignatureValidation::isSignatureValid(details);
    };
    parts.failureEvent = [](const std::string& message, const std::string& installed, const std::string& version) {
        ak::diagnostics::AddFrameworkUpgradeFailureEvent(message, installed, version);
    };
    parts.componentDownloadFailed = [](const std::string& key) {
        // The report is made in the middle of handling a failed download. If its exception got
        // out, the caller would report that error in place of the download's.
        try {
            ak::diagnostics::AgentStatus::UpdateDiagnostics(ak::diagnostics::DiaFailureType::DIA_COMPONENT_DOWNLOAD,
                                                            key);
        } catch (const std::exception& e) {
            UPDATE_LOG(BXLogLevelError, "Exception: %s", e.what());
        }
    };
    // The engine packages' version checks over this installation's history.
    parts.isOutdatedManifest = [history, key = installation.platformManifestKey](const std::string& manifestVersion) {
        // Without a history nothing is known to be installed, so no manifest counts as outdated.
        return history && isHigherVersionThan(history->fetchInstalledVersion(key), manifestVersion);
    };
    parts.checkVersionForUpdate = [history](const std::string& version, const std::string& key, bool isFramework) {
        // The result becomes a plain int because updateAgent compares it with numbers.
        return history ? static_cast<int>(Updater::checkVersionForUpdate(version, key, isFramework, *history))
                       : static_cast<int>(Updater::kVersionRetryLimit);
    };
    parts.compareVersions = [](const std::string& first, const std::string& second) {
        return versionCompare(first, second);
    };
    parts.runner = std::make_shared<BashScriptRunner>();
    // This is the process whose end the script waits for before it removes the binaries.
    parts.pid = ::getpid();
    parts.loggerPath = sys::toolPath("logger").string();
    parts.hdiutilPath = sys::toolPath("hdiutil").string();
    parts.installerPath = sys::toolPath("installer").string();
    // The moves come last: the callbacks above have copied the platform key and the history
    // pointer, and would have captured empty values had these been moved earlier.
    parts.installation = std::move(installation);
    parts.history = std::move(history);
    return parts;
}

// Missing parts are refused at construction, so that an update does not find them absent halfway.
// The download, the history and the scheduler and engine hooks are not required; they are tested
// where they are used.
AgentSelfUpdate::AgentSelfUpdate(AgentSelfUpdateParts parts) : parts_(std::move(parts)) {
    if (!parts_.runsAsLaunchdJob) throw std::invalid_argument("The agent's update does not know how the daemon runs");
    const auto require = [](bool given, const char* what) {
        if (!given) throw std::invalid_argument(std::string("The agent's update has no ") + what);
    };
    require(parts_.hasPolicy && parts_.policy, "policy");
    require(bool(parts_.isSignatureValid), "signature check");
    require(parts_.isOutdatedManifest && parts_.checkVersionForUpdate && parts_.compareVersions, "version checks");
    require(parts_.failureEvent && parts_.componentDownloadFailed, "failure reports");
    require(bool(parts_.runner), "script runner");
    require(parts_.pid > 0, "daemon process");
    require(!parts_.loggerPath.empty() && !parts_.hdiutilPath.empty() && !parts_.installerPath.empty(), "tools");
}

// Needs a data folder that has been checked: with an empty one the result would be a relative
// path, and prepareForAgentUpdate deletes this folder recursively.
std::string AgentSelfUpdate::rollbackFolder() const {
    return (fs::path(parts_.installation.dataFolder) / std::string(agentupdate::kRollbackFolderName)).string();
}

// True means that nothing had to be installed. An update handed over to the script returns false
// like a failed one; the difference is in changeDetails, which then has newVersion but no status
// written here under the platform key.
bool AgentSelfUpdate::updateAgent(const ak::manifest::CManifest& manifest, ns::Dictionary& changeDetails) {
    UPDATE_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    const std::string& key = parts_.installation.platformManifestKey;
    const auto item = manifest.GetItem(key);
    if (!item) {
        const std::string message = "Agent update failed - unable to find the item for manifest key '" + key + "'.";
        UPDATE_LOG(BXLogLevelError, "%@", message);
        changeDetails[key] = ns::Value(std::string("Failed"));
        parts_.failureEvent(message, "", "");
        if (parts_.history)
            parts_.history->addToHistory(InstallationHistoryRecord::recordWithManifestKey(
                key, kNoVersion, false, parts_.installation.platformDescription));
        return false;
    }
    const std::string version = item->version;
    // Checked before the retry limit, and without adding to the history, so a manifest that is too
    // old does not count as a failed installation.
    if (parts_.isOutdatedManifest && parts_.isOutdatedManifest(version)) {
        changeDetails[key] = ns::Value(std::string("Outdated manifest"));
        UPDATE_LOG(BXLogLevelError, "Outdated manifest! Installed version: %@ - manifest version: %@",
                   parts_.history ? parts_.history->fetchInstalledVersion(key) : std::string(kNoVersion), version);
        return false;
    }
    if (parts_.history) {
        const ns::Date next = parts_.history->nextInstallAttempt(key, version, Updater::kMaximumRetryAttempts,
                                                                 Updater::kRetryBackoffSeconds);
        // The attempt goes on only when the permitted time is already past; the exact moment still
        // counts as waiting. Skipping adds no history record, so being skipped is not itself a
        // further failed attempt.
        if (!(next < ns::Date::now())) {
            UPDATE_LOG(BXLogLevelInfo, "Agent updates failure count: %ld",
                       static_cast<long>(parts_.history->installationFailureCount(key, version)));
            UPDATE_LOG(BXLogLevelWarning,
                       "Skipping '%@' version %@ because its installation has been attempted too many times in a "
                       "single period. Next install attempt after %@.",
                       key, version, Updater::iso8601(next));
            changeDetails[key] =
                ns::Value(std::string("Agent updated failed. Too many previous attempts of this version"));
            return false;
        }
    }
    // 1 and 2 lead to an installation, 0 means there is nothing to do, and other values fail. A
    // missing check gives 3 and so fails as well.
    const int check = parts_.checkVersionForUpdate ? parts_.checkVersionForUpdate(version, key, true) : 3;
    if (check == 1 || check == 2) {
        // Set before the download starts, because the failure report at the end of
        // downloadAndInstallAgentPackage reads the version from here.
        changeDetails["newVersion"] = ns::Value(version);
        return downloadAndInstallAgentPackage(manifest, changeDetails);
    }
    if (check == 0) {
        changeDetails[key] = ns::Value(std::string("Skipped"));
        return true;
    }
    changeDetails[key] = ns::Value(std::string("Failed"));
    return false;
}

// Returns true only when the image has the version already installed. Failures inside the try
// block, thrown or not, become a message and meet in the reporting at the end.
bool AgentSelfUpdate::downloadAndInstallAgentPackage(const ak::manifest::CManifest& manifest,
                                                     ns::Dictionary& changeDetails) {
    UPDATE_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    if (!parts_.hasPolicy()) {
        UPDATE_TRACE(BXTraceFunctionMarkerLeave, "Unable to install, policy is missing or corrupted.");
        return false;
    }
    const std::string& key = parts_.installation.platformManifestKey;
    const std::string installedVersion = parts_.history ? parts_.history->fetchInstalledVersion(key) : kNoVersion;
    const auto item = manifest.GetItem(key);
    const std::string itemVersion = item ? item->version : std::string();
    std::string message;
    std::string downloaded;
    try {
        // Thrown inside the try block so that a missing download is reported and recorded like the
        // other failures.
        if (!parts_.download) throw std::runtime_error("no agent download");
        const fs::path folder = fs::path(parts_.installation.enginesFolder) / "Cache" / "Download";
        // Only the parent is created here; the last folder is left to ensureRootFolder, whose
        // refusal stops the update before anything is downloaded.
        fs::create_directories(folder.parent_path());
        if (!EnginePackages::ensureRootFolder(folder))
            throw std::runtime_error("the download folder cannot be made root's");
        const auto result = parts_.download->DownloadAgentManagedFile(key, manifest, 1, folder.string(), "");
        downloaded = result.downloadedFile;
        if (result.errorCode != 0) {
            parts_.componentDownloadFailed(key);
            // The address's query may carry a signature: its values are not logged.
            message = bxformat::format("Download of %s failed with error '%d'\n",
                                       ns::redactedURLText(item ? item->downloadUri.ToString() : std::string()),
                                       static_cast<int>(result.errorCode));
        } else {
            // The version is taken from the image itself, not from the manifest, and it decides
            // whether the installation goes on.
            const auto details = Updater::extractDiskImageDetails(ns::URL::fileURLWithPath(downloaded));
            const std::string* dmgText = details ? textOf(*details, "Version") : nullptr;
            const std::string dmgVersion = dmgText ? *dmgText : std::string(kNoVersion);
            UPDATE_LOG(BXLogLevelInfo, "dmgVersion=%@ installedVersion=%@", dmgVersion, installedVersion);
            const int order = parts_.compareVersions ? parts_.compareVersions(dmgVersion, installedVersion) : 0;
            // With 7.2 installed, an image of 7.2 gives 0 and returns true, while one of 7.1 gives
            // a negative order and returns false. Both are marked as skipped and add no history
            // record, so they do not use up an attempt.
            if (order <= 0) {
                changeDetails[key] = ns::Value(std::string("Skipped"));
                parts_.failureEvent("Update (dmg) version is not newer than the installed version: dmgVersion=" +
                                        dmgVersion + " installedVersion=" + installedVersion,
                                    installedVersion, dmgVersion);
                std::error_code ignored;
                // The image is normally deleted by the script, which does not run on this path.
                fs::remove(downloaded, ignored);
                UPDATE_TRACE(BXTraceFunctionMarkerLeave, nullptr);
                return order == 0;
            }
            EngineUpdatePackageDetails record;
            record.manifestKey = ns::Value(key);
            record.packageURL = ns::Value(ns::URL::fileURLWithPath(downloaded));
            record.engineName = ns::Value(item ? item->name : std::string());
            const auto policy = parts_.policy();
            if (policy) record.signerInfo = ns::Value(Updater::extractSignerInfo(policy->vendorSignerInfo));
            record.version = ns::Value(itemVersion);
            // The script is reached only through this check, since the installer it starts
            // replaces the agent with what the image holds.
            if (parts_.isSignatureValid(record)) {
                // A returned text is the reason why nothing was installed; it goes on to the
                // common reporting below, and the image is deleted here.
                auto answer = installAgentUpdate(record);
                // The daemon is ending and the script has taken over: it deletes the image and records the end.
                if (!answer) return false;
                message = std::move(*answer);
            } else {
                message = "Signature validation of Disk image failed";
            }
            UPDATE_LOG(BXLogLevelError, "%@", message);
            std::error_code ignored;
            fs::remove(downloaded, ignored);
        }
    } catch (const pk::CArgumentException& e) {
        // This handler comes before the general one because GetErrorMessage is not available
        // through std::exception.
        UPDATE_LOG(BXLogLevelError, "Exception: %s", e.what());
        message = "Agent update (UpdateBinaries) failed for the manifest key '" + key +
                  "' because: " + e.GetErrorMessage() + ".\n";
    } catch (const std::exception& e) {
        UPDATE_LOG(BXLogLevelError, "Exception: %s", e.what());
        const auto error = errorWithDomain("UpdateBinaries", e);
        message = "Agent update (UpdateBinaries) failed for the manifest key '" + key +
                  "': " + (error ? error->localizedDescription() : std::string(e.what())) + ".\n";
    } catch (...) {
        message =
            "Agent update (UpdateBinaries) failed for the manifest key '" + key + "' because of an unknown error.\n";
    }
    // Reached by a failed download, a refused signature, a failed installation and the exceptions.
    // A version that is not newer and a handover to the script have returned already.
    UPDATE_LOG(BXLogLevelError, "%@", message);
    const std::string* newVersion = textOf(changeDetails, "newVersion");
    parts_.failureEvent(message, installedVersion, newVersion ? *newVersion : std::string());
    // The failure is stored under the key and the manifest's version, the same pair with which
    // updateAgent asks for the next permitted attempt.
    if (parts_.history)
        parts_.history->addToHistory(InstallationHistoryRecord::recordWithManifestKey(
            key, itemVersion, false, parts_.installation.platformDescription));
    parts_.failureEvent(message, installedVersion, itemVersion);
    changeDetails[key] = ns::Value(std::string("Failed"));
    UPDATE_TRACE(BXTraceFunctionMarkerLeave, nullptr);
    return false;
}

// Brings the daemon to rest and makes the rollback copy. It does not undo anything itself: when
// the script ends without ending the daemon, installAgentUpdate resumes the work. The folders must
// have passed checkScriptValues before this is called.
void AgentSelfUpdate::prepareForAgentUpdate() {
    // New work is stopped first, so that no job starts while the running ones are being cancelled.
    if (parts_.stopScheduler) parts_.stopScheduler();
    if (parts_.setTaskDispatchAllowed) parts_.setTaskDispatchAllowed(false);
    if (parts_.informEngines) parts_.informEngines(2);
    try {
        const auto policy = parts_.policy();
        // The service engines the cancelling below unloads run again after the update, and after its
        // rollback: the daemon that runs next loads them from this record.
        std::vector<std::string> services;
        // Without a policy the list stays empty, and passing it on removes an older record.
        if (policy)
            for (const auto& engine : policy->engines.engines) {
                // An engine marked leaveServiceEngineOperations is not listed. The key is checked
                // before it is joined to the engines folder, so an invalid one does not become
                // part of a path.
                if (engine.executionType != ak::policy::ExecutionType::Service || engine.leaveServiceEngineOperations ||
                    !ak::policy::CEngineCollection::IsValidManifestKey(engine.manifestKey))
                    continue;
                const std::string folder = (fs::path(parts_.installation.enginesFolder) / engine.manifestKey).string();
                std::error_code ec;
                // A link or a missing folder is passed over, and a folder named by two policy
                // entries is recorded once.
                if (fs::is_directory(fs::symlink_status(folder, ec)) &&
                    std::find(services.begin(), services.end(), folder) == services.end())
                    services.push_back(folder);
            }
        // Written before anything is removed or cancelled, so the list is on disk even if one of
        // those steps throws.
        agentupdate::rememberServiceEngines(parts_.installation.dataFolder, services);
        if (parts_.removePackagesForPlatformUpgrade) parts_.removePackagesForPlatformUpgrade(policy);
        if (parts_.cancelRunningJobs) parts_.cancelRunningJobs(policy, false);
    } catch (const std::exception& e) {
        UPDATE_LOG(BXLogLevelError, "Exception: %s", e.what());
    }
    const fs::path rollback = rollbackFolder();
    std::error_code ignored;
    // The old copy must be gone first: fs::copy is used without an overwrite option and reports an
    // error for a file that exists, so leftovers would stay in place of the current files.
    fs::remove_all(rollback, ignored);
    fs::create_directories(rollback, ignored);
    ::chmod(rollback.c_str(), 0700);  // it keeps copies of the agent's stores
    // Links are copied as links instead of being followed, so the copy has the same structure as
    // the source. A failed copy is logged and the next one is still made.
    const auto copyInto = [&](const fs::path& from, const std::string& name) {
        std::error_code error;
        fs::copy(from, rollback / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        if (error)
            UPDATE_LOG(BXLogLevelWarning, "Copying %@ into the rollback folder failed: %@", from.string(),
                       error.message());
    };
    const fs::path bin(parts_.installation.binFolder);
    // The copy keeps the folder's last component as its name, so /opt/agent/bin becomes "bin" in
    // the rollback folder; the tool paths worked out in installAgentUpdate depend on this.
    copyInto(bin, bin.filename().string());
    copyInto(fs::path(parts_.installation.enginesFolder) / parts_.installation.platformManifestKey,
             parts_.installation.platformManifestKey);
    copyInto(fs::path(parts_.installation.agentFolder) / "Config.plist", "Config.plist");
}

// Returns nothing when the script has taken over, otherwise the reason for the failure. The checks
// all come before prepareForAgentUpdate, so a refusal leaves the daemon working and needs no
// undoing.
std::optional<std::string> AgentSelfUpdate::installAgentUpdate(const EngineUpdatePackageDetails& details) {
    UPDATE_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    const ns::URL* url = details.packageURL.url();
    const auto imageDetails = url ? Updater::extractDiskImageDetails(*url) : std::nullopt;
    const std::string* packageName = imageDetails ? textOf(*imageDetails, "PackageName") : nullptr;
    const std::string* volumeName = imageDetails ? textOf(*imageDetails, "VolumeName") : nullptr;
    // A missing URL ends here too: it gives no image details and hence no names, so the URL can be
    // used below without another test.
    if (!packageName || !volumeName) {
        UPDATE_TRACE(BXTraceFunctionMarkerLeave, "%@", agentupdate::kInvalidImageDetails);
        return std::string(agentupdate::kInvalidImageDetails);
    }
    AgentUpdateScriptValues values;
    values.installation = parts_.installation;
    values.version = details.version.string() ? *details.version.string() : std::string();
    // Only the file name is kept, because the script looks for the image in Cache/Download below
    // the engines folder. The image must therefore lie there, which is where it was downloaded to.
    values.imageName = fs::path(url->path()).filename().string();
    values.packageName = *packageName;
    values.volumeName = *volumeName;
    values.pid = parts_.pid;
    values.waitSeconds = parts_.waitSeconds;
    // The script removes the bin folder before it attaches the image and runs the installer: a tool of the
    // installation (the system stand-ins live in bin/tools) runs from its rollback copy, which stays until
    // the script's end.
    const auto fromRollback = [&](const std::string& tool) {
        // Both paths are checked before isInside, which compares text alone. A path that fails is
        // returned unchanged, and checkScriptValues then refuses it.
        if (!agentupdate::isScriptPath(tool) || !agentupdate::isScriptPath(parts_.installation.binFolder) ||
            !agentupdate::isInside(tool, parts_.installation.binFolder) || tool == parts_.installation.binFolder)
            return tool;
        const fs::path bin(parts_.installation.binFolder);
        // With the bin folder /opt/agent/bin, the tool /opt/agent/bin/tools/hdiutil becomes
        // bin/tools/hdiutil below the rollback folder, while /usr/bin/logger is returned as it is.
        return (fs::path(rollbackFolder()) / bin.filename() / fs::path(tool).lexically_relative(bin)).string();
    };
    // The copies named here may not exist yet; they are made by prepareForAgentUpdate. The check
    // that follows looks at the text of the paths and not at the disk.
    values.loggerPath = fromRollback(parts_.loggerPath);
    values.hdiutilPath = fromRollback(parts_.hdiutilPath);
    values.installerPath = fromRollback(parts_.installerPath);
    if (auto refused = agentupdate::checkScriptValues(values)) {
        UPDATE_TRACE(BXTraceFunctionMarkerLeave, "%@", *refused);
        return refused;
    }
    // Only launchd ends the daemon for the script; otherwise the two would wait for each other.
    if (!parts_.runsAsLaunchdJob()) {
        UPDATE_TRACE(BXTraceFunctionMarkerLeave, "%@", agentupdate::kNoLaunchdJob);
        return std::string(agentupdate::kNoLaunchdJob);
    }
    // Must come before the script is written below, because it deletes and recreates the rollback
    // folder in which that file is kept.
    prepareForAgentUpdate();
    const std::string script = agentupdate::agentUpdateScript(values);
    writeRecord(fs::path(rollbackFolder()) / std::string(agentupdate::kScriptName), script);
    // This thread blocks here while the script waits for the daemon to exit. When the shutdown
    // calls abandon, the empty answer keeps the caller from deleting the image, which the script
    // still needs, and from recording a failure.
    if (parts_.runner->run(script) == AgentScriptRunner::Outcome::abandoned) {
        UPDATE_TRACE(BXTraceFunctionMarkerLeave, "The daemon ends while the update script runs");
        return std::nullopt;
    }
    // The daemon was not ended: it goes on working as before the update, its service engines too.
    for (const auto& folder : agentupdate::takeServiceEngines(parts_.installation.dataFolder))
        if (parts_.loadServiceEngines) parts_.loadServiceEngines(folder);
    // Work is resumed in the reverse order of stopping: the service engines are loaded, then tasks
    // may be dispatched, and the scheduler comes last so that what it starts is accepted.
    if (parts_.setTaskDispatchAllowed) parts_.setTaskDispatchAllowed(true);
    if (parts_.restartScheduler) parts_.restartScheduler();
    UPDATE_TRACE(BXTraceFunctionMarkerLeave, "%@", agentupdate::kScriptFailed);
    // Any end of the script with the daemon still alive counts as a failure, so the caller deletes
    // the image and adds a failed attempt to the history.
    return std::string(agentupdate::kScriptFailed);
}
