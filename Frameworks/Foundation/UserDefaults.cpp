/*
 * Looks up and changes a suite's preferences directly in its property-list files. Lookups walk an
 * ordered list of folders and take the key from the first file that has it; the typed getters
 * start from objectForKey and then convert what it returns. Both ways of changing a key go through
 * update, which locks the first folder, rereads the suite's file there, alters one key and writes
 * the whole dictionary back. File contents are not kept in the object, so a lookup may read one
 * file per folder.
 */
#include "Frameworks/Foundation/UserDefaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Frameworks/Environment/Overrides.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Foundation/ValueReading.h"

namespace ns {
namespace {

constexpr const char* kRootPreferences = "/Library/Preferences";

// An empty variable counts as unset, so the ordinary choice of folder applies.
std::optional<std::filesystem::path> overrideFolder() {
    const char* v = bxenv::get(UserDefaults::kFolderOverrideVariable);
    if (!v || !*v) return std::nullopt;
    return std::filesystem::path(v);
}

// HOME is consulted only when the password database gives no usable directory, so changing HOME
// does not move the preferences of a user who has an entry. With neither, "/" is returned, so the
// result is never empty.
std::filesystem::path homeOfEffectiveUser() {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // pw_dir points into buf, and the returned path copies the text before buf is destroyed.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir && *result->pw_dir)
        return result->pw_dir;
    const char* home = std::getenv("HOME");
    return home && *home ? home : "/";
}

// The name becomes a file name, so a slash would lead out of the folder and a NUL would cut the
// path short in system calls. With ".plist" added, 200 bytes become 206, under the usual 255-byte
// limit for a file name.
bool validSuiteName(std::string_view name) {
    return !name.empty() && name != "NSGlobalDomain" && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name.front() != '.' && name.size() <= 200;
}

// The result passes validSuiteName in every case, because an unreadable link or unsuitable name
// gives the fixed fallback. standardUserDefaults relies on this when it dereferences the new suite
// without a check.
std::string programName() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string name = ec ? std::string() : exe.filename().string();
    return validSuiteName(name) ? name : "Application";
}

// The text parsing the platform's strings do for their real readings: blanks, then a number.
std::string_view skipBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    return s;
}

// strtod needs terminated text, hence the copy. It leaves end at the start when nothing converts,
// so "12px" gives 12 and "px" gives 0.
double leadingDouble(std::string_view s) {
    std::string text(skipBlanks(s));
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    return end == text.c_str() ? 0.0 : d;
}

// Exclusive lock between processes, tied to an open descriptor of the folder. The folder is locked
// instead of the plist because a write replaces that file, and a lock on the old file would not
// hold back a writer that opens the new one.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    // A copy would close the same descriptor a second time and end the lock early.
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool locked() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

std::filesystem::path UserDefaults::preferencesFolder() {
    if (auto o = overrideFolder()) return *o;
    if (geteuid() == 0) return kRootPreferences;
    return homeOfEffectiveUser() / "Library" / "Preferences";
}

// readFolders must not be empty, since front() is taken here and in update. The body uses the
// members because the parameters have already been moved from.
UserDefaults::UserDefaults(std::string suite, std::vector<std::filesystem::path> readFolders)
    : suite_(std::move(suite)), folders_(std::move(readFolders)) {
    path_ = folders_.front() / (suite_ + ".plist");
}

UserDefaults& UserDefaults::standardUserDefaults() {
    // Never destroyed, so that code running at exit may still read it.
    static UserDefaults* shared = new UserDefaults(*initWithSuiteName(programName()));
    return *shared;
}

std::shared_ptr<UserDefaults> UserDefaults::initWithSuiteName(std::string_view suiteName) {
    if (!validSuiteName(suiteName)) return nullptr;
    std::vector<std::filesystem::path> folders{preferencesFolder()};
    // An override stands alone without a fallback, and root already has this folder as its first.
    if (!overrideFolder() && geteuid() != 0) folders.emplace_back(kRootPreferences);
    return std::make_shared<UserDefaults>(std::string(suiteName), std::move(folders));
}

std::shared_ptr<UserDefaults> UserDefaults::initWithSuiteName(std::string_view suiteName,
                                                              const std::filesystem::path& folder) {
    if (!validSuiteName(suiteName) || folder.empty()) return nullptr;
    return std::make_shared<UserDefaults>(std::string(suiteName), std::vector<std::filesystem::path>{folder});
}

std::vector<std::filesystem::path> UserDefaults::readPaths() const {
    std::vector<std::filesystem::path> paths;
    for (const auto& folder : folders_) paths.push_back(folder / (suite_ + ".plist"));
    return paths;
}

// An empty dictionary means there is no file yet, while nullopt means the file could not be read.
// Lookups skip to the next folder on nullopt, but update must stop.
std::optional<Dictionary> UserDefaults::read(const std::filesystem::path& file, ErrorPtr* error) const {
    ErrorPtr e;
    auto d = dictionaryWithContentsOfFile(file, &e);
    if (d) return d;
    // A suite that was never written is simply empty.
    if (e && e->domain() == NSCocoaErrorDomain && e->code() == NSFileReadNoSuchFileError) return Dictionary{};
    setError(error, e);
    return std::nullopt;
}

std::optional<Value> UserDefaults::objectForKey(std::string_view key) const {
    for (const auto& folder : folders_) {
        auto d = read(folder / (suite_ + ".plist"), nullptr);
        if (!d) continue;
        auto it = d->find(key);
        if (it != d->end()) return std::move(it->second);
    }
    return std::nullopt;
}

std::optional<bool> UserDefaults::boolForKey(std::string_view key) const {
    auto v = objectForKey(key);
    return v ? objectBoolValue(*v) : std::nullopt;
}

std::optional<int64_t> UserDefaults::integerForKey(std::string_view key) const {
    auto v = objectForKey(key);
    return v ? longLongValue(*v) : std::nullopt;
}

std::optional<double> UserDefaults::doubleForKey(std::string_view key) const {
    auto v = objectForKey(key);
    if (!v) return std::nullopt;
    if (v->isNumber()) return v->doubleValue();
    if (const std::string* s = v->string()) return leadingDouble(*s);
    return std::nullopt;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    auto v = objectForKey(key);
    if (!v) return std::nullopt;
    if (const std::string* s = v->string()) return *s;
    if (v->isNumber()) return v->description();
    return std::nullopt;
}

Dictionary UserDefaults::dictionaryRepresentation() const {
    Dictionary merged;
    // Goes from the last folder to the first so that the suite's own values win. With a=1, b=2 in
    // the fallback and b=3 in the first folder, the result is a=1, b=3.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
        auto d = read(*it / (suite_ + ".plist"), nullptr);
        if (!d) continue;
        for (auto& [k, v] : *d) merged.insert_or_assign(k, std::move(v));
    }
    return merged;
}

bool UserDefaults::update(std::string_view key, const Value& value, ErrorPtr* error) {
    const std::filesystem::path& folder = folders_.front();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        // Applies only if the folder was absent above, so an existing one keeps its mode. Unlike a
        // mode given at creation, chmod is not narrowed by the umask.
        if (!ec) ::chmod(folder.c_str(), geteuid() == 0 ? 0755 : 0700);
    }
    FolderLock lock(folder);
    if (!lock.locked()) {
        // Saved first, because building the message may change errno.
        int err = errno;
        setError(error, Error::make(NSCocoaErrorDomain, NSFileWriteUnknownError,
                                    Dictionary{{std::string(NSLocalizedDescriptionKey),
                                                "The preferences folder \u201C" + folder.string() +
                                                    "\u201D couldn\u2019t be opened."},
                                               {std::string(NSFilePathErrorKey), folder.string()}},
                                    {Error::posix(err)}));
        return false;
    }
    // The read must come after the lock. Otherwise two writers could start from the same old
    // contents, and the later write would drop the other's key.
    auto d = read(path_, error);
    if (!d) return false;  // never overwrite a file we could not read: it may hold keys we would lose
    if (value.isEmpty()) {
        auto it = d->find(key);
        // Removing an absent key succeeds without writing, so no file is created for it.
        if (it == d->end()) return true;
        d->erase(it);
    } else {
        d->insert_or_assign(std::string(key), value);
    }
    struct stat st {};
    std::optional<unsigned> mode;
    // A mode is passed only for a new file. Root's is readable by all because other users fall
    // back on it; a user's own stays private.
    if (::stat(path_.c_str(), &st) != 0) mode = geteuid() == 0 ? 0644 : 0600;
    return writePropertyListToFile(*d, path_, error, mode);
}

bool UserDefaults::setObject(const Value& value, std::string_view key, ErrorPtr* error) {
    return update(key, value, error);
}

bool UserDefaults::removeObjectForKey(std::string_view key, ErrorPtr* error) { return update(key, Value(), error); }

bool UserDefaults::synchronize() const { return read(path_, nullptr).has_value(); }

}  // namespace ns
