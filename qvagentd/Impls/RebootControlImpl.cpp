/*
 * Runs the reboot prompt tool and reports how it ended. A launch checks the bundle's signature,
 * copies custom strings and icon from the policy into temporary files, then runs the tool on a
 * queue, whose block calls the caller's function with the exit code. The shared state's mutex
 * covers the current run, the list of active runs and the reporting thread. A block reports only
 * if its run is still the current one, so stopping a prompt means taking it out of that place. The
 * destructor waits for the blocks, because their functions belong to the owner.
 */
#include "qvagentd/Impls/RebootControlImpl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/String.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/Bundle.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Utility/CommandLine.h"
#include "qvagentd/Publication/XPCSecurity.h"

#define REBOOT_LOG(level, ...) writeToLog(BXLogCategoryReboot, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace ak::RebootControl {

namespace {

namespace fs = std::filesystem;

constexpr const char* kToolBundle = "Tidewake.app";
// How many file names are tried before giving up when a name is already taken.
constexpr int kCreateAttempts = 8;

// Used both to create the files and to find leftovers, so the two always agree on the name. Id
// "m1" and tag "icon" give "m1.reboot.icon_".
std::string Prefix(const std::string& manufacturerId, const std::string& tag) {
    return manufacturerId + ".reboot." + tag + "_";
}

void RemoveFile(const std::string& path, const char* what) {
    if (path.empty()) return;
    // A file that is already gone counts as removed and gives no warning.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        REBOOT_LOG(BXLogLevelWarning, "Error removing custom %s file at %s: %s", what, path, std::strerror(errno));
}

// One write may take only part of the data: of 10 bytes the first call may take 4, and the next
// then starts at offset 4 with 6 left. An interrupted call is repeated; a result of 0 counts as
// failure, so the loop cannot spin. Empty input succeeds without a write.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// One launch of the tool: its runner and its two files. The queue's block keeps it; the state names the
// current one until the tool ends or is stopped.
struct RebootLocksImpl::Run {
    std::shared_ptr<CommandLine> runner = std::make_shared<CommandLine>();
    std::string stringsFile;
    std::string iconFile;

    // Taking the names out first makes a second call harmless: the block and whoever stops the run
    // may both call this. Once a run is in the shared state, call it with the mutex held.
    void RemoveFiles() {
        RemoveFile(std::exchange(stringsFile, {}), "strings");
        RemoveFile(std::exchange(iconFile, {}), "icon");
    }
};

// Shared with the queues' blocks, which may outlive a launch's caller.
struct RebootLocksImpl::State {
    std::mutex mutex;
    std::condition_variable ended;
    // Null when no prompt is up. Whoever clears or replaces it takes away that run's right to
    // report.
    std::shared_ptr<Run> current;
    // Every run whose block has not finished, stopped ones included.
    std::vector<std::shared_ptr<Run>> active;
    // The thread that is calling a run's function: the function may end reboot control itself.
    std::thread::id reporting;

    // True when nothing is left to wait for. A function that destroys the object runs inside its
    // own block, which cannot finish before the function returns; waiting for that one run would
    // deadlock, so it is left out of account. Call with the mutex held.
    bool Settled() const { return active.empty() || (active.size() == 1 && reporting == std::this_thread::get_id()); }
    // Call with the mutex held, so that a waiter cannot miss the change between its test and its
    // sleep.
    void Finished(const std::shared_ptr<Run>& run) {
        std::erase(active, run);
        ended.notify_all();
    }
};

RebootLocksImpl::RebootLocksImpl(Places places, Seams seams)
    : places_(std::move(places)), seams_(std::move(seams)), state_(std::make_shared<State>()) {
    // This object has made no files yet, so whatever matches now comes from elsewhere, such as an
    // earlier run of the daemon.
    RemoveStaleFiles();
}

RebootLocksImpl::~RebootLocksImpl() {
    std::unique_lock lock(state_->mutex);
    // With the current run taken out, its block finds itself replaced and ends without calling the
    // function.
    if (std::shared_ptr<Run> run = std::exchange(state_->current, nullptr)) {
        run->runner->terminate();
        run->RemoveFiles();
    }
    // The function a block calls belongs to our owner, which is going away: no block may still be running
    // when we return, and a tool that ignores SIGTERM must not hold the daemon's end forever.
    if (state_->ended.wait_for(lock, std::chrono::seconds(kStopGraceSeconds), [&] { return state_->Settled(); }))
        return;
    REBOOT_LOG(BXLogLevelError, "Reboot prompt did not end on SIGTERM; killing it.");
    // Covers runs that TerminateTidewake stopped earlier as well, since they stay in the list
    // until their blocks finish.
    for (const std::shared_ptr<Run>& run : state_->active) run->runner->sendSignal(SIGKILL);
    // This wait has no time limit: returning earlier would let a block call into an owner that is
    // gone.
    state_->ended.wait(lock, [&] { return state_->Settled(); });
}

std::unique_ptr<IRebootLocksImpl> RebootLocksImpl::CreateImpl(const AgentConfiguration& agent,
                                                              const std::optional<pk::CJsonObject>& configuration) {
    return std::make_unique<RebootLocksImpl>(DaemonPlaces(agent, configuration),
                                             DaemonSeams(agent.manufacturerID().value_or(std::string())));
}

RebootLocksImpl::Places RebootLocksImpl::DaemonPlaces(const AgentConfiguration& agent,
                                                      const std::optional<pk::CJsonObject>& configuration) {
    Places places;
    places.manufacturerId = agent.manufacturerID().value_or(std::string());
    places.toolFolder =
        ToolFolder(configuration, agent.enginesFolder() ? std::optional(agent.enginesFolder()->path()) : std::nullopt,
                   agent.platformManifestKey());
    return places;
}

RebootLocksImpl::Seams RebootLocksImpl::DaemonSeams(const std::string& manufacturerId) {
    Seams seams;
    // The id is captured by value, so the check does not depend on the configuration object. The
    // file id seam stays unset here, and file names then get a fresh GUID.
    seams.validateSignature = [manufacturerId](const std::string& identifier, const std::string& executable) {
        return XPCSecurity::validateSignatureOfEngineWithBundleIdentifier(identifier, executable, manufacturerId);
    };
    seams.readPolicyPart = [](const std::string& part) { return policy::CPolicyStore::GetContainerPartBytes(part); };
    return seams;
}

// A string in the configuration wins, even an empty one, which LaunchTidewake then refuses.
// Otherwise both other values are needed: folder "/e" and key "k" give "/e/k".
std::optional<std::string> RebootLocksImpl::ToolFolder(const std::optional<pk::CJsonObject>& configuration,
                                                       const std::optional<std::string>& enginesFolder,
                                                       const std::optional<std::string>& platformManifestKey) {
    if (configuration) {
        const pk::CJsonFindResult folder = configuration->At("TidewakeAppFolder");
        if (folder.first && folder.second.type() == pk::CJsonValue::ValueType::String) return folder.second.as_string();
    }
    if (!enginesFolder || !platformManifestKey) return std::nullopt;
    return (fs::path(*enginesFolder) / *platformManifestKey).string();
}

reboot::TidewakeExitCode RebootLocksImpl::ExitCodeForStatus(int32_t status, bool endedBySignal) {
    // Tested first because a signal's number could pass for an exit status: 2 with a signal is an
    // error, 2 without one is ok.
    if (endedBySignal) return reboot::error;
    switch (status) {
        case 0:
        case 2:
            return reboot::ok;
        case 1:
            return reboot::cancel;
        case 4:
            return reboot::aborted;
        default:
            return reboot::error;
    }
}

// Returns the extension with its dot, or empty text if it is not plain. "logo.png" gives ".png"
// and "a.tar.gz" gives ".gz", while "logo." and "x.p/g" give nothing. The result becomes part of a
// file name, so only ASCII letters and digits pass.
std::string RebootLocksImpl::PlainExtension(const std::string& partName) {
    const size_t dot = partName.rfind('.');
    if (dot == std::string::npos) return {};
    const std::string extension = partName.substr(dot);
    // The size includes the dot, so one to ten characters may follow it.
    if (extension.size() < 2 || extension.size() > 11) return {};
    for (size_t i = 1; i < extension.size(); ++i) {
        const char c = extension[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
    }
    return extension;
}

// Returning kLaunched means only that the run was queued; the outcome comes later through the
// function, on the queue's thread. With any other return value the function is never called.
int32_t RebootLocksImpl::LaunchTidewake(reboot::RebootOptions options, ExitFunction function) {
    REBOOT_LOG(BXLogLevelDebug, "Prompting user for reboot control lock with reason: %s", options.reason);
    if (!places_.toolFolder || places_.toolFolder->empty()) {
        REBOOT_LOG(BXLogLevelError, "Could not instantiate Tidewaker");
        return kCannotLaunch;
    }
    const fs::path bundlePath = fs::path(*places_.toolFolder) / kToolBundle;
    const ns::Bundle bundle = ns::Bundle::bundleWithPath(bundlePath);
    // One reading of Info.plist for both keys.
    const ns::Dictionary info = bundle.infoDictionary();
    const auto value = [&](const char* key) {
        const auto found = info.find(key);
        return found == info.end() ? ns::Value() : found->second;
    };
    const ns::Value executableName = value("CFBundleExecutable");
    const ns::Value identifierValue = value("CFBundleIdentifier");
    std::optional<std::string> executable;
    // A name with a slash could lead out of Contents/MacOS, so it is treated as no name at all.
    if (const std::string* name = executableName.string();
        name && !name->empty() && name->find('/') == std::string::npos)
        executable = (bundlePath / "Contents" / "MacOS" / *name).string();
    const std::string identifier = identifierValue.string() ? *identifierValue.string() : std::string();
    // Comes before any file is written or process started. A missing executable is passed as empty
    // text, so a failed check is reported ahead of the missing executable.
    if (!seams_.validateSignature(identifier, executable.value_or(std::string()))) {
        REBOOT_LOG(BXLogLevelError, "Failed to validate signature of Tidewaker");
        return kSignatureInvalid;
    }
    if (!executable) {
        REBOOT_LOG(BXLogLevelError, "Could not instantiate Tidewaker");
        return kCannotLaunch;
    }

    auto run = std::make_shared<Run>();
    try {
        // On failure the run's files are already removed and the run is not yet in the shared
        // state, so returning is enough.
        options = ResolvePromptCustomizationFiles(options, *run);
    } catch (const std::exception& e) {
        REBOOT_LOG(BXLogLevelError, "Could not prepare the reboot prompt's files: %s", e.what());
        return kCannotLaunch;
    }
    {
        std::lock_guard lock(state_->mutex);
        // Reboot control starts one tool at a time; a run still named here has lost its caller.
        if (state_->current) state_->current->RemoveFiles();
        // An older run replaced here stays in the active list until its own block ends, and that
        // block no longer calls its function.
        state_->current = run;
        state_->active.push_back(run);
    }

    const auto queue = ::dispatch::Queue::createSerial("RebootLock.LaunchTidewake.Runner");
    // The block holds the state and the run but not this object, so it must not use members.
    queue->async(
        [state = state_, run, options = std::move(options), function = std::move(function), executable = *executable] {
            const std::vector<std::string> arguments = options.BuildTidewakeCommandLineParameters();
            CommandLine& runner = *run->runner;
            REBOOT_LOG(BXLogLevelDebug, "Launching reboot prompt %p.", static_cast<const void*>(&runner));
            bool stoppedFirst = false;
            {
                std::lock_guard lock(state->mutex);
                // The run may have been stopped or replaced while it waited in the queue; the tool
                // is then not started.
                stoppedFirst = state->current != run;
            }
            const int32_t status = stoppedFirst ? -1 : runner.run(ns::URL::fileURLWithPath(executable), arguments);
            bool stillCurrent = false;
            {
                std::lock_guard lock(state->mutex);
                stillCurrent = state->current == run;
                // Deciding and clearing under one lock means that either this block reports the
                // end or the one who stops the run takes it, never both.
                if (stillCurrent) state->current = nullptr;
                run->RemoveFiles();
                // A run that will report stays active until its function has returned, so the
                // destructor waits for that call too.
                if (!stillCurrent) state->Finished(run);
            }
            REBOOT_LOG(BXLogLevelInfo, "Reboot prompt %p returned status %d %@", static_cast<const void*>(&runner),
                       status, runner.errorOutResult().value_or(std::string()));
            if (!stillCurrent) return;
            // The exit reason counts only for a status of 0 or more; a negative status becomes an
            // error through the default case.
            const reboot::TidewakeExitCode code = ExitCodeForStatus(status, status >= 0 && runner.exitReason() == 2);
            REBOOT_LOG(BXLogLevelVerbose, "calling completion handler with result code %d", static_cast<int>(code));
            {
                std::lock_guard lock(state->mutex);
                state->reporting = std::this_thread::get_id();
            }
            // Called without the mutex, because the function may stop a prompt or destroy the
            // object, and both take the same mutex.
            if (function) function(code);
            std::lock_guard lock(state->mutex);
            state->reporting = {};
            state->Finished(run);
        });
    return kLaunched;
}

// Does not wait for the tool to end, and the stopped run's function is not called. Without a
// current run it does nothing.
void RebootLocksImpl::TerminateTidewake() {
    std::lock_guard lock(state_->mutex);
    if (std::shared_ptr<Run> run = std::exchange(state_->current, nullptr)) {
        REBOOT_LOG(BXLogLevelDebug, "Terminating reboot prompt %p.", static_cast<const void*>(run->runner.get()));
        run->runner->sendSignal(SIGHUP);
        run->RemoveFiles();
    }
}

// Returns a copy in which policy part names are replaced by the paths of temporary files; an empty
// name stays empty. The files belong to the run, which must remove them.
reboot::RebootOptions RebootLocksImpl::ResolvePromptCustomizationFiles(const reboot::RebootOptions& options, Run& run) {
    reboot::RebootOptions resolved = options;
    try {
        if (!options.customStringsFile.empty()) {
            run.stringsFile = LoadPolicyPartIntoTempFile(options.customStringsFile, "strings", ".json");
            REBOOT_LOG(BXLogLevelVerbose, "Created custom reboot strings file at %s", run.stringsFile);
            resolved.customStringsFile = run.stringsFile;
        }
        if (!options.customIconFile.empty()) {
            run.iconFile =
                LoadPolicyPartIntoTempFile(options.customIconFile, "icon", PlainExtension(options.customIconFile));
            REBOOT_LOG(BXLogLevelVerbose, "Created custom reboot icon file at %s", run.iconFile);
            resolved.customIconFile = run.iconFile;
        }
    } catch (...) {
        // If the icon fails after the strings file was made, that first file must not stay behind.
        run.RemoveFiles();
        throw;
    }
    return resolved;
}

std::string RebootLocksImpl::LoadPolicyPartIntoTempFile(const std::string& partName, const std::string& tag,
                                                        const std::string& extension) {
    // Read before a file is created, so a read that throws leaves nothing on disk.
    const std::vector<uint8_t> bytes = seams_.readPolicyPart(partName);
    // Root writes into a folder every user may write to: only a new name of its own, never through a
    // link, readable by the user the prompt runs as.
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const std::string path =
            (fs::path(places_.temporaryFolder) /
             (Prefix(places_.manufacturerId, tag) +
              (seams_.newFileId ? seams_.newFileId() : pk::CGuid::Generate().ToString('D')) + extension))
                .string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Only a taken name is worth another try with a new id; other errors would come back,
            // so they throw at once.
            if (errno == EEXIST) continue;
            throw pk::CInvalidOperationException(
                pk::CString::Format("Unable to create file at \"%s\": %s", path.c_str(), std::strerror(errno)),
                "LoadPolicyPartIntoTempFile", __FILE__, __LINE__);
        }
        // The umask can narrow the mode given to open: 0644 under umask 077 becomes 0600, which
        // the prompt's user could not read. Setting it on the descriptor avoids that.
        const bool written = ::fchmod(fd, 0644) == 0 && WriteAll(fd, bytes);
        const int error = errno;
        if (::close(fd) != 0 || !written) {
            ::unlink(path.c_str());
            throw pk::CInvalidOperationException(
                pk::CString::Format("Error writing to file at \"%s\": %s", path.c_str(), std::strerror(error)),
                "LoadPolicyPartIntoTempFile", __FILE__, __LINE__);
        }
        // From here the file is the caller's to remove.
        return path;
    }
    throw pk::CInvalidOperationException("Failed to create temp file", "LoadPolicyPartIntoTempFile", __FILE__,
                                         __LINE__);
}

void RebootLocksImpl::RemoveStaleFiles() const {
    // Without an id the prefix would be just ".reboot.strings_", which names no particular
    // installation.
    if (places_.manufacturerId.empty()) return;
    DIR* folder = ::opendir(places_.temporaryFolder.c_str());
    if (!folder) return;
    const std::string prefixes[] = {Prefix(places_.manufacturerId, "strings"), Prefix(places_.manufacturerId, "icon")};
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        bool ours = false;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        for (const std::string& prefix : prefixes) ours = ours || name.rfind(prefix, 0) == 0;
        struct stat info {};
        // Another account's file of the same name is not ours to remove, nor is anything but a plain file.
        if (!ours || ::fstatat(::dirfd(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        // Removal goes through the open folder, the same one the file was examined in, even if its
        // path changes meanwhile.
        if (::unlinkat(::dirfd(folder), name.c_str(), 0) == 0)
            REBOOT_LOG(BXLogLevelInfo, "Removed a reboot prompt file left behind: %s", name);
    }
    ::closedir(folder);
}

}  // namespace ak::RebootControl
