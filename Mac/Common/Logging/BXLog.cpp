/*
 * Builds log lines and hands them to a custom facility when one is set, otherwise to the unified
 * log under the logger's subsystem and a category. The public writing methods format the text,
 * turn the level into a system type with typeFor(), and meet in deliverTo(). Settings live in a
 * shared State that configure() refills from the settings file: when a logger is built from a
 * configuration, on logConfigurationDidChange(), and when a change notification arrives. The free
 * functions at the end do not use a logger directly but pass their arguments to
 * pk::PlatformLogSink.
 */
#include "Mac/Common/Logging/BXLog.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <thread>

#include "Frameworks/Foundation/DistributedNotificationCenter.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Foundation/Text.h"
#include "Frameworks/Log/Log.h"
#include "Mac/Common/Logging/AgentConfiguration.h"

// The notification handler holds the state weakly, so it may outlive the logger briefly. The three settings
// are read by every thread while a notification replaces them: each is atomic, the category set an
// immutable set swapped whole.
struct BXLog::State {
    // This, the settings path and the notification name are set during construction, before the
    // observer is registered. They are read without a lock afterwards, so they must not change
    // later.
    std::optional<std::string> subsystem;
    std::optional<std::string> settingsFilePath;
    // The change notification of the configuration; empty for a logger of fixed values.
    std::string notificationName;
    std::atomic<bool> traceLoggingEnabled{false};
    std::atomic<int64_t> persistenceLevel{3};
    // Null means no filter, so each category passes; an empty set lets none pass.
    std::atomic<std::shared_ptr<const std::set<std::string>>> traceLoggingCategories;
    // Held by shared pointer so that a call in progress keeps its facility alive while another
    // replaces it.
    std::atomic<std::shared_ptr<const BXCustomLoggingFacility>> customLoggingFacility;
    // Guards only the map below.
    std::mutex logsAccess;
    // The transparent comparison lets logFor() look up a string_view without building a string.
    std::map<std::string, oslog::Log, std::less<>> logs;
    // Set when the logger follows the change notification.
    ns::NotificationObserverToken observerToken;
};

namespace {

constexpr int64_t kDefaultPersistenceLevel = 3;

std::string orNullText(const std::optional<std::string>& s) { return s ? *s : "(null)"; }

// Unlike a path function that ignores trailing slashes, this gives an empty string for "a/b/"; it
// is meant for source file names such as "/src/a.cpp", which gives "a.cpp".
std::string lastPathComponent(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    // The rest after the last separator, or the whole text when there was none.
    parts.push_back(text.substr(start));
    return parts;
}

oslog::Log logFor(BXLog::State& state, std::optional<std::string_view> category) {
    // Without a subsystem the category has no effect.
    if (!state.subsystem) return oslog::defaultLog();
    std::string_view name = category ? *category : std::string_view("Default");
    // Held over both the lookup and the insertion, so two threads that use a new category at once
    // share one log.
    std::lock_guard lock(state.logsAccess);
    auto it = state.logs.find(name);
    if (it == state.logs.end())
        it = state.logs.emplace(std::string(name), oslog::create(*state.subsystem, std::string(name))).first;
    return it->second;
}

// Critical, error and warning lines have a fixed type. For the other levels the persistence level
// decides whether they are raised to Default.
oslog::Type typeFor(const BXLog::State& state, BXLogLevel level) {
    const int64_t persistence = state.persistenceLevel.load();
    switch (level) {
        case BXLogLevelCritical:
            return oslog::Type::Fault;
        case BXLogLevelError:
        case BXLogLevelWarning:
            return oslog::Type::Error;
        case BXLogLevelInfo:
        case BXLogLevelVerbose:
            // A higher number means more detail: with a persistence level of 3, a level of value 3
            // gets Default and one of value 4 gets Info.
            return persistence >= level ? oslog::Type::Default : oslog::Type::Info;
        case BXLogLevelDebug:
        case BXLogLevelTrace:
            return persistence >= level ? oslog::Type::Default : oslog::Type::Debug;
    }
    // Reached only for a number that is none of the named levels.
    return oslog::Type::Default;
}

std::string prefixFor(BXLogLevel level) {
    static const char* const prefixes[] = {"C", "E", "W", "I", "V", "D", "T"};
    // The range check keeps a level cast from another number from reading outside the table.
    return level >= 0 && level <= 6 ? prefixes[level] : "";
}

// Set while this thread runs a custom facility: replacing the facility from inside it must not wait for
// itself.
thread_local bool t_inCustomFacility = false;

// To the custom facility when one is set, else to the unified log.
void deliverTo(BXLog::State& state, const std::string& text, std::optional<std::string_view> category,
               oslog::Type type) {
    // Looked up even when a facility is set, because the facility receives the log as well.
    oslog::Log log = logFor(state, category);
    // This local reference keeps the facility alive during the call, and
    // setCustomLoggingFacility() waits for it to go.
    if (auto facility = state.customLoggingFacility.load()) {
        std::optional<std::string_view> subsystem;
        if (state.subsystem) subsystem = *state.subsystem;
        // A facility may log in turn and come back here. Only the outermost call clears the flag;
        // if the inner one did, the rest of the outer call would look as if it were outside the
        // facility.
        const bool outer = !t_inCustomFacility;
        t_inCustomFacility = true;
        // The text goes in as an argument, so percent signs in it are not taken as format
        // directives.
        BXLog::logToCustomLogger(*facility, subsystem, category, log, type, "%{public}@", text);
        if (outer) t_inCustomFacility = false;
    } else if (oslog::typeEnabled(log, type)) {
        // The check for enabled types applies on this path only; a facility gets lines of disabled
        // types too.
        oslog::write(log, type, text);
    }
}

// The file is cut to its last component: "/src/a.cpp" and 12 appear as "/a.cpp:12", followed by
// the function and the message.
std::string annotatedLine(BXLogLevel level, std::string_view message, std::string_view file, int64_t line,
                          const char* function) {
    return bxformat::format("%{public}@ /%{public}@:%ld %{public}s %{public}@", prefixFor(level),
                            lastPathComponent(file), static_cast<long>(line), function, message);
}

// Starts from the defaults and stores all three settings at the end, so a key removed from the
// file, or a file that cannot be read, brings its default back. For a logger without a settings
// file this replaces the values given to the constructor.
void configure(BXLog::State& state) {
    bool trace = false;
    int64_t persistence = kDefaultPersistenceLevel;
    std::shared_ptr<const std::set<std::string>> categories;
    if (state.settingsFilePath) {
        if (auto settings = ns::dictionaryWithContentsOfFile(*state.settingsFilePath)) {
            // Only the exact text "all" turns tracing on; another string leaves it off.
            if (auto it = settings->find("loglevel"); it != settings->end() && it->second.string())
                trace = *it->second.string() == "all";
            if (auto it = settings->find("logpersistencevalue"); it != settings->end()) {
                const ns::Value& v = it->second;
                // The level may be stored as text or as a number.
                if (v.string()) {
                    persistence = ns::integerValue(*v.string());
                } else if (v.isNumber()) {
                    if (v.isReal()) {
                        double d = *v.doubleValue();
                        // Limited before the cast, since converting a double outside the int64_t
                        // range is undefined. The bound 9.2e18 lies a little below the largest
                        // value, about 9.223e18.
                        persistence = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
                    } else if (auto i = v.int64Value()) {
                        persistence = *i;
                    } else {
                        persistence = INT64_MAX;  // an unsigned value past the signed range
                    }
                }
            }
            if (auto it = settings->find("logtracecategories"); it != settings->end() && it->second.string()) {
                auto parts = split(*it->second.string(), ',');
                // Names are kept just as split, spaces included: "a, b" gives "a" and " b".
                categories = std::make_shared<const std::set<std::string>>(parts.begin(), parts.end());
            }
        }
    }
    // Three separate stores: for a moment another thread can see the new trace flag with the old
    // level or categories.
    state.traceLoggingEnabled.store(trace);
    state.persistenceLevel.store(persistence);
    state.traceLoggingCategories.store(std::move(categories));
}

}  // namespace

std::string description(BXLogLevel level) {
    switch (level) {
        case BXLogLevelCritical:
            return "critical";
        case BXLogLevelError:
            return "error";
        case BXLogLevelWarning:
            return "warning";
        case BXLogLevelInfo:
            return "info";
        case BXLogLevelVerbose:
            return "verbose";
        case BXLogLevelDebug:
            return "debug";
        case BXLogLevelTrace:
            return "tracing";
    }
    // A number without a name is shown in decimal.
    return std::to_string(static_cast<int64_t>(level));
}

// ---- class operations ----

std::string BXLog::logConfigurationChangedNotificationName(const AgentConfiguration& configuration) {
    // Depends only on the manufacturer id, so loggers of different programs with the same id
    // listen to one name and a change announced by one reaches the others.
    return orNullText(configuration.manufacturerID()) + ".bxlog.logConfigChanged";
}

// This line is written before the settings are read again, so its type still follows the old
// persistence level.
void BXLog::logConfigurationDidChange() {
    logString("logConfigurationDidChange", BXLogCategoryDefault, BXLogLevelDebug, __FILE__, __LINE__,
              __PRETTY_FUNCTION__);
    configureLogLevels();
    // Delivered later, to this process as well: it re-reads once more then.
    if (!state_->notificationName.empty())
        ns::DistributedNotificationCenter::defaultCenter().postNotificationName(state_->notificationName);
}

// ---- initializers ----

BXLog::BXLog(const AgentConfiguration& configuration) {
    // Creates state_, which the lines below fill, so it must come first.
    initInternals(configuration.subsystem(), kDefaultPersistenceLevel, false);
    if (const auto& url = configuration.settingsFilePath()) state_->settingsFilePath = url->path();
    state_->notificationName = logConfigurationChangedNotificationName(configuration);
    // Reads the file once now; later reads follow notifications or explicit calls.
    configureLogLevels();
    // A strong reference in the handler would keep the state alive after the logger is gone.
    std::weak_ptr<State> weak = state_;
    state_->observerToken = ns::DistributedNotificationCenter::defaultCenter().addObserverForName(
        state_->notificationName, [weak](const ns::Notification&) {
            // Holds the state until the handler returns, even if the logger is destroyed
            // meanwhile.
            auto state = weak.lock();
            if (!state) return;
            // Goes through deliverTo() and not logString(), because the handler has only the state
            // and the logger may no longer exist.
            deliverTo(*state,
                      annotatedLine(BXLogLevelDebug, "received log config change notification", __FILE__, __LINE__,
                                    __PRETTY_FUNCTION__),
                      BXLogCategoryDefault, typeFor(*state, BXLogLevelDebug));
            configure(*state);
        });
}

// Without a settings path, a notification name or an observer, this logger does not react to
// changes announced by others.
BXLog::BXLog(std::optional<std::string> subsystem, int64_t persistenceLevel, bool traceEnabled) {
    initInternals(std::move(subsystem), persistenceLevel, traceEnabled);
}

// Replaces the whole state, so a facility or category filter starts out unset.
void BXLog::initInternals(std::optional<std::string> subsystem, int64_t persistenceLevel, bool traceEnabled) {
    state_ = std::make_shared<State>();
    state_->subsystem = std::move(subsystem);
    state_->persistenceLevel.store(persistenceLevel);
    state_->traceLoggingEnabled.store(traceEnabled);
}

BXLog::~BXLog() {
    // A logger of fixed values has no token and nothing to remove.
    if (state_->observerToken) ns::DistributedNotificationCenter::defaultCenter().removeObserver(state_->observerToken);
}

// ---- settings ----

void BXLog::configureLogLevels() { configure(*state_); }

const std::optional<std::string>& BXLog::subsystem() const { return state_->subsystem; }

bool BXLog::traceLoggingEnabled() const { return state_->traceLoggingEnabled.load(); }

// Changes memory only; the next configure() overwrites it with what the settings file says.
void BXLog::setTraceLoggingEnabled(bool enabled) { state_->traceLoggingEnabled.store(enabled); }

// The caller's pointer keeps this set valid after a newer one has been swapped in.
std::shared_ptr<const std::set<std::string>> BXLog::traceLoggingCategories() const {
    return state_->traceLoggingCategories.load();
}

int64_t BXLog::persistenceLevel() const { return state_->persistenceLevel.load(); }

std::shared_ptr<const BXCustomLoggingFacility> BXLog::customLoggingFacility() const {
    return state_->customLoggingFacility.load();
}

bool BXLog::observesConfigurationChanges() const { return static_cast<bool>(state_->observerToken); }

// nullopt removes the filter. Like the trace flag, a set given here lasts until the next
// configure().
void BXLog::setTraceLoggingCategories(std::optional<std::set<std::string>> categories) {
    state_->traceLoggingCategories.store(
        categories ? std::make_shared<const std::set<std::string>>(std::move(*categories)) : nullptr);
}

void BXLog::setCustomLoggingFacility(BXCustomLoggingFacility facility) {
    // New lines use the new facility from this point on; an empty one sends them back to the
    // unified log.
    auto replaced = state_->customLoggingFacility.exchange(
        facility ? std::make_shared<const BXCustomLoggingFacility>(std::move(facility)) : nullptr);
    // Callers free what the replaced facility captured once this returns: its calls still running on other
    // threads (each holds a reference) end first. Bounded, so a facility stuck on a full pipe cannot hang
    // its replacement.
    if (!replaced || t_inCustomFacility) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A count of 1 means that only the local pointer is left. A copy obtained from
    // customLoggingFacility() counts as well, so holding one makes this wait the full 10 seconds.
    while (replaced.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Holds back only the trace level, and only while tracing is off.
bool BXLog::shouldLogMessagesOfType(BXLogLevel level) const {
    return !(level == BXLogLevelTrace && !traceLoggingEnabled());
}

// With tracing on and the filter "net,db", the category "db" passes and "ui" does not. With
// tracing off the filter does not matter.
bool BXLog::shouldLogTraceCategory(std::string_view category) const {
    if (!traceLoggingEnabled()) return false;
    // Kept in a local so that both tests below see the same set, even if a notification swaps it
    // in between.
    auto categories = traceLoggingCategories();
    return !categories || categories->count(std::string(category)) > 0;
}

// ---- writing ----

oslog::Log BXLog::logForCategory(std::optional<std::string_view> category) { return logFor(*state_, category); }

std::string BXLog::prefixForLevel(BXLogLevel level) const { return prefixFor(level); }

oslog::Type BXLog::osLogTypeForLevel(BXLogLevel level) const { return typeFor(*state_, level); }

// Lets a caller find out beforehand whether a line would go anywhere. A facility counts for each
// level because deliverTo() does not filter for it. The check uses the default log, not that of a
// category.
bool BXLog::keepsLinesOfLevel(BXLogLevel level) const {
    return oslog::typeEnabled(oslog::defaultLog(), typeFor(*state_, level)) ||
           state_->customLoggingFacility.load() != nullptr;
}

void BXLog::deliver(const std::string& text, std::optional<std::string_view> category, oslog::Type type) {
    deliverTo(*state_, text, category, type);
}

// Does not ask shouldLogMessagesOfType(): a trace-level line given here is delivered even with
// tracing off, so callers who want that rule must check first.
void BXLog::logString(std::string_view message, std::optional<std::string_view> category, BXLogLevel level,
                      std::string_view file, int64_t line, const char* function) {
    deliver(annotatedLine(level, message, file, line, function), category, osLogTypeForLevel(level));
}

void BXLog::logTraceString(std::string_view message, std::optional<std::string_view> category,
                           BXTraceFunctionMarker marker, std::string_view file, int64_t line, const char* function) {
    // A missing category becomes the call trace category, for the filter as well as for delivery;
    // that is why name, not category, is passed on below.
    std::string_view name = category ? *category : BXLogCategoryCallTrace;
    if (!shouldLogTraceCategory(name)) return;
    // Only the marker for a point inside a function adds the file and line; the others give just
    // the function and the message.
    std::string text = marker == BXTraceFunctionMarkerInside
                           ? bxformat::format("%{public}@ %{public}@ %{public}s /%{public}@:%ld %{public}@",
                                              prefixFor(BXLogLevelTrace), marker, function, lastPathComponent(file),
                                              static_cast<long>(line), message)
                           : bxformat::format("%{public}@ %{public}@ %{public}s %{public}@", prefixFor(BXLogLevelTrace),
                                              marker, function, message);
    deliver(text, name, osLogTypeForLevel(BXLogLevelTrace));
}

// ---- entry points ----

void writeStringToLog(BXLogCategory category, BXLogLevel level, std::string_view file, int64_t line,
                      const char* function, std::string_view message) {
    // The sink takes the message first, so the order of the arguments changes here.
    pk::PlatformLogSink().LogString(message, category, level, file, line, function);
}

void log(std::string_view message, std::optional<BXLogCategory> category, BXLogLevel type, std::string_view filename,
         std::string_view functionName, int64_t line) {
    // The sink takes a C string, and a string_view need not end in NUL. The copy adds the
    // terminator and lives until the call returns.
    const std::string function(functionName);
    pk::PlatformLogSink().LogString(message, category, type, filename, line, function.c_str());
}
