#pragma once
// Inside the Security stand-in: the keychain handle and its file, shared by the keychain, item and trust
// settings code.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Security/KeychainFile.h"
#include "Frameworks/Security/SecKeychain.h"

namespace sec {

class SecKeychain {
public:
    SecKeychain(std::string path, bool system) : path_(std::move(path)), system_(system) {}
    const std::string& path() const { return path_; }
    bool system() const { return system_; }

    struct Stamp {
        uint64_t dev = 0, ino = 0;
        int64_t size = -1, mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
        bool operator==(const Stamp&) const = default;
    };

    std::mutex mutex;
    // Set while unlocked.
    std::optional<keychainfile::Key> key;
    // What was last read or written, and the file it came from.
    bool cached = false;
    Stamp stamp;
    keychainfile::Contents contents;

    void forget() {
        key.reset();
        cached = false;
        contents = {};
    }

private:
    std::string path_;
    bool system_;
};

namespace detail {

using FileStamp = SecKeychain::Stamp;
FileStamp stampOf(const struct stat& st);

// An exclusive lock on "<path>.lock", held while the object lives. Every writer of the file takes it.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Writes `temp` (by default "<path>.new"; created with `mode` from the first byte), syncs it and renames it
// over the path (or, without `replace`, links it there only if nothing is there). Call with a lock held
// that every writer of the path takes: the one temporary name is then free, or a dead writer's.
bool writeFileAtomically(const std::string& path, const ns::Data& bytes, mode_t mode, bool replace,
                         const std::string& temp = {});
// Makes the folder and its missing parents (mode 0755).
void makeFolders(const std::string& folder);
// A folder of root or of this process's user that no one else may write.
bool trustedFolder(const std::string& folder);

// With the handle's mutex held and the handle unlocked: the contents as the file holds them now.
OSStatus refresh(SecKeychain& keychain);
// The same under the file's lock, then `edit` on a copy, which is written when edit answers errSecSuccess.
OSStatus change(SecKeychain& keychain, const std::function<OSStatus(keychainfile::Contents&)>& edit);

// Stores an item in the unlocked keychain; errSecDuplicateItem when it holds the same password (account
// and service), certificate (issuer and serial number) or key.
OSStatus addItem(const SecKeychainRef& keychain, keychainfile::Item item);

// Admin trust results by the upper-case hexadecimal SHA-1 of the certificates.
using TrustResults = std::map<std::string, uint32_t, std::less<>>;
TrustResults loadTrustResults();
std::string sha1Hex(const ns::Data& bytes);
// Deleted certificates lose their trust settings (when this process may change them).
void certificatesDeleted(const std::vector<ns::Data>& certificates);

}  // namespace detail
}  // namespace sec
