// The console asks a registered agent to uninstall: the installed agent, holding the sample package (put in
// place by the agent's package installer) with its service engine loaded and a certificate an
// administrator added, checks in, gets "uninstall": true and removes itself: the engines' updaters told,
// the service engine unloaded, the running jobs cancelled, the certificate gone from the system keychain,
// the job file and the agent folder deleted, the job unloaded, and the daemon ended with 0.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Log/Log.h"
#include "Frameworks/Security/SecKeychain.h"
#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Required.h"
#include "tests/support/StoreRecords.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kEnrolmentKey = "enrol-Uninstall-4Kp8Ws2Zr7";

std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The DER certificates of the system keychain in `folder` (read as root, as the secure store does).
std::vector<std::string> systemKeychainCertificates(const fs::path& folder) {
    const char* before = std::getenv("BX_SYSTEM_KEYCHAIN_DIR");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("BX_SYSTEM_KEYCHAIN_DIR", folder.c_str(), 1);
    std::vector<std::string> certificates;
    sec::SecKeychainRef system;
    if (sec::SecKeychainCopyDomainDefault(sec::kSecPreferencesDomainSystem, &system) == 0 &&
        sec::SecKeychainUnlock(system, 0, nullptr, false) == 0) {
        sec::SecValue found;
        if (sec::SecItemCopyMatching({{std::string(sec::kSecClass), std::string(sec::kSecClassCertificate)},
                                      {std::string(sec::kSecMatchSearchList), sec::SecArray{system}},
                                      {std::string(sec::kSecMatchLimit), std::string(sec::kSecMatchLimitAll)},
                                      {std::string(sec::kSecReturnRef), true}},
                                     &found) == 0)
            for (const auto& item : *found.array()) {
                const auto& der = (*item.certificate())->data();
                certificates.emplace_back(der.begin(), der.end());
            }
    }
    if (saved)
        ::setenv("BX_SYSTEM_KEYCHAIN_DIR", saved->c_str(), 1);
    else
        ::unsetenv("BX_SYSTEM_KEYCHAIN_DIR");
    return certificates;
}

class UninstallSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto error = suite_.start(); !error.empty()) FAIL() << error;
        if (!suite_.skip().empty()) GTEST_SKIP() << suite_.skip();
    }

    bxtest::InstalledAgent& agent() { return suite_.agent(); }
    bxtest::Result ctl(std::vector<std::string> arguments) { return suite_.control(std::move(arguments)); }
    bxtest::Result inside(const std::string& program, std::vector<std::string> arguments) {
        return bxtest::run(agent().inside(bxtest::Launch::program(program, std::move(arguments))), {}, 120s);
    }

    // Every record's message, root's first.
    std::vector<std::string> messages() {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(agent().outside("/var/log/unifiedlog")))
            if (entry.path().extension() == ".log") files.push_back(entry.path());
        std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
            const auto key = [](const fs::path& p) {
                const std::string name = p.filename().string();
                return std::pair{std::stol(name), name.find(".1.log") == std::string::npos};
            };
            return key(a) < key(b);
        });
        std::vector<std::string> all;
        for (const auto& file : files)
            for (const auto& record : oslog::readRecords(file)) all.push_back(record.message);
        return all;
    }
    std::string allMessages() {
        std::string all;
        for (const auto& message : messages()) all += message + "\n";
        return all;
    }
    size_t count(const std::string& text) { return agent().countLogLines(text); }
    void expectInOrder(const std::vector<std::string>& texts) {
        const auto all = messages();
        size_t at = 0;
        for (const auto& text : texts) {
            while (at < all.size() && all[at].find(text) == std::string::npos) ++at;
            ASSERT_LT(at, all.size()) << "missing, or out of order: " << text << "\n" << allMessages();
            ++at;
        }
    }

    long daemonPid() {
        const auto printed = inside(LAUNCHCTL_PROGRAM, {"print", "system/com.brellix.qvagentd"});
        const auto at = printed.out.find("\tpid = ");
        return at == std::string::npos ? -1 : std::stol(printed.out.substr(at + 7));
    }

    systest::ConsoleAgent suite_{"uninstall-console"};
};

}  // namespace

TEST_F(UninstallSystemTest, TheConsolesAnswerRemovesTheAgentItsEnginesAndItsCertificates) {
    // The sample package through the agent's installer, recorded as installed, before the daemon starts.
    const fs::path engines = agent().agentFolder() / "Engines";
    const auto installed =
        inside(ENGINE_PACKAGE_INSTALL,
               {BX_SAMPLE_PACKAGE, engines.string(), (agent().agentFolder() / "Data").string(), "BXSAMPLE", "1.0.0"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    struct stat info {};
    ASSERT_EQ(::lstat(agent().outside(engines / "BXSAMPLE/SampleService.app").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);

    const auto offered =
        suite_.consoleControl("POST", "/registration", nlohmann::json{{"cookies", {kEnrolmentKey}}}.dump());
    ASSERT_EQ(offered.status, 200) << offered.error << offered.body;
    const auto assigned = suite_.consoleControl("POST", "/agentsupport/policy", fileText(BX_SAMPLE_POLICY));
    ASSERT_EQ(assigned.status, 200) << assigned.error << assigned.body;
    ASSERT_EQ(suite_.startDaemon(), "");
    ASSERT_EQ(suite_.registerAgent(kEnrolmentKey), "");
    ASSERT_EQ(ctl({"update", "--checkin"}).status, 0);
    ASSERT_TRUE(bxtest::waitUntilPaced(
        [&] { return ctl({"available-tasks"}).out.find("Sample Report") != std::string::npos; }, 120s))
        << ctl({"available-tasks"}).out;

    // The service engine loaded, as its installation leaves it.
    const auto loaded = ctl({"service", "--load", (engines / "BXSAMPLE/SampleService.app").string()});
    ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;
    std::string serviceJob;
    for (const auto& entry : fs::directory_iterator(agent().outside("/Library/LaunchDaemons")))
        if (entry.path().filename().string().find("SampleService.app") != std::string::npos)
            serviceJob = "system/" + entry.path().stem().string();
    ASSERT_FALSE(serviceJob.empty());
    ASSERT_EQ(inside(LAUNCHCTL_PROGRAM, {"print", serviceJob}).status, 0);

    // A trusted root an administrator added.
    bxtest::TempDir made("uninstall-certificate", 0700);
    const fs::path pem = agent().outside("/Library/TestCertificates/added.pem");
    fs::create_directories(pem.parent_path());
    ASSERT_EQ(
        bxtest::shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                      (made.path() / "key.pem").string() + "' -out '" + pem.string() +
                      "' -subj /CN=Uninstall-Root -days 2 -set_serial 0x5D19E3 2>/dev/null && openssl x509 -in '" +
                      pem.string() + "' -outform DER -out '" + (made.path() / "added.der").string() + "'"),
        0);
    ::chmod(pem.parent_path().c_str(), 0755);
    ::chmod(pem.c_str(), 0644);
    const auto added = ctl({"certificate-add", "--file", "/Library/TestCertificates/added.pem"});
    ASSERT_NE(added.out.find("Certificate was added."), std::string::npos) << added.out;
    const std::string der = fileText(made.path() / "added.der");
    const fs::path keychains = agent().outside("/Library/Keychains");
    auto certificates = systemKeychainCertificates(keychains);
    ASSERT_EQ(std::count(certificates.begin(), certificates.end(), der), 1);

    // The uninstallation's trace lines (its steps' names) kept, as an administrator asks for them.
    const auto traced = ctl({"set-agent-settings", "--log-level", "trace[Uninstall]", "--log-persistence", "all"});
    ASSERT_EQ(traced.out, "Log level set\n") << traced.err;

    const long pid = daemonPid();
    ASSERT_GT(pid, 0);
    const size_t policyChanges = count("Policy changed"), binaryUpdates = count("Update binaries");
    const auto asked = suite_.consoleControl("POST", "/agentsupport/uninstall", "{}");
    ASSERT_EQ(asked.status, 200) << asked.body;
    const size_t synchronizesBefore = [&] {
        const auto records = nlohmann::json::parse(suite_.consoleControl("GET", "/requests").body, nullptr, false);
        size_t n = 0;
        if (records.is_array())
            for (const auto& record : records) n += record.value("path", "").find("/synchronize") != std::string::npos;
        return n;
    }();

    // The check-in answers before the daemon ends; the tool itself is gone with the agent folder by then.
    const auto checkedIn = ctl({"update", "--checkin"});
    EXPECT_EQ(checkedIn.status, 0) << checkedIn.out << checkedIn.err;
    EXPECT_EQ(checkedIn.out.find("Updater returned"), std::string::npos) << checkedIn.out;
    // It says what happened rather than nothing.
    EXPECT_EQ(checkedIn.out, "The console asked the agent to uninstall: the agent has been uninstalled.\n")
        << checkedIn.err;

    ASSERT_TRUE(bxtest::waitUntil([&] { return !fs::exists(agent().outside("/proc/" + std::to_string(pid))); }, 120s))
        << allMessages();
    ASSERT_TRUE(bxtest::waitUntil([&] { return count("com.brellix.qvagentd: removed") > 0; }, 60s)) << allMessages();
    EXPECT_EQ(count("com.brellix.qvagentd (pid " + std::to_string(pid) + ") exited with status 0"), 1u)
        << allMessages();
    EXPECT_EQ(count("did not exit within ExitTimeOut"), 0u);
    // The uninstall's own `launchctl bootout` requests end once launchd has answered them, which is just
    // after it logged the removal: a loaded machine shows them a moment longer.
    const auto launchctlLeft = [&] {
        for (const auto& program : agent().programsIn(agent().agentFolder()))
            if (program.find("/bin/tools/launchctl") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(bxtest::waitUntil([&] { return !launchctlLeft(); }, 60s));
    // Every program of the installation ended with the daemon (the services it started on demand, the
    // service engine): none is left to hold a connection.
    EXPECT_EQ(agent().programsIn(agent().agentFolder()), std::vector<std::string>{}) << allMessages();

    // The seven steps in order, each doing its work.
    expectInOrder({"\"Notify Updaters\"", "Updater prepareBinaryMode(1) for ", "\"Unload Engines\"",
                   "\"Cancel running jobs\"", "\"Remove Certificates\"",
                   "Results of attempted certificate removal: Succeeded", "\"Forgetting package receipts\"",
                   "\"Remove Agent files\"", "\"Set exit flag\"", "Trying to remove system/com.brellix.qvagentd",
                   "Agent stopped - good bye..."});
    // The sample updater's own output says it heard mode 1 (logged once its process has ended).
    EXPECT_TRUE(bxtest::waitUntil([&] { return count("prepareBinary 1") > 0; }, 60s)) << allMessages();
    EXPECT_EQ(count("Failed to uninstall agent."), 0u);
    // No update followed the answer: no binary or content update, no further synchronize.
    EXPECT_EQ(count("Update binaries"), binaryUpdates);
    EXPECT_EQ(count("Policy changed"), policyChanges);
    const auto records = nlohmann::json::parse(suite_.consoleControl("GET", "/requests").body, nullptr, false);
    size_t synchronizes = 0;
    if (records.is_array())
        for (const auto& record : records)
            synchronizes += record.value("path", "").find("/synchronize") != std::string::npos;
    EXPECT_EQ(synchronizes, synchronizesBefore + 1);

    // The service engine's job unloaded, the daemon's too: launchctl knows neither (3).
    EXPECT_EQ(inside(LAUNCHCTL_PROGRAM, {"print", serviceJob}).status, 3);
    EXPECT_EQ(inside(LAUNCHCTL_PROGRAM, {"print", "system/com.brellix.qvagentd"}).status, 3);
    EXPECT_FALSE(fs::exists(agent().outside(agent().agentFolder())));
    EXPECT_FALSE(fs::exists(agent().outside("/Library/LaunchDaemons/com.brellix.qvagentd.plist")));
    certificates = systemKeychainCertificates(keychains);
    EXPECT_EQ(std::count(certificates.begin(), certificates.end(), der), 0);
}

namespace {

// A prepared agent of the benchmark: running under the supervisor, its service engine loaded.
struct Prepared {
    std::unique_ptr<bxtest::InstalledAgent> agent;
    long pid = -1;
    std::string serviceJob;
};

Prepared prepareForUninstall(const std::vector<fs::path>& engines) {
    Prepared p;
    bxtest::InstalledAgent::Installation installation;
    installation.engines = engines;
    p.agent = std::make_unique<bxtest::InstalledAgent>(
        "com.brellix", bxtest::InstalledAgent::Supervisor{LAUNCHD_PROGRAM, {}}, installation);
    if (!p.agent->available()) return p;
    p.agent->keepDebugLines();
    // Where the time goes, by hand: every line of the agent's programs kept, its trace among them.
    if (std::getenv("BX_UNINSTALL_TIMELINE"))
        EXPECT_TRUE(ns::writePropertyListToFile(ns::Dictionary{{"loglevel", ns::Value("all")},
                                                               {"loglevelsource", ns::Value("user")},
                                                               {"logpersistence", ns::Value("all")},
                                                               {"logpersistencevalue", ns::Value("6")}},
                                                p.agent->outside(p.agent->agentFolder() / "Data/agent.settings.plist"),
                                                nullptr, 0600));
    const auto run = [&](const fs::path& program, std::vector<std::string> arguments, uid_t uid = 0) {
        return bxtest::run(p.agent->inside(bxtest::Launch::program(program.string(), std::move(arguments)), uid), {},
                           120s);
    };
    const fs::path folder = p.agent->agentFolder();
    EXPECT_EQ(run(folder / "bin/qvagentd.app/Contents/MacOS/qvagentd", {"agent", "--init"}).status, 0);
    EXPECT_TRUE(bxtest::waitUntil([&] { return p.agent->countLogLines("Startup took ") > 0; }, 180s));
    const auto loaded =
        run(folder / "bin/qvagentctl", {"service", "--load", (folder / "Engines/SVCENGINE/SampleService.app").string()},
            p.agent->adminUid());
    EXPECT_EQ(loaded.status, 0) << loaded.out << loaded.err;
    for (const auto& entry : fs::directory_iterator(p.agent->outside("/Library/LaunchDaemons")))
        if (entry.path().filename().string().find("SampleService.app") != std::string::npos)
            p.serviceJob = "system/" + entry.path().stem().string();
    const auto printed = run(LAUNCHCTL_PROGRAM, {"print", "system/com.brellix.qvagentd"});
    const auto at = printed.out.find("\tpid = ");
    if (at != std::string::npos) p.pid = std::stol(printed.out.substr(at + 7));
    return p;
}

}  // namespace

// The uninstallation's cost, run by hand as root in a Release build (figures in the design record): an agent
// with three engine packages (one service engine, no updaters), the service engine loaded; the control
// tool's request until the daemon's process has ended, against the floor of the same end from a shell:
// `launchctl bootout` of the service's and the daemon's jobs, then `rm -rf` of the agent folder. Interleaved
// pairs, each side on a fresh agent; the median of the per-pair ratios.
TEST(UninstallBenchmark, DISABLED_RequestToExitAgainstBootoutAndRemoval) {
    if (::geteuid() != 0) GTEST_SKIP() << "an installed agent needs root";
    bxtest::TempDir packages("uninstall-bench-packages", 0755);
    const fs::path service = packages.path() / "SVCENGINE";
    fs::create_directories(service);
    fs::copy(fs::path(BX_SAMPLE_PACKAGE) / "SampleService.app", service / "SampleService.app",
             fs::copy_options::recursive);
    for (const char* name : {"SVCENGINE", "PLAINONE", "PLAINTWO"}) {
        fs::create_directories(packages.path() / name / "data");
        for (int i = 0; i < 50; ++i)
            std::ofstream(packages.path() / name / "data" / ("file" + std::to_string(i))) << std::string(4096, 'x');
    }
    const std::vector<fs::path> engines{service, packages.path() / "PLAINONE", packages.path() / "PLAINTWO"};
    const auto seconds = [](auto from) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };
    std::vector<double> floors, subjects, ratios;
    for (int pair = 0; pair < 10; ++pair) {
        Prepared reference = prepareForUninstall(engines);
        BX_REQUIRE(*reference.agent);
        ASSERT_GT(reference.pid, 0);
        ASSERT_FALSE(reference.serviceJob.empty());
        const std::string script = std::string(LAUNCHCTL_PROGRAM) + " bootout " + reference.serviceJob + "; " +
                                   LAUNCHCTL_PROGRAM + " bootout system/com.brellix.qvagentd; rm -rf '" +
                                   reference.agent->agentFolder().string() + "'";
        auto started = std::chrono::steady_clock::now();
        const auto removed =
            bxtest::run(reference.agent->inside(bxtest::Launch::program("/bin/sh", {"-c", script})), {}, 120s);
        floors.push_back(seconds(started));
        ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
        ASSERT_FALSE(fs::exists(reference.agent->outside(reference.agent->agentFolder())));
        reference.agent.reset();

        Prepared subject = prepareForUninstall(engines);
        ASSERT_GT(subject.pid, 0);
        const fs::path process = subject.agent->outside("/proc/" + std::to_string(subject.pid));
        started = std::chrono::steady_clock::now();
        const auto done = bxtest::run(
            subject.agent->inside(
                bxtest::Launch::program((subject.agent->agentFolder() / "bin/qvagentctl").string(), {"uninstall"}),
                subject.agent->adminUid()),
            {}, 120s);
        ASSERT_EQ(done.out, "Uninstall complete.\n") << done.err;
        // Polled every millisecond: the figure is hundreds of them.
        while (fs::exists(process)) {
            ASSERT_LT(seconds(started), 120.0);
            std::this_thread::sleep_for(1ms);
        }
        subjects.push_back(seconds(started));
        // The records since the request, each at its offset in seconds, with its writer.
        if (std::getenv("BX_UNINSTALL_TIMELINE")) {
            const auto wall = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - started);
            for (const auto& r : bxtest::storeRecords([&](const oslog::Record& r) { return r.time >= wall; },
                                                      subject.agent->outside("/var/log/unifiedlog")))
                std::cout << std::chrono::duration<double>(r.time - wall).count() << " " << r.pid << " "
                          << fs::path(r.programPath).filename().string() << " " << r.category << " "
                          << r.message.substr(0, 160) << "\n";
        }
        EXPECT_FALSE(fs::exists(subject.agent->outside(subject.agent->agentFolder())));
        subject.agent.reset();
        ratios.push_back(subjects.back() / floors.back());
        std::cout << "pair " << pair << ": floor " << floors.back() << " s, uninstall " << subjects.back()
                  << " s, ratio " << ratios.back() << "\n";
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::cout << "median floor " << median(floors) << " s, uninstall " << median(subjects) << " s, ratio "
              << median(ratios) << "\n";
}
