// Engine package installation, removal and the cancellation of running jobs.
#include "qvagentd/Updater/EnginePackages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/DiagnosticEvents.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/SignatureValidation/SignatureValidation.h"
#include "Mac/Common/Utility/DiskImageManager.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/Updater/Updater.h"

// Macros rather than functions, so that file, line and function name are those of the calling
// place.
#define PACKAGE_LOG(level, ...) writeToLog(BXLogCategoryUpdate, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define PACKAGE_TRACE(marker, ...) \
    writeTraceToLog(BXLogCategoryUpdate, marker, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace fs = std::filesystem;
using ak::diagnostics::AgentStatus;
using ak::diagnostics::DiaFailureType;

namespace {

// Modes given to informSingleEngine before an engine is installed or removed, while its service
// may still be running.
constexpr int32_t kInformInstall = 0;
constexpr int32_t kInformRemove = 1;
constexpr int32_t kDownloadStrategy = 1;

ns::ErrorPtr ErrorOf(const std::error_code& ec) {
    return ns::Error::make(ns::NSPOSIXErrorDomain, ec.value(), ec.message());
}

std::string Describe(const ns::ErrorPtr& error) { return error ? error->localizedDescription() : "unknown error"; }

// "<key>.<upper-case UUID>": a temporary folder of the key.
bool IsTemporaryFolderOf(const std::string& name, const std::string& manifestKey) {
    // 37 is the dot and the 36 characters of a UUID: for the key "scan" the name must have 41
    // characters. The length is compared first, which also makes the index of the dot valid, and
    // "scan.restore" with its 12 characters drops out here.
    if (name.size() != manifestKey.size() + 37 || name.compare(0, manifestKey.size(), manifestKey) != 0 ||
        name[manifestKey.size()] != '.')
        return false;
    const auto id = ns::UUID::fromString(name.substr(manifestKey.size() + 1));
    // Parsing alone could accept other spellings of a UUID; comparing it with its own text form
    // admits only the one installFromFolder writes.
    return id && id->UUIDString() == name.substr(manifestKey.size() + 1);
}

// Compares the text of the paths only, so both have to be resolved beforehand. Whole components
// count: /e/a/b lies within /e/a, while /e/ab gives "../ab" and does not. The root itself gives
// "." and counts as within.
bool IsWithin(const fs::path& path, const fs::path& root) {
    const auto relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// Copies the tree as it stands: modes kept, links as links, no owner taken over. Folders are made
// writable for the copy and given their mode afterwards.
ns::ErrorPtr CopyTree(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return ns::Error::posix(errno);
    const mode_t mode = st.st_mode & 07777;
    // Handled before the other kinds: the link is made anew with the same target text, whether or
    // not that target exists. Where it leads is judged later by ChangeOwnership.
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const auto target = fs::read_symlink(from, ec);
        if (!ec) fs::create_symlink(target, to, ec);
        return ec ? ErrorOf(ec) : nullptr;
    }
    if (S_ISREG(st.st_mode)) {
        std::error_code ec;
        // With no copy options an existing target is an error, so nothing is overwritten.
        if (!fs::copy_file(from, to, fs::copy_options::none, ec) || ec)
            return ErrorOf(ec ? ec : std::make_error_code(std::errc::io_error));
        return ::chmod(to.c_str(), mode) == 0 ? nullptr : ns::Error::posix(errno);
    }
    // Devices, sockets and pipes are refused with EINVAL, which fails the whole copy.
    if (!S_ISDIR(st.st_mode))
        return ns::Error::make(ns::NSPOSIXErrorDomain, EINVAL, from.string() + " is no file, folder or link");
    // A source folder of mode 0555 could otherwise not be filled by its owner without special
    // rights. The source's mode is set once all entries are in.
    if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return ns::Error::posix(errno);
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
        if (auto error = CopyTree(it->path(), to / it->path().filename())) return error;
    // An error while listing ends the loop like the last entry does; without this test a half-read
    // folder would pass for a complete copy.
    if (ec) return ErrorOf(ec);
    return ::chmod(to.c_str(), mode) == 0 ? nullptr : ns::Error::posix(errno);
}

// A rename, so the tree changes its name in one step instead of being copied. It works within one
// file system, and it fails when the target is a folder that is not empty.
ns::ErrorPtr MoveItem(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? nullptr : ns::Error::posix(errno);
}

// A folder or a link (never followed); false for anything else or nothing.
bool IsRealFolder(const fs::path& path) {
    // A symbolic link gives false too, even one that points to a folder, because lstat describes
    // the link and not its target.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Sets just the diagnostics store and the telemetry queue, the two members the constructor insists
// on. The engines folder and the hooks are left for the caller to fill in.
EnginePackagesParts EnginePackagesParts::platform() {
    EnginePackagesParts parts;
    parts.diagnostics = &pk::CConfigurationStore::GetLowIntegrityStore();
    parts.telemetry = ak::diagnostics::CTelemetryDataManager();
    return parts;
}

// Only the two stores are required here. A missing or relative engines folder is accepted and
// refused later by each operation that would build a path from it.
EnginePackages::EnginePackages(EnginePackagesParts parts) : parts_(std::move(parts)) {
    if (!parts_.diagnostics || !parts_.telemetry)
        throw std::invalid_argument("The engine packages have no diagnostics store or telemetry queue");
    engines_ = parts_.enginesFolder;
}

// Names the stage just finished to the optional hook. An installation that replaces an engine
// passes "signature", "mount", "rollback", "temporary", "copy", "ownership", "move" and "cleanup"
// in this order.
void EnginePackages::step(std::string_view name) const {
    if (parts_.afterStep) parts_.afterStep(name);
}

// The dereference relies on the constructor, which throws when the store is missing.
pk::CConfigurationStore& EnginePackages::diagnostics() const { return *parts_.diagnostics; }

ak::diagnostics::CTelemetryDataManager EnginePackages::telemetry() const { return *parts_.telemetry; }

// On true the path is a real folder, owned by root, with mode 0755. An existing folder of root's
// keeps its contents; anything else at the path is deleted and made anew. The parent folder must
// exist, since mkdir makes one level.
bool EnginePackages::ensureRootFolder(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && st.st_uid == 0) {
            if ((st.st_mode & 07777) != 0755 && ::chmod(folder.c_str(), 0755) != 0) return false;
            return true;
        }
        // Another account's folder, a link or a file: what is in it is not trusted.
        PACKAGE_LOG(BXLogLevelWarning, "Replacing %@: not a folder of root's", folder.string());
        std::error_code ec;
        // For a symbolic link this deletes the link and leaves its target alone.
        fs::remove_all(folder, ec);
        if (ec) return false;
    }
    // EEXIST is let through because something may have appeared at the path meanwhile; the checks
    // that follow decide whether it is acceptable.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    // The mode is set explicitly because mkdir applies the umask: under 077 the new folder would
    // have mode 0700.
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           ::chmod(folder.c_str(), 0755) == 0;
}

// Gives the tree to the owner and group, clears the mode bits that must not stay and refuses links
// leading out of `within`, which is passed down unchanged. It stops at the first error, so part of
// the tree may already be changed; the caller discards the staged copy then.
ns::ErrorPtr EnginePackages::ChangeOwnership(const fs::path& path, uint32_t owner, uint32_t group,
                                             const fs::path& within) {
    // lchown changes a link itself, not the file it points to. The mode is read afterwards because
    // a change of owner can clear bits in it.
    if (::lchown(path.c_str(), owner, group) != 0) return ns::Error::posix(errno);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return ns::Error::posix(errno);
    if (S_ISLNK(st.st_mode)) {
        // Resolved as it stands in the staged tree: a chain of links that leaves it is caught too.
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        // A relative target starts from the link's own folder, and weakly_canonical also accepts a
        // target that does not exist.
        const fs::path resolved = fs::weakly_canonical(target.is_absolute() ? target : path.parent_path() / target, ec);
        const fs::path root = ec ? fs::path() : fs::canonical(within, ec);
        // In the staged folder /e/K.UUID/K, a link lib/cur to ../v2 resolves to /e/K.UUID/K/v2 and
        // passes; ../../x resolves to /e/K.UUID/x and is refused. An absolute link to the later
        // place /e/K/v2 is refused as well, since the tree does not stand there yet.
        if (ec || (resolved != root && !IsWithin(resolved, root)))
            return ns::Error::make(ns::NSPOSIXErrorDomain, ELOOP,
                                   "the symbolic link " + path.filename().string() + " leads out of the engine folder");
        return nullptr;
    }
    // Code run as root: no other account may change it, and nothing gains another's rights.
    const mode_t mode = st.st_mode & 07777;
    // Mode 04775 becomes 0755: the set-user-ID bit and the group's write bit go, read and execute
    // stay.
    const mode_t safe = mode & ~(S_IWGRP | S_IWOTH | S_ISUID | S_ISGID);
    if (safe != mode && ::chmod(path.c_str(), safe) != 0) return ns::Error::posix(errno);
    if (!S_ISDIR(st.st_mode)) return nullptr;
    std::error_code ec;
    // The entries are collected first, so the folder is closed before the recursion and a deep
    // tree does not hold one open folder per level.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return ErrorOf(ec);
    for (const auto& entry : entries)
        if (auto error = ChangeOwnership(entry, owner, group, within)) return error;
    return nullptr;
}

// Tidies up after an installation of this key that was cut off. If the engine folder is gone and
// its ".restore" copy is there, the copy is moved back; then the key's temporary folders are
// deleted. Must run under the lock and before a new temporary folder is made, since that one would
// match too.
void EnginePackages::recoverInterrupted(const std::string& manifestKey) {
    const fs::path engineFolder = engines_ / manifestKey;
    const fs::path rollback = engines_ / (manifestKey + ".restore");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(engineFolder)) && IsRealFolder(rollback)) {
        if (auto error = MoveItem(rollback, engineFolder))
            PACKAGE_LOG(BXLogLevelError, "Failed to restore %@ from %@: %@", manifestKey, rollback.string(),
                        Describe(error));
        else
            PACKAGE_LOG(BXLogLevelInfo, "Restored %@ from an interrupted installation", manifestKey);
    }
    for (fs::directory_iterator it(engines_, ec), end; !ec && it != end; it.increment(ec)) {
        // Only this key's folders are touched: for "scan", the folder "scan2.<UUID>" belongs to
        // another engine and stays.
        if (!IsTemporaryFolderOf(it->path().filename().string(), manifestKey)) continue;
        // A separate error code, so a folder that cannot be deleted does not end the loop over the
        // others.
        std::error_code removeError;
        fs::remove_all(it->path(), removeError);
    }
}

// Moves the present installation aside, builds the new one in a private temporary folder, then
// renames it into place. On a failure it tries to move the previous one back. Returns whether the
// new version is in place. The source is only read, and the caller unloads the engine's services
// beforehand.
bool EnginePackages::installFromFolder(const fs::path& source, const std::string& manifestKey,
                                       const std::string& engineName) {
    // installEnginePackage already holds this lock when it calls here, so the lock has to allow
    // the same thread to take it again.
    std::lock_guard guard(lock_);
    // Without an engines folder a key would name a folder of the working directory.
    if (!engines_.is_absolute() || !ak::policy::CEngineCollection::IsValidManifestKey(manifestKey)) {
        PACKAGE_LOG(BXLogLevelError, "Unable to install/update engine %@ (%@): no engine folder for it", manifestKey,
                    engineName);
        return false;
    }
    const fs::path engineFolder = engines_ / manifestKey;
    const fs::path rollback = engines_ / (manifestKey + ".restore");
    // For the key "scan" the names are scan.restore, scan.<UUID> and scan.<UUID>/scan. All of them
    // lie in the engines folder beside the engine itself, so the moves are renames within one
    // folder tree.
    const fs::path temporary = engines_ / (manifestKey + "." + ns::UUID::random().UUIDString());
    const fs::path staged = temporary / engineFolder.filename();
    // Has to come before the rollback folder is deleted: after an interrupted installation that
    // folder can hold the only copy of the engine.
    recoverInterrupted(manifestKey);

    std::error_code ec;
    fs::remove_all(rollback, ec);
    ns::ErrorPtr failure;
    bool movedAside = false;
    // Each return leaves `failure` set and leads to the rollback and cleanup after the lambda;
    // reaching its end leaves it null, which means success.
    [&] {
        if (fs::exists(fs::symlink_status(engineFolder))) {
            PACKAGE_LOG(BXLogLevelDebug, "Creating rollback directory at %@", rollback.string());
            // From here until the staged folder is moved into place there is no engine folder
            // under the key. This is the state recoverInterrupted mends when the process ends in
            // between.
            if ((failure = MoveItem(engineFolder, rollback))) {
                PACKAGE_LOG(BXLogLevelError, "Error creating rollback folder %@: %@", rollback.string(),
                            Describe(failure));
                return;
            }
            movedAside = true;
            step("rollback");
        }
        PACKAGE_LOG(BXLogLevelDebug, "Creating temporary install directory at %@", staged.string());
        // Private from the start: made 0700 and root's before anything is copied in.
        if (::mkdir(temporary.c_str(), 0700) != 0 || ::chown(temporary.c_str(), 0, 0) != 0 ||
            ::chmod(temporary.c_str(), 0700) != 0) {
            // Taken before the log call, which might change errno.
            failure = ns::Error::posix(errno);
            PACKAGE_LOG(BXLogLevelError, "Error creating temporary install directory at %@: %@", temporary.string(),
                        Describe(failure));
            return;
        }
        step("temporary");
        PACKAGE_LOG(BXLogLevelDebug, "Copying engine files to temporary install directory at %@", staged.string());
        if ((failure = CopyTree(source, staged))) {
            PACKAGE_LOG(BXLogLevelError, "Error copying engine files %@ -> %@: %@", source.string(), staged.string(),
                        Describe(failure));
            return;
        }
        step("copy");
        PACKAGE_LOG(BXLogLevelDebug, "Change ownership of temporary engine installation.");
        // The staged folder is its own limit for links. Owner, modes and links are settled before
        // the move, so the engine folder does not appear under its final name with the source's
        // owners or modes.
        if ((failure = ChangeOwnership(staged, 0, 0, staged))) {
            PACKAGE_LOG(BXLogLevelError, "Error changing ownership of engine files at %@: %@", staged.string(),
                        Describe(failure));
            return;
        }
        step("ownership");
        PACKAGE_LOG(BXLogLevelDebug, "Moving engine installation into place.");
        // The name is free at this point, and the rename makes the complete tree appear at once.
        if ((failure = MoveItem(staged, engineFolder))) {
            PACKAGE_LOG(BXLogLevelError, "Error moving engine installation into place %@ -> %@: %@", staged.string(),
                        engineFolder.string(), Describe(failure));
            return;
        }
        step("move");
        PACKAGE_LOG(BXLogLevelInfo, "Successfully installed %@", engineName);
    }();

    // Becomes true when the previous installation was moved aside, could not be moved back and
    // still stands at the rollback path. A first installation has none, so movedAside is false and
    // nothing is kept.
    bool keepRollback = false;
    if (failure) {
        PACKAGE_LOG(BXLogLevelError, "Unable to install/update engine %@ (%@) because %@. Attempting roll back.",
                    manifestKey, engineName, Describe(failure));
        fs::remove_all(engineFolder, ec);
        if (auto error = MoveItem(rollback, engineFolder)) {
            PACKAGE_LOG(BXLogLevelError, "Failed to roll back %@ from last successful installation because %@",
                        engineName, Describe(error));
            // The only copy of the previous installation: the next installation of the key moves it back.
            keepRollback = movedAside && IsRealFolder(rollback);
            if (keepRollback)
                PACKAGE_LOG(BXLogLevelError, "Keeping the previous installation of %@ at %@", manifestKey,
                            rollback.string());
        } else {
            PACKAGE_LOG(BXLogLevelInfo, "Successfully rolled back %@ from last successful installation", engineName);
        }
    }
    if (!keepRollback) fs::remove_all(rollback, ec);
    // After a success this holds no engine files any more, as the staged folder was moved out;
    // after a failure it deletes what was copied.
    fs::remove_all(temporary, ec);
    step("cleanup");
    return !failure;
}

// Checks the downloaded image, mounts it, unloads the engine's services, installs from the volume
// and loads the services again. False covers every refusal and failure, with the reason left to
// the log. The image file is deleted at the end in each case, so the caller cannot try again with
// it.
bool EnginePackages::installEnginePackage(const EngineUpdatePackageDetails& details) {
    PACKAGE_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    std::lock_guard guard(lock_);
    const ns::URL* url = details.packageURL.url();
    const std::string manifestKey = details.manifestKey.string() ? *details.manifestKey.string() : std::string();
    const std::string engineName = details.engineName.string() ? *details.engineName.string() : std::string();
    bool installed = false;
    // The early returns inside lead to the deletion of the package file below instead of leaving
    // the method.
    [&] {
        if (!url) return;
        const auto imageDetails = Updater::extractDiskImageDetails(*url);
        // The details read from the image are compared with those expected for the engine before
        // the signature is checked.
        if (!Updater::validatePackage(imageDetails, details)) return;
        // The key becomes a path below.
        if (!ak::policy::CEngineCollection::IsValidManifestKey(manifestKey) || !engines_.is_absolute()) {
            PACKAGE_LOG(BXLogLevelError, "Refusing to install %@: not a key that can name a folder", manifestKey);
            return;
        }
        PACKAGE_LOG(BXLogLevelInfo, "Attempting installation of %@ (%@).", manifestKey, engineName);
        // Comes before the engine is told and before the image is mounted, so a package with an
        // invalid signature disturbs neither the engine nor the mount point.
        if (!SignatureValidation::isSignatureValid(details)) return;
        step("signature");
        if (parts_.informSingleEngine) parts_.informSingleEngine(manifestKey, kInformInstall);

        const fs::path mountPoint = this->mountPoint();
        auto manager = DiskImageManager::init(*url);
        // A volume an interrupted installation left mounted goes first.
        struct stat point {};
        struct stat parent {};
        // A folder whose device number differs from its parent's is the root of a mounted volume.
        // With equal numbers it is a plain folder and needs no ejecting.
        if (::lstat(mountPoint.c_str(), &point) == 0 && S_ISDIR(point.st_mode) &&
            ::stat(mountPoint.parent_path().c_str(), &parent) == 0 && point.st_dev != parent.st_dev) {
            PACKAGE_LOG(BXLogLevelInfo, "Ejecting the volume left at %@", mountPoint.string());
            manager->ejectTask(mountPoint.string());
        }
        // Done after the eject, so that the folder underneath is prepared and not the root of a
        // volume left there.
        if (!ensureRootFolder(mountPoint)) {
            PACKAGE_LOG(BXLogLevelError, "Unable to prepare the mount point %@", mountPoint.string());
            return;
        }
        // The services are still loaded at this point, so an image that cannot be mounted leaves
        // the running engine as it was.
        if (!manager->mount(ns::URL::fileURLWithPath(mountPoint.string()))) return;
        step("mount");
        const fs::path engineFolder = engines_ / manifestKey;
        if (parts_.launchdJobs)
            parts_.launchdJobs->reconcileServices(ns::URL::fileURLWithPath(engineFolder.string()), true);
        // The files are copied off the volume, so it can be ejected right after, whatever the
        // result.
        installed = installFromFolder(mountPoint, manifestKey, engineName);
        manager->eject();
        // Applies to the new version and equally to a previous one that was moved back, so a
        // failed update does not leave the old engine unloaded. Without a folder there is nothing
        // to load.
        if (parts_.launchdJobs && IsRealFolder(engineFolder))
            parts_.launchdJobs->reconcileServices(ns::URL::fileURLWithPath(engineFolder.string()), false);
    }();
    if (url) {
        std::error_code ec;
        fs::remove(url->path(), ec);
    }
    PACKAGE_TRACE(BXTraceFunctionMarkerLeave, nullptr);
    return installed;
}

// Downloads the package of one engine and hands it to installEnginePackage. Failures after the
// manifest lookup become a diagnostic, a history record and a telemetry event rather than an
// exception, and the return value tells whether the engine was installed.
bool EnginePackages::downloadAndInstallEnginePackage(const ak::policy::CEngine& engine, const std::string& manifestKey,
                                                     const ak::manifest::CManifest& manifest) {
    PACKAGE_TRACE(BXTraceFunctionMarkerEnter, "%@", manifestKey);
    std::lock_guard guard(lock_);
    // A key the manifest lacks raises here, before anything is downloaded: callers check first.
    const ak::manifest::CManifestItem item = manifest.GetItem(manifestKey).value();
    const std::string& version = item.version;
    bool installed = false;
    std::string message;
    std::optional<std::string> downloaded;
    // Empty when something threw before or during the download; otherwise its error code tells a
    // failed download from a finished one. The three branches below depend on this difference.
    std::optional<pk::CDownloadResult> result;
    try {
        if (!ak::policy::CEngineCollection::IsValidManifestKey(manifestKey) || !engines_.is_absolute())
            throw std::runtime_error("the manifest key cannot name an engine folder");
        fs::create_directories(engines_ / "Cache");
        if (!ensureRootFolder(downloadFolder())) throw std::runtime_error("the download folder cannot be made root's");
        if (!parts_.agentDownload) throw std::runtime_error("no agent download");
        result = parts_.agentDownload->DownloadAgentManagedFile(manifestKey, manifest, kDownloadStrategy,
                                                                downloadFolder().string(), "");
        // Noted before the error code is looked at, so the file of a failed download is deleted at
        // the end too.
        if (!result->downloadedFile.empty()) downloaded = result->downloadedFile;
    } catch (const pk::CException& e) {
        PACKAGE_LOG(BXLogLevelError, "%s", e.what());
        message = "Engine install failed: download error: " + e.GetExceptionMessage();
    } catch (const std::exception& e) {
        PACKAGE_LOG(BXLogLevelError, "%s", e.what());
        message = std::string("Engine install failed: runtime error: ") + e.what();
    } catch (...) {
        PACKAGE_LOG(BXLogLevelError, "unknown exception");
        message = "Engine install failed: unknown error";
    }
    if (!result) {
        // Reported as a download problem even when the cause lay before the transfer, such as a
        // key that cannot name a folder.
        AgentStatus::UpdateDiagnostics(DiaFailureType::DIA_COMPONENT_DOWNLOAD, manifestKey, diagnostics());
    } else if (result->errorCode != 0) {
        message = "Engine install failed: download error (" + std::to_string(result->errorCode) + ")";
        AgentStatus::UpdateDiagnostics(DiaFailureType::DIA_COMPONENT_DOWNLOAD, manifestKey, diagnostics());
    } else {
        // An exception from the installation is turned into a message here, so the deletion of the
        // file, the history record and the event below still take place.
        try {
            EngineUpdatePackageDetails details;
            details.manifestKey = ns::Value(manifestKey);
            details.packageURL = ns::Value(ns::URL::fileURLWithPath(result->downloadedFile));
            details.engineName = ns::Value(Updater::helperFormEngineName(engine));
            details.signerInfo = ns::Value(Updater::extractSignerInfo(engine.signerInfo));
            // The version from the manifest, against which the image's own details are checked.
            details.version = ns::Value(version);
            installed = installEnginePackage(details);
            // installEnginePackage answers only true or false; the particular cause is in the log,
            // not in the event.
            if (!installed) message = "Unknown install error";
        } catch (const std::exception& e) {
            PACKAGE_LOG(BXLogLevelError, "%s", e.what());
            message = std::string("Engine install failed: ") + e.what();
        } catch (...) {
            PACKAGE_LOG(BXLogLevelError, "unknown exception");
            message = "Engine install failed: unknown error";
        }
        if (!installed)
            AgentStatus::UpdateDiagnostics(DiaFailureType::DIA_COMPONENT_INSTALL, manifestKey, diagnostics());
    }
    // Whatever the outcome, no package file stays in the shared download folder.
    if (downloaded) {
        // installEnginePackage has usually deleted the file already. Removing a file that is gone
        // is no error, and the call with an error code does not throw.
        std::error_code ec;
        fs::remove(*downloaded, ec);
    }
    // Failed attempts are recorded as well, with `installed` false, under the version that was
    // tried.
    if (parts_.history)
        parts_.history->addToHistory(
            InstallationHistoryRecord::recordWithManifestKey(manifestKey, version, installed, item.description));
    if (installed) {
        ak::diagnostics::AddPackageInstallSuccessEvent(manifestKey, version, telemetry());
        PACKAGE_TRACE(BXTraceFunctionMarkerLeave, "%@", "True");
    } else {
        ak::diagnostics::AddPackageInstallFailureEvent(message, manifestKey, version, telemetry());
        PACKAGE_LOG(BXLogLevelError, "Skipping installation of %@. %@", manifestKey, message);
        PACKAGE_TRACE(BXTraceFunctionMarkerLeave, "%@", "False");
    }
    return installed;
}

// Tells the engine, unloads its services, deletes its folder and answers "Removed" or "Not
// removed". The folder goes last, so the services are unloaded while their files are still there.
std::string EnginePackages::removeEnginePackage(const std::string& manifestKey) {
    std::lock_guard guard(lock_);
    if (!ak::policy::CEngineCollection::IsValidManifestKey(manifestKey) || !engines_.is_absolute()) {
        PACKAGE_LOG(BXLogLevelError, "Failed to remove %@ because it cannot name an engine folder", manifestKey);
        return "Not removed";
    }
    const fs::path engineFolder = engines_ / manifestKey;
    // No folder counts as removed already: no engine is told and no event is sent.
    if (!IsRealFolder(engineFolder)) return "Removed";
    if (parts_.informSingleEngine) parts_.informSingleEngine(manifestKey, kInformRemove);
    if (parts_.launchdJobs)
        parts_.launchdJobs->reconcileServices(ns::URL::fileURLWithPath(engineFolder.string()), true);
    std::error_code ec;
    fs::remove_all(engineFolder, ec);
    if (ec) {
        const std::string why = ErrorOf(ec)->localizedDescription();
        PACKAGE_LOG(BXLogLevelError, "Failed to remove %@ because %@", manifestKey, why);
        ak::diagnostics::AddPackageUninstallFailureEvent("Remove engine failed: " + why, manifestKey, "", telemetry());
        return "Not removed";
    }
    PACKAGE_LOG(BXLogLevelInfo, "Successfully removed %@", manifestKey);
    // Reached only when the whole folder is gone. After a failed deletion the record stays, so the
    // engine still counts as installed and a later run can try the removal again.
    if (parts_.history) parts_.history->removeFromHistory(manifestKey, false);
    ak::diagnostics::AddPackageUninstallSuccessEvent(manifestKey, "", telemetry());
    return "Removed";
}

void EnginePackages::removePackagesForPlatformUpgrade(const ak::policy::CPolicy& policy) {
    removePackagesForPlatformUpgrade(policy.engines);
}

void EnginePackages::removePackagesForPlatformUpgrade(const ak::policy::CEngineCollection& engines) {
    // The set drops keys named twice, so each engine is removed once.
    const std::set<std::string> keys(engines.removeOnPlatformUpgradeKeys.begin(),
                                     engines.removeOnPlatformUpgradeKeys.end());
    // The answer is not used: an engine that cannot be removed does not keep the others from being
    // removed.
    for (const auto& key : keys) (void)removeEnginePackage(key);
}

void EnginePackages::cancelRunningJobs(const ak::policy::CPolicy& policy, bool forUninstall) {
    cancelRunningJobs(policy.engines, forUninstall);
}

// Picks the service engines to unload and one timeout for all jobs. Engines that may keep their
// operations are left out, except for an uninstall, which takes every service engine.
void EnginePackages::cancelRunningJobs(const ak::policy::CEngineCollection& engines, bool forUninstall) {
    std::set<std::string> keys;
    uint32_t timeout = 0;
    for (const auto& engine : engines.engines) {
        // The longest timeout of all engines counts, service or not: 30, 120 and 60 seconds give
        // 120. Without engines it is 0.
        timeout = std::max(timeout, engine.operationCancellationTimeoutSeconds);
        if (engine.executionType == ak::policy::ExecutionType::Service &&
            (forUninstall || !engine.leaveServiceEngineOperations))
            keys.insert(engine.manifestKey);
    }
    cancelRunningJobsAndUnloadEngines({keys.begin(), keys.end()}, timeout);
}

// Cancels the jobs first and unloads the service engines afterwards. The keys choose only what is
// unloaded; the cancellation covers all jobs.
void EnginePackages::cancelRunningJobsAndUnloadEngines(const std::vector<std::string>& manifestKeys,
                                                       double timeoutSeconds) {
    if (parts_.cancelAllJobs) {
        // Fractions are dropped, 2.9 becoming 2, negative values become 0 and larger ones stop at
        // INT32_MAX. The limits are applied before the cast, because converting a value out of
        // range is undefined.
        const double whole = std::trunc(timeoutSeconds);
        parts_.cancelAllJobs(whole > INT32_MAX ? INT32_MAX : (whole < 0 ? 0 : static_cast<int32_t>(whole)));
    }
    if (!parts_.launchdJobs || !engines_.is_absolute()) return;
    for (const auto& key : manifestKeys) {
        // An unusable key is passed over and the remaining ones are still unloaded.
        if (!ak::policy::CEngineCollection::IsValidManifestKey(key)) continue;
        const fs::path folder = engines_ / key;
        // A folder names no job of its own: its service engines are unloaded one by one.
        if (IsRealFolder(folder))
            parts_.launchdJobs->reconcileServices(ns::URL::fileURLWithPath(folder.string()), true);
    }
}
