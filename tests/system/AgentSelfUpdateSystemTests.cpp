// The agent replacing itself from its platform package, end to end: an agent installed from the 1.0.0
// package under the supervisor, a local console that publishes 1.0.1 (and 1.0.1 whose postinstall fails) as
// the platform key's image. The update script the updater builds replaces the running agent, or restores
// it when the image does not attach or the package does not install; a check-in that finds a newer platform
// package makes the daemon update itself the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"
#include "tests/support/Child.h"
#include "tests/support/FileText.h"
#include "tests/support/HttpServer.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/PlatformPackage.h"
#include "tests/support/Required.h"
#include "tests/support/StoreRecords.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kKey[] = "AGENTMAC64";
constexpr char kEnrolmentKey[] = "enrol-Agent-SelfUpdate-4Rt8Kp2Vn6";
constexpr char kManifestPath[] = "manifests/protect.manifest.zip";
constexpr char kJob[] = "com.brellix.qvagentd";
constexpr char kMarker[] = "installed-before-the-update";
// As seen from a process the script does not end: the script ended, so "the update failed".
constexpr char kScriptEnded[] = "answer=Agent update failed: Update script failed with an unknown error\n";

// A file's bytes as one hash, read a slice at a time: the trees below are 500 MB, and a copy of each file
// into a string of its own cost the test program seconds of CPU a tree under the sanitizer. Each slice goes
// through the same byte hash a whole string would.
std::size_t contentHash(const fs::path& path) {
    std::size_t hash = 14695981039346656037u;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return hash;
    static thread_local std::vector<char> slice(1 << 20);
    for (ssize_t n; (n = ::read(fd, slice.data(), slice.size())) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        hash = (hash ^ std::hash<std::string_view>{}(std::string_view(slice.data(), static_cast<std::size_t>(n)))) *
               1099511628211u;
    }
    ::close(fd);
    return hash;
}

// Every entry below the folder: its kind, mode, owner and bytes (or link target), by relative path.
std::map<std::string, std::string> treeOf(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        std::ostringstream entry;
        entry << std::oct << info.st_mode << std::dec << " " << info.st_uid << ":" << info.st_gid << " ";
        if (S_ISLNK(info.st_mode))
            entry << "-> " << fs::read_symlink(it->path()).string();
        else if (S_ISREG(info.st_mode))
            entry << info.st_size << " " << contentHash(it->path());
        tree[it->path().lexically_relative(folder).string()] = entry.str();
    }
    return tree;
}

// The first entries in which two trees differ, for a failure's message.
std::string differences(const std::map<std::string, std::string>& now, const std::map<std::string, std::string>& was) {
    std::string text;
    int shown = 0;
    for (const auto& [path, entry] : now) {
        const auto old = was.find(path);
        if (old != was.end() && old->second == entry) continue;
        if (++shown > 5) break;
        text += path + ": " + (old == was.end() ? std::string("new") : old->second + " -> " + entry) + "\n";
    }
    for (const auto& [path, entry] : was)
        if (!now.count(path) && ++shown <= 5) text += path + ": gone\n";
    return text;
}

class AgentSelfUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "an installed agent needs root";
        console_ = std::make_unique<bxtest::Child>(std::vector<std::string>{CONSOLE_PROGRAM, consoleState().string()});
        const std::string ready = console_->readLine();
        ASSERT_EQ(ready.rfind("listening ", 0), 0u) << ready;
        port_ = ready.substr(10);
        bxtest::InstalledAgent::Installation installation;
        installation.trustedCertificates = {consoleState() / "ca.pem"};
        installation.platformVersion = "1.0.0";
        installation.platformPackage = bxtest::platformPackage({"1.0.0"});
        agent_ = std::make_unique<bxtest::InstalledAgent>(
            "com.brellix", bxtest::InstalledAgent::Supervisor{LAUNCHD_PROGRAM, {}}, installation);
        BX_REQUIRE(*agent_);
        // Every user's records reach the store, as on the platform.
        fs::permissions(agent_->outside("/var/log/unifiedlog"), fs::perms::all | fs::perms::sticky_bit);
        ASSERT_TRUE(daemonAnswers()) << "the 1.0.0 package's postinstall did not start the daemon";
        // Both versions are the build's programs: a file only this installation has tells a restored bin
        // folder from a newly installed one.
        std::ofstream(outside(agentFolder() / "bin" / kMarker)) << "1.0.0";
        fs::copy_file(AGENT_UPDATE_DRIVER, outside(driver()));
        before_ = installed();
    }

    void TearDown() override {
        agent_.reset();
        if (console_) {
            console_->signal(SIGTERM);
            console_->wait();
        }
    }

    fs::path consoleState() const { return folder_.path() / "console"; }
    std::string cloudURI() const { return "https://localhost:" + port_; }
    fs::path agentFolder() const { return agent_->agentFolder(); }
    fs::path outside(const fs::path& inside) const { return agent_->outside(inside); }

    bxtest::Result inside(const fs::path& program, std::vector<std::string> arguments, uid_t uid = 0,
                          std::chrono::seconds limit = 120s) const {
        return bxtest::run(agent_->inside(bxtest::Launch::program(program.string(), std::move(arguments)), uid), {},
                           limit);
    }
    bxtest::Result ctl(std::vector<std::string> arguments) const {
        return inside(agentFolder() / "bin/qvagentctl", std::move(arguments), agent_->adminUid());
    }
    nlohmann::json console(const std::string& method, const std::string& path, const nlohmann::json& body) const {
        const auto reply = bxtest::http::requestOverUnixSocket((consoleState() / "control.sock").string(), method, path,
                                                               body.is_null() ? std::string() : body.dump(), 240s);
        if (reply.status != 200) throw std::runtime_error(path + ": " + reply.error + reply.body);
        return nlohmann::json::parse(reply.body);
    }

    // The daemon job's pid inside the namespace, 0 while it has none.
    pid_t daemonPid() const {
        const auto job = inside(agentFolder() / "bin/tools/launchctl", {"print", std::string("system/") + kJob});
        const size_t at = job.out.find("\tpid = ");
        return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(job.out.substr(at + 7)));
    }
    // A daemon (other than `not`) runs the job and answers the control tool.
    bool daemonAnswers(pid_t other = 0) const {
        return bxtest::waitUntilPaced(
            [&] {
                const pid_t pid = daemonPid();
                return pid != 0 && pid != other && ctl({"status"}).status == 0;
            },
            180s);
    }

    // What the update replaces or restores: the programs and the platform key's folder.
    std::map<std::string, std::string> installed() const {
        auto tree = treeOf(outside(agentFolder() / "bin"));
        for (auto& [path, entry] : treeOf(outside(agentFolder() / "Engines" / kKey)))
            tree["Engines/" + path] = std::move(entry);
        return tree;
    }
    std::string receiptVersion(const std::string& id) const {
        const auto receipt = ns::dictionaryWithContentsOfFile(outside("/var/db/receipts/" + id + ".plist"));
        return receipt && receipt->at("PackageVersion").string() ? *receipt->at("PackageVersion").string() : "";
    }
    std::string platformVersion() const {
        const auto config = ns::dictionaryWithContentsOfFile(outside(agentFolder() / "Config.plist"));
        return config && config->at("PlatformVersion").string() ? *config->at("PlatformVersion").string() : "";
    }
    size_t logLines(const std::string& text) const { return agent_->countLogLines(text); }

    // POST /packages of the agent at 1.0.1 (the image the build made); the image's published path.
    std::string publish(bool failingPostinstall) const {
        bxtest::PlatformPackageValues values{"1.0.1"};
        values.failingPostinstall = failingPostinstall;
        const auto published = console("POST", "/packages",
                                       {{"agent",
                                         {{"version", "1.0.1"},
                                          {"manufacturerId", "com.brellix"},
                                          {"platformKey", kKey},
                                          {"image", bxtest::platformImage(values).string()}}},
                                        {"baseUri", cloudURI() + "/downloads/"}});
        return published.at("path").get<std::string>();
    }
    // The published image, as the daemon's download would leave it in Engines/Cache/Download.
    fs::path downloadImage(const std::string& path) const {
        const auto reply = bxtest::http::requestOverHttps(std::stoi(port_), (consoleState() / "ca.pem").string(), "GET",
                                                          "/downloads/" + path);
        if (reply.status != 200) throw std::runtime_error("GET " + path + ": " + reply.error);
        const fs::path image = agentFolder() / "Engines/Cache/Download" / fs::path(path).filename();
        fs::create_directories(outside(image.parent_path()));
        std::ofstream(outside(image), std::ios::binary) << reply.body;
        return image;
    }
    // The updater's self-update run for the running daemon (the driver stands in for the daemon's run).
    // In the daemon's bundle, where the agent's configuration is found from the program's place.
    fs::path driver() const { return agentFolder() / "bin/qvagentd.app/Contents/MacOS/agent_update_driver"; }
    // Its output without the line that stamps the script's start.
    bxtest::Result runScript(const fs::path& image) const {
        auto ran = inside(driver(), {image.string(), "1.0.1", std::to_string(daemonPid())}, 0, 280s);
        if (ran.out.rfind("script ", 0) == 0) ran.out.erase(0, ran.out.find('\n') + 1);
        return ran;
    }
    // The old daemon ended in order: launchd's SIGTERM, its exit status 0, nothing killed.
    void expectEndedInOrder(pid_t pid) const {
        EXPECT_EQ(logLines(std::string(kJob) + " (pid " + std::to_string(pid) + ") exited with status 0"), 1u);
        EXPECT_EQ(logLines("did not exit within ExitTimeOut"), 0u);
    }
    // The script's end (its last line's echo, the rollback folder gone): from a check-in nothing waits for it,
    // and launchd may start the job again while the script still works.
    bool scriptEnded() const {
        return bxtest::waitUntil(
            [&] {
                const size_t started = logLines("Unloading qvagentd");
                return started > 0 && logLines("Removing rollback") == started &&
                       !fs::exists(outside(agentFolder() / "Data/AgentRollback"));
            },
            240s);
    }
    // The previous agent back, byte for byte, its daemon running, the failed version on record.
    void expectRestored(pid_t old) const {
        ASSERT_TRUE(scriptEnded());
        EXPECT_TRUE(daemonAnswers(old));
        const auto now = installed();
        EXPECT_TRUE(now == before_) << "the 1.0.0 programs are back as they were:\n" << differences(now, before_);
        EXPECT_FALSE(fs::exists(outside(agentFolder() / "Data/AgentRollback")));
        EXPECT_GE(logLines("Reverting to previous agent..."), 1u);
        const auto failed = ctl({"installation-history", "--result", "failed"});
        EXPECT_NE(failed.out.find("1.0.1"), std::string::npos) << failed.out << failed.err;
        EXPECT_EQ(ctl({"installation-history", "--result", "succeeded"}).out.find("1.0.1"), std::string::npos);
    }

    bxtest::TempDir folder_{"agent-self-update", 0700};
    std::unique_ptr<bxtest::Child> console_;
    std::string port_;
    std::unique_ptr<bxtest::InstalledAgent> agent_;
    std::map<std::string, std::string> before_;
};

TEST_F(AgentSelfUpdateTest, TheScriptReplacesTheRunningAgentWithTheConsolesImage) {
    const fs::path image = downloadImage(publish(false));
    const pid_t old = daemonPid();
    const auto ran = runScript(image);
    EXPECT_EQ(ran.out, kScriptEnded) << ran.err;
    ASSERT_TRUE(daemonAnswers(old)) << "the 1.0.1 daemon answers";
    expectEndedInOrder(old);
    EXPECT_EQ(platformVersion(), "1.0.1");
    EXPECT_EQ(receiptVersion("com.brellix.brellixagent.pkg"), "1.0.1");
    EXPECT_EQ(receiptVersion("com.brellix.branding"), "1.0.1");
    const auto history = ctl({"installation-history", "--result", "succeeded"});
    EXPECT_NE(history.out.find("1.0.1"), std::string::npos) << history.out << history.err;
    EXPECT_FALSE(fs::exists(outside(agentFolder() / "Data/AgentRollback")));
    EXPECT_FALSE(fs::exists(outside(image)));
    EXPECT_FALSE(fs::exists(outside(agentFolder() / "bin" / kMarker))) << "bin/ is the package's";
    for (const char* line : {"Unloading qvagentd", "...qvagentd exited.", "Install result: 0", "Removing rollback"})
        EXPECT_EQ(logLines(line), 1u) << line;
    EXPECT_EQ(logLines("Reverting to previous agent..."), 0u);
}

TEST_F(AgentSelfUpdateTest, AnImageThatDoesNotAttachRestoresThePreviousAgent) {
    const fs::path image = downloadImage(publish(false));
    {
        // The file system's first bytes changed: the details (behind the trailer) still read, but the image
        // does not attach.
        std::fstream damage(outside(image), std::ios::in | std::ios::out | std::ios::binary);
        damage.seekp(0);
        damage << "damaged!";
    }
    const pid_t old = daemonPid();
    ASSERT_EQ(runScript(image).out, kScriptEnded);
    expectRestored(old);
    expectEndedInOrder(old);
    EXPECT_EQ(receiptVersion("com.brellix.brellixagent.pkg"), "1.0.0");
    EXPECT_EQ(logLines("Install result:"), 0u) << "the installer never ran";
    EXPECT_FALSE(fs::exists(outside(image)));
}

TEST_F(AgentSelfUpdateTest, AFailingPostinstallRestoresThePreviousAgent) {
    const fs::path image = downloadImage(publish(true));
    const pid_t old = daemonPid();
    ASSERT_EQ(runScript(image).out, kScriptEnded);
    expectRestored(old);
    EXPECT_EQ(logLines("Install result: 1"), 1u);
    EXPECT_EQ(receiptVersion("com.brellix.brellixagent.pkg"), "1.0.0") << "a failed component keeps its receipt";
    // The branding component had installed its 1.0.1 Config.plist before the agent's failed: restored too.
    EXPECT_EQ(platformVersion(), "1.0.0");
}

// ---- from a check-in ----

class AgentCheckInUpdateTest : public AgentSelfUpdateTest {
protected:
    void SetUp() override {
        AgentSelfUpdateTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The sample policy with the console's manifest trusted; the manifest names the installed version.
        console("POST", "/registration", {{"cookies", {kEnrolmentKey}}});
        const std::string authority = console("GET", "/identity", nullptr).at("authority");
        auto policy = nlohmann::json::parse(bxtest::fileText(BX_SAMPLE_POLICY));
        policy["name"] = "Self Update Policy";
        policy["agentCommunications"] =
            "<agentCommunications vendorOnly=\"true\"><manifestSettings uri=\"" + cloudURI() + "/downloads/" +
            kManifestPath + "\"><trustRule subject=\"Agent Manifest Signing\"><issuerRootCert>" + authority +
            "</issuerRootCert></trustRule></manifestSettings></agentCommunications>";
        console("POST", "/agentsupport/policy", policy);
        publishManifest("1.0.0");
        bxtest::Child tool(
            agent_->inside(bxtest::Launch::program((agentFolder() / "bin/qvagentctl").string(),
                                                   {"register", "--baseurl", cloudURI(), "--enrollmentkey", "-"}),
                           agent_->adminUid()));
        tool.writeLine(kEnrolmentKey);
        tool.closeInput();
        const std::string registered = tool.readAll();
        ASSERT_EQ(tool.wait(), 0) << registered;
        ASSERT_EQ(ctl({"update", "--checkin"}).status, 0);
        ASSERT_TRUE(bxtest::waitUntilPaced(
            [&] { return ctl({"status"}).out.find("Self Update Policy") != std::string::npos; }, 120s))
            << ctl({"status"}).out;
        // The sample package's service engine (the policy's service engine) in place and loaded.
        const fs::path service = agentFolder() / "Engines/BXSAMPLE/SampleService.app";
        fs::create_directories(outside(service.parent_path()));
        fs::copy(fs::path(BX_SAMPLE_PACKAGE) / "SampleService.app", outside(service),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const auto loaded = ctl({"service", "--load", service.string()});
        ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;
        for (const auto& entry : fs::directory_iterator(outside("/Library/LaunchDaemons")))
            if (entry.path().filename().string().find("SampleService.app") != std::string::npos)
                serviceJob_ = "system/" + entry.path().stem().string();
        ASSERT_FALSE(serviceJob_.empty());
        ASSERT_TRUE(serviceRuns());
    }

    // The service engine's job is loaded and its program runs.
    bool serviceRuns() const {
        return bxtest::waitUntilPaced(
            [&] {
                return inside(agentFolder() / "bin/tools/launchctl", {"print", serviceJob_}).out.find("\tpid = ") !=
                       std::string::npos;
            },
            120s);
    }

    // The slowest of a few control calls to the running daemon: the tool's own cost on this machine now (a
    // sanitizer build's start under load takes seconds of it).
    double usualControlCall() {
        double slowest = 0;
        for (int i = 0; i < 3; ++i) {
            const auto started = std::chrono::steady_clock::now();
            (void)ctl({"status"});
            slowest =
                std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        return slowest;
    }
    // Control calls made while the old daemon ends and the script works, until the script has ended: each
    // gets its answer, or its connection error, promptly. The slowest call's seconds.
    double slowestControlCallUntilTheScriptEnded() {
        double slowest = 0;
        const auto from = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < from + 240s) {
            const bool ended = logLines("Removing rollback") > 0;
            const auto started = std::chrono::steady_clock::now();
            const auto answered = ctl({"status"});
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            slowest = std::max(slowest, took);
            calls_ << std::chrono::duration<double>(started - from).count() << " s: " << took << " s, status "
                   << answered.status << ", " << answered.err.substr(0, 120) << "\n";
            if (ended) break;
        }
        return slowest;
    }
    // Each control call of the restart: when, how long, its status and error.
    std::ostringstream calls_;

    std::string serviceJob_;

    // The manifest naming the platform key at the version.
    void publishManifest(const std::string& version) const {
        console("POST", "/downloads/manifests",
                {{"path", kManifestPath},
                 {"items",
                  {{{"key", kKey},
                    {"name", "BrellixAgent"},
                    {"version", version},
                    {"uri", cloudURI() + "/downloads/packages/none.dmg"}}}}});
    }

    bxtest::Result checkinAndUpdateAll() const {
        return inside(agentFolder() / "Engines" / kKey / "qvagentupdater", {"-checkinAndUpdateAll"}, 0, 280s);
    }
};

TEST_F(AgentCheckInUpdateTest, ANewerPlatformPackageMakesTheAgentUpdateItself) {
    publish(false);
    const pid_t old = daemonPid();
    const double usual = usualControlCall();
    // The check-in answers before its follow-up run updates the agent.
    const auto updated = checkinAndUpdateAll();
    EXPECT_EQ(updated.status, 0) << updated.out << updated.err;
    EXPECT_EQ(updated.out, "Status=0\nUpdater returned the bit mask 0 for what was updated.\n\n");
    // A call during the restart gets its answer or its connection error promptly: it was a hang until
    // launchd's kill at 30 s. The tool's own start under a loaded machine's sanitizer build takes seconds
    // and varies from call to call (a plain status took 1.8 s beside a usual 0.8 s at sixteen jobs), so
    // the bound tells a hang from that, not the daemon's part (seen well within 2 s on a quiet machine).
    EXPECT_LE(slowestControlCallUntilTheScriptEnded(), 3 * usual + 5.0) << "usually " << usual << " s\n"
                                                                        << calls_.str();
    ASSERT_TRUE(scriptEnded());
    ASSERT_TRUE(daemonAnswers(old));
    expectEndedInOrder(old);
    EXPECT_EQ(platformVersion(), "1.0.1");
    EXPECT_EQ(receiptVersion("com.brellix.brellixagent.pkg"), "1.0.1");
    EXPECT_EQ(logLines("Install result: 0"), 1u);
    EXPECT_FALSE(fs::exists(outside(agentFolder() / "Data/AgentRollback")));
    EXPECT_FALSE(fs::exists(outside(agentFolder() / "bin" / kMarker))) << "bin/ is the package's";
    // The old daemon started nothing once its stop began, and the service engine runs again.
    EXPECT_EQ(logLines("Not starting updater"), 0u);
    EXPECT_TRUE(serviceRuns());
}

TEST_F(AgentCheckInUpdateTest, AFailingPlatformPackageLeavesThePreviousAgentRunning) {
    publish(true);
    const pid_t old = daemonPid();
    const auto updated = checkinAndUpdateAll();
    EXPECT_EQ(updated.status, 0) << updated.out << updated.err;
    // The restored daemon would try again (the retry limit's five failures are tested in process): once the
    // script reverts, the manifest names the installed version again.
    ASSERT_TRUE(bxtest::waitUntil([&] { return logLines("Reverting to previous agent...") > 0; }, 240s));
    publishManifest("1.0.0");
    expectRestored(old);
    expectEndedInOrder(old);
    EXPECT_EQ(logLines("Install result: 1"), 1u);
    // Every record of the installed version names the version that runs.
    EXPECT_EQ(platformVersion(), "1.0.0");
    EXPECT_TRUE(serviceRuns());
}

// ---- cost ----

// One fresh agent of the benchmark, installed from the 1.0.0 package, its daemon answering.
class BenchAgent {
public:
    BenchAgent() {
        bxtest::InstalledAgent::Installation installation;
        installation.platformVersion = "1.0.0";
        installation.platformPackage = bxtest::platformPackage({"1.0.0"});
        agent_ = std::make_unique<bxtest::InstalledAgent>(
            "com.brellix", bxtest::InstalledAgent::Supervisor{LAUNCHD_PROGRAM, {}}, installation);
        if (!agent_->available()) return;
        // Every user's records reach the store, as on the platform.
        fs::permissions(agent_->outside("/var/log/unifiedlog"), fs::perms::all | fs::perms::sticky_bit);
        bxtest::waitUntil([&] { return (pid_ = daemonPid()) != 0 && answers(); }, 180s);
    }

    bxtest::InstalledAgent& agent() { return *agent_; }
    fs::path bin() const { return agent_->agentFolder() / "bin"; }
    pid_t pid() const { return pid_; }
    bxtest::Result inside(const fs::path& program, std::vector<std::string> arguments, uid_t uid = 0) const {
        return bxtest::run(agent_->inside(bxtest::Launch::program(program.string(), std::move(arguments)), uid), {},
                           120s);
    }
    pid_t daemonPid() const {
        const auto job = inside(bin() / "tools/launchctl", {"print", std::string("system/") + kJob});
        const size_t at = job.out.find("\tpid = ");
        return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(job.out.substr(at + 7)));
    }
    bool answers() const { return inside(bin() / "qvagentctl", {"status"}, agent_->adminUid()).status == 0; }
    bool running(pid_t pid) const { return fs::exists(agent_->outside("/proc/" + std::to_string(pid))); }
    // Seconds from `from` until a daemon other than the one of `old` answers the control tool: the old one's
    // process polled every millisecond, then the tool run again and again (each run is tens of ms).
    double secondsToAnswer(std::chrono::steady_clock::time_point from, pid_t old) const {
        while (old != 0 && running(old)) {
            if (std::chrono::steady_clock::now() - from > 240s) return -1;
            std::this_thread::sleep_for(1ms);
        }
        while (!answers())
            if (std::chrono::steady_clock::now() - from > 240s) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    }
    std::string receiptVersion() const {
        const auto receipt =
            ns::dictionaryWithContentsOfFile(agent_->outside("/var/db/receipts/com.brellix.brellixagent.pkg.plist"));
        return receipt && receipt->at("PackageVersion").string() ? *receipt->at("PackageVersion").string() : "";
    }
    // The unified log's records from `from` on, each at its offset in seconds, with its writer.
    void printTimeline(std::chrono::steady_clock::time_point from) const {
        const auto wall = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - from);
        for (const auto& r : bxtest::storeRecords([&](const oslog::Record& r) { return r.time >= wall; },
                                                  agent_->outside("/var/log/unifiedlog")))
            std::cout << std::chrono::duration<double>(r.time - wall).count() << " " << r.pid << " "
                      << fs::path(r.programPath).filename().string() << " " << r.category << " "
                      << r.message.substr(0, 160) << "\n";
    }

private:
    std::unique_ptr<bxtest::InstalledAgent> agent_;
    pid_t pid_ = 0;
};

// The self-update's cost, run by hand as root in a Release build (figures in the design record): from the
// update script's start (the driver stamps it, after the preparation) for the running 1.0.0 daemon with the
// console's 1.0.1 image, to the 1.0.1 daemon's first answer to the control tool; against the floor of
// `installer -pkg` of the same package (whose postinstall's `agent --init` bootstraps the daemon's job) to
// the first answer, the old job booted out before. Interleaved pairs, each side on a fresh agent; the median
// of the per-pair ratios. BX_SELF_UPDATE_TIMELINE=1 prints each side's log records at their offsets.
TEST(AgentSelfUpdateBenchmark, DISABLED_ScriptToFirstAnswerAgainstInstallerAndBootstrap) {
    if (::geteuid() != 0) GTEST_SKIP() << "an installed agent needs root";
    const fs::path package = bxtest::platformPackage({"1.0.1"});
    const fs::path image = bxtest::platformImage({"1.0.1"});
    std::vector<double> floors, subjects, ratios;
    for (int pair = 0; pair < 10; ++pair) {
        {
            BenchAgent reference;
            BX_REQUIRE(reference.agent());
            ASSERT_NE(reference.pid(), 0);
            const auto out =
                reference.inside(reference.bin() / "tools/launchctl", {"bootout", std::string("system/") + kJob});
            ASSERT_EQ(out.status, 0) << out.out << out.err;
            ASSERT_TRUE(bxtest::waitUntil([&] { return !reference.running(reference.pid()); }, 60s));
            const auto started = std::chrono::steady_clock::now();
            bxtest::Child installer(reference.agent().inside(bxtest::Launch::program(
                (reference.bin() / "tools/installer").string(), {"-pkg", package.string(), "-target", "/"})));
            floors.push_back(reference.secondsToAnswer(started, 0));
            const std::string said = installer.readAll();
            ASSERT_EQ(installer.wait(), 0) << said;
            ASSERT_GT(floors.back(), 0);
            ASSERT_EQ(reference.receiptVersion(), "1.0.1");
            if (std::getenv("BX_SELF_UPDATE_TIMELINE")) reference.printTimeline(started);
        }
        {
            BenchAgent subject;
            ASSERT_NE(subject.pid(), 0);
            const fs::path downloaded = subject.agent().agentFolder() / "Engines/Cache/Download" / image.filename();
            fs::create_directories(subject.agent().outside(downloaded.parent_path()));
            fs::copy_file(AGENT_UPDATE_DRIVER,
                          subject.agent().outside(subject.bin() / "qvagentd.app/Contents/MacOS/agent_update_driver"));
            fs::copy_file(image, subject.agent().outside(downloaded));
            bxtest::Child driver(subject.agent().inside(
                bxtest::Launch::program((subject.bin() / "qvagentd.app/Contents/MacOS/agent_update_driver").string(),
                                        {downloaded.string(), "1.0.1", std::to_string(subject.pid())})));
            const std::string stamp = driver.readLine();
            ASSERT_EQ(stamp.rfind("script ", 0), 0u) << stamp << driver.readAll();
            const std::chrono::steady_clock::time_point started(std::chrono::nanoseconds(std::stoll(stamp.substr(7))));
            subjects.push_back(subject.secondsToAnswer(started, subject.pid()));
            const std::string answer = driver.readAll();
            ASSERT_EQ(driver.wait(), 0) << answer;
            ASSERT_GT(subjects.back(), 0);
            EXPECT_EQ(answer, kScriptEnded);
            EXPECT_EQ(subject.receiptVersion(), "1.0.1");
            if (std::getenv("BX_SELF_UPDATE_TIMELINE")) subject.printTimeline(started);
        }
        ratios.push_back(subjects.back() / floors.back());
        std::cout << "pair " << pair << ": floor " << floors.back() << " s, update " << subjects.back() << " s, ratio "
                  << ratios.back() << std::endl;
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::cout << "median floor " << median(floors) << " s, update " << median(subjects) << " s, ratio "
              << median(ratios) << " (" << *std::min_element(ratios.begin(), ratios.end()) << "-"
              << *std::max_element(ratios.begin(), ratios.end()) << ")" << std::endl;
}

}  // namespace
