#include "qvagentd/Publication/XPCSecurity.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "Common/AgentKit/policy/EngineSignerInfo.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Foundation/Bundle.h"
#include "Frameworks/Foundation/UserDefaults.h"
#include "Frameworks/Security/CodeSigning.h"
#include "Frameworks/XPC/MachServiceDeclarations.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/SignatureValidation/AgentTeamIdentifier.h"
#include "Mac/Common/SignatureValidation/SignatureValidation.h"
#include "Mac/Common/Utility/GroupMembership.h"
#include "Mac/Common/Utility/StopWatch.h"
#include "qvagentd/Publication/XPCSecuritySigningCache.h"

#define PEER_LOG(level, ...) writeToLog(BXLogCategoryXPCListeners, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

namespace fs = std::filesystem;

#ifdef BX_PEER_CHECK_TEST_EXCEPTION
// Only test builds know these: an installation of this manufacturer lets its test tool skip the area and
// allow-list steps (it must still be a valid agent program).
constexpr const char* kTestManufacturerID = "com.brellix.testing";
constexpr const char* kTestToolName = "qvagentd-testtool";
#endif

// What follows the last "/", as fs::path::filename gives it, without splitting the whole path.
std::string fileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether the path names a program at "<bundle>/Contents/MacOS/<program>" (folder names without case).
bool inContentsMacOS(std::string_view path) {
    // The last folder names, repeated separators counting as one as in fs::path.
    const auto parent = [](std::string_view& rest) {
        rest.remove_suffix(rest.size() - std::min(rest.size(), rest.find_last_not_of('/') + 1));
        const size_t slash = rest.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        rest.remove_suffix(name.size());
        return name;
    };
    if (path.empty() || path.back() == '/') return false;
    parent(path);  // the program
    return equalIgnoringCase(parent(path), "MacOS") && equalIgnoringCase(parent(path), "Contents");
}

std::string trueFalse(bool value) { return value ? "true" : "false"; }

// The folder of the bundle's XPC services, when the program runs from a bundle.
std::optional<std::string> xpcServicesFolderOf(const fs::path& program) {
    if (program.parent_path().filename() != "MacOS" || program.parent_path().parent_path().filename() != "Contents")
        return std::nullopt;
    return (program.parent_path().parent_path() / "XPCServices").string();
}

// The engines folder as a directory path, worked out again only when the configured folder changes (a
// relative one, against the current directory, every time).
std::string enginesDirectory(const ns::URL& folder) {
    struct Known {
        std::mutex lock;
        std::string url;
        std::string directory;
    };
    static auto* const known = new Known;  // peer checks run until the end
    {
        const std::lock_guard hold(known->lock);
        if (!known->url.empty() && known->url == folder.absoluteString()) return known->directory;
    }
    const std::string path = folder.path();
    if (!path.starts_with('/')) return fs::absolute(path).string();
    const std::lock_guard hold(known->lock);
    known->url = folder.absoluteString();
    known->directory = path;
    return path;
}

std::string errorDetail(const ns::ErrorPtr& error) { return error ? ns::Value(error->userInfo()).description() : "{}"; }

// A requirement's value as a quoted text, so that no identifier can add clauses of its own.
std::string quoted(const std::string& value) {
    std::string text = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + "\"";
}

// The running process as a code object: the pinned process when there is a pidfd.
sec::OSStatus copyGuest(const XPCSecurity::PeerProcess& process, sec::SecCodeRef* guest) {
    ns::Dictionary attributes{{std::string(sec::kSecGuestAttributePid), int64_t{process.pid}}};
    if (process.pidfd >= 0) attributes[std::string(sec::kSecGuestAttributeProcessDescriptor)] = int64_t{process.pidfd};
    const sec::OSStatus status =
        sec::SecCodeCopyGuestWithAttributes(nullptr, attributes, sec::kSecCSDefaultFlags, guest);
    return status == sec::errSecSuccess && !*guest ? sec::errSecCSNoSuchCode : status;
}

// The identifier the program's bundle gives it: a structured bundle's for its program, a flat folder's only
// for the program its Info.plist names.
std::optional<std::string> readBundleIdentifier(const ns::Bundle& bundle, const std::string& executablePath) {
    const fs::path program(executablePath);
    const bool structured = bundle.bundlePath() == program.parent_path().parent_path().parent_path();
    const ns::Dictionary info = bundle.infoDictionary();
    const auto text = [&](const char* key) -> const std::string* {
        const auto found = info.find(key);
        return found == info.end() ? nullptr : found->second.string();
    };
    // A folder of tools shares one flat Info.plist: it speaks only for the program it names.
    if (!structured) {
        const std::string* executable = text("CFBundleExecutable");
        if (!executable || *executable != program.filename().string()) return std::nullopt;
    }
    const std::string* identifier = text("CFBundleIdentifier");
    if (!identifier || identifier->empty()) return std::nullopt;
    return *identifier;
}

// What a file looked like when something was read from it. Any change of its content, mode, owner or
// links, and its replacement by another file, sets its ctime, which no user can choose; a stamp whose
// ctime is not yet older than the file system's timestamp granularity could still hide a second change,
// so only a settled stamp lets a result be reused.
struct FileStamp {
    bool regular = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileStamp& o) const {
        return regular == o.regular && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

FileStamp stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool settled(const FileStamp& stamp) {
    if (!stamp.regular) return true;  // a missing file changes into a present one, which has a new stamp
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t age = (int64_t(now.tv_sec) - int64_t(stamp.changed.tv_sec)) * 1'000'000'000 +
                        (int64_t(now.tv_nsec) - int64_t(stamp.changed.tv_nsec));
    return age >= 100'000'000;  // far above any file system's timestamp granularity
}

// Results read from files, reused while every file they were read from is unchanged. Any local user can
// make programs at new paths, so the number of entries is bounded: a full table starts again.
template <class Result, size_t kFiles>
class StampedResults {
public:
    using Stamps = std::array<FileStamp, kFiles>;
    std::optional<Result> find(const std::string& key, const Stamps& stamps) {
        const std::lock_guard hold(lock_);
        const auto found = entries_.find(key);
        if (found == entries_.end() || found->second.first != stamps) return std::nullopt;
        return found->second.second;
    }
    void store(const std::string& key, const Stamps& stamps, Result result) {
        if (!std::all_of(stamps.begin(), stamps.end(), settled)) return;
        const std::lock_guard hold(lock_);
        if (entries_.size() >= 1024 && !entries_.count(key)) entries_.clear();
        entries_[key] = {stamps, std::move(result)};
    }

private:
    std::mutex lock_;
    std::unordered_map<std::string, std::pair<Stamps, Result>> entries_;
};

// The account database's answer whether a user is an administrator, reused while its two files are
// unchanged and for a few seconds at most (the database may have sources other than those files).
bool cachedIsAdministrator(uid_t uid) {
    if (uid == 0) return GroupMembership::isConnectionAdmin(uid);
    struct Answer {
        bool admin = false;
        std::chrono::steady_clock::time_point asked;
    };
    static auto* const answers = new StampedResults<Answer, 2>;  // peer checks run until the end
    const std::array<FileStamp, 2> stamps{stampOf("/etc/passwd"), stampOf("/etc/group")};
    const std::string key = std::to_string(uid);
    const auto now = std::chrono::steady_clock::now();
    if (const auto answer = answers->find(key, stamps); answer && now - answer->asked < std::chrono::seconds(10))
        return answer->admin;
    const bool admin = GroupMembership::isConnectionAdmin(uid);
    answers->store(key, stamps, {admin, now});
    return admin;
}

// Where pidfds live in the pid file system, each process has an inode of its own that no later process
// gets (a reused pid has a new one): its start time, once read, is kept under that inode. Zero elsewhere.
dev_t pidFileSystem(int pidfd) {
    static const dev_t device = [pidfd] {
        struct statfs fs {};
        struct stat st {};
        constexpr decltype(fs.f_type) kPidFsMagic = 0x50494446;
        return ::fstatfs(pidfd, &fs) == 0 && fs.f_type == kPidFsMagic && ::fstat(pidfd, &st) == 0 ? st.st_dev
                                                                                                  : dev_t(0);
    }();
    return device;
}

struct KnownStartTimes {
    std::mutex lock;
    std::unordered_map<ino_t, uint64_t> byInode;
};

KnownStartTimes& knownStartTimes() {
    static auto* const known = new KnownStartTimes;  // peer checks run until the end
    return *known;
}

// The pidfd's inode in the pid file system, or 0 where pidfds live elsewhere.
ino_t pinnedInode(int pidfd) {
    if (pidfd < 0 || pidFileSystem(pidfd) == 0) return 0;
    struct stat st {};
    return ::fstat(pidfd, &st) == 0 && st.st_dev == pidFileSystem(pidfd) ? st.st_ino : 0;
}

// The identifier a process's bundle gave it, per process (its pid file system inode) and executable path: a
// process keeps the identity its first check proved against its signature, and a changed Info.plist applies
// to the processes started after it.
struct KnownIdentifiers {
    std::mutex lock;
    std::unordered_map<std::string, std::optional<std::string>> byProcessAndPath;
};

KnownIdentifiers& knownIdentifiers() {
    static auto* const known = new KnownIdentifiers;  // peer checks run until the end
    return *known;
}

bool stillRunning(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
}

}  // namespace

XPCSecurity::Installation XPCSecurity::Installation::of(const AgentContext& context) {
    const AgentConfiguration& configuration = context.configuration();
    Installation installation{.manufacturerId = configuration.manufacturerID(),
                              .binFolder = configuration.binFolder(),
                              .enginesFolder = configuration.enginesFolder(),
                              .xpcServicesFolder = xpcServicesFolderOf(context.programPath())};
    const auto defaults =
        installation.manufacturerId ? ns::UserDefaults::initWithSuiteName(*installation.manufacturerId) : nullptr;
    installation.traceConnections = defaults && defaults->boolForKey("TraceXPCConnections").value_or(false);
    return installation;
}

XPCSecurity::XPCSecurity(const std::shared_ptr<ns::NSXPCConnection>& connection, std::string requestedProtocol,
                         std::string serviceNameSuffix, bool isEngineSDKProtocol, const Installation& installation)
    : XPCSecurity(Peer{connection->processIdentifier(), connection->effectiveUserIdentifier(),
                       connection->peerExecutablePath(), connection->peerProcessDescriptor()},
                  std::move(requestedProtocol), std::move(serviceNameSuffix), isEngineSDKProtocol, installation) {}

XPCSecurity::XPCSecurity(const Peer& peer, std::string requestedProtocol, std::string serviceNameSuffix,
                         bool isEngineSDKProtocol, const Installation& installation)
    : isAdmin_(peer.pid > 0 && cachedIsAdministrator(peer.effectiveUserIdentifier)),
      isEngineSDKProtocol_(isEngineSDKProtocol),
      effectiveUserIdentifier_(peer.effectiveUserIdentifier),
      pidfd_(peer.pidfd),
      processInode_(pinnedInode(peer.pidfd)),
      requestedProtocol_(std::move(requestedProtocol)),
      manufacturerId_(installation.manufacturerId) {
    updateEndpointInfo(peer.pid, peer.executablePath, installation);
    if (installation.traceConnections) traceConnection(peer.effectiveUserIdentifier, serviceNameSuffix);
}

void XPCSecurity::traceConnection(uid_t uid, const std::string& serviceNameSuffix) const {
    PEER_LOG(BXLogLevelDebug, "%@ protocol %@ for service %@ called by %@ (pid %u, uid %u [%@], %@)",
             std::string(isEngineSDKProtocol_ ? "EngineSDK" : "Agent"), requestedProtocol_, serviceNameSuffix,
             endpointIdentifier_, unsigned(remoteProcessIdentifier_), unsigned(uid),
             std::string(isAdmin_ ? "admin" : "user"), endpointPath_);
}

void XPCSecurity::updateEndpointInfo(pid_t pid, const std::string& executablePath, const Installation& installation) {
    remoteProcessIdentifier_ = pid;
    if (executablePath.empty()) {
        PEER_LOG(BXLogLevelWarning, "Error getting executable path for pid %d: %s (%d)", int(pid), std::strerror(ESRCH),
                 ESRCH);
        return;
    }
    const auto& services = installation.xpcServicesFolder;
    isBinSandbox_ = (installation.binFolder && pathIsInsideDirectory(executablePath, *installation.binFolder)) ||
                    (services && pathIsInsideDirectory(executablePath, *services));
    if (installation.enginesFolder)
        isEngineSandbox_ = pathIsInsideDirectory(executablePath, enginesDirectory(*installation.enginesFolder));
    endpointPath_ = executablePath;

    endpointBundlePath_ = inContentsMacOS(executablePath)
                              ? fs::path(executablePath).parent_path().parent_path().parent_path().string()
                              : executablePath;
    endpointIdentifier_ = identifierOfProcess(executablePath).value_or(fileName(executablePath));
}

std::optional<std::string> XPCSecurity::identifierOfProcess(const std::string& executablePath) const {
    if (processInode_ == 0) return bundleIdentifierForExecutable(executablePath);
    auto& known = knownIdentifiers();
    const std::string key = std::to_string(processInode_) + ':' + executablePath;
    {
        const std::lock_guard hold(known.lock);
        if (const auto found = known.byProcessAndPath.find(key); found != known.byProcessAndPath.end())
            return found->second;
    }
    bool settledFiles = false;
    std::optional<std::string> identifier = bundleIdentifierForExecutable(executablePath, &settledFiles);
    // A file still being written could have given a wrong first answer: only a settled one stays.
    if (settledFiles) {
        const std::lock_guard hold(known.lock);
        if (known.byProcessAndPath.size() >= 4096) known.byProcessAndPath.clear();  // any user can start processes
        known.byProcessAndPath.emplace(key, identifier);
    }
    return identifier;
}

std::optional<std::string> XPCSecurity::bundleIdentifierForExecutable(const std::string& executablePath,
                                                                      bool* settledFiles) {
    // Read and parsed once per program while its bundle's information dictionary stays the same file with
    // the same content: a connection per call would otherwise parse it on every call.
    static auto* const identifiers = new StampedResults<std::optional<std::string>, 2>;
    const ns::Bundle bundle = ns::Bundle::bundleForProgramPath(executablePath);
    const std::array<FileStamp, 2> stamps{stampOf((bundle.bundlePath() / "Contents/Info.plist").string()),
                                          stampOf((bundle.bundlePath() / "Info.plist").string())};
    if (settledFiles) *settledFiles = std::all_of(stamps.begin(), stamps.end(), settled);
    if (auto identifier = identifiers->find(executablePath, stamps)) return std::move(*identifier);
    std::optional<std::string> identifier = readBundleIdentifier(bundle, executablePath);
    identifiers->store(executablePath, stamps, identifier);
    return identifier;
}

bool XPCSecurity::pathIsInsideDirectory(const std::string& path, const std::string& directory) {
    const std::string prefix = !directory.empty() && directory.back() == '/' ? directory : directory + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

const std::map<std::string, std::vector<std::string>>& XPCSecurity::validAgentProtocolCallers() {
    static const std::map<std::string, std::vector<std::string>> callers{
        {"XPCAgentCtl",
         {"com.brellix.qvagentctl", "com.brellix.qvtelemetryreporter", "com.brellix.WebServer",
          "com.brellix.DownloadService"}},
        {"XPCUpdater", {"com.brellix.qvagentupdater"}},
    };
    return callers;
}

std::shared_ptr<const XPCSecurity> XPCSecurity::madeUpPeer(bool isAdmin, bool isMqttService,
                                                           std::string requestedProtocol,
                                                           std::optional<std::string> executablePath,
                                                           std::optional<std::string> manufacturerId) {
    std::shared_ptr<XPCSecurity> record(new XPCSecurity);
    record->manufacturerId_ = std::move(manufacturerId);
    record->isAdmin_ = isAdmin;
    record->effectiveUserIdentifier_ = isAdmin ? 0 : 501;
    record->requestedProtocol_ = std::move(requestedProtocol);
    if (executablePath) {
        // Where the path lies decides the sandbox flags, and so the manifest key, as for a real peer.
        record->isEngineSandbox_ =
            engineManifestKeyFromExecutablePath(executablePath, record->manufacturerId_).has_value();
        record->endpointPath_ = std::move(*executablePath);
        return record;
    }
    record->isBinSandbox_ = true;
    record->endpointPath_ = isMqttService ? "/made-up/bin/qvmqtt" : "/made-up/bin/qvagentctl";
    return record;
}

int32_t XPCSecurity::callType() const {
    if (isBinSandbox_ && fileName(endpointPath_) == "qvmqtt") return 0;
    return isAdmin_ ? 1 : 2;
}

std::optional<std::string> XPCSecurity::engineManifestKey() const {
    return engineManifestKeyFromExecutablePath(endpointPath_, manufacturerId_);
}

std::optional<std::string> XPCSecurity::engineManifestKeyFromExecutablePath(const std::optional<std::string>& path,
                                                                            const std::optional<std::string>& id) {
    if (!path || !id) return std::nullopt;
    // "/usr/local/<manufacturer id>/BrellixAgent/Engines/<key>/<something>", compared without case.
    const std::string engines = "/usr/local/" + *id + "/BrellixAgent/Engines/";
    if (path->size() < engines.size() || !equalIgnoringCase(path->substr(0, engines.size()), engines))
        return std::nullopt;
    const size_t slash = path->find('/', engines.size());
    if (slash == std::string::npos || slash + 1 == path->size()) return std::nullopt;
    return path->substr(engines.size(), slash - engines.size());
}

std::string XPCSecurity::description() const {
    return "      Endpoint Path: " + endpointPath_ + "\nEndpoint Identifier: " + endpointIdentifier_ +
           "\n        Bin Sandbox: " + trueFalse(isBinSandbox_) +
           "\n     Engine Sandbox: " + trueFalse(isEngineSandbox_) + "\n       Run As Admin: " + trueFalse(isAdmin_) +
           "\n Requested Protocol: " + requestedProtocol_ + "\n";
}

bool XPCSecurity::shouldRefuseConnection(XPCSecuritySigningCache& cache) const {
    OCStopWatch watch("validityCheck for %@", BXLogCategoryXPCListeners, BXLogLevelDebug, 0, __func__, __FILE__,
                      __LINE__, endpointIdentifier_);
    const std::string name = fileName(endpointPath_);
    const int pid = remoteProcessIdentifier_;
    // Engines run as root (the daemon and launchd start them). Any other account controls the processes it
    // starts, signed or not (it can trace them or be handed their connections), so for these services the
    // account decides first and the signature only narrows further.
    if (isEngineSDKProtocol_ && effectiveUserIdentifier_ != 0) {
        PEER_LOG(BXLogLevelWarning,
                 "%@ (pid: %d, uid: %u, bundleId: %@) does not have permission to call Engine "
                 "Protocol from an account other than root at %@",
                 name, pid, unsigned(effectiveUserIdentifier_), endpointIdentifier_, endpointPath_);
        return true;
    }
    bool exempt = false;
#ifdef BX_PEER_CHECK_TEST_EXCEPTION
    if (manufacturerId_ == std::optional<std::string>(kTestManufacturerID) && name == kTestToolName) {
        PEER_LOG(BXLogLevelInfo, "Allowing the test tool at %@", endpointPath_);
        exempt = true;
    }
#endif
    if (!exempt) {
        if (!isBinSandbox_ && !isEngineSandbox_) {
            PEER_LOG(BXLogLevelWarning, "Blocking requests outside of sandboxed areas for pid %d, bundleId %@: %@", pid,
                     endpointIdentifier_, endpointPath_);
            return true;
        }
        if (isEngineSDKProtocol_) {
            if (isEngineSandbox_) {
                if (validateSignatureOfProcess(cache, {pid, pidfd_, processInode_}, kXPCSecurityCheckEngine,
                                               endpointIdentifier_, endpointPath_, manufacturerId_))
                    return false;
                PEER_LOG(BXLogLevelWarning, "%@ (pid: %d, bundleId: %@) is not a valid engine at %@", name, pid,
                         endpointIdentifier_, endpointPath_);
                return true;
            }
        } else {
            const auto& lists = validAgentProtocolCallers();
            const auto list = lists.find(requestedProtocol_);
            const bool permitted = list == lists.end() ? isBinSandbox_
                                                       : std::find(list->second.begin(), list->second.end(),
                                                                   endpointIdentifier_) != list->second.end();
            if (!permitted) {
                PEER_LOG(BXLogLevelWarning,
                         "%@ (pid: %d, bundleId: %@) does not have permission to call Agent Protocol from %@", name,
                         pid, endpointIdentifier_, endpointPath_);
                return true;
            }
        }
    }
    if (validateSignatureOfProcess(cache, {pid, pidfd_, processInode_}, kXPCSecurityCheckAgentBinary,
                                   endpointIdentifier_, endpointPath_, manufacturerId_))
        return false;
    PEER_LOG(BXLogLevelWarning, "%@ (pid: %d, bundleId: %@) is not a valid agent components at %@", name, pid,
             endpointIdentifier_, endpointPath_);
    return true;
}

std::optional<uint64_t> XPCSecurity::processStartTime(const PeerProcess& process) {
    if (process.pid <= 0) return std::nullopt;
    const ino_t inode = process.inode != 0 ? process.inode : pinnedInode(process.pidfd);
    if (inode != 0) {
        auto& known = knownStartTimes();
        std::optional<uint64_t> start;
        {
            const std::lock_guard hold(known.lock);
            if (const auto found = known.byInode.find(inode); found != known.byInode.end()) start = found->second;
        }
        if (start) return stillRunning(process.pidfd) ? start : std::nullopt;
    }
    // One read of the whole line (it is far shorter than the buffer); a longer one is not a stat line.
    char line[4096];
    const int fd = ::open(("/proc/" + std::to_string(process.pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ssize_t length;
    while ((length = ::read(fd, line, sizeof line)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (length <= 0 || size_t(length) == sizeof line) return std::nullopt;
    uint64_t start = 0;
    if (!ns::xpc::parseProcessStartTime(std::string_view(line, size_t(length)), start)) return std::nullopt;
    // Read through the pinned process: if it is still alive now, the pid was still its own when read.
    if (process.pidfd >= 0 && !stillRunning(process.pidfd)) return std::nullopt;
    if (inode != 0) {
        auto& known = knownStartTimes();
        const std::lock_guard hold(known.lock);
        if (known.byInode.size() >= 4096) known.byInode.clear();  // any local user can start processes
        known.byInode.emplace(inode, start);
    }
    return start;
}

bool XPCSecurity::validateSignatureOfProcess(XPCSecuritySigningCache& cache, const PeerProcess& process,
                                             const std::string& type, const std::string& bundleIdentifier,
                                             const std::string& executablePath,
                                             const std::optional<std::string>& manufacturerId) {
    const auto start = processStartTime(process);
    if (!start) {
        PEER_LOG(BXLogLevelWarning, "%@ (pid: %d, bundleId: %@) ended before it could be checked",
                 fileName(executablePath), int(process.pid), bundleIdentifier);
        return false;
    }
    bool valid = false;
    if (cache.hasSignatureCachedForPath(executablePath, type, bundleIdentifier, process.pid, *start, &valid))
        return valid;
    if (type == kXPCSecurityCheckEngine) {
        valid =
            validateSignatureOfEngineWithBundleIdentifier(bundleIdentifier, executablePath, process, manufacturerId);
    } else if (type == kXPCSecurityCheckAgentBinary) {
        valid = validateSignatureOfAgentComponentWithBundleIdentifier(bundleIdentifier, executablePath, process);
    } else {
        PEER_LOG(BXLogLevelError, "Invalid component type %@ passed for %@ (bundleId: %@)", type,
                 fileName(executablePath), bundleIdentifier);
        valid = false;
    }
    cache.cacheSignatureForPath(executablePath, type, bundleIdentifier, process.pid, *start, valid);
    return valid;
}

bool XPCSecurity::validateSignatureOfEngineWithBundleIdentifier(const std::string& bundleIdentifier,
                                                                const std::string& executablePath,
                                                                const PeerProcess& process,
                                                                const std::optional<std::string>& manufacturerId) {
    return validateEngine(bundleIdentifier, executablePath, &process, manufacturerId);
}

bool XPCSecurity::validateSignatureOfEngineWithBundleIdentifier(const std::string& bundleIdentifier,
                                                                const std::string& executablePath,
                                                                const std::optional<std::string>& manufacturerId) {
    return validateEngine(bundleIdentifier, executablePath, nullptr, manufacturerId);
}

bool XPCSecurity::validateEngine(const std::string& bundleIdentifier, const std::string& executablePath,
                                 const PeerProcess* process, const std::optional<std::string>& manufacturerId) {
    const std::string name = fileName(executablePath);
    const auto key = engineManifestKeyFromExecutablePath(executablePath, manufacturerId);
    if (!key) {
        PEER_LOG(BXLogLevelError, "%@ [%@] is not a valid engine (no manifest key) at %@", name, bundleIdentifier,
                 executablePath);
        return false;
    }
    // A running engine is judged by the image it runs, not by whatever its path holds now: the signer check
    // reads that image through the code object's descriptor.
    sec::SecCodeRef guest;
    if (process) {
        if (const sec::OSStatus status = copyGuest(*process, &guest); status != sec::errSecSuccess) {
            PEER_LOG(BXLogLevelError, "%@ [%@/%@]: error getting code reference: %@", name, bundleIdentifier, *key,
                     sec::SecCopyErrorMessageString(status));
            return false;
        }
    }
    try {
        const auto signerInfo = ak::policy::EngineSignerInfo::GetSignerInfoForEngine(*key);
        if (!signerInfo) {
            PEER_LOG(BXLogLevelError, "%@ [%@/%@] is not a known engine at %@", name, bundleIdentifier, *key,
                     executablePath);
            return false;
        }
        const std::string image = guest ? "/proc/self/fd/" + std::to_string(guest->descriptor()) : executablePath;
        if (!IsSignatureValid(ns::URL::fileURLWithPath(image), signerInfo->trustAnySigner, signerInfo->subjects)) {
            PEER_LOG(BXLogLevelInfo, "%@ [%@/%@] signature validation failed for engine at %@", name, bundleIdentifier,
                     *key, executablePath);
            return false;
        }
    } catch (const std::exception& e) {
        PEER_LOG(BXLogLevelError, "%@ [%@/%@]: error validating signature: %s", name, bundleIdentifier, *key, e.what());
        return false;
    }
    if (!guest) return true;
    ns::ErrorPtr error;
    const sec::OSStatus status = sec::SecCodeCheckValidityWithErrors(guest, sec::kSecCSDefaultFlags, nullptr, &error);
    if (status != sec::errSecSuccess) {
        PEER_LOG(BXLogLevelError, "%@ [%@/%@]: dynamic code validation failed: %@ (%d) [%@]", name, bundleIdentifier,
                 *key, sec::SecCopyErrorMessageString(status), int(status), errorDetail(error));
        return false;
    }
    return true;
}

bool XPCSecurity::validateSignatureOfAgentComponentWithBundleIdentifier(const std::string& bundleIdentifier,
                                                                        const std::string& executablePath,
                                                                        const PeerProcess& process) {
    const std::string name = fileName(executablePath);
    const std::string text =
        bxformat::format("identifier %@ and anchor apple generic and certificate leaf[subject.OU] = %@",
                         quoted(bundleIdentifier), quoted(std::string(kAgentTeamIdentifier)));
    sec::SecRequirementRef requirement;
    if (const sec::OSStatus status = sec::SecRequirementCreateWithString(text, sec::kSecCSDefaultFlags, &requirement);
        status != sec::errSecSuccess) {
        PEER_LOG(BXLogLevelError, "%@ [%@]: Unable to verify client - error forming requirement: %@", name,
                 bundleIdentifier, sec::SecCopyErrorMessageString(status));
        return false;
    }
    sec::SecCodeRef guest;
    if (const sec::OSStatus status = copyGuest(process, &guest); status != sec::errSecSuccess) {
        PEER_LOG(BXLogLevelError, "%@ [%@]: Unable to verify client - error getting code reference: %@", name,
                 bundleIdentifier, sec::SecCopyErrorMessageString(status));
        return false;
    }
    ns::ErrorPtr error;
    const sec::OSStatus status =
        sec::SecCodeCheckValidityWithErrors(guest, sec::kSecCSDefaultFlags, requirement, &error);
    if (status != sec::errSecSuccess) {
        PEER_LOG(BXLogLevelError, "%@ [%@]: code validation failed: %@ (%d) [%@]", name, bundleIdentifier,
                 sec::SecCopyErrorMessageString(status), int(status), errorDetail(error));
        return false;
    }
    return true;
}
