// Keychain handles, the file under its lock, and the item operations.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "Frameworks/Environment/Overrides.h"
#include "Frameworks/Security/KeychainFile.h"
#include "Frameworks/Security/KeychainPrivate.h"
#include "Frameworks/Security/SecKey.h"
#include "Frameworks/Security/SecKeychain.h"
#include "Frameworks/Security/SecTrustSettings.h"

namespace sec {

namespace kf = keychainfile;

namespace {

std::atomic<bool> userInteractionAllowed{false};

constexpr const char* kSystemKeychainName = "System.keychain";
constexpr const char* kSystemKeyName = "SystemKey";

std::span<const uint8_t> bytesOf(const void* p, uint32_t n) { return {static_cast<const uint8_t*>(p), p ? n : 0u}; }

// ---- the file ----

// errSecNoSuchKeychain when nothing is at the path; errSecInvalidKeychain for a link, a non-regular or
// an unreadable file.
OSStatus readKeychainFile(const std::string& path, ns::Data& bytes, detail::FileStamp& stamp) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? errSecNoSuchKeychain : errSecInvalidKeychain;
    if (!S_ISREG(st.st_mode)) return errSecInvalidKeychain;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? errSecNoSuchKeychain : errSecInvalidKeychain;
    OSStatus status = errSecSuccess;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kf::kMaxFileSize) {
        status = errSecInvalidKeychain;
    } else {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done != bytes.size()) status = errSecInvalidKeychain;
        stamp = detail::stampOf(st);
    }
    close(fd);
    return status;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace detail {

FileStamp stampOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev),         static_cast<uint64_t>(st.st_ino),
            static_cast<int64_t>(st.st_size),         static_cast<int64_t>(st.st_mtim.tv_sec),
            static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
            static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

FileLock::FileLock(const std::string& path) {
    fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    struct stat st {};
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd_);
        fd_ = -1;
    }
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        close(fd_);
        fd_ = -1;
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
}

bool writeFileAtomically(const std::string& path, const ns::Data& bytes, mode_t mode, bool replace,
                         const std::string& tempPath) {
    const std::string temp = tempPath.empty() ? path + ".new" : tempPath;
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The mode is exact whatever the umask took away.
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok) {
        if (replace) {
            ok = rename(temp.c_str(), path.c_str()) == 0;
        } else {
            // A new file never replaces what someone else put at the path meanwhile.
            ok = link(temp.c_str(), path.c_str()) == 0;
            unlink(temp.c_str());
        }
    }
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    const int dir = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

void makeFolders(const std::string& folder) {
    if (folder.empty() || access(folder.c_str(), F_OK) == 0) return;
    for (size_t at = 0; at != std::string::npos;) {
        at = folder.find('/', at + 1);
        mkdir(folder.substr(0, at).c_str(), 0755);
    }
}

bool trustedFolder(const std::string& folder) {
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The keychain's current contents under its key (mutex held, unlocked): read again when the file is not the
// one last read. A file under another salt was re-encrypted under another password: the handle locks.
OSStatus refresh(SecKeychain& keychain) {
    if (!keychain.key) return errSecInteractionNotAllowed;
    struct stat st {};
    if (lstat(keychain.path().c_str(), &st) != 0) return errno == ENOENT ? errSecNoSuchKeychain : errSecInvalidKeychain;
    if (keychain.cached && S_ISREG(st.st_mode) && stampOf(st) == keychain.stamp) return errSecSuccess;
    ns::Data bytes;
    FileStamp stamp;
    OSStatus status = readKeychainFile(keychain.path(), bytes, stamp);
    kf::Contents contents;
    if (status == errSecSuccess) status = kf::decode(bytes, *keychain.key, &contents);
    if (status == errSecAuthFailed) keychain.forget();
    if (status != errSecSuccess) return status;
    keychain.contents = std::move(contents);
    keychain.stamp = stamp;
    keychain.cached = true;
    return errSecSuccess;
}

OSStatus change(SecKeychain& keychain, const std::function<OSStatus(kf::Contents&)>& edit) {
    if (!keychain.key) return errSecInteractionNotAllowed;
    FileLock lock(keychain.path());
    if (!lock) return errSecIO;
    OSStatus status = refresh(keychain);
    if (status != errSecSuccess) return status;
    kf::Contents contents = keychain.contents;
    status = edit(contents);
    if (status != errSecSuccess) return status;
    const ns::Data bytes = kf::encode(contents, *keychain.key);
    if (bytes.empty() || !writeFileAtomically(keychain.path(), bytes, 0600, true)) return errSecIO;
    struct stat st {};
    keychain.cached = false;
    if (lstat(keychain.path().c_str(), &st) == 0) {
        keychain.stamp = stampOf(st);
        keychain.contents = std::move(contents);
        keychain.cached = true;
    }
    return errSecSuccess;
}

}  // namespace detail

namespace {

using detail::change;
using detail::refresh;

OSStatus createFile(SecKeychain& keychain, std::span<const uint8_t> password) {
    auto key = kf::newKey(password);
    if (!key) return errSecInternalComponent;
    detail::FileLock lock(keychain.path());
    if (!lock) return errSecIO;
    struct stat st {};
    if (lstat(keychain.path().c_str(), &st) == 0) return errSecDuplicateKeychain;
    const kf::Contents empty;
    const ns::Data bytes = kf::encode(empty, *key);
    if (bytes.empty()) return errSecInternalComponent;
    if (!detail::writeFileAtomically(keychain.path(), bytes, 0600, false))
        return errno == EEXIST ? errSecDuplicateKeychain : errSecIO;
    keychain.forget();
    keychain.key = std::move(key);
    return errSecSuccess;
}

OSStatus unlockWith(SecKeychain& keychain, std::span<const uint8_t> password) {
    ns::Data bytes;
    detail::FileStamp stamp;
    OSStatus status = readKeychainFile(keychain.path(), bytes, stamp);
    if (status != errSecSuccess) return status;
    auto salt = kf::saltOf(bytes);
    if (!salt) return errSecInvalidKeychain;
    auto key = kf::deriveKey(password, *salt);
    if (!key) return errSecInternalComponent;
    kf::Contents contents;
    status = kf::decode(bytes, *key, &contents);
    if (status != errSecSuccess) return status;
    keychain.key = std::move(key);
    keychain.contents = std::move(contents);
    keychain.stamp = stamp;
    keychain.cached = true;
    return errSecSuccess;
}

// The system keychain's password: 64 hexadecimal digits in a file only its owner may read, made with the
// keychain by the folder's owner (root, or the user of a test folder). nullopt when it cannot be read or made.
std::optional<std::string> systemKey() {
    const std::string folder = systemKeychainFolder();
    if (!detail::trustedFolder(folder)) return std::nullopt;
    struct stat folderStat {};
    const bool create = stat(folder.c_str(), &folderStat) == 0 && folderStat.st_uid == geteuid();
    const std::string path = folder + "/" + kSystemKeyName;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        char text[64];
        const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
                        (st.st_mode & 077) == 0 && st.st_size == 64 && read(fd, text, sizeof text) == 64;
        close(fd);
        if (!ok) return std::nullopt;
        return std::string(text, sizeof text);
    }
    if (errno != ENOENT || !create) return std::nullopt;
    uint8_t random[32];
    if (RAND_bytes(random, sizeof random) != 1) return std::nullopt;
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : random) text += {digits[b >> 4], digits[b & 15]};
    OPENSSL_cleanse(random, sizeof random);
    detail::FileLock lock(path);
    if (!lock || !detail::writeFileAtomically(path, ns::Data(text.begin(), text.end()), 0600, false))
        return std::nullopt;
    return text;
}

}  // namespace

std::string systemKeychainFolder() {
    const char* value = bxenv::get("BX_SYSTEM_KEYCHAIN_DIR");
    return value && *value ? value : "/Library/Keychains";
}

OSStatus SecKeychainOpen(std::string_view path, SecKeychainRef* keychain) {
    if (path.empty() || !keychain || path.find('\0') != std::string_view::npos) return errSecParam;
    *keychain = std::make_shared<SecKeychain>(std::string(path), false);
    return errSecSuccess;
}

OSStatus SecKeychainCreate(std::string_view path, uint32_t passwordLength, const void* password, bool promptUser,
                           const void* initialAccess, SecKeychainRef* keychain) {
    if (path.empty() || !keychain || path.find('\0') != std::string_view::npos || promptUser || initialAccess ||
        (!password && passwordLength))
        return errSecParam;
    auto created = std::make_shared<SecKeychain>(std::string(path), false);
    std::lock_guard guard(created->mutex);
    const OSStatus status = createFile(*created, bytesOf(password, passwordLength));
    if (status == errSecSuccess) *keychain = created;
    return status;
}

OSStatus SecKeychainGetStatus(const SecKeychainRef& keychain, SecKeychainStatus* status) {
    if (!keychain || !status) return errSecParam;
    std::lock_guard guard(keychain->mutex);
    struct stat st {};
    if (lstat(keychain->path().c_str(), &st) != 0)
        return errno == ENOENT ? errSecNoSuchKeychain : errSecInvalidKeychain;
    SecKeychainStatus bits = 0;
    if (keychain->key) bits |= kSecUnlockStateStatus;
    if (S_ISREG(st.st_mode) && faccessat(AT_FDCWD, keychain->path().c_str(), R_OK, AT_EACCESS) == 0)
        bits |= kSecReadPermStatus;
    // A change renames a new file over the old one: the folder must be writable too.
    if (S_ISREG(st.st_mode) && faccessat(AT_FDCWD, keychain->path().c_str(), W_OK, AT_EACCESS) == 0 &&
        faccessat(AT_FDCWD, folderOf(keychain->path()).c_str(), W_OK | X_OK, AT_EACCESS) == 0)
        bits |= kSecWritePermStatus;
    *status = bits;
    return errSecSuccess;
}

OSStatus SecKeychainUnlock(const SecKeychainRef& keychain, uint32_t passwordLength, const void* password,
                           bool usePassword) {
    if (!keychain || (usePassword && !password && passwordLength)) return errSecParam;
    std::lock_guard guard(keychain->mutex);
    keychain->forget();
    if (usePassword) return unlockWith(*keychain, bytesOf(password, passwordLength));
    if (!keychain->system()) return errSecInteractionNotAllowed;
    // Only a process that can read (or make) the system key unlocks the system keychain without a password.
    auto key = systemKey();
    if (!key) return errSecAuthFailed;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(key->data()), key->size());
    OSStatus status = unlockWith(*keychain, bytes);
    if (status == errSecNoSuchKeychain) status = createFile(*keychain, bytes);
    OPENSSL_cleanse(key->data(), key->size());
    return status;
}

OSStatus SecKeychainLock(const SecKeychainRef& keychain) {
    if (!keychain) return errSecParam;
    std::lock_guard guard(keychain->mutex);
    keychain->forget();
    return errSecSuccess;
}

OSStatus SecKeychainSetUserInteractionAllowed(bool allowed) {
    userInteractionAllowed = allowed;
    return errSecSuccess;
}

OSStatus SecKeychainCopyDomainDefault(SecPreferencesDomain domain, SecKeychainRef* keychain) {
    if (!keychain) return errSecParam;
    if (domain != kSecPreferencesDomainSystem) return errSecNoDefaultKeychain;
    const std::string folder = systemKeychainFolder();
    // A root process makes the store folder on first use.
    if (geteuid() == 0) detail::makeFolders(folder);
    if (!detail::trustedFolder(folder)) return errSecNoDefaultKeychain;
    *keychain = std::make_shared<SecKeychain>(folder + "/" + kSystemKeychainName, true);
    return errSecSuccess;
}

OSStatus SecKeychainChangePassword(const SecKeychainRef& keychain, uint32_t oldPasswordLength, const void* oldPassword,
                                   uint32_t newPasswordLength, const void* newPassword) {
    if (!keychain || (!oldPassword && oldPasswordLength) || (!newPassword && newPasswordLength)) return errSecParam;
    std::lock_guard guard(keychain->mutex);
    detail::FileLock lock(keychain->path());
    if (!lock) return errSecIO;
    // Unlocked afresh under the lock: the change starts from the file as it is now.
    keychain->forget();
    OSStatus status = unlockWith(*keychain, bytesOf(oldPassword, oldPasswordLength));
    if (status != errSecSuccess) return status;
    auto key = kf::newKey(bytesOf(newPassword, newPasswordLength));
    if (!key) return errSecInternalComponent;
    const ns::Data bytes = kf::encode(keychain->contents, *key);
    if (bytes.empty() || !detail::writeFileAtomically(keychain->path(), bytes, 0600, true)) {
        keychain->forget();
        return errSecIO;
    }
    keychain->forget();
    return unlockWith(*keychain, bytesOf(newPassword, newPasswordLength));
}

std::string SecKeychainGetPath(const SecKeychainRef& keychain) { return keychain ? keychain->path() : std::string(); }

}  // namespace sec
