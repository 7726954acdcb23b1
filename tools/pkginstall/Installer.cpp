/*
 * Installs a signed package on the start-up volume in three passes: each component of the
 * distribution is read and checked, then compared with what is on disk, and only then are
 * components installed one after another. Every pass reports trouble by throwing Failure, which
 * runInstaller turns into one message and status 1. Within a component the order is preinstall
 * script, folders and payload in Bom order, postinstall script, receipt. A payload is addressed by
 * its entry's index in the whole Bom, so planning and writing must count entries alike.
 */
#include "tools/pkginstall/Installer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "Common/PlatformKit/packaging/Opc.h"
#include "Frameworks/Foundation/AtomicFile.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Security/CodeSigning.h"
#include "tools/pkginstall/PackageFormat.h"
#include "tools/pkginstall/Receipts.h"

extern char** environ;

namespace pkginstall {

namespace fs = std::filesystem;

namespace {

// Why the install stopped; the tool prints it as "The install failed (<reason>)".
struct Failure {
    std::string reason;
};

// What planComponent has read and checked before the disk is touched. The Bom's original text is
// kept beside the parsed entries because the receipt is written from it; the two flags record
// which scripts the package carries.
struct PlannedComponent {
    PackageInfo info;
    std::vector<BomEntry> bom;
    std::string bomText;
    bool preinstall = false;
    bool postinstall = false;
};

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Gives two lower-case digits a byte, the high half first: 0xAF becomes "af". writeFile compares
// the result with the Bom's SHA-256 as plain text, so the case of the digits matters.
std::string hex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

// The chain callback runs while the package is being opened and can stop it by returning false.
// That refusal and a damaged package both arrive as pk::CException, so the callback notes its
// verdict in refused and its reason in why for the handler to tell them apart.
std::unique_ptr<pk::COpc> openPackage(const std::string& path) {
    std::string why;
    bool refused = false;
    try {
        return pk::COpc::OpenReadWithChain(path, [&](const std::vector<pk::crypto::CCertificate>& chain) {
            std::vector<ns::Data> der;
            for (const auto& certificate : chain) der.push_back(certificate.GetRawData());
            refused = !sec::SecCodeSigningChainIsTrusted(der, &why);
            return !refused;
        });
    } catch (const pk::CException& e) {
        if (refused) throw Failure{"the package's signer is not trusted: " + why};
        throw Failure{"the package cannot be read: " + e.GetMessage()};
    } catch (const std::exception& e) {
        throw Failure{std::string("the package cannot be read: ") + e.what()};
    }
}

// Loads a whole part into memory, which suits the short texts and scripts it is used for; file
// payloads are streamed by writeFile instead. A missing part gets its own message before any read
// is tried.
std::string part(const pk::COpc& package, const std::string& name) {
    if (!package.PartExists(name)) throw Failure{"the package has no part " + name};
    try {
        return text(package.GetPartBytes(name));
    } catch (const pk::CException& e) {
        throw Failure{"the package's part " + name + " cannot be read: " + e.GetMessage()};
    }
}

// Each existing folder of an absolute path must be a real folder: never a link, never a file.
void checkFolderChain(const std::string& absolute, const std::string& what) {
    std::string prefix;
    // relative_path drops the root, so "/usr/local" is examined as "/usr" and then "/usr/local",
    // and "/" alone needs no check. lstat is used because stat would follow a link and hide it.
    for (const auto& component : fs::path(absolute).relative_path()) {
        prefix += "/" + component.string();
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) != 0) {
            if (errno == ENOENT) return;  // the rest is made
            throw Failure{what + " " + prefix + " cannot be examined: " + std::strerror(errno)};
        }
        if (S_ISLNK(info.st_mode)) throw Failure{what + " passes through the link " + prefix};
        if (!S_ISDIR(info.st_mode)) throw Failure{what + " passes through " + prefix + ", which is not a folder"};
    }
}

// The root needs its own case: "/" with "bin" gives "/bin", where plain joining would give
// "//bin".
std::string joined(const std::string& location, const std::string& relative) {
    return location == "/" ? "/" + relative : location + "/" + relative;
}

// Nothing on disk may turn a Bom path into a path through a link or a folder into a file.
void checkAgainstDisk(const PlannedComponent& component) {
    checkFolderChain(component.info.installLocation, "the install location");
    for (const auto& entry : component.bom) {
        const std::string path = joined(component.info.installLocation, entry.path);
        struct stat info {};
        // A path that does not exist yet cannot conflict with its entry.
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (entry.kind == EntryKind::folder && (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)))
            throw Failure{"'" + entry.path + "' of " + component.info.identifier +
                          " is a folder in the package but a link or a file on disk"};
        // Only a folder is refused here: an existing file or link in the place of a file or link
        // passes. writeLink, for one, ends in a rename, which cannot replace a folder with a link.
        if (entry.kind != EntryKind::folder && S_ISDIR(info.st_mode))
            throw Failure{"'" + entry.path + "' of " + component.info.identifier + " is a folder on disk"};
    }
}

PlannedComponent planComponent(const pk::COpc& package, const std::string& id) {
    PlannedComponent component;
    std::string error;
    auto info = parsePackageInfo(part(package, componentPart(id, kPackageInfoPart)), error);
    if (!info) throw Failure{"the package information of " + id + " is not valid: " + error};
    // The distribution's id names the parts read here, but later steps build part names from the
    // identifier in the package information. The two must be equal or those steps would look in
    // another component.
    if (info->identifier != id) throw Failure{"the package information of " + id + " names " + info->identifier};
    component.info = std::move(*info);
    component.bomText = part(package, componentPart(id, kBomPart));
    auto bom = parseBom(component.bomText, error);
    if (!bom) throw Failure{"the Bom of " + id + " is not valid: " + error};
    component.bom = std::move(*bom);
    // The index counts folders and links too: in a Bom of a folder followed by a file, the file's
    // payload has index 1. Only the presence of the chunks is tested here, so a gap is found
    // before installing starts; their contents are checked when writeFile streams them.
    for (size_t index = 0; index < component.bom.size(); ++index)
        if (component.bom[index].kind == EntryKind::file)
            for (uint64_t chunk = 0; chunk < chunkCount(component.bom[index].size); ++chunk)
                if (!package.PartExists(payloadPart(id, index, chunk)))
                    throw Failure{"the payload of " + id + " lacks '" + component.bom[index].path + "'"};
    // Both scripts are optional, and a missing one is simply not run.
    component.preinstall = package.PartExists(scriptPart(id, kPreinstall));
    component.postinstall = package.PartExists(scriptPart(id, kPostinstall));
    return component;
}

// Folders of the install location that do not exist yet: made root's, 0755.
void makeFolderChain(const std::string& absolute) {
    std::string prefix;
    for (const auto& component : fs::path(absolute).relative_path()) {
        prefix += "/" + component.string();
        // Owner and mode are set only on folders made here; one that already exists, such as a
        // shared parent, keeps its own.
        if (::mkdir(prefix.c_str(), 0755) == 0) {
            if (::lchown(prefix.c_str(), 0, 0) != 0)
                throw Failure{"cannot give " + prefix + " to root: " + std::strerror(errno)};
        } else if (errno != EEXIST) {
            throw Failure{"cannot make " + prefix + ": " + std::strerror(errno)};
        }
        // mkdir gives EEXIST for a file or a link as well, so the kind is tested each time. The
        // earlier disk check is not enough, since a preinstall script may have changed the path
        // since then.
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            throw Failure{"the install location passes through " + prefix + ", which is not a folder"};
    }
}

// A new folder stays closed to others (0700) until its owner is set. Owner and mode are then
// changed through a descriptor opened with O_NOFOLLOW, so a link at this path makes the open fail
// instead of redirecting the change. An existing folder also takes the Bom's mode and root as
// owner.
void writeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure{"cannot make " + path + ": " + std::strerror(errno)};
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, mode) == 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) throw Failure{"cannot set up the folder " + path + ": " + std::strerror(error)};
}

void writeFile(const pk::COpc& package, const std::string& id, size_t index, const BomEntry& entry,
               const std::string& path) {
    auto file = ns::AtomicFile::create(path, 0600);
    if (!file) throw Failure{"cannot write " + path + ": " + std::strerror(errno)};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) throw Failure{"no SHA-256"};
    uint64_t written = 0;
    const auto wrongSize = [&] { return Failure{"the payload of '" + entry.path + "' does not have the Bom's size"}; };
    for (uint64_t chunk = 0; chunk < chunkCount(entry.size); ++chunk) {
        // Every chunk but the last must be full. A size of 2 * kChunkSize + 10 expects kChunkSize,
        // kChunkSize and then 10 bytes.
        const uint64_t expected = std::min<uint64_t>(kChunkSize, entry.size - written);
        uint64_t got = 0;
        // Streamed into the private temporary file: nothing is committed until the part's signed digest and
        // the Bom's SHA-256 have both matched.
        try {
            package.ReadPartBytes(payloadPart(id, index, chunk), [&](const uint8_t* bytes, size_t size) {
                // Tested before the bytes are counted or written, so got never passes expected and
                // the subtraction cannot wrap. Failure is not a pk::CException, so the handler
                // below does not reword it.
                if (size > expected - got) throw wrongSize();
                got += size;
                EVP_DigestUpdate(digest.get(), bytes, size);
                if (!file->write(bytes, size)) throw Failure{"cannot write " + path + ": " + std::strerror(errno)};
            });
        } catch (const pk::CException& e) {
            throw Failure{"the payload of '" + entry.path + "' cannot be read: " + e.GetMessage()};
        }
        // Catches a chunk that ends early; one that is too long was stopped in the callback. After
        // this test written grows by exactly the expected amount.
        if (got != expected) throw wrongSize();
        written += got;
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(digest.get(), sum, &length);
    if (hex(sum, length) != entry.sha256)
        throw Failure{"the payload of '" + entry.path + "' does not match the Bom's SHA-256"};
    // The owner first: a change of owner clears the set-user and set-group bits the mode may carry.
    if (::fchown(file->fd(), 0, 0) != 0 || ::fchmod(file->fd(), entry.mode) != 0 || !file->commit())
        throw Failure{"cannot write " + path + ": " + std::strerror(errno)};
}

void writeLink(const std::string& target, const std::string& path, size_t index) {
    const fs::path where(path);
    // The link is made under a temporary name in the same folder and renamed into place, because
    // symlink fails on an existing path while rename replaces it in one step. The process id and
    // entry index keep names apart within a run, and a leftover of the same name is removed first.
    const std::string temporary =
        (where.parent_path() / (".installer-" + std::to_string(::getpid()) + "-" + std::to_string(index))).string();
    ::unlink(temporary.c_str());
    // lchown acts on the link itself; chown would change the owner of its target.
    if (::symlink(target.c_str(), temporary.c_str()) != 0 || ::lchown(temporary.c_str(), 0, 0) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved before the clean-up, whose unlink may set errno anew.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw Failure{"cannot write the link " + path + ": " + std::strerror(error)};
    }
}

// The component's script, run as root with the package path, the install location and the target, in a
// process group of its own that a time-out ends whole.
void runScript(const pk::COpc& package, const PlannedComponent& component, const char* name,
               const std::string& packagePath, const InstallerSettings& settings) {
    const std::string id = component.info.identifier;
    const std::string script = part(package, scriptPart(id, name));
    // mkdtemp replaces the X's in this array and makes a new folder that only the owner can enter.
    char folder[] = "/tmp/installer.XXXXXX";
    if (!::mkdtemp(folder)) throw Failure{std::string("cannot make a folder for the ") + name + " script"};
    const std::string path = std::string(folder) + "/" + name;
    // Removes the script and then its folder on every way out, including a thrown Failure. rmdir
    // needs an empty folder, hence the order. It is set up before the script is written so that a
    // failed write is cleared away too.
    struct Cleanup {
        std::string folder, path;
        ~Cleanup() {
            ::unlink(path.c_str());
            ::rmdir(folder.c_str());
        }
    } cleanup{folder, path};
    {
        // The script needs its execute bit, hence 0700. The block ends the writer's life before
        // the spawn, since Linux refuses to execute a file that is still open for writing.
        auto file = ns::AtomicFile::create(path, 0700);
        if (!file || !file->write(script.data(), script.size()) || !file->commit(false))
            throw Failure{std::string("cannot write the ") + name + " script of " + id};
    }
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
    lifetime::setChildSignalDefaults(attributes);
    // The flags are read back and extended, so that any set by setChildSignalDefaults survive.
    // Process group 0 makes the child the leader of a new group whose number is its own pid, which
    // the kill on time-out depends on.
    short flags = 0;
    ::posix_spawnattr_getflags(&attributes, &flags);
    ::posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string target = "/";
    // The script sees the package path as $1, the install location as $2 and "/" as $3. Its input
    // is /dev/null, while standard output and error stay those of the installer; descriptors from
    // 3 up are closed.
    const char* argv[] = {path.c_str(), packagePath.c_str(), component.info.installLocation.c_str(), target.c_str(),
                          nullptr};
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, path.c_str(), &actions, &attributes, const_cast<char* const*>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0)
        throw Failure{std::string("the ") + name + " script of " + id + " cannot run: " + std::strerror(spawned)};

    // A pid descriptor becomes readable when the process ends, which lets poll wait with a time
    // limit without collecting the exit status. The limit applies only when this descriptor could
    // be opened.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool timedOut = false;
    if (pidFd >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + settings.scriptTimeout;
        for (;;) {
            // The remaining time is worked out anew after each interruption, so signals cannot
            // stretch the limit. It is held at 0 or more because poll takes a negative time-out as
            // waiting for ever.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{pidFd, POLLIN, 0};
            const int n = ::poll(&ready, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) {
                // The child has not been waited for yet, so its pid cannot have been given to
                // another process. The negative pid reaches the whole group, including processes
                // the script started that stayed in it.
                timedOut = true;
                ::kill(-pid, SIGKILL);
            }
            break;
        }
        ::close(pidFd);
    }
    int status = 0;
    // Runs after a kill as well, so the child is always collected and its status known.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Tested first, because a script killed for its time-out would otherwise be reported as ended
    // by a signal.
    if (timedOut)
        throw Failure{std::string("the ") + name + " script of " + id + " did not end in time and was killed"};
    if (WIFSIGNALED(status))
        throw Failure{std::string("the ") + name + " script of " + id + " ended by signal " +
                      std::to_string(WTERMSIG(status))};
    if (WEXITSTATUS(status) != 0)
        throw Failure{std::string("the ") + name + " script of " + id + " ended with status " +
                      std::to_string(WEXITSTATUS(status))};
}

// The preinstall script runs before even the install location is made, so it cannot count on that
// folder. The receipt comes last: a Failure in a script or a payload leaves this run without a
// receipt for the component.
void installComponent(const pk::COpc& package, const PlannedComponent& component, const std::string& packagePath,
                      const InstallerSettings& settings) {
    const std::string& id = component.info.identifier;
    if (component.preinstall) runScript(package, component, kPreinstall, packagePath, settings);
    makeFolderChain(component.info.installLocation);
    // Entries are written in Bom order, so a folder must be listed before what lies in it.
    for (size_t index = 0; index < component.bom.size(); ++index) {
        const BomEntry& entry = component.bom[index];
        const std::string path = joined(component.info.installLocation, entry.path);
        switch (entry.kind) {
            case EntryKind::folder:
                writeFolder(path, entry.mode);
                break;
            case EntryKind::file:
                writeFile(package, id, index, entry, path);
                break;
            case EntryKind::link:
                writeLink(entry.linkTarget, path, index);
                break;
        }
    }
    if (component.postinstall) runScript(package, component, kPostinstall, packagePath, settings);
    std::string error;
    makeFolderChain(settings.receiptsFolder.string());
    // The receipt gets the package's file name without its folder: "/tmp/a.pkg" is recorded as
    // "a.pkg".
    if (!writeReceipt(settings.receiptsFolder, component.info, component.bomText,
                      fs::path(packagePath).filename().string(), error))
        throw Failure{error};
}

constexpr char kUsage[] = "usage: installer -pkg <package> -target /\n";

}  // namespace

int runInstaller(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                 const InstallerSettings& settings) {
    std::string packagePath, target;
    for (size_t i = 0; i < arguments.size(); ++i) {
        // An option needs a following argument and may be given once: "-pkg a.pkg -pkg b.pkg" ends
        // in the usage text, as does a trailing "-target".
        const bool hasValue = i + 1 < arguments.size();
        if (arguments[i] == "-pkg" && hasValue && packagePath.empty())
            packagePath = arguments[++i];
        else if (arguments[i] == "-target" && hasValue && target.empty())
            target = arguments[++i];
        else {
            err << kUsage;
            return 1;
        }
    }
    if (packagePath.empty() || target.empty()) {
        err << kUsage;
        return 1;
    }
    // Checked before the package is opened, since giving files to root and writing system folders
    // need these rights.
    if (::geteuid() != 0) {
        out << "installer: Must be run as root to install this package." << std::endl;
        return 1;
    }
    out << "installer: Package name is " << fs::path(packagePath).stem().string() << std::endl;
    try {
        // Only the start-up volume exists here.
        if (target != "/") throw Failure{"the target must be \"/\""};
        out << "installer: Installing at base path /" << std::endl;
        // Made absolute because this path is also handed to the scripts, which should not have to
        // know the installer's working folder.
        const std::string absolute = fs::absolute(packagePath).string();
        const auto package = openPackage(absolute);
        std::string error;
        const auto ids = parseDistribution(part(*package, kDistributionPart), error);
        if (!ids) throw Failure{"the distribution is not valid: " + error};
        // Each pass covers all components before the next begins, so a bad Bom in the last one
        // stops the install before the first has changed anything. Payload digests are the
        // exception: they are verified only while files are written.
        std::vector<PlannedComponent> components;
        for (const auto& id : *ids) components.push_back(planComponent(*package, id));
        for (const auto& component : components) checkAgainstDisk(component);
        checkFolderChain(settings.receiptsFolder.string(), "the receipts folder");
        for (const auto& component : components) installComponent(*package, component, absolute, settings);
    } catch (const Failure& failure) {
        // Failures go to out with the progress lines; err carries only the usage text.
        out << "installer: The install failed (" << failure.reason << ")" << std::endl;
        return 1;
    }
    out << "installer: The install was successful." << std::endl;
    return 0;
}

}  // namespace pkginstall
