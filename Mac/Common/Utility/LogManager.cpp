/*
 * Keeps the log level in memory and in the common key-value store, and turns export requests into
 * runs of the log tool. A level change is checked, stored and only then announced to the logger;
 * initializeLevel() chooses between a stored user level and the policy's. An export goes from
 * logScriptCommandsWithLogFile(), which builds predicate, path and arguments, to writeLogFile(),
 * which opens the target, runs the tool and copies its output. mutex_ guards just the cached level
 * and the policy source pointer, and is not held during store, policy or logger calls.
 */
#include "Mac/Common/Utility/LogManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Foundation/Descriptor.h"
#include "Frameworks/System/Tools.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/IPC/KeyValueIPCManager.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Utility/CommandLine.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kCommonStore = 0;
constexpr const char* kFromPolicy = "from-policy";
// Process and category values keep only these characters, so a quote can't end the literal inside
// the predicate. Hyphens and underscores go too: "my-tool" becomes "mytool".
constexpr std::string_view kValueCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .";
constexpr std::string_view kTimeCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789:-+. ";
// Lower case only, so the text must be lower-cased before it is filtered.
constexpr std::string_view kLastCharacters = "0123456789smhd";

// Changes ASCII letters only and keeps the length, which updateLevel() relies on when it cuts the
// original request at offsets checked on the lower-cased copy.
std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An empty text counts as given; callers for which empty means absent must test that themselves.
bool given(const std::optional<std::string>& text) { return text && *text != "-"; }

std::optional<std::string> storedValue(const char* key) { return KeyValueIPCManager::valueForKey(key, kCommonStore); }
void store(const char* key, const std::string& value) { KeyValueIPCManager::setValue(value, key, kCommonStore); }
void removeStored(const char* key) { KeyValueIPCManager::remove(key, kCommonStore); }

// A macro, so that file, line and function are those of the place that logs.
#define LM_LOG(level, ...) writeToLog(BXLogCategoryDefault, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// The level filters of an export.
struct LogCommandDetails {
    // Agent records are filtered by the letter that starts their message, engine records by their
    // message type. An empty text means no filter.
    std::string agentLogLevelPredicate;
    std::string engineLogLevelPredicate;
    // Whether the tool is also asked for info and debug records; the predicate alone would not
    // bring them in.
    bool info;
    bool debug;
};

// Keyed by lower-case level. "none" has no entry because the export returns before the lookup; any
// other name not found here is an invalid level.
const std::map<std::string, LogCommandDetails, std::less<>>& logCommandDetails() {
    static const std::map<std::string, LogCommandDetails, std::less<>> details{
        {"errors",
         {"(composedMessage BEGINSWITH 'E ') OR (composedMessage BEGINSWITH 'C ')",
          "messageType == 'error' OR messageType == 'fault'", false, false}},
        {"normal",
         {"(composedMessage BEGINSWITH 'E ') OR (composedMessage BEGINSWITH 'C ') OR (composedMessage BEGINSWITH "
          "'W ') OR (composedMessage BEGINSWITH 'I ')",
          "messageType != 'debug'", true, false}},
        {"verbose",
         {"(composedMessage BEGINSWITH 'E ') OR (composedMessage BEGINSWITH 'C ') OR (composedMessage BEGINSWITH "
          "'W ') OR (composedMessage BEGINSWITH 'I ') OR (composedMessage BEGINSWITH 'V ')",
          "messageType != 'debug'", true, true}},
        {"debug",
         {"(composedMessage BEGINSWITH 'E ') || (composedMessage BEGINSWITH 'C ') || (composedMessage BEGINSWITH "
          "'W ') || (composedMessage BEGINSWITH 'I ') || (composedMessage BEGINSWITH 'V ') || (composedMessage "
          "BEGINSWITH 'D ')",
          "", true, true}},
        {"all", {"", "", true, true}},
    };
    return details;
}

struct Style {
    const char* name;  // null: the tool's default
    const char* extension;
};

// Both JSON styles share the extension "json". An unknown number is treated like the default
// style.
Style styleFor(int64_t number) {
    switch (number) {
        case LogManager::StyleCompact:
            return {"compact", "log"};
        case LogManager::StyleJson:
            return {"json", "json"};
        case LogManager::StyleNdjson:
            return {"ndjson", "json"};
        case LogManager::StyleSyslog:
            return {"syslog", "log"};
        default:
            return {nullptr, "log"};
    }
}

// The path with the extension of its last component replaced (a name that has none gains it). A leading
// dot does not start an extension.
std::string replacingExtension(std::string path, const std::string& extension) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The dot must lie inside the last component, after its first character and before its last.
    // With "json", "/a.b/c" becomes "/a.b/c.json", "x.txt" becomes "x.json" and ".rc" becomes
    // ".rc.json".
    auto slash = path.rfind('/');
    std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    auto dot = path.rfind('.');
    if (dot != std::string::npos && dot > nameStart && dot + 1 < path.size()) path.resize(dot);
    return path + "." + extension;
}

// A case-insensitive prefix test on the path of the binary that logged the record.
oslog::Predicate pathTest(const std::string& path, bool negated) {
    auto test = oslog::Predicate::comparison("senderImagePath", oslog::Predicate::Operator::BeginsWith, path, true);
    return negated ? oslog::Predicate::notPredicate(std::move(test)) : test;
}

oslog::Predicate withFilter(oslog::Predicate component, const std::string& filter) {
    if (filter.empty()) return component;
    // The filters are this file's own constants: they always parse.
    auto level = oslog::Predicate::parse(filter);
    // Should the filter not parse, the component test is used without a level limit.
    return level ? oslog::Predicate::andPredicate({std::move(component), *level}) : component;
}

// The reply shape shared by every outcome of writeLogFile(); success adds "LogFile" to it.
ns::Dictionary result(int64_t status, std::string description) {
    return ns::Dictionary{{"status", ns::Value(status)}, {"description", ns::Value(std::move(description))}};
}

// ---- the output file ----

struct OutputFile {
    // Owns both descriptors and closes them on every return path. The folder stays open so that
    // discard() can look up and remove the name in that same folder, even if its path has changed
    // meanwhile.
    int fd = -1;
    int folderFd = -1;     // the folder holding it
    std::string name;      // its name there
    bool created = false;  // made by this export (exclusively)
    ~OutputFile() {
        if (fd >= 0) ::close(fd);
        if (folderFd >= 0) ::close(folderFd);
    }
};

// The status is the errno value, which writeLogFile() passes on as the reply's status.
struct OpenFailure {
    int64_t status;
    std::string description;
};

std::string creatingFailed(const std::string& why) { return "Creating the log file failed: " + why; }

OpenFailure posixFailure(int err, const std::string& what) {
    return {err, creatingFailed(std::string(std::strerror(err)) + " (" + what + ")")};
}

// Inside the Logs folder: the folders below it are made one by one without following links, the file is
// created or replaced, never through a link.
std::optional<OpenFailure> openInsideLogs(const fs::path& logs, const fs::path& relative, OutputFile& out) {
    std::error_code ec;
    // The error is not looked at here: if the folder is still missing, the open below fails and
    // reports it.
    fs::create_directories(logs, ec);
    int dir = ::open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return posixFailure(errno, logs.string());
    std::vector<std::string> parts;
    for (const auto& p : relative) parts.push_back(p.string());
    // The last part is the file and is left out: for "a/b/c.log" the loop makes and enters "a",
    // then "b".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // An existing entry is accepted here whatever it is; the openat below then refuses one
        // that is a link or not a folder.
        if (::mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            int err = errno;
            ::close(dir);
            return posixFailure(err, parts[i]);
        }
        int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before close(), which may overwrite errno.
        int err = errno;
        ::close(dir);
        if (next < 0) return posixFailure(err, parts[i]);
        dir = next;
    }
    // From here the folder descriptor belongs to out, so the failure return below must not close
    // it. The caller passes a non-empty relative path, so there is a last part.
    out.folderFd = dir;
    out.name = parts.back();
    // The export holds every log, which only administrators may ask for: private, a replaced file too.
    out.fd = ::openat(dir, out.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The mode given to openat applies only to a newly created file; fchmod also narrows the mode
    // of one that already existed. created stays false, as the file may have been there before.
    if (out.fd < 0 || ::fchmod(out.fd, 0600) != 0) return posixFailure(errno, (logs / relative).string());
    return std::nullopt;
}

// Anywhere else: a new file in an existing folder, or nothing.
std::optional<OpenFailure> openElsewhere(const fs::path& path, OutputFile& out) {
    fs::path folder = path.parent_path();
    // A bare file name has no parent path and means the current folder.
    if (folder.empty()) folder = ".";
    out.folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out.folderFd < 0) {
        int err = errno;
        if (err == ENOENT)
            return OpenFailure{err,
                               creatingFailed("the folder " + folder.string() +
                                              " does not exist; outside the Logs folder an export creates no folders")};
        return posixFailure(err, folder.string());
    }
    out.name = path.filename().string();
    // O_EXCL makes the call fail when the name exists in any form, a dangling link included, so a
    // success proves that this export made the file.
    out.fd = ::openat(out.folderFd, out.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0) {
        int err = errno;
        if (err == EEXIST)
            return OpenFailure{
                err,
                creatingFailed(path.string() + " already exists; outside the Logs folder an export only creates a new "
                                               "file and never replaces one")};
        return posixFailure(err, path.string());
    }
    // Set only after the exclusive creation, since it is what permits discard() to delete.
    out.created = true;
    return std::nullopt;
}

// The file a failed export made itself is removed again, when it is still the one it made.
void discard(OutputFile& out) {
    // Does nothing for a file opened inside the Logs folder, where created is never set.
    if (!out.created || out.fd < 0) return;
    struct stat mine = {}, named = {};
    // Compares device and inode of the open descriptor with those of the name now in the folder,
    // without following a link. If the file was renamed or another took its name, nothing is
    // removed.
    if (::fstat(out.fd, &mine) == 0 && ::fstatat(out.folderFd, out.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
        ::unlinkat(out.folderFd, out.name.c_str(), 0);
}

}  // namespace

// ---- levels ----

LogManager::LogManager(const AgentConfiguration& configuration, BXLog& log,
                       std::shared_ptr<LogManagerPolicySource> policySource)
    : configuration_(configuration), log_(log), policySource_(std::move(policySource)) {}

void LogManager::setPolicySource(std::shared_ptr<LogManagerPolicySource> policySource) {
    std::lock_guard lock(mutex_);
    policySource_ = std::move(policySource);
}

// Returns a shared copy, so the caller can use the source without the lock even if
// setPolicySource() replaces it at that moment.
std::shared_ptr<LogManagerPolicySource> LogManager::policySource() const {
    std::lock_guard lock(mutex_);
    return policySource_;
}

const AgentConfiguration& LogManager::configuration() const { return configuration_; }

// The level names a request may carry. "from-policy" and the trace form are not listed and are
// recognised separately by updateLevel().
const std::vector<std::string>& LogManager::validLogLevels() {
    static const std::vector<std::string> levels{"none", "errors", "normal", "verbose", "debug", "all"};
    return levels;
}

// "none" shares the value 1 with "errors", but updateLevel() refuses "none" as a requested
// persistence.
const std::map<std::string, int64_t, std::less<>>& LogManager::logLevelValues() {
    static const std::map<std::string, int64_t, std::less<>> values{{"none", 1},    {"errors", 1}, {"normal", 3},
                                                                    {"verbose", 4}, {"debug", 5},  {"all", 6}};
    return values;
}

// Absent until initializeLevel(), resetFromPolicy(), updateLevel() or setLogLevel() has set it;
// the store is not read here.
std::optional<std::string> LogManager::logLevel() const {
    std::lock_guard lock(mutex_);
    return logLevel_;
}

// Changes the cached level only: it neither stores nor announces it.
void LogManager::setLogLevel(std::optional<std::string> level) {
    std::lock_guard lock(mutex_);
    logLevel_ = std::move(level);
}

std::string LogManager::persistenceLevel() const { return storedValue(kLogPersistenceKey).value_or("normal"); }

std::string LogManager::logLevelSource() const { return storedValue(kLogLevelSourceKey).value_or("policy"); }

// Starts from "verbose" and overwrites it only once the name has been read and lower-cased, so an
// exception or a missing policy leaves the default standing.
std::string LogManager::logLevelFromPolicy() {
    std::string level = "verbose";
    auto source = policySource();
    __GetLogExceptionsImp(__func__, __FILE__, __LINE__)(BXLogCategoryDefault, "Error reading log level from policy",
                                                        [&] {
                                                            if (source && source->HasPolicy())
                                                                level = lowercased(source->GetLoggingLevelName());
                                                        });
    return level;
}

// The name must be a lower-case key of logLevelValues(), because the lookup result is used
// unchecked. Name and number are written together so that they agree: "debug" is stored with 5.
void LogManager::storePersistence(const std::string& name) {
    store(kLogPersistenceKey, name);
    store(kLogPersistenceValueKey, std::to_string(logLevelValues().find(name)->second));
}

bool LogManager::resetFromPolicy() {
    const std::string level = logLevelFromPolicy();
    LM_LOG(BXLogLevelInfo, "Setting log level to %@ (from policy)", level);
    // Must be computed before the stores below, which overwrite what it compares with. An unset
    // level counts as empty; with policy level "errors", an unchanged level but a stored
    // persistence of "debug" still gives true.
    const bool changed = level != logLevel().value_or(std::string()) || level != persistenceLevel();
    setLogLevel(level);
    store(kLogLevelKey, level);
    store(kLogLevelSourceKey, "policy");
    if (logLevelValues().count(level)) {
        storePersistence(level);
    } else {
        // A policy name without a persistence value must not leave the previous one in force; with
        // the keys gone, persistenceLevel() falls back to "normal".
        removeStored(kLogPersistenceKey);
        removeStored(kLogPersistenceValueKey);
    }
    // Categories belong to a user's trace request and end with it.
    removeStored(kLogTraceCategoriesKey);
    return changed;
}

void LogManager::initializeLevel() {
    auto level = storedValue(kLogLevelKey);
    auto source = storedValue(kLogLevelSourceKey);
    // Only the cached level needs filling: the user's persistence and trace categories are already
    // in the store, and nothing changed that would need announcing. After a trace request the
    // stored level is "all".
    if (level && source && *source == "user") {
        setLogLevel(lowercased(*level));
        return;
    }
    // On the first call the cached level is unset, so a non-empty policy level counts as a change
    // and is announced.
    if (resetFromPolicy()) log_.logConfigurationDidChange();
}

// Works in three steps: check both texts, store the level with its source, then store the
// persistence and announce. The return value says whether the request was accepted, not whether
// anything changed.
bool LogManager::updateLevel(const std::string& request, const std::optional<std::string>& persistenceRequest) {
    const std::string level = lowercased(request);
    std::optional<std::string> persistence = persistenceRequest;
    bool changed = false;
    const auto& valid = validLogLevels();
    // Every value is checked before any is stored: a refused request changes nothing.
    if (persistence) {
        const std::string p = lowercased(*persistence);
        // "none" is in the table but is no valid request; the lowest persistence that can be asked
        // for is "errors".
        if (p == "none" || !logLevelValues().count(p)) {
            LM_LOG(BXLogLevelError, "Unsupported persistence level '%@'", p);
            return false;
        }
    }
    // The trace form needs at least 7 characters, the 6 of "trace[" and the closing bracket, so
    // "trace[]" is accepted with empty categories.
    const bool knownLevel = level == kFromPolicy || std::find(valid.begin(), valid.end(), level) != valid.end() ||
                            (level.size() >= 7 && level.rfind("trace[", 0) == 0 && level.back() == ']');
    if (!knownLevel) {
        LM_LOG(BXLogLevelError, "Unsupported log level '%@'", level);
        return false;
    }
    if (level == kFromPolicy) {
        // Stores the policy's own persistence as well; one given in the request replaces it
        // further down. If nothing differs and none was given, no announcement is made.
        changed = resetFromPolicy();
    } else if (std::find(valid.begin(), valid.end(), level) != valid.end()) {
        LM_LOG(BXLogLevelInfo, "Setting log level to %@", level);
        store(kLogLevelKey, level);
        store(kLogLevelSourceKey, "user");
        // A plain level replaces an earlier trace request, whose categories would otherwise stay
        // in the store.
        removeStored(kLogTraceCategoriesKey);
        setLogLevel(level);
        changed = true;
        // Persistence follows the level except at both ends: "all" persists up to "debug" and
        // "none" up to "errors".
        if (!persistence) persistence = level == "all" ? "debug" : level == "none" ? "errors" : level;
    } else if (level.size() >= 7 && level.rfind("trace[", 0) == 0 && level.back() == ']') {
        // Cut from the request rather than the lower-cased copy, to keep the categories' letter
        // case. "trace[Net,IPC]" has 14 characters, so 7 are taken from offset 6: "Net,IPC".
        const std::string categories = request.substr(6, request.size() - 7);
        LM_LOG(BXLogLevelInfo, "Setting log level to trace (categories: %@)", categories);
        // Tracing is stored as level "all" plus the categories, so logLevel() does not show that a
        // trace was requested.
        store(kLogLevelKey, "all");
        store(kLogLevelSourceKey, "user");
        store(kLogTraceCategoriesKey, categories);
        setLogLevel(std::string("all"));
        changed = true;
        if (!persistence) persistence = "debug";
    } else {
        LM_LOG(BXLogLevelError, "Unsupported log level '%@'", level);
        return false;
    }

    if (persistence) {
        // The request's text was only checked in lower case, not changed, so it is lower-cased
        // again for the lookup.
        storePersistence(lowercased(*persistence));
        changed = true;
    }
    // Comes last because the logger re-reads the store at once and must find level, source,
    // categories and persistence all written.
    if (changed) log_.logConfigurationDidChange();
    return true;
}

// ---- export ----

std::string LogManager::removeCharactersNotInSet(std::string_view set, std::string_view text) {
    // Character by character: a multi-byte character is kept only when the set holds that whole character.
    auto characters = [](std::string_view s) {
        std::vector<std::string_view> out;
        for (std::size_t i = 0; i < s.size();) {
            unsigned char lead = static_cast<unsigned char>(s[i]);
            // The lead byte tells the length of a UTF-8 character: 0xC3 shifted right by 5 is 6,
            // so 2 bytes. A stray continuation byte is taken as a character of its own.
            std::size_t n = lead < 0x80           ? 1
                            : (lead >> 5) == 0x6  ? 2
                            : (lead >> 4) == 0xE  ? 3
                            : (lead >> 3) == 0x1E ? 4
                                                  : 1;
            // A character cut off at the end of the text is taken as the bytes that are left.
            n = std::min(n, s.size() - i);
            out.push_back(s.substr(i, n));
            i += n;
        }
        return out;
    };
    auto allowed = characters(set);
    // Holds views into the caller's set, which outlives this call.
    std::set<std::string_view> keep(allowed.begin(), allowed.end());
    std::string out;
    for (auto c : characters(text))
        if (keep.count(c)) out += c;
    return out;
}

std::optional<oslog::Predicate> LogManager::subQueryForProperty(const std::string& property,
                                                                const std::optional<std::string>& values,
                                                                bool exactMatchesOnly) {
    // No value means no restriction; the caller then leaves the property out of its AND.
    if (!values || *values == "-" || *values == "all") return std::nullopt;
    std::vector<oslog::Predicate> comparisons;
    std::size_t start = 0;
    // One comparison per piece, so n bars give n + 1. "Mail| Web-App" yields "Mail" and "WebApp";
    // a trailing bar adds a comparison with empty text.
    while (true) {
        std::size_t bar = values->find('|', start);
        std::string piece = values->substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        auto first = piece.find_first_not_of(" \t");
        auto last = piece.find_last_not_of(" \t");
        // A piece of blanks only becomes empty; there first is npos and must not be used as an
        // offset.
        piece = first == std::string::npos ? std::string() : piece.substr(first, last - first + 1);
        comparisons.push_back(oslog::Predicate::comparison(
            property, exactMatchesOnly ? oslog::Predicate::Operator::Equal : oslog::Predicate::Operator::Contains,
            removeCharactersNotInSet(kValueCharacters, piece), true));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return oslog::Predicate::orPredicate(std::move(comparisons));
}

oslog::Predicate LogManager::agentLogMessagesPredicateWithLogLevelFilterFormat(const std::string& filter) const {
    const AgentConfiguration& c = configuration();
    const std::string engines = c.enginesFolder() ? c.enginesFolder()->path() : std::string();
    // The platform engine lives below the engines folder but counts as part of the agent, so its
    // path is matched here and excluded in the engines' predicate.
    const std::string platform = (fs::path(engines) / c.platformManifestKey().value_or("")).string();
    auto component =
        oslog::Predicate::orPredicate({pathTest(c.binFolder().value_or(""), false), pathTest(platform, false)});
    return withFilter(std::move(component), filter);
}

oslog::Predicate LogManager::enginesLogMessagesPredicateWithLogLevelFilterFormat(const std::string& filter) const {
    const AgentConfiguration& c = configuration();
    const std::string engines = c.enginesFolder() ? c.enginesFolder()->path() : std::string();
    const std::string platform = (fs::path(engines) / c.platformManifestKey().value_or("")).string();
    // Everything below the engines folder except the platform engine, which keeps the two
    // component filters from overlapping there.
    auto component = oslog::Predicate::andPredicate({pathTest(engines, false), pathTest(platform, true)});
    return withFilter(std::move(component), filter);
}

std::optional<std::vector<std::string>> LogManager::logScriptCommandsWithLogFile(
    const std::optional<std::string>& logFile, const std::optional<std::string>& process,
    const std::optional<std::string>& category, const std::optional<std::string>& loglast,
    const std::optional<std::string>& logstart, const std::optional<std::string>& logend,
    const std::optional<std::string>& loglevel, int64_t componentFilter, int64_t outputStyle,
    std::optional<std::string>* logFilePath, ns::ErrorPtr* error) {
    // The level comes from the request, from the cached level when none is given, or from the
    // policy for "from-policy". That policy read affects this export only and stores nothing.
    std::optional<std::string> level = loglevel ? std::optional<std::string>(lowercased(*loglevel)) : std::nullopt;
    if (!given(level)) {
        level = logLevel();
    } else if (*level == kFromPolicy) {
        level = logLevelFromPolicy();
    }
    // Returns before *logFilePath is set; the caller must take the empty list as "nothing to
    // export" before it looks at the path.
    if (level && lowercased(*level) == "none") return std::vector<std::string>{};
    const auto& table = logCommandDetails();
    // A level that is still absent, or a name such as "trace[x]", ends in the error below.
    auto details = level ? table.find(lowercased(*level)) : table.end();
    if (details == table.end()) {
        if (error) *error = ns::Error::make("LogManager", 1, "Invalid log level");
        return std::nullopt;
    }

    const std::string manufacturerID = configuration().manufacturerID().value_or("");
    // This test is OR-ed beside the level-filtered ones, so records of the manufacturer's
    // subsystems are matched whatever the level filter says; the info and debug options still
    // apply to them.
    auto subsystem = [&] {
        return oslog::Predicate::comparison("subsystem", oslog::Predicate::Operator::BeginsWith, manufacturerID, false);
    };
    std::optional<oslog::Predicate> levelPredicate;
    const LogCommandDetails& d = details->second;
    switch (componentFilter) {
        case ComponentAll:
            levelPredicate = oslog::Predicate::orPredicate(
                {subsystem(), agentLogMessagesPredicateWithLogLevelFilterFormat(d.agentLogLevelPredicate),
                 enginesLogMessagesPredicateWithLogLevelFilterFormat(d.engineLogLevelPredicate)});
            break;
        case ComponentAgent:
            levelPredicate = oslog::Predicate::orPredicate(
                {subsystem(), agentLogMessagesPredicateWithLogLevelFilterFormat(d.agentLogLevelPredicate)});
            break;
        case ComponentEngines:
            // Without the subsystem test, which would also bring in the agent's own records.
            levelPredicate = enginesLogMessagesPredicateWithLogLevelFilterFormat(d.engineLogLevelPredicate);
            break;
        // An unknown component number sets no component or level test, leaving only the process
        // and category ones.
        default:
            break;
    }

    const Style style = styleFor(outputStyle);
    const std::optional<std::string>& logs = configuration().logsFolder();
    std::optional<std::string> path;
    if (!given(logFile)) {
        // Without a configured Logs folder the path stays absent, which writeLogFile() reports as
        // an invalid path.
        if (logs) path = (fs::path(*logs) / (std::string("qvagentd.") + style.extension)).string();
    } else {
        // The style decides the extension, whatever the caller wrote: "out.txt" in a JSON style
        // becomes "out.json". A bare name goes to the Logs folder, one with a slash is used as
        // given.
        std::string named = replacingExtension(*logFile, style.extension);
        if (named.find('/') == std::string::npos) {
            if (logs) path = (fs::path(*logs) / named).string();
        } else {
            path = named;
        }
    }
    if (path) path->erase(std::remove(path->begin(), path->end(), '\''), path->end());
    // Handed out after the quotes are removed, so the file opened and the path reported to the
    // caller are the same.
    if (logFilePath) *logFilePath = path;

    std::vector<oslog::Predicate> parts;
    if (levelPredicate) parts.push_back(*levelPredicate);
    // Process names must match whole, categories may match in part; letter case is ignored in
    // both.
    if (auto p = subQueryForProperty("process", process, true)) parts.push_back(*p);
    if (auto c = subQueryForProperty("category", category, false)) parts.push_back(*c);
    const oslog::Predicate predicate = oslog::Predicate::andPredicate(std::move(parts));

    std::vector<std::string> arguments{"show", "--predicate", predicate.format(), "--timezone", "UTC"};
    if (d.info) arguments.push_back("--info");
    if (d.debug) arguments.push_back("--debug");
    // A start time takes precedence over a "last" span, and an end time is used only together with
    // a start.
    if (given(logstart)) {
        arguments.push_back("--start");
        arguments.push_back(removeCharactersNotInSet(kTimeCharacters, *logstart));
        if (given(logend)) {
            arguments.push_back("--end");
            arguments.push_back(removeCharactersNotInSet(kTimeCharacters, *logend));
        }
    } else if (given(loglast) && !loglast->empty()) {
        arguments.push_back("--last");
        // Lower-cased first, so "2H" becomes "2h" instead of losing its unit.
        arguments.push_back(removeCharactersNotInSet(kLastCharacters, lowercased(*loglast)));
    }
    // The default style has no name, and the tool then chooses its own.
    if (style.name) {
        arguments.push_back("--style");
        arguments.push_back(style.name);
    }
    return arguments;
}

ns::Dictionary LogManager::writeLogFile(
    const std::optional<std::string>& logFile, const std::optional<std::string>& process,
    const std::optional<std::string>& category, const std::optional<std::string>& loglast,
    const std::optional<std::string>& logstart, const std::optional<std::string>& logend,
    const std::optional<std::string>& loglevel, int64_t componentFilter, int64_t outputStyle) {
    std::optional<std::string> path;
    ns::ErrorPtr error;
    auto arguments = logScriptCommandsWithLogFile(logFile, process, category, loglast, logstart, logend, loglevel,
                                                  componentFilter, outputStyle, &path, &error);
    if (!arguments) {
        if (!error) return result(1, "Unknown error");
        return result(error->code(), error->localizedDescription());
    }
    // Level "none" is a success without a file, so the reply has no "LogFile".
    if (arguments->empty()) return result(0, "Logging level is 'None'");
    if (!path || path->empty()) return result(-43, "Invalid log file path");

    // Where the file may go: the Logs folder as it is configured, anything else only as a new file.
    OutputFile out;
    std::optional<OpenFailure> failure;
    // Resolves "." and ".." in the text before the comparison, so a path that climbs out of the
    // Logs folder with ".." is not taken as being inside it.
    const fs::path target = fs::path(*path).lexically_normal();
    const auto& logs = configuration().logsFolder();
    const fs::path logsFolder = logs ? fs::path(*logs).lexically_normal() : fs::path();
    fs::path relative;
    if (!logsFolder.empty() && target.is_absolute()) {
        // With Logs folder "/L", "/L/a/x.log" gives "a/x.log" and counts as inside; "/M/x.log"
        // gives "../M/x.log" and the folder itself gives ".", and both are cleared and treated as
        // elsewhere.
        relative = target.lexically_relative(logsFolder);
        if (relative.empty() || *relative.begin() == ".." || relative == ".") relative.clear();
    }
    // Opened before the tool runs, so a refused destination fails without collecting any records.
    failure = relative.empty() ? openElsewhere(*path, out) : openInsideLogs(logsFolder, relative, out);
    if (failure) return result(failure->status, failure->description);

    CommandLine tool;
    // Waits for the tool and gathers its whole output in memory; the arguments go as separate
    // items, so blanks in the predicate need no quoting.
    const int32_t status = tool.run(ns::URL::fileURLWithPath(sys::toolPath("log").string()), *arguments);
    if (status != 0) {
        discard(out);
        // The reply carries the fixed code 1 and the tool's error text, not the tool's own exit
        // status.
        return result(1, tool.errorOutResult().value_or(""));
    }
    // fsync is part of the test so that success is reported only once the system has accepted the
    // data for the disk.
    if (!ns::writeAll(out.fd, tool.standardOutResult().value_or("")) || ::fsync(out.fd) != 0) {
        // Saved first, as the calls in discard() may overwrite errno.
        int err = errno;
        discard(out);
        return result(err, "Writing the log file failed: " + std::string(std::strerror(err)));
    }
    ns::Dictionary done = result(0, "Log file " + *path + " successfully created");
    done["LogFile"] = ns::Value(*path);
    return done;
}
