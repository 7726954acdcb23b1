// The binary update run and the check-in's follow-up, in process: the installation history, the engines
// folder and the stores are private; downloads, installations, the reboot prevent lock, the exchange and the
// daemon's hooks are doubles that record what they were asked.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Common/AgentKit/environment/ConfigurationNames.h"
#include "Common/AgentKit/reboot/RebootPreventLock.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/Updater/EnginePackages.h"
#include "qvagentd/Updater/Updater.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/LogLines.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/Refused.h"
#include "tests/support/TelemetryRecorder.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands for the agent's own package: make() passes it as platformManifestKey, and the updateAgent
// double writes its outcome under it.
constexpr const char* kPlatformKey = "AGENTMAC64";
constexpr double kHour = 3600.0;
// Key in the common store whose date says since when full binary updates have been put off. Tests
// seed and read it through common_.
constexpr const char* kMarker = ak::ConfigurationNames::updateBinariesSkippedSince;

ak::policy::CEngine Engine(const std::string& key) {
    ak::policy::CEngine engine;
    engine.manifestKey = key;
    engine.executionPrefix = key;
    return engine;
}

// Size, URL and file type are fillers, because the installPackage double fetches nothing; the
// tests depend on the key and the version.
ak::manifest::CManifestItem Item(const std::string& key, const std::string& version) {
    return ak::manifest::CManifestItem(key, key, ak::manifest::ItemType::Package, ak::manifest::FileType::Dmg, version,
                                       pk::CUtcDateTime(), 10, pk::CUrl("https://dist.example/" + key + ".dmg"), {},
                                       key + " package");
}

// Scales seconds since 1970 to ticks; the cast cuts off what is smaller than one tick.
pk::CUtcDateTime Utc(const ns::Date& date) {
    return pk::CUtcDateTime(static_cast<int64_t>(date.timeIntervalSince1970() * pk::CUtcDateTime::TicksPerSecond));
}

std::string Text(const ns::Dictionary& dictionary, const std::string& key) {
    const auto it = dictionary.find(key);
    if (it == dictionary.end()) return "<none>";
    return it->second.string() ? *it->second.string() : it->second.description();
}

// Gives -1 when the status is absent or not an integer, which matches neither 0 (success) nor 1
// (failure) in the expectations.
int64_t Status(const ns::Dictionary& reply) {
    const auto it = reply.find("status");
    return it != reply.end() ? it->second.int64Value().value_or(-1) : -1;
}

// A successful run's description is a dictionary of outcomes by key, a failed run's is a text; the
// text case falls back to the empty dictionary. The result refers into the reply, so the reply
// must outlive it.
const ns::Dictionary& Details(const ns::Dictionary& reply) {
    static const ns::Dictionary none;
    const auto it = reply.find("description");
    return it != reply.end() && it->second.dictionary() ? *it->second.dictionary() : none;
}

// A test sets the knobs below, calls make() and reads what the doubles wrote into calls_, in the
// order they were called. The doubles capture the fixture and read most knobs when called, so
// these can change between runs of one updater; the updater must not outlive the fixture.
class UpdaterRun : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(engines()); }

    fs::path engines() const { return dir_.path() / "Engines"; }

    // The history record and folder of an installed engine.
    void installed(const std::string& key, const std::string& version) {
        history_->addToHistory(InstallationHistoryRecord::recordWithManifestKey(key, version, true, key + " package"));
        fs::create_directories(engines() / key);
    }
    // Adds the oldest failure first, one hour apart. With count 5 and lastSecondsAgo 3600 they lie
    // 18000, 14400, 10800, 7200 and 3600 seconds back. The ages count from the real clock, not
    // from now_.
    void failures(const std::string& key, const std::string& version, int count, double lastSecondsAgo) {
        for (int i = count - 1; i >= 0; --i)
            history_->addToHistory(InstallationHistoryRecord::recordWithManifestKey(
                key, version, ns::Date::now().dateByAddingTimeInterval(-(lastSecondsAgo + i * kHour)), false, key));
    }
    // Keeps repeated keys as given, which lets a test name one engine twice. Name "Base" and
    // version 7 come back in the log line about the policy.
    void policy(const std::vector<std::string>& keys) {
        UpdaterPolicy current{"Base", 7, {}};
        for (const auto& key : keys) {
            current.engines.engines.push_back(Engine(key));
            current.engines.manifestKeys.push_back(key);
        }
        // The new policy is built first and only swapped in under the lock, since the policy
        // doubles may read it from the updater's threads.
        std::lock_guard lock(mutex_);
        policy_ = std::move(current);
    }
    // Replaces the offer as a whole. manifest_ is not guarded by mutex_, so call this only while
    // no run is going on.
    void manifest(const std::vector<std::pair<std::string, std::string>>& items) {
        std::vector<ak::manifest::CManifestItem> list;
        for (const auto& [key, version] : items) list.push_back(Item(key, version));
        manifest_ = ak::manifest::CManifest(pk::CUtcDateTime(), std::move(list));
    }
    // now outside [now + 1 h, now + 2 h).
    void outsideWindow() {
        ak::MaintenanceWindowStore::SetStartStopPeriod(Utc(now_.dateByAddingTimeInterval(kHour)),
                                                       Utc(now_.dateByAddingTimeInterval(2 * kHour)), stores_.Low());
    }
    // Stores the period from one hour before now_ to one hour after it. It is measured from now_,
    // the clock the updater is given, so the real time a test takes cannot move it out of the
    // window.
    void insideWindow() {
        ak::MaintenanceWindowStore::SetStartStopPeriod(Utc(now_.dateByAddingTimeInterval(-kHour)),
                                                       Utc(now_.dateByAddingTimeInterval(kHour)), stores_.Low());
    }
    // Takes mutex_, which is not recursive: a double must call this before it locks the mutex
    // itself, as postEvent does.
    void record(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    // Returns a copy, so a test can walk through it while the updater's threads may still add
    // calls.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Matches by substring, because a stored value may hold more than one key. A key that begins
    // another one, such as BXNEW and BXNEWER, would match both.
    bool diagnostic(const std::string& name, const std::string& value) {
        for (const auto& [n, code, v] : ak::diagnostics::AgentStatus::GetDiagnosticValues(stores_.Low()))
            if (n == name && v.find(value) != std::string::npos) return true;
        return false;
    }
    std::vector<uint64_t> events() {
        std::lock_guard lock(mutex_);
        std::vector<uint64_t> whats;
        for (const auto& event : events_) whats.push_back(event.at("what").uint64Value().value_or(0));
        return whats;
    }
    // The chmod sets the exact mode whatever the umask is, which matters for the group-writable
    // case.
    void script(const std::string& key, const std::string& text, mode_t mode = 0755) {
        fs::create_directories(engines() / key);
        const fs::path path = engines() / key / "PostInstall.sh";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the mode is set or the script is run.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }

    // Each call builds a new updater over the same history and stores, so a second call acts like
    // a restarted daemon: what is stored stays, what the updater kept in memory is gone.
    std::shared_ptr<Updater> make() {
        EnginePackagesParts packageParts;
        packageParts.enginesFolder = engines();
        packageParts.history = history_;
        packageParts.diagnostics = &stores_.Low();
        packageParts.telemetry = telemetry_.Manager();
        packages_ = std::make_shared<EnginePackages>(std::move(packageParts));

        // Starts from the platform's parts and replaces those that would reach outside the test. A
        // part added to UpdaterParts keeps its platform value here until it gets a double.
        UpdaterParts parts = UpdaterParts::platform();
        parts.packages = packages_;
        parts.history = history_;
        // The list of installed engines comes from the same history that installed() and the
        // installPackage double write to, so a later run sees what an earlier one installed.
        parts.installedEngines = UpdaterParts::installedIn(history_);
        parts.diagnostics = &stores_.Low();
        parts.telemetry = telemetry_.Manager();
        parts.platformManifestKey = kPlatformKey;
        // The clock stands still at now_, which makes the 72 hour limit testable to the second.
        parts.now = [this] { return now_; };
        // Copied here, unlike the knobs read inside the lambdas: a test must set postInstallLimit_
        // before make().
        parts.postInstallLimit = postInstallLimit_;
        parts.hasPolicy = [this] {
            std::lock_guard lock(mutex_);
            return policy_.has_value();
        };
        parts.policy = [this] {
            std::lock_guard lock(mutex_);
            return policy_;
        };
        // One double serves both kinds of exchange; the flag decides whether calls_ shows a
        // check-in or a report of engine states.
        parts.exchange = [this](const std::string&, const std::vector<ak::checkin::CEngineStatus>&, bool reportOnly) {
            record(reportOnly ? "report" : "checkin");
            return outcome_;
        };
        parts.downloadManifest = [this]() -> std::optional<ak::manifest::CManifest> {
            // Recorded before the outcome is chosen, so a failed download still appears in calls_.
            record("manifest");
            if (manifestThrows_) throw std::runtime_error("no source");
            return manifest_;
        };
        // Two kinds of failure are kept apart: LockException means the lock was refused and stops
        // the run, while any other exception means it could not be asked for and the run goes on.
        parts.preventReboot = [this]() -> std::shared_ptr<void> {
            record("lock");
            if (lockRefused_)
                throw ak::reboot::CRebootPreventLock::LockException(5, "lock denied", __func__, __FILE__, __LINE__);
            if (lockFails_) throw std::runtime_error("no reboot control");
            // The caller gets an opaque handle, so any non-null object can stand for the held
            // lock.
            return std::make_shared<int>(0);
        };
        parts.updateAgent = [this](const ak::manifest::CManifest&, ns::Dictionary& details) {
            record("agent");
            // The agent's outcome goes into the run's details next to the engines', which is why a
            // full run without engines still has something to report.
            details[kPlatformKey] = ns::Value(agentSucceeds_ ? "Skipped" : "Failed");
            return agentSucceeds_;
        };
        parts.installPackage = [this](const ak::policy::CEngine&, const std::string& key,
                                      const ak::manifest::CManifest& manifest) {
            record("install " + key);
            // The hook runs before the history record is written. A test can put a script in place
            // as the package would, or hold the installation open by blocking here.
            if (onInstall_) onInstall_(key);
            const bool ok = !failingInstalls_.count(key);
            // Failures are recorded too, because the retry limit and isBinaryUpdateRequired() look
            // at failed records. GetItem is dereferenced unchecked, so the manifest must hold the
            // key.
            history_->addToHistory(
                InstallationHistoryRecord::recordWithManifestKey(key, manifest.GetItem(key)->version, ok, key));
            if (ok) fs::create_directories(engines() / key);
            return ok;
        };
        parts.informSingleEngine = [this](const std::string& key, int32_t mode) {
            record("inform " + key + " " + std::to_string(mode));
        };
        // A null error means the schedule was started; the text "refused" is what the log lines
        // are expected to end with.
        parts.enableSchedule = [this](const std::string& name) -> ns::ErrorPtr {
            record("schedule " + name);
            return scheduleFails_ ? ns::Error::make("test", 1, "refused") : nullptr;
        };
        parts.postEvent = [this](ns::Dictionary event) {
            // Recorded before the lock below is taken, since record() locks the same mutex.
            record("event " + std::to_string(event.at("what").uint64Value().value_or(0)));
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        };
        parts.uninstall = doubles_.uninstall();
        parts.reload = [this] { record("reload"); };
        // The common store is a plain map here. make() does not clear it, so a marker survives
        // from one updater to the next.
        parts.commonStore.exists = [this](const std::string& key) {
            std::lock_guard lock(mutex_);
            return common_.count(key) != 0;
        };
        parts.commonStore.get = [this](const std::string& key) -> std::optional<ns::Date> {
            std::lock_guard lock(mutex_);
            const auto it = common_.find(key);
            return it != common_.end() ? it->second : std::nullopt;
        };
        parts.commonStore.set = [this](const std::string& key, const ns::Date& date) {
            std::lock_guard lock(mutex_);
            common_[key] = date;
        };
        parts.commonStore.remove = [this](const std::string& key) {
            std::lock_guard lock(mutex_);
            common_.erase(key);
        };
        // A trailing * marks an entry that trusts any signer. The map is sorted by key, so the
        // text does not depend on the policy's order; without entries the call is just "register".
        parts.registerSignerInfos = [this](const std::map<std::string, ak::policy::CSignerInfo>& signers) {
            std::string keys;
            for (const auto& [key, signer] : signers) keys += " " + key + (signer.trustAnySigner ? "*" : "");
            record("register" + keys);
        };
        parts.unregisterSignerInfos = [this](const std::vector<std::string>& keys) {
            std::string list;
            for (const auto& key : keys) list += " " + key;
            record("unregister" + list);
        };
        return std::make_shared<Updater>(std::move(parts));
    }

public:  // the failure table's arrangements reach the knobs
    // Must stay ahead of history_, whose initializer uses this path: members are initialized in
    // the order they are declared.
    bxtest::TempDir dir_{"binupdate"};
    std::shared_ptr<InstallationHistory> history_ =
        std::make_shared<InstallationHistory>(dir_.path() / "Data", "agent package");
    std::shared_ptr<EnginePackages> packages_;
    bxtest::MemoryConfigurationStore stores_;
    bxtest::TelemetryRecorder telemetry_;
    bxtest::CoreServiceDoubles doubles_;
    // Gathers lines for the whole test, so counts add up over the cases of a loop and over several
    // runs.
    bxtest::LogLines log_;

    // Guards policy_, calls_, events_ and common_ inside the doubles. The other knobs are read
    // without it and must be set while no run is going on.
    std::mutex mutex_;
    std::optional<UpdaterPolicy> policy_;
    std::optional<ak::manifest::CManifest> manifest_;
    std::vector<std::string> calls_;
    std::vector<ns::Dictionary> events_;
    std::map<std::string, std::optional<ns::Date>> common_;
    // Keys whose installation the double reports and records as failed.
    std::set<std::string> failingInstalls_;
    std::function<void(const std::string&)> onInstall_;
    // What the next exchange answers: whether an uninstallation is asked for, and the bit mask of
    // what changed.
    ak::update::CheckInOutcome outcome_;
    ns::Date now_ = ns::Date::now();
    // Long enough that ordinary scripts never reach it; the test of a hanging script lowers it.
    std::chrono::seconds postInstallLimit_{3600};
    bool manifestThrows_ = false;
    bool lockRefused_ = false;
    bool lockFails_ = false;
    bool agentSucceeds_ = true;
    bool scheduleFails_ = false;
};

// ---- the maintenance window and the skip marker ----

// An updater is made only with its platform members: a missing one is named at once.
TEST(UpdaterMade, AnUpdaterWithoutAPlatformMemberIsRefusedWithItsName) {
    // Each entry takes away one member and gives the name the refusal must carry. The diagnostics
    // store and the telemetry queue share one message, hence the repeated name.
    const std::vector<std::pair<std::string, std::function<void(UpdaterParts&)>>> cases{
        {"policy", [](UpdaterParts& p) { p.policy = nullptr; }},
        {"common store", [](UpdaterParts& p) { p.commonStore.remove = nullptr; }},
        {"clock", [](UpdaterParts& p) { p.now = nullptr; }},
        {"signer registry", [](UpdaterParts& p) { p.unregisterSignerInfos = nullptr; }},
        {"installed engines' list", [](UpdaterParts& p) { p.installedEngines = nullptr; }},
        {"diagnostics store or telemetry queue", [](UpdaterParts& p) { p.diagnostics = nullptr; }},
        {"diagnostics store or telemetry queue", [](UpdaterParts& p) { p.telemetry.reset(); }},
    };
    for (const auto& [name, remove] : cases) {
        // Made anew for each case, because the removal damages the parts and the constructor call
        // moves them away.
        UpdaterParts parts = UpdaterParts::platform();
        // Filled in before the removal, so that the member taken away next is the one reported,
        // and so that the case about this list can take it away again.
        parts.installedEngines = [] { return std::vector<std::pair<std::string, std::string>>{}; };
        remove(parts);
        bxtest::expectRefused([&] { Updater updater(std::move(parts)); }, "The updater has no " + name);
    }
}

TEST_F(UpdaterRun, OutsideTheWindowWithAYoungMarkerOnlyMissingEnginesAreInstalledAndTheSchedulesStarted) {
    // Outside the window and with a marker younger than 72 hours, the run fills gaps only: BXNEW
    // is installed, while BXOLD stays at 1.0 although 2.0 is offered.
    outsideWindow();
    const ns::Date since = now_.dateByAddingTimeInterval(-10 * kHour);
    common_[kMarker] = since;
    installed("BXOLD", "1.0");
    policy({"BXOLD", "BXNEW"});
    manifest({{"BXOLD", "2.0"}, {"BXNEW", "1.0"}, {kPlatformKey, "9.0"}});
    scheduleFails_ = true;  // the second schedule is started even when the first fails

    const ns::Dictionary reply = make()->updateBinaries();
    ASSERT_EQ(Status(reply), 0);
    EXPECT_EQ(Text(Details(reply), "BXOLD"), "Skipped");
    EXPECT_EQ(Text(Details(reply), "BXNEW"), "Installed");
    EXPECT_EQ(Details(reply).count(kPlatformKey), 0u) << "the agent is not examined";
    EXPECT_EQ(reply.at("EnableMaintenanceSchedule").boolValue(), std::optional<bool>(true));
    const auto seen = calls();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "agent"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "install BXOLD"), 0);
    // Guards the end() - 2 below, which would be undefined on a shorter list.
    ASSERT_GE(seen.size(), 2u);
    // The schedules are the last calls of the run, in this order, after the engines are done and
    // the report is sent.
    EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
              (std::vector<std::string>{"schedule MaintenanceUpdate", "schedule PostBootMaintenanceUpdate"}));
    EXPECT_EQ(log_.count("Error enabling maintenance window update schedule: refused"), 1u);
    EXPECT_EQ(log_.count("Error enabling post-boot update schedule: refused"), 1u);
    EXPECT_EQ(log_.count("Skipping update of BXOLD (version 2.0), because we are currently installing missing "
                         "engines only."),
              1u);
    // Were the date renewed at each skip, the 72 hours would never pass and the full update could
    // be put off forever.
    EXPECT_EQ(common_.at(kMarker), std::optional<ns::Date>(since)) << "the count goes on from the first skip";
}

TEST_F(UpdaterRun, TheMarkerDecidesBetweenPostponingAndAFullRun) {
    const struct {
        const char* name;
        bool window;  // a window is stored (outside it)
        bool inside;  // now lies inside it
        // Age in seconds; none means no marker is stored. The limit is 72 * 3600 = 259200 and must
        // be exceeded: at 259200 the run still postpones, at 259201 it is a full one.
        std::optional<double> markerAge;
        // Expected both from missingEnginesOnly() and as the reply's EnableMaintenanceSchedule: a
        // postponed run asks for the maintenance schedule, a full one does not.
        bool missingOnly;
        bool markerAfter;  // the marker exists after the run
    } cases[] = {
        {"no marker yet", true, false, std::nullopt, true, true},
        {"72 hours and 1 second", true, false, 259201.0, false, false},
        {"exactly 72 hours", true, false, 259200.0, true, true},
        {"inside the window", true, true, 10.0, false, false},
        {"no window at all", false, false, 10.0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store lives through all cases, so the last case's window is wiped first. A start at
        // the maximum and a stop at the minimum contain no time and stand for no window.
        ak::MaintenanceWindowStore::SetStartStopPeriod(pk::CUtcDateTime::MaxValue(), pk::CUtcDateTime::MinValue(),
                                                       stores_.Low());
        if (c.window) c.inside ? insideWindow() : outsideWindow();
        common_.clear();
        if (c.markerAge) common_[kMarker] = now_.dateByAddingTimeInterval(-*c.markerAge);
        calls_.clear();
        // Without engines the agent's examination is the one sign that tells a full run from a
        // postponed one.
        policy({});
        manifest({{kPlatformKey, "9.0"}});
        const auto updater = make();
        // Asked ahead of the run on the same updater, so the answer given here must still hold
        // when the run decides for itself.
        EXPECT_EQ(updater->missingEnginesOnly(), c.missingOnly);
        const ns::Dictionary reply = updater->doUpdateBinaries();
        ASSERT_EQ(Status(reply), 0);
        EXPECT_EQ(reply.at("EnableMaintenanceSchedule").boolValue(), std::optional<bool>(c.missingOnly));
        // A full run removes the marker, so the next postponement starts a new 72 hours.
        EXPECT_EQ(common_.count(kMarker) != 0, c.markerAfter);
        if (!c.markerAge && c.missingOnly) {
            // The first postponed run dates the marker with the updater's own clock.
            EXPECT_EQ(common_.at(kMarker), std::optional<ns::Date>(now_));
        }
        const auto seen = calls();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "agent"), c.missingOnly ? 0 : 1);
    }
    // At least once rather than exactly once, since the direct question and the run each evaluate
    // the marker.
    EXPECT_GE(log_.count("Update binaries has been skipped for more than 72 hours; proceeding with the full update."),
              1u);
    EXPECT_GE(log_.count("Unable to load value for updateBinariesSkippedSince. Setting it now."), 1u);
}

// ---- the run's failures ----

TEST_F(UpdaterRun, EachFailureStopsTheRunBeforeAnyEngineAndIsReported) {
    const struct {
        const char* name;
        std::function<void(UpdaterRun&)> arrange;
        // The exact text of the reply, with its line end where there is one; the agent's failure
        // has none.
        std::string description;
    } cases[] = {
        {"no policy", [](UpdaterRun& t) { t.policy_.reset(); }, "Unable to update, policy is missing or corrupted.\n"},
        {"no manifest", [](UpdaterRun& t) { t.manifest_.reset(); }, "Unable to get the manifest.\n"},
        {"manifest download throws", [](UpdaterRun& t) { t.manifestThrows_ = true; }, "Unable to get the manifest.\n"},
        {"lock refused", [](UpdaterRun& t) { t.lockRefused_ = true; }, "Unable to obtain reboot prevent lock.\n"},
        {"agent update failed", [](UpdaterRun& t) { t.agentSucceeds_ = false; }, "Agent update failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.clear();
        // Everything an earlier case may have broken is set right again before arrange() breaks
        // one thing, so the order of the cases does not decide their outcome.
        policy({"BXNEW"});
        manifest({{"BXNEW", "1.0"}, {kPlatformKey, "9.0"}});
        manifestThrows_ = lockRefused_ = false;
        agentSucceeds_ = true;
        c.arrange(*this);
        const ns::Dictionary reply = make()->updateBinaries();
        EXPECT_EQ(Status(reply), 1);
        EXPECT_EQ(Text(reply, "description"), c.description);
        // The key is absent, not false: a run that failed takes no decision about the schedule.
        EXPECT_EQ(reply.count("EnableMaintenanceSchedule"), 0u);
        const auto seen = calls();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "install BXNEW"), 0);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "report"), 1) << "a failed run still reports";
        // rfind with position 0 tests for a prefix; npos means the call does not begin with
        // "schedule".
        for (const auto& call : seen) EXPECT_EQ(call.rfind("schedule", 0), std::string::npos) << call;
    }
    // Left behind by the last case, the failed agent update. A case added after it could clear
    // this diagnostic, because a new run drops those of the run before.
    EXPECT_TRUE(diagnostic("DIA_COMPONENT_INSTALL", kPlatformKey));
    EXPECT_EQ(log_.count("Reboot prevent lock was denied - won't continue updating binaries:"), 1u);
}

TEST_F(UpdaterRun, ALockThatCannotBeAskedForIsLoggedAndTheRunGoesOn) {
    // Makes the lock double throw a plain runtime_error instead of the LockException that ends a
    // run.
    lockFails_ = true;
    policy({"BXNEW"});
    manifest({{"BXNEW", "1.0"}, {kPlatformKey, "9.0"}});
    const ns::Dictionary reply = make()->doUpdateBinaries();
    ASSERT_EQ(Status(reply), 0);
    EXPECT_EQ(Text(Details(reply), "BXNEW"), "Installed");
    EXPECT_EQ(log_.count("Unable to obtain a reboot prevent lock prior to updating binaries: no reboot control"), 1u);
}

// ---- engines ----

TEST_F(UpdaterRun, EachEngineGetsItsOutcomeAndItsDiagnostics) {
    // The versions here and in the manifest below choose the outcomes: 2.0 against an offer of 2.0
    // and 3.0 against 2.0 are skipped, while 1.0 against 1.5 is updated. BXDROPPED is not named by
    // the policy and so is removed.
    installed("BXCURRENT", "2.0");
    installed("BXNEWER", "3.0");
    installed("BXOLD", "1.0");
    installed("BXDROPPED", "1.0");
    // Five failures of the very version on offer, one to five hours old, reach the retry limit, so
    // the engine counts as failed without another attempt.
    failures("BXLIMIT", "1.0", 5, kHour);
    failingInstalls_ = {"BXBROKEN"};
    // BXMISSING has no manifest item and BXTWICE is named twice. The agent's own key is named too,
    // yet its outcome must remain the one updateAgent wrote.
    policy({"BXCURRENT", "BXNEWER", "BXOLD", "BXMISSING", "BXLIMIT", "BXBROKEN", "BXTWICE", "BXTWICE", kPlatformKey});
    manifest({{"BXCURRENT", "2.0"},
              {"BXNEWER", "2.0"},
              {"BXOLD", "1.5"},
              {"BXLIMIT", "1.0"},
              {"BXBROKEN", "1.0"},
              {"BXTWICE", "1.0"},
              {kPlatformKey, "9.0"}});

    const ns::Dictionary reply = make()->updateBinaries();
    ASSERT_EQ(Status(reply), 0);
    const ns::Dictionary& details = Details(reply);
    const std::map<std::string, std::string> expected = {
        {"BXCURRENT", "Skipped"}, {"BXNEWER", "Skipped"},    {"BXOLD", "Installed"},
        {"BXMISSING", "Failed"},  {"BXLIMIT", "Failed"},     {"BXBROKEN", "Failed"},
        {"BXTWICE", "Installed"}, {kPlatformKey, "Skipped"}, {"BXDROPPED", "Removed"},
    };
    for (const auto& [key, outcome] : expected) EXPECT_EQ(Text(details, key), outcome) << key;
    // Rules out entries beyond those listed: the policy's nine names hold eight different keys,
    // and the removed engine makes nine.
    EXPECT_EQ(details.size(), expected.size());

    const auto seen = calls();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "install BXTWICE"), 1) << "one key is examined once";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "install BXLIMIT"), 0) << "the retry limit downloads nothing";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "install BXOLD"), 1);
    EXPECT_FALSE(fs::exists(engines() / "BXDROPPED"));
    EXPECT_TRUE(fs::exists(engines() / "BXTWICE")) << "installed now, never removed by the same run";
    // One event covers the whole run, although two engines were installed and one was removed.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "event 8"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "inform BXOLD 100"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "inform BXTWICE 100"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "report"), 1);

    // All three ways to fail end in the same diagnostic: no manifest item, the retry limit, and a
    // failed installation.
    for (const char* key : {"BXMISSING", "BXLIMIT", "BXBROKEN"})
        EXPECT_TRUE(diagnostic("DIA_ENGINES_MISSING", key)) << key;
    EXPECT_FALSE(diagnostic("DIA_ENGINES_MISSING", "BXOLD"));
    EXPECT_TRUE(diagnostic("DIA_MANIFEST_OUT_OF_SYNC", "BXMISSING"));
    EXPECT_TRUE(diagnostic("DIA_MANIFEST_OUT_OF_SYNC", "BXNEWER")) << "installed newer than the manifest";
    EXPECT_EQ(log_.count("Installation failed for BXMISSING because the manifest item does not exist."), 1u);
    // The same sentence must also reach telemetry as a property value; its property name is not
    // checked.
    bool genericEvent = false;
    for (const auto& event : telemetry_.Events())
        for (const auto& [name, value] : event.GetProperties())
            if (value == "Installation failed for BXMISSING because the manifest item does not exist.")
                genericEvent = true;
    EXPECT_TRUE(genericEvent);
    EXPECT_EQ(log_.count("Policy: Base Version:(7)"), 1u);
}

// A skip the last run already logged (same offer, same installed version) goes to debug level; any change,
// and every other outcome, is logged at info level again.
TEST_F(UpdaterRun, ASkipTheLastRunLoggedIsLoggedAtDebugLevelUntilSomethingChanges) {
    installed("BXCURRENT", "2.0");
    installed("BXOTHER", "1.0");
    policy({"BXCURRENT", "BXOTHER"});
    manifest({{"BXCURRENT", "2.0"}, {"BXOTHER", "1.0"}, {kPlatformKey, "9.0"}});
    // One updater serves all runs of the table, because what was last logged is remembered in the
    // updater and not in a store.
    const auto updater = make();
    // Each line of BXCURRENT's examination as the run writes it, by level ("I " info, "D " debug).
    const auto lines = [&](const char* level) {
        size_t count = 0;
        // The installedVersion line is matched by version instead of key. BXOTHER stays at 1.0, so
        // "(2." picks BXCURRENT's line both at 2.0 and at 2.1. One examination gives three
        // matching lines.
        for (const auto& line : log_.all())
            if (line.rfind(level, 0) == 0 && (line.find("Examining package for: BXCURRENT ") != std::string::npos ||
                                              line.find("installedVersion (2.") != std::string::npos ||
                                              line.find("Skipping installation of BXCURRENT ") != std::string::npos))
                ++count;
        return count;
    };
    const struct {
        const char* step;
        std::function<void()> change;
        // Running totals, since the log is never emptied. The fourth run adds its three lines at
        // info level, 3 + 3 = 6, and leaves the debug count at 6.
        size_t info, debug;  // BXCURRENT's lines so far
    } runs[] = {
        {"first run", [] {}, 3, 0},
        {"the same skip", [] {}, 3, 3},
        {"the same skip again", [] {}, 3, 6},
        {"a newer version installed", [&] { installed("BXCURRENT", "2.1"); }, 6, 6},
        {"the same skip at the new version", [] {}, 6, 9},
        {"a newer offer",
         [&] {
             // The offer rises to the installed 2.1. That is still a skip, but the offer differs
             // from the one last logged, so info goes from 6 to 9.
             manifest({{"BXCURRENT", "2.1"}, {"BXOTHER", "1.0"}, {kPlatformKey, "9.0"}});
         },
         9, 9},
    };
    for (const auto& run : runs) {
        run.change();
        ASSERT_EQ(Status(updater->doUpdateBinaries()), 0) << run.step;
        EXPECT_EQ(lines("I "), run.info) << run.step;
        EXPECT_EQ(lines("D "), run.debug) << run.step;
    }
    EXPECT_EQ(log_.count("Policy: Base Version:(7)"), std::size(runs)) << "every run says which policy it follows";
    // A new updater (a restarted daemon) says it once again.
    ASSERT_EQ(Status(make()->doUpdateBinaries()), 0);
    // The new updater remembers no earlier skip, so its three lines come at info level: 9 + 3 =
    // 12.
    EXPECT_EQ(lines("I "), 12u);
}

TEST_F(UpdaterRun, AFreshRunClearsTheLastRunsDiagnostics) {
    // BXGONE is in neither the policy nor the manifest, so its entries can vanish only because the
    // run clears the old ones, not because an engine was put right.
    for (auto type :
         {ak::diagnostics::DiaFailureType::DIA_COMPONENT_DOWNLOAD,
          ak::diagnostics::DiaFailureType::DIA_COMPONENT_INSTALL, ak::diagnostics::DiaFailureType::DIA_ENGINES_MISSING})
        ak::diagnostics::AgentStatus::UpdateDiagnostics(type, "BXGONE", stores_.Low());
    policy({});
    manifest({{kPlatformKey, "9.0"}});
    ASSERT_EQ(Status(make()->doUpdateBinaries()), 0);
    EXPECT_TRUE(ak::diagnostics::AgentStatus::GetDiagnosticValues(stores_.Low()).empty());
}

TEST_F(UpdaterRun, OnlySkipsStillReportAndAnEmptyRunDoesNot) {
    installed("BXCURRENT", "2.0");
    policy({"BXCURRENT"});
    manifest({{"BXCURRENT", "2.0"}});
    // Postponing keeps the agent out of the run, so its outcome cannot fill the details; otherwise
    // the second run would not be empty.
    outsideWindow();
    common_[kMarker] = now_;
    ns::Dictionary reply = make()->updateBinaries();
    EXPECT_EQ(Text(Details(reply), "BXCURRENT"), "Skipped");
    auto seen = calls();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "report"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "event 8"), 0) << "nothing installed or removed";

    // Taken out of the history as well as the policy. Left there, it would be an installed engine
    // that the policy no longer names, and the run could have something to do.
    history_->removeFromHistory("BXCURRENT", false);
    policy({});
    calls_.clear();
    reply = make()->updateBinaries();
    ASSERT_EQ(Status(reply), 0);
    EXPECT_TRUE(Details(reply).empty());
    seen = calls();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "report"), 0);
}

// ---- post-install ----

TEST_F(UpdaterRun, APostInstallScriptRunsAfterItsInstallationAndItsFailureOnlyShowsInTheLog) {
    const fs::path marker = dir_.path() / "post-install-ran";
    // The scripts are written during the installation, as a package would bring them, so the
    // updater finds them once installPackage returns.
    onInstall_ = [&](const std::string& key) {
        // The file proves that the script ran, and the printed "fine" is the output expected in
        // the log.
        if (key == "BXGOOD") script(key, "echo done > '" + marker.string() + "'\necho fine\n");
        // Writes nothing to standard error, so the reason in the log has to come from standard
        // output.
        if (key == "BXBAD") script(key, "echo 'only on standard output'\nexit 2\n");
        // Mode 0775 lets the group write, and this alone keeps the script from being run; the
        // .open file would betray that it was.
        if (key == "BXOPEN") script(key, "touch '" + marker.string() + ".open'\n", 0775);
    };
    policy({"BXGOOD", "BXBAD", "BXOPEN"});
    manifest({{"BXGOOD", "1.0"}, {"BXBAD", "1.0"}, {"BXOPEN", "1.0"}, {kPlatformKey, "9.0"}});
    const ns::Dictionary reply = make()->doUpdateBinaries();
    ASSERT_EQ(Status(reply), 0);
    // The outcome follows the installation alone: a script that failed or was refused does not
    // turn it into "Failed".
    for (const char* key : {"BXGOOD", "BXBAD", "BXOPEN"}) EXPECT_EQ(Text(Details(reply), key), "Installed") << key;
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(log_.count("PostInstall script for BXGOOD succeeded with: fine"), 1u);
    EXPECT_EQ(log_.count("PostInstall script for BXBAD failed because: only on standard output"), 1u);
    EXPECT_FALSE(fs::exists(marker.string() + ".open")) << "a script others could have written is not run";
    EXPECT_EQ(log_.count("PostInstall script for BXOPEN failed because: it is not root's alone"), 1u);
    // Each updater hears of its installation after the script.
    const auto seen = calls();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "inform BXBAD 100"), 1);
}

TEST_F(UpdaterRun, AHangingPostInstallScriptIsEndedAndReported) {
    postInstallLimit_ = 1s;
    // With exec the shell becomes the sleep, so the process that has to be ended is the sleeping
    // one itself and no child is left behind.
    onInstall_ = [&](const std::string& key) { script(key, "exec sleep 600\n"); };
    policy({"BXHANG"});
    manifest({{"BXHANG", "1.0"}, {kPlatformKey, "9.0"}});
    const auto started = std::chrono::steady_clock::now();
    const ns::Dictionary reply = make()->doUpdateBinaries();
    // Far below the script's 600 seconds, which proves it was ended, and far above the 1 second
    // limit, so a slow machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(Text(Details(reply), "BXHANG"), "Installed");
    EXPECT_EQ(log_.count("PostInstall script for BXHANG failed because: it did not end within 1 seconds and was ended"),
              1u);
}

// ---- one run at a time ----

TEST_F(UpdaterRun, ADirectRequestWaitsForTheRunningOneAndRepliesAfterItsOwn) {
    std::mutex gate;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    // Holds the first installation open until the test lets go, and counts any moment in which two
    // installations are under way.
    onInstall_ = [&](const std::string&) {
        if (++running > 1) ++overlaps;
        std::unique_lock lock(gate);
        inside = true;
        changed.notify_all();
        // Bounded, so a test that stops early does not hang forever. The predicate also lets a
        // later installation through at once when release is already set.
        changed.wait_for(lock, 60s, [&] { return release; });
        --running;
    };
    policy({"BXSLOW"});
    manifest({{"BXSLOW", "1.0"}, {kPlatformKey, "9.0"}});
    const auto updater = make();
    auto first = std::async(std::launch::async, [&] { return updater->updateBinaries(); });
    {
        std::unique_lock lock(gate);
        // Once the hook has been entered, the first run is certainly in progress, so the requests
        // started below really meet a running one.
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return inside; }));
    }
    auto second = std::async(std::launch::async, [&] { return updater->updateBinaries(); });
    auto content = std::async(std::launch::async, [&] { return updater->updateContent("all"); });
    // A timeout is the wanted result: the second request must still be waiting behind the first.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    // The wait above has already given the content update its time, so this one just looks.
    EXPECT_EQ(content.wait_for(0ms), std::future_status::timeout);
    {
        std::lock_guard lock(gate);
        // Changed under the gate's mutex, so the waiting hook cannot miss it between testing the
        // predicate and going to sleep.
        release = true;
    }
    changed.notify_all();
    // The bounded waits come before get(), which would block without limit if a run never ended.
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(content.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(Text(Details(first.get()), "BXSLOW"), "Installed");
    EXPECT_EQ(Text(Details(second.get()), "BXSLOW"), "Skipped") << "the second saw the first's installation";
    EXPECT_EQ(overlaps.load(), 0);
}

// ---- the check-in's follow-up ----

class UpdaterFollowUp : public UpdaterRun {
protected:
    // What the follow-up did, once it has run.
    std::vector<std::string> checkIn(const std::shared_ptr<Updater>& updater, bool updateAll,
                                     ns::Dictionary* reply = nullptr) {
        // Drops the calls of earlier steps, so the result holds this check-in and its follow-up
        // alone.
        calls_.clear();
        const ns::Dictionary answer = updater->checkIn(updateAll);
        // The follow-up runs on the updater's queue after checkIn() has replied. An empty
        // synchronous task returns once the work queued before it is done, so calls() is complete.
        updater->updaterQueue()->sync([] {});
        if (reply) *reply = answer;
        return calls();
    }
};

TEST_F(UpdaterFollowUp, UpdateAllWithTheSamePolicyUpdatesBinariesThenContentWithoutAReload) {
    policy({});
    manifest({{kPlatformKey, "9.0"}});
    const auto updater = make();
    const auto seen = checkIn(updater, true);
    // The mask is 0, so no event is posted and nothing is reloaded. The signers stay registered
    // around all of the updates, and the report is sent because the agent's outcome is in the
    // details.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"checkin", "register", "manifest", "lock", "agent", "report", "unregister"}));
    EXPECT_EQ(log_.count("No engines installed."), 1u) << "the content update of all packages ran";
}

TEST_F(UpdaterFollowUp, NothingToDoOnlyRegistersAndUnregistersTheSigners) {
    installed("BXSAMPLE", "1.0");
    installed("BXOTHER", "1.0");  // installed but not named by the policy: no signer entry
    policy({"BXSAMPLE"});
    ns::Dictionary reply;
    const auto seen = checkIn(make(), false, &reply);
    // BXSAMPLE is installed and has no failure on record, so not even the manifest is fetched.
    EXPECT_EQ(seen, (std::vector<std::string>{"checkin", "register BXSAMPLE*", "unregister BXSAMPLE"}));
    EXPECT_EQ(Status(reply), 0);
    EXPECT_EQ(Text(reply, "description"), "Updater returned the bit mask 0 for what was updated.\n");
}

TEST_F(UpdaterFollowUp, APolicyChangePostsTheEventFirstThenBinariesContentAndTheReload) {
    // Bit 0x02 says the policy changed. It asks for the updates even though updateAll is false,
    // and it is posted as event 2.
    outcome_.updatedItems = 0x02;
    policy({});
    manifest({{kPlatformKey, "9.0"}});
    const auto seen = checkIn(make(), false);
    // The event goes out before the signers are registered, and the reload waits until the updates
    // and their report are done.
    EXPECT_EQ(seen, (std::vector<std::string>{"checkin", "event 2", "register", "manifest", "lock", "agent", "report",
                                              "reload", "unregister"}));
    EXPECT_EQ(log_.count("Policy changed"), 1u);
    EXPECT_EQ(log_.count("Update Contents. No packages installed"), 0u);
    EXPECT_GE(log_.count("No engines installed."), 1u) << "the content update ran";
}

TEST_F(UpdaterFollowUp, ReplacedCredentialsAloneAreAnnouncedButUpdateNothing) {
    // Bit 0x80 is 128 in the event and in the reply. It is announced like other changes, but asks
    // for neither an update nor a reload.
    outcome_.updatedItems = 0x80;
    policy({});
    ns::Dictionary reply;
    const auto seen = checkIn(make(), false, &reply);
    EXPECT_EQ(seen, (std::vector<std::string>{"checkin", "event 128", "register", "unregister"}));
    EXPECT_EQ(Text(reply, "description"), "Updater returned the bit mask 128 for what was updated.\n");
}

TEST_F(UpdaterFollowUp, AMissingOrFailedEngineAsksForABinaryUpdate) {
    policy({"BXSAMPLE"});
    manifest({{"BXSAMPLE", "1.0"}, {kPlatformKey, "9.0"}});
    const auto updater = make();
    EXPECT_TRUE(updater->isBinaryUpdateRequired()) << "not installed";
    // Neither updateAll nor the mask asks for anything here, so the installation is owed to the
    // missing engine alone.
    auto seen = checkIn(updater, false);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "install BXSAMPLE"), 1);
    EXPECT_EQ(log_.count("Updating binaries that failed previous update"), 1u);
    EXPECT_FALSE(updater->isBinaryUpdateRequired()) << "installed, no failure on record";
    // The failed record is for 2.0 while 1.0 is installed and on offer: the version plays no part
    // in the question.
    failures("BXSAMPLE", "2.0", 1, kHour);
    EXPECT_TRUE(updater->isBinaryUpdateRequired()) << "any failed record counts";
    // Without a policy there are no engines to compare with, so no update is required, and no
    // signer entries can be made.
    policy_.reset();
    EXPECT_FALSE(updater->isBinaryUpdateRequired());
    EXPECT_TRUE(updater->signingInfoForInstalledEngines().empty());
}

TEST_F(UpdaterFollowUp, AnUninstallRequestGetsAnEmptyReplyAndNoUpdate) {
    // The first member asks for the uninstallation. The policy change and updateAll are set as
    // well, to show that it takes precedence over both.
    outcome_ = ak::update::CheckInOutcome{true, 0x02};
    policy({});
    ns::Dictionary reply;
    const auto seen = checkIn(make(), true, &reply);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(doubles_.counts().uninstalls, 1);
    // The change is still announced, but no signer is registered and nothing is updated.
    EXPECT_EQ(seen, (std::vector<std::string>{"checkin", "event 2"}));
}

TEST_F(UpdaterFollowUp, WithoutAPolicyAPolicyChangeStillRunsTheUpdatesAndTheReload) {
    // policy() is not called, so policy_ stays empty and the binary run fails at its first check.
    outcome_.updatedItems = 0x02;
    const auto seen = checkIn(make(), false);
    // No manifest, lock or agent call appears, since the run ends before them; the failed run is
    // still reported and the reload still follows.
    EXPECT_EQ(seen, (std::vector<std::string>{"checkin", "event 2", "register", "report", "reload", "unregister"}));
}

TEST_F(UpdaterFollowUp, ADetachedUpdaterNoLongerReloads) {
    outcome_.updatedItems = 0x02;
    const auto updater = make();
    // Detached before the check-in with a policy change, which would otherwise end in a reload.
    updater->detach();
    const auto seen = checkIn(updater, false);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "reload"), 0);
}

}  // namespace
