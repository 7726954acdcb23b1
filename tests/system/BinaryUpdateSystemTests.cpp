// The binary update run end to end: a registered agent on the sample policy, with the console as vendor and
// its manifest trusted. The console publishes the sample package; check-ins through the updater tool install
// it (its post-install step, its updater and its service engine included), update it to a newer version and
// remove it once the policy drops it. A test engine subscribed to framework events sees each change.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/PlatformKit/core/Convert.h"
#include "tests/support/Child.h"
#include "tests/support/FileText.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kEnrolmentKey = "enrol-Binary-Update-4Rt8Kp2Vz6";
const char* const kKey = "BXSAMPLE";
const char* const kWatcher = "EVENTWATCH";
const char* const kManifestPath = "manifests/protect.manifest.zip";
const char* const kPolicyName = "Binary Update Policy";

std::string fromBase64(const std::string& text) {
    const std::vector<uint8_t> bytes = pk::CConvert::FromBase64String(text);
    return std::string(bytes.begin(), bytes.end());
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The sample program of the watcher package run by hand: subscribed to framework events, it prints each
// ("framework event: what <n>") until its input is closed. Its lines are read as they come.
class EventWatcher {
public:
    explicit EventWatcher(const bxtest::InstalledAgent& agent)
        : child_(agent.inside(bxtest::Launch::program(
              (agent.agentFolder() / "Engines" / kWatcher / "sample_engine").string(), {"framework-events"}))),
          reader_([this] {
              for (std::string line; !(line = child_.readLine()).empty();) {
                  std::lock_guard lock(mutex_);
                  lines_.push_back(line);
                  changed_.notify_all();
              }
              std::lock_guard lock(mutex_);
              ended_ = true;
              changed_.notify_all();
          }) {}
    ~EventWatcher() {
        child_.closeInput();
        if (!child_.waitFor(30s)) child_.signal(SIGKILL);
        reader_.join();
        child_.wait();
    }
    EventWatcher(const EventWatcher&) = delete;
    EventWatcher& operator=(const EventWatcher&) = delete;

    // Whether the watcher printed `count` lines equal to `line` within the time.
    bool waitFor(const std::string& line, size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_ || countLocked(line) >= count; }) &&
               countLocked(line) >= count;
    }
    size_t count(const std::string& line) {
        std::lock_guard lock(mutex_);
        return countLocked(line);
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }

private:
    size_t countLocked(const std::string& line) const {
        size_t n = 0;
        for (const auto& seen : lines_) n += seen == line;
        return n;
    }

    bxtest::Child child_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::thread reader_;
};

struct RunState {
    systest::ConsoleAgent suite{"binary-update-console"};
    bxtest::TempDir sources{"binary-update-sources", 0755};
    std::string failure;
};

class BinaryUpdateSystemTest : public systest::SuiteTest<RunState> {
protected:
    static void SetUpTestSuite() {
        state_ = new RunState;
        // The test engine: the sample program in a package of its own, laid out with the agent and named
        // by every policy of the suite, so no run removes it.
        const fs::path watcher = state_->sources.path() / kWatcher;
        fs::create_directories(watcher);
        for (const char* file : {"sample_engine", "libbxEngineSDK.so"})
            fs::copy_file(fs::path(BX_SAMPLE_PACKAGE) / file, watcher / file);
        state_->suite.addEnginePackage(watcher);
        state_->failure = startAndRegister();
    }

    static nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body) {
        const auto reply = state_->suite.consoleControl(method, path, body.is_null() ? std::string() : body.dump());
        if (reply.status != 200) throw std::runtime_error(path + ": " + reply.error + reply.body);
        return nlohmann::json::parse(reply.body);
    }

    // The sample policy (or, with `withSample` false, the same policy without the sample's engines) with
    // the console as the only vendor and its manifest trusted.
    static nlohmann::json policy(bool withSample, nlohmann::json window = nullptr) {
        const std::string authority = control("GET", "/identity", nullptr).at("authority");
        auto policy = nlohmann::json::parse(bxtest::fileText(BX_SAMPLE_POLICY));
        policy["name"] = kPolicyName;
        // The test engine's package, trusted by the same signer as the sample's (a policy names the signers
        // of every engine that may reach the daemon).
        const std::string engines = policy.value("engines", std::string());
        const std::string open = "<signer subject=\"";
        const size_t from = engines.find(open);
        const size_t to = from == std::string::npos ? from : engines.find("\"/>", from + open.size());
        if (to == std::string::npos) throw std::runtime_error("the sample policy names no signer");
        const std::string signer = engines.substr(from + open.size(), to - from - open.size());
        policy["engineList"] = {{{"id", "3C5E7A90-1B2D-4F6A-8C9E-0A1B2C3D4E5F"},
                                 {"description", "Event Watch"},
                                 {"executionType", "CommandLine"},
                                 {"executionPrefix", "sample_engine"},
                                 {"manifestKey", kWatcher},
                                 {"signers", {signer}}}};
        if (!withSample) {
            policy.erase("engines");
            policy.erase("parts");
        }
        if (!window.is_null()) policy["maintenanceWindow"] = window;
        policy["agentCommunications"] =
            "<agentCommunications vendorOnly=\"true\"><manifestSettings uri=\"" + state_->suite.cloudURI() +
            "/downloads/" + kManifestPath + "\"><trustRule subject=\"Agent Manifest Signing\"><issuerRootCert>" +
            authority + "</issuerRootCert></trustRule></manifestSettings></agentCommunications>";
        return policy;
    }

    // The agent's own item at the version it runs and the test engine's at the version on record, so that a
    // run finds both current.
    static nlohmann::json otherItems() {
        return {{{"key", bxtest::InstalledAgent::kPlatformManifestKey},
                 {"name", "agent.pkg"},
                 {"version", BX_AGENT_VERSION}},
                {{"key", kWatcher}, {"name", "eventwatch.dmg"}, {"version", "1.0"}}};
    }

    // Registered and on the sample policy; the manifest lists the agent only, and the first follow-up
    // (which finds no item for the sample) is over.
    static std::string startAndRegister() {
        if (auto error = state_->suite.start(); !error.empty() || !state_->suite.skip().empty()) return error;
        try {
            control("POST", "/registration", {{"cookies", {kEnrolmentKey}}});
            control("POST", "/downloads/manifests",
                    {{"path", kManifestPath}, {"commonName", "Agent Manifest Signing"}, {"items", otherItems()}});
            control("POST", "/agentsupport/policy", policy(true));
        } catch (const std::exception& e) {
            return std::string("the console refused: ") + e.what();
        }
        // The test engine is installed as far as the history knows (the agent's own record follows at start).
        const fs::path data = agent().outside(agent().agentFolder() / "Data");
        fs::create_directories(data);
        std::ofstream(data / "Installation History(v2).plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><array><dict><key>Manifest "
               "Key</key><string>"
            << kWatcher
            << "</string><key>Version</key><string>1.0</string><key>Attempt Date</key><date>2026-01-02T03:04:05Z</date>"
               "<key>Installed</key><true/><key>Description</key><string>Event Watch</string></dict></array></plist>\n";
        fs::permissions(data / "Installation History(v2).plist", fs::perms(0600));
        if (auto error = state_->suite.startDaemon(); !error.empty()) return error;
        if (auto error = state_->suite.registerAgent(kEnrolmentKey); !error.empty()) return error;
        if (auto error = state_->suite.checkInUntilPolicy(kPolicyName); !error.empty()) return error;
        if (!bxtest::waitUntil(
                [] { return agent().countLogLines("Installation failed for BXSAMPLE because the manifest item") > 0; },
                180s))
            return "the policy's first follow-up never examined the sample";
        return {};
    }

    // A copy of the build's sample package with a VERSION file.
    static fs::path packageFolder(const std::string& version) {
        const fs::path folder = state_->sources.path() / version;
        if (fs::exists(folder)) return folder;
        fs::copy(BX_SAMPLE_PACKAGE, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        std::ofstream(folder / "VERSION") << version;
        return folder;
    }

    // POST /packages of the sample at the version, from the folder.
    static void publish(const std::string& version, const fs::path& folder) {
        control("POST", "/packages",
                {{"manifestKey", kKey},
                 {"version", version},
                 {"name", "SampleService"},
                 {"folder", folder.string()},
                 {"volumeName", "SampleService"},
                 {"baseUri", state_->suite.cloudURI() + "/downloads/"},
                 {"items", otherItems()}});
    }

    static bxtest::Launch updaterTool(std::vector<std::string> arguments) {
        return agent().inside(bxtest::Launch::program(
            (agent().agentFolder() / "Engines" / bxtest::InstalledAgent::kPlatformManifestKey / "qvagentupdater")
                .string(),
            std::move(arguments)));
    }
    static bxtest::Result updater(std::vector<std::string> arguments) {
        return bxtest::run(updaterTool(std::move(arguments)), {}, 240s);
    }

    static fs::path engineFolder() { return agent().agentFolder() / "Engines" / kKey; }
    static std::string installedVersion() { return bxtest::fileText(agent().outside(engineFolder() / "VERSION")); }

    // Whether the service sample's program runs in this agent's namespace.
    static bool serviceRunning() {
        return !agent().processesWith("SampleService.app/Contents/MacOS/sample_engine").empty();
    }

    // The engine status reports of the synchronize requests the console answered since it last forgot them.
    static std::vector<std::string> engineStatusReports() {
        std::vector<std::string> reports;
        for (const auto& record : control("GET", "/requests", nullptr)) {
            if (record.value("path", "").find("/synchronize") == std::string::npos) continue;
            const auto body = nlohmann::json::parse(record.value("body", ""), nullptr, false);
            if (body.is_object() && body.contains("engineStatus") && body["engineStatus"].is_string())
                reports.push_back(fromBase64(body["engineStatus"].get<std::string>()));
        }
        return reports;
    }

    static size_t logLines(const std::string& text) { return agent().countLogLines(text); }

    // The daemon's process (the outside pid), or 0.
    static pid_t daemonPid() {
        // The daemon's own command line: no option after "agent".
        for (const pid_t pid : agent().processesWith("qvagentd.app/Contents/MacOS/qvagentd agent"))
            if (bxtest::fileText("/proc/" + std::to_string(pid) + "/cmdline").find("--") == std::string::npos)
                return pid;
        return 0;
    }

    // Each thread of the process ("<tid> <name>") with the number of times it has run on a processor.
    static std::map<std::string, uint64_t> threadRuns(pid_t pid) {
        std::map<std::string, uint64_t> runs;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::istringstream stat(bxtest::fileText(task.path() / "schedstat"));
            uint64_t onCpu = 0, waiting = 0, slices = 0;
            if (!(stat >> onCpu >> waiting >> slices)) continue;
            std::string comm = bxtest::fileText(task.path() / "comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            runs[task.path().filename().string() + " " + comm] = slices;
        }
        return runs;
    }
    // The threads that ran between the two samples, with how often.
    static std::string wokenBetween(const std::map<std::string, uint64_t>& before,
                                    const std::map<std::string, uint64_t>& after) {
        std::string woken;
        for (const auto& [thread, slices] : after) {
            const auto earlier = before.find(thread);
            if (earlier == before.end())
                woken += thread + " (new)\n";
            else if (slices != earlier->second)
                woken += thread + " +" + std::to_string(slices - earlier->second) + "\n";
        }
        return woken;
    }
};

// Installation through a check-in and its follow-up, an update to a newer version, and the removal once the
// policy no longer names the sample: each run tells the subscribed engine (framework event 8).
TEST_F(BinaryUpdateSystemTest, ACheckInInstallsUpdatesAndRemovesThePolicysPackage) {
    EventWatcher watcher(agent());
    ASSERT_TRUE(watcher.waitFor("framework events: subscribing answered 0x00000000", 1, 60s)) << watcher.output();
    const std::string changed = "framework event: what 8";
    const size_t told = logLines("prepareBinary 100\n");
    const size_t postInstalled = logLines("PostInstall script for BXSAMPLE succeeded with: ");

    // Installed: the post-install marker, the updater told 100, the service engine loaded, the event, and
    // the report's synchronize carrying the sample's status.
    publish("1.0", packageFolder("1.0"));
    control("DELETE", "/requests", nullptr);
    const auto first = updater({"-checkinAndUpdateAll"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(first.out.rfind("Status=0\n", 0), 0u) << first.out;
    ASSERT_TRUE(watcher.waitFor(changed, 1, 180s)) << watcher.output();
    EXPECT_EQ(installedVersion(), "1.0");
    EXPECT_TRUE(fs::is_regular_file(agent().outside(engineFolder() / "PostInstall.done")));
    EXPECT_TRUE(bxtest::waitUntil(
        [&] { return logLines("PostInstall script for BXSAMPLE succeeded with: ") == postInstalled + 1; }, 30s));
    EXPECT_TRUE(bxtest::waitUntil([&] { return logLines("prepareBinary 100\n") > told; }, 60s));
    EXPECT_TRUE(bxtest::waitUntil([] { return serviceRunning(); }, 60s));
    std::string report;
    EXPECT_TRUE(bxtest::waitUntil(
        [&] {
            const auto reports = engineStatusReports();
            report = reports.empty() ? std::string() : reports.back();
            return report.find("<BXSAMPLE ") != std::string::npos;
        },
        120s))
        << report;
    const auto element = report.find("<BXSAMPLE ");
    if (element != std::string::npos)
        EXPECT_NE(report.substr(element, report.find('>', element) - element).find(" version=\"1.0\""),
                  std::string::npos)
            << report;

    // A newer version: updated, its post-install step run again.
    publish("2.0", packageFolder("2.0"));
    const auto second = updater({"-checkinAndUpdateAll"});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    ASSERT_TRUE(watcher.waitFor(changed, 2, 180s)) << watcher.output();
    EXPECT_EQ(installedVersion(), "2.0");
    EXPECT_TRUE(bxtest::waitUntil(
        [&] { return logLines("PostInstall script for BXSAMPLE succeeded with: ") == postInstalled + 2; }, 30s));
    EXPECT_TRUE(bxtest::waitUntil([] { return serviceRunning(); }, 60s));

    // Dropped by the policy: removed at the follow-up of the check-in that brings the new policy; the
    // service engine unloaded, the test engine's package (still named by the policy) kept.
    control("POST", "/agentsupport/policy", policy(false));
    const auto third = updater({"-checkin"});
    ASSERT_EQ(third.status, 0) << third.out << third.err;
    ASSERT_TRUE(watcher.waitFor(changed, 3, 180s)) << watcher.output();
    EXPECT_FALSE(fs::exists(agent().outside(engineFolder())));
    EXPECT_TRUE(bxtest::waitUntil([] { return !serviceRunning(); }, 60s));
    EXPECT_TRUE(fs::exists(agent().outside(agent().agentFolder() / "Engines" / kWatcher / "sample_engine")));
}

// A direct run asked while a follow-up's run installs waits for it and replies after its own run: the two
// never share the mount point (no volume left behind by the other), and the direct one finds the package
// installed.
TEST_F(BinaryUpdateSystemTest, ADirectRunWaitsForTheFollowUpsRun) {
    // A package whose post-install step takes a while and says when it started.
    const fs::path slow = state_->sources.path() / "slow";
    fs::copy(packageFolder("1.0"), slow, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::ofstream(slow / "VERSION", std::ios::trunc) << "1.5";
    std::ofstream(slow / "PostInstall.sh", std::ios::trunc)
        << "#!/bin/bash\necho started >\"$(dirname \"$0\")/PostInstall.started\"\nsleep 8\n"
           "date >\"$(dirname \"$0\")/PostInstall.done\"\necho slow step done\n";
    publish("1.5", slow);
    const size_t leftBehind = logLines("Ejecting the volume left at ");
    const size_t postInstalled = logLines("PostInstall script for BXSAMPLE succeeded with: ");

    const auto followUp = updater({"-checkinAndUpdateAll"});
    ASSERT_EQ(followUp.status, 0) << followUp.out << followUp.err;
    ASSERT_TRUE(
        bxtest::waitUntil([&] { return fs::exists(agent().outside(engineFolder() / "PostInstall.started")); }, 180s));
    // The follow-up's run is in its post-install step now.
    EXPECT_FALSE(fs::exists(agent().outside(engineFolder() / "PostInstall.done")));
    const auto direct = updater({"-updatebinaries"});
    EXPECT_EQ(direct.status, 0) << direct.out << direct.err;
    // It replied after the follow-up's run had ended, and found the package current.
    EXPECT_TRUE(fs::exists(agent().outside(engineFolder() / "PostInstall.done")));
    EXPECT_TRUE(bxtest::waitUntil(
        [&] { return logLines("PostInstall script for BXSAMPLE succeeded with: ") == postInstalled + 1; }, 30s));
    EXPECT_NE(direct.out.find("BXSAMPLE = Skipped;"), std::string::npos) << direct.out;
    // The agent itself is at the manifest's version.
    EXPECT_NE(direct.out.find(std::string(bxtest::InstalledAgent::kPlatformManifestKey) + " = Skipped;"),
              std::string::npos)
        << direct.out;
    EXPECT_EQ(occurrences(direct.out, "Installed"), 0u) << direct.out;
    EXPECT_EQ(installedVersion(), "1.5");
    EXPECT_EQ(logLines("Ejecting the volume left at "), leftBehind);
}

// Outside the maintenance window the run installs the missing sample only and arms both postponed-update
// schedules; the daemon then idles: nothing but the scheduler's clock check runs in a minute.
TEST_F(BinaryUpdateSystemTest, OutsideTheWindowTheMissingPackageIsInstalledAndTheDaemonIdles) {
    // A daily hour that starts tomorrow: now is outside it. The agent applies the policy's window after the
    // follow-up of the check-in that brought it has started its run, so the run that is to meet the window
    // is asked for once the scheduler has it, and only then is the sample published.
    const std::time_t tomorrow = std::time(nullptr) + 86400;
    char start[32];
    std::strftime(start, sizeof start, "%Y-%m-%dT%H:00:00Z", std::gmtime(&tomorrow));
    control("POST", "/agentsupport/policy", policy(true, {{"start", start}, {"lengthMinutes", 60}, {"everyDays", 1}}));
    const auto checkedIn = updater({"-checkin"});
    ASSERT_EQ(checkedIn.status, 0) << checkedIn.out << checkedIn.err;
    ASSERT_TRUE(bxtest::waitUntil(
        [] { return logLines("Maintenance window configuration updated; next maintenance window period: ") > 0; },
        120s));
    publish("1.0", packageFolder("1.0"));
    control("DELETE", "/requests", nullptr);
    const auto run = updater({"-updatebinaries"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("BXSAMPLE = Installed;"), std::string::npos) << run.out;
    EXPECT_TRUE(
        bxtest::waitUntil([] { return logLines("Starting the scheduler (PostBootMaintenanceUpdate).") > 0; }, 30s));
    EXPECT_EQ(logLines("Starting the scheduler (MaintenanceUpdate)."), 1u);
    EXPECT_GE(logLines("Not in a maintenance window period; postponing updates, only installing new engines"), 1u);
    EXPECT_EQ(logLines("Error enabling "), 0u);
    EXPECT_EQ(installedVersion(), "1.0");
    // The run has reported (its synchronize carries the sample) and the service engine runs.
    EXPECT_TRUE(bxtest::waitUntil(
        [] {
            const auto reports = engineStatusReports();
            return !reports.empty() && reports.back().find("<BXSAMPLE ") != std::string::npos;
        },
        120s));
    EXPECT_TRUE(bxtest::waitUntil([] { return serviceRunning(); }, 60s));

    // The daemon idles: once the start of the service engine and the report are over (two samples 5 s apart
    // alike), its threads are sampled each second for a minute. The scheduler's clock check (a one-shot
    // re-armed a minute after each check) is the one wake-up there is: one short burst, and another only a
    // full period later.
    const pid_t daemon = daemonPid();
    ASSERT_NE(daemon, 0);
    auto before = threadRuns(daemon);
    ASSERT_TRUE(bxtest::waitUntil(
        [&] {
            std::this_thread::sleep_for(5s);
            const auto now = threadRuns(daemon);
            const bool quiet = wokenBetween(before, now).empty();
            before = now;
            return quiet;
        },
        120s))
        << "the daemon never went quiet";
    std::vector<std::pair<int, int>> bursts;  // the first and last second of each run of busy seconds
    std::string woken;
    const auto sampled = std::chrono::steady_clock::now();
    for (int second = 1; second <= 61; ++second) {
        std::this_thread::sleep_until(sampled + std::chrono::seconds(second));
        const auto now = threadRuns(daemon);
        const std::string ran = wokenBetween(before, now);
        before = now;
        if (ran.empty()) continue;
        woken += "second " + std::to_string(second) + ":\n" + ran;
        if (!bursts.empty() && bursts.back().second == second - 1)
            bursts.back().second = second;
        else
            bursts.emplace_back(second, second);
    }
    for (size_t i = 0; i < bursts.size(); ++i) {
        EXPECT_LE(bursts[i].second - bursts[i].first, 4) << woken;
        if (i > 0) EXPECT_GE(bursts[i].first - bursts[i - 1].first, 55) << woken;
    }
}

}  // namespace
