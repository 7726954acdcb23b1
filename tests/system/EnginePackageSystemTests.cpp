// Engine packages end to end: a registered agent on the sample policy, with the console as vendor and its
// manifest trusted. The console makes, signs and publishes each package (POST /packages); the daemon's
// package code (run by the driver program inside the agent's namespace, as root, over the agent's own
// configuration, policy, history and launchd jobs) downloads it by its manifest key, checks it, mounts it
// with the image tool, installs it and loads its service engine through launchctl, and removes it again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/FileText.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kEnrolmentKey = "enrol-Engine-Packages-7Hc2Wq9Lm4";
const char* const kKey = "BXSAMPLE";
const char* const kManifestPath = "manifests/protect.manifest.zip";

// What one run of the driver printed.
struct DriverRun {
    int status = -1;
    std::string output;
    std::multimap<std::string, std::string> values;
    std::string value(const std::string& name) const {
        const auto found = values.find(name);
        return found == values.end() ? std::string("<none>") : found->second;
    }
    std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> found;
        for (auto [it, end] = values.equal_range(name); it != end; ++it) found.push_back(it->second);
        return found;
    }
    std::string last(const std::string& name) const {
        const auto found = all(name);
        return found.empty() ? std::string("<none>") : found.back();
    }
    bool holds(const std::string& name, const std::string& text) const {
        for (const auto& value : all(name))
            if (value.find(text) != std::string::npos) return true;
        return false;
    }
};

struct PackageState {
    systest::ConsoleAgent suite{"engine-package-console"};
    bxtest::TempDir sources{"engine-package-sources", 0755};
    std::string failure;
};

class EnginePackageSystemTest : public systest::SuiteTest<PackageState> {
protected:
    static void SetUpTestSuite() {
        state_ = new PackageState;
        state_->failure = startAndRegister();
    }

    static nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body) {
        const auto reply = state_->suite.consoleControl(method, path, body.is_null() ? std::string() : body.dump());
        if (reply.status != 200) throw std::runtime_error(path + ": " + reply.error + reply.body);
        return nlohmann::json::parse(reply.body);
    }

    // The sample policy with the console as the only vendor and its manifest trusted; no engine installed.
    static std::string startAndRegister() {
        if (auto error = state_->suite.start(); !error.empty() || !state_->suite.skip().empty()) return error;
        try {
            control("POST", "/registration", {{"cookies", {kEnrolmentKey}}});
            const std::string authority = control("GET", "/identity", nullptr).at("authority");
            auto policy = nlohmann::json::parse(bxtest::fileText(BX_SAMPLE_POLICY));
            policy["name"] = "Package Policy";
            policy["agentCommunications"] =
                "<agentCommunications vendorOnly=\"true\"><manifestSettings uri=\"" + state_->suite.cloudURI() +
                "/downloads/" + kManifestPath + "\"><trustRule subject=\"Agent Manifest Signing\"><issuerRootCert>" +
                authority + "</issuerRootCert></trustRule></manifestSettings></agentCommunications>";
            control("POST", "/agentsupport/policy", policy);
            // A first package, so that the manifest exists before the agent takes the policy.
            if (auto error = publish("0.9", {}); !error.empty()) return error;
        } catch (const std::exception& e) {
            return std::string("the console refused: ") + e.what();
        }
        // The driver in the daemon's bundle: the configuration is found from the program's place, and the
        // bundle's services (the secure store) serve only programs of the bundle.
        std::error_code ec;
        fs::copy_file(ENGINE_PACKAGE_DRIVER, agent().outside(driverPath()), ec);
        if (ec) return "cannot install the driver: " + ec.message();
        if (auto error = state_->suite.startDaemon(); !error.empty()) return error;
        if (auto error = state_->suite.registerAgent(kEnrolmentKey); !error.empty()) return error;
        return state_->suite.checkInUntilPolicy("Package Policy");
    }

    // The build's sample package with a VERSION file, a hidden entry and modes no installed entry keeps.
    static fs::path packageFolder(const std::string& version) {
        const fs::path folder = state_->sources.path() / version;
        if (fs::exists(folder)) return folder;
        fs::copy(BX_SAMPLE_PACKAGE, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        std::ofstream(folder / "VERSION") << version;
        fs::create_directories(folder / ".hidden");
        std::ofstream(folder / ".hidden/.settings") << "hidden";
        ::chmod((folder / ".hidden/.settings").c_str(), 06666);
        ::chmod((folder / ".hidden").c_str(), 0777);
        ::chmod((folder / "VERSION").c_str(), 0664);
        return folder;
    }

    // POST /packages of the sample at the version with the extra members; empty, or the console's refusal.
    static std::string publish(const std::string& version, nlohmann::json extra) {
        nlohmann::json body{
            {"manifestKey", kKey},
            {"version", version},
            {"name", "SampleService"},
            {"folder", packageFolder(version).string()},
            {"volumeName", "SampleService"},
            {"baseUri", state_->suite.cloudURI() + "/downloads/"},
            // The agent takes a manifest only with its own platform's item.
            {"items",
             {{{"key", bxtest::InstalledAgent::kPlatformManifestKey}, {"name", "agent.pkg"}, {"version", "9999.0"}}}}};
        for (const auto& [name, value] : extra.items()) body[name] = value;
        const auto reply = state_->suite.consoleControl("POST", "/packages", body.dump());
        return reply.status == 200 ? std::string() : "POST /packages: " + reply.error + reply.body;
    }

    static fs::path driverPath() {
        return agent().agentFolder() / "bin/qvagentd.app/Contents/MacOS/engine_package_driver";
    }

    static DriverRun driver(const std::string& command, const std::string& argument) {
        const auto result =
            bxtest::run(agent().inside(bxtest::Launch::program(driverPath().string(), {command, argument})), {}, 240s);
        DriverRun run;
        run.status = result.status;
        run.output = result.out + result.err;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);)
            if (const auto eq = line.find('='); eq != std::string::npos)
                run.values.emplace(line.substr(0, eq), line.substr(eq + 1));
        return run;
    }

    static fs::path engineFolder() { return agent().agentFolder() / "Engines" / kKey; }
    static fs::path serviceBundle() { return engineFolder() / "SampleService.app"; }

    // `launchctl print system/<label>` of the service sample: its exit status and output.
    static bxtest::Result printService() {
        static const std::string label = driver("label", serviceBundle().string()).value("label");
        return bxtest::run(agent().inside(bxtest::Launch::program(
                               (agent().agentFolder() / "bin/tools/launchctl").string(), {"print", "system/" + label})),
                           {}, 60s);
    }
    static std::string servicePid() {
        std::smatch match;
        const std::string out = printService().out;
        return std::regex_search(out, match, std::regex("\tpid = ([0-9]+)")) ? match[1].str() : std::string();
    }

    static std::string showTelemetry() { return state_->suite.control({"show-telemetry"}).out; }
    static size_t occurrences(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
        return n;
    }

    // Installs the version when another one (or none) is in place.
    static void ensureInstalled(const std::string& version) {
        if (bxtest::fileText(agent().outside(engineFolder() / "VERSION")) == version) return;
        ASSERT_EQ(publish(version, {}), "");
        const auto run = driver("install", kKey);
        ASSERT_EQ(run.value("installed"), "1") << run.output;
    }
};

// First installation and upgrade: root's tree without writable modes, the history and the success event,
// the service engine loaded, the updater told before the mount; the upgrade reloads the service engine;
// the removal unloads it, tells the updater and clears the history.
TEST_F(EnginePackageSystemTest, APublishedPackageIsInstalledUpgradedAndRemoved) {
    if (fs::exists(agent().outside(engineFolder()))) {
        ASSERT_EQ(driver("remove", kKey).value("removed"), "Removed");
    }
    const size_t eventsBefore = occurrences(showTelemetry(), "updater::package::install");
    ASSERT_EQ(publish("1.0", {}), "");
    const auto first = driver("install", kKey);
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_EQ(first.value("installed"), "1") << first.output;
    EXPECT_EQ(first.all("inform"), std::vector<std::string>{"BXSAMPLE:0 mounted=0"});
    EXPECT_EQ(first.all("history"), std::vector<std::string>{"1.0 1"});
    EXPECT_EQ(first.value("downloads"), "0");
    EXPECT_EQ(bxtest::fileText(agent().outside(engineFolder() / "VERSION")), "1.0");
    for (const auto& entry : fs::recursive_directory_iterator(agent().outside(engineFolder()))) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << entry.path();
        EXPECT_EQ(st.st_gid, 0u) << entry.path();
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID), 0u) << entry.path();
    }
    EXPECT_TRUE(fs::exists(agent().outside(engineFolder() / ".hidden/.settings")));
    EXPECT_EQ(occurrences(showTelemetry(), "updater::package::install"), eventsBefore + 1) << showTelemetry();
    // The service engine runs under launchd.
    std::string pid;
    EXPECT_TRUE(bxtest::waitUntilPaced([&] { return !(pid = servicePid()).empty(); }, 60s)) << printService().out;

    ASSERT_EQ(publish("2.0", {}), "");
    const auto second = driver("install", kKey);
    EXPECT_EQ(second.value("installed"), "1") << second.output;
    EXPECT_EQ(bxtest::fileText(agent().outside(engineFolder() / "VERSION")), "2.0");
    EXPECT_EQ(second.all("history"), std::vector<std::string>{"2.0 1"});
    EXPECT_FALSE(fs::exists(agent().outside(agent().agentFolder() / "Engines/BXSAMPLE.restore")));
    // Unloaded for the installation and loaded again: another process.
    std::string upgraded;
    EXPECT_TRUE(bxtest::waitUntilPaced([&] { return !(upgraded = servicePid()).empty(); }, 60s)) << printService().out;
    EXPECT_NE(upgraded, pid);

    const auto removed = driver("remove", kKey);
    EXPECT_EQ(removed.value("removed"), "Removed") << removed.output;
    EXPECT_EQ(removed.all("inform"), std::vector<std::string>{"BXSAMPLE:1 mounted=0"});
    EXPECT_TRUE(removed.all("history").empty());
    EXPECT_FALSE(fs::exists(agent().outside(engineFolder())));
    EXPECT_EQ(printService().status, 3) << printService().out;
    EXPECT_TRUE(showTelemetry().find("updater::package::uninstall") != std::string::npos);

    // Nothing to remove: "Removed", and the updater is not told.
    const auto again = driver("remove", kKey);
    EXPECT_EQ(again.value("removed"), "Removed");
    EXPECT_TRUE(again.all("inform").empty());
}

// A package whose details name another key or version, whose image changed after signing, or that a
// stranger signed is never mounted: the installed tree stays, the history holds a failed record, the
// diagnostics name the installation and the downloaded file is gone.
TEST_F(EnginePackageSystemTest, ARefusedPackageIsNeverMountedAndLeavesTheInstalledOne) {
    ensureInstalled("1.0");
    struct Case {
        const char* version;
        nlohmann::json extra;
        bool attempted;  // the details passed, the signature did not
    };
    const std::vector<Case> cases{{"3.1", {{"damage", "key"}}, false},
                                  {"3.2", {{"damage", "version"}}, false},
                                  {"3.3", {{"damage", "data"}}, true},
                                  {"3.4", {{"signer", "other"}}, true}};
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.version);
        const std::string attempt = std::string("Attempting installation of ") + kKey + " (";
        const size_t attemptsBefore = agent().countLogLines(attempt);
        const size_t skippedBefore = agent().countLogLines("Skipping installation of BXSAMPLE. Unknown install error");
        ASSERT_EQ(publish(refused.version, refused.extra), "");
        const auto run = driver("install", kKey);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.value("installed"), "0") << run.output;
        EXPECT_TRUE(run.all("inform").empty()) << run.output;
        EXPECT_EQ(run.value("downloads"), "0");
        EXPECT_EQ(run.last("history"), std::string(refused.version) + " 0");
        EXPECT_TRUE(run.holds("diagnostic", "DIA_COMPONENT_INSTALL")) << run.output;
        EXPECT_EQ(agent().countLogLines(attempt), attemptsBefore + (refused.attempted ? 1 : 0));
        EXPECT_EQ(agent().countLogLines("Skipping installation of BXSAMPLE. Unknown install error"), skippedBefore + 1);
        EXPECT_EQ(bxtest::fileText(agent().outside(engineFolder() / "VERSION")), "1.0");
    }
}

// The console answers the package's download with 404: no mount, a download failure with its code.
TEST_F(EnginePackageSystemTest, ADownloadErrorIsReportedWithItsCodeAndNothingIsMounted) {
    ensureInstalled("1.0");
    ASSERT_EQ(publish("4.0", {}), "");
    // Every attempt the download makes meets the 404.
    for (int i = 0; i < 8; ++i)
        control("POST", "/queue", {{"path", "/downloads/packages/BXSAMPLE-4.0.dmg"}, {"status", 404}});
    const size_t failedBefore = agent().countLogLines("Engine install failed: download error (");
    const auto run = driver("install", kKey);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.value("installed"), "0");
    EXPECT_TRUE(run.all("inform").empty()) << run.output;
    EXPECT_EQ(run.last("history"), "4.0 0");
    EXPECT_TRUE(run.holds("diagnostic", "DIA_COMPONENT_DOWNLOAD")) << run.output;
    EXPECT_EQ(run.value("downloads"), "0");
    EXPECT_EQ(agent().countLogLines("Engine install failed: download error ("), failedBefore + 1);
    EXPECT_EQ(agent().countLogLines("Engine install failed: download error (0)"), 0u);
    size_t notFound = 0;
    for (const auto& request : control("GET", "/requests", nullptr))
        notFound +=
            request.value("path", "") == "/downloads/packages/BXSAMPLE-4.0.dmg" && request.value("status", 0) == 404;
    EXPECT_GE(notFound, 1u);
    EXPECT_EQ(bxtest::fileText(agent().outside(engineFolder() / "VERSION")), "1.0");
}

}  // namespace
