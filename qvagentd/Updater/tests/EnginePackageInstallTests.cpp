// Engine package installation from a signed image, mounted by the image tool as root in the installed
// agent's namespace; the engines folder on a small file system, and a removal that cannot delete.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Frameworks/System/DiskImages.h"
#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/Updater/EnginePackages.h"
#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/LogLines.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/Required.h"
#include "tests/support/TelemetryRecorder.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tools/codesign/CodeSigner.h"

namespace {

namespace fs = std::filesystem;

// Also the folder name under the engines folder and the prefix of the temporary and ".restore"
// names. The details in signedImage and several expectations spell the same text out, so they have
// to change along with it.
constexpr const char* kInstallKey = "BXSAMPLE";

void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    // The folders come first because ofstream does not create them. The stream is a temporary,
    // closed at the end of its statement, and chmod then sets the exact mode, since a mode given
    // at creation would be cut by the umask and 0775 or 0666 could be lost.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so a missing engine shows up as a failed
// comparison in the test and not as an exception.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stands in for the launchd side and only reports. The flag prints as 1 or 0, and the upgrade test
// reads the order of these lines to see the unload come before the load.
class NoLaunchd final : public ak::update::ILaunchdJobs {
public:
    bool bootstrapAgent() override { return true; }
    void bootoutService(const ns::URL&) override {}
    void reconcileServices(const ns::URL& folder, bool bootout) override {
        std::cout << "reconcile=" << folder.path() << " " << bootout << "\n";
    }
};

}  // namespace

// Arguments: the command ("install", "install-on-tmpfs", "remove-read-only"), the engines folder, the image,
// the version. Prints what it saw as name=value lines and the log lines as "LOG <line>".
BX_TEST_CHILD(EnginePackageRun) {
    bxtest::LogLines log;
    const std::string command = arguments.at(0);
    const fs::path engines = arguments.at(1);
    bxtest::MemoryConfigurationStore stores;
    bxtest::TelemetryRecorder telemetry;
    EnginePackagesParts parts;
    parts.enginesFolder = engines;
    // The history lives beside the engines folder, which keeps it outside the tmpfs and read-only
    // mounts made below and outside the directory listing checked after recovery.
    parts.history = std::make_shared<InstallationHistory>(engines.parent_path() / "Data", "agent");
    parts.launchdJobs = std::make_shared<NoLaunchd>();
    // Looks for the volume's Contents folder at the moment of the call, so the printed flag shows
    // whether the installer informs the engine before or after mounting.
    parts.informSingleEngine = [&](const std::string& key, int32_t mode) {
        std::cout << "inform=" << key << ":" << mode << " mounted=" << fs::exists(engines / "MountPoint/Contents")
                  << "\n";
    };
    parts.diagnostics = &stores.Low();
    parts.telemetry = telemetry.Manager();
    // "install-kill-<step>": killed with SIGKILL right after the step.
    const std::string killAt = command.rfind("install-kill-", 0) == 0 ? command.substr(13) : std::string();
    // The prefix has 13 characters, so "install-kill-mount" leaves "mount". The step name is
    // captured by value, the rest by reference to locals of this child.
    parts.afterStep = [&, killAt](std::string_view step) {
        // SIGKILL cannot be caught, so no destructor or cleanup runs and the mount and half-made
        // folders stay as a crash would leave them.
        if (step == killAt) ::kill(::getpid(), SIGKILL);
        if (step == "copy") {
            for (const auto& entry : fs::directory_iterator(engines)) {
                const std::string name = entry.path().filename().string();
                struct stat st {};
                // "BXSAMPLE." is 9 characters, so a longer name has a suffix; leaving out
                // ".restore" leaves the temporary copy. Its mode is read right after the copy step
                // and printed in octal, as in "700", then the stream goes back to decimal for
                // later numbers.
                if (name.size() > 9 && name.rfind(std::string(kInstallKey) + ".", 0) == 0 &&
                    name.find(".restore") == std::string::npos && ::lstat(entry.path().c_str(), &st) == 0)
                    std::cout << "temporaryMode=" << std::oct << (st.st_mode & 07777) << std::dec << "\n";
            }
        }
    };
    if (command == "install-on-tmpfs") {
        // Room for the installed tree, not for a second copy of the big one.
        fs::create_directories(engines);
        // The mount hides whatever the folder held, so it has to precede the previous installation
        // written below. Returning 3 makes the status check in run() fail, so a missing mount is
        // not mistaken for an installer result.
        if (::mount("tmpfs", engines.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) return 3;
    }
    if (command == "remove-read-only") {
        const fs::path folder = engines / kInstallKey;
        // The folder is bound onto itself to become a mount point of its own, and only then
        // remounted read-only, because the first bind call ignores the read-only flag. Mode bits
        // would not stop root from deleting; a read-only mount does.
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return 3;
        parts.history->addToHistory(
            InstallationHistoryRecord::recordWithManifestKey(kInstallKey, "1.0", true, "Sample package"));
        // Copied before parts is moved from, since the moved-from pointer would be null when the
        // history is read after the removal.
        const auto history = parts.history;
        EnginePackages packages(std::move(parts));
        const std::string removed = packages.removeEnginePackage(kInstallKey);
        std::cout << "result=" << removed << "\n";
        std::cout << "history=" << history->fetchHistoryForEngine(kInstallKey).size() << "\n";
        return 0;
    }
    EnginePackages packages(parts);
    if (command == "install-on-tmpfs") {
        // The previous installation, small.
        const fs::path previous = engines.parent_path() / "previous";
        // Goes through the installer itself, so the rollback has a real installation to return to.
        // Its "engine 1" is the text expected after the failed copy.
        writeFile(previous / "Contents/MacOS/engine", "engine 1", 0755);
        if (!packages.installFromFolder(previous, kInstallKey, "SampleService")) return 4;
    }
    EngineUpdatePackageDetails details;
    details.manifestKey = ns::Value(std::string(kInstallKey));
    details.packageURL = ns::Value(ns::URL::fileURLWithPath(arguments.at(2)));
    details.engineName = ns::Value(std::string("SampleService"));
    details.signerInfo = ns::Value(ns::Dictionary{{"TrustAnySigner", "YES"}});
    // The tests pass the same version here as to signedImage, which writes it into the image's
    // details.
    details.version = ns::Value(arguments.at(3));
    const bool installed = packages.installEnginePackage(details);
    std::cout << "installed=" << installed << "\nimage=" << fs::exists(arguments.at(2))
              << "\nengine=" << fileText(engines / kInstallKey / "Contents/MacOS/engine") << "\n";
    // A mounted volume has a device number different from that of the folder around it, so equal
    // numbers mean the image was ejected. Both structs start at zero; a MountPoint folder that
    // does not exist therefore also prints 1.
    struct stat mount {};
    struct stat parent {};
    ::stat((engines / "MountPoint").c_str(), &mount);
    ::stat(engines.c_str(), &parent);
    std::cout << "stillMounted=" << (mount.st_dev != parent.st_dev) << "\n";
    for (const auto& line : log.all()) std::cout << "LOG " << line << "\n";
    return 0;
}

namespace {

class EnginePackageInstall : public ::testing::Test {
protected:
    void SetUp() override {
        agent_ = std::make_unique<bxtest::InstalledAgent>();
        BX_REQUIRE(*agent_);
        // The child gets this folder as BX_TOOLS_DIR, so the link has to exist before the first
        // run.
        fs::create_symlink(HDIUTIL_PROGRAM, dir_.path() / "hdiutil");
        fs::create_directories(engines_);
    }

    void TearDown() override {
        if (!agent_ || !agent_->available()) return;
        // Let go before the loop devices are checked, because a device stays in use while anything
        // still has it mounted. Detaching may lag behind, hence the wait.
        agent_.reset();
        // Loop devices are the machine's: none may stay over this test's images.
        EXPECT_TRUE(bxtest::waitUntil([&] { return loopDevicesOver(dir_.path().filename().string()).empty(); },
                                      std::chrono::seconds(10)));
    }

    static std::vector<std::string> loopDevicesOver(const std::string& text) {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
            // Only an attached loop device has this file, so other block devices fail to open and
            // are skipped. TearDown passes the temporary folder's name, which matches images below
            // it and leaves the machine's other loop devices out.
            std::ifstream backing(entry.path() / "loop/backing_file");
            std::string path;
            if (backing && std::getline(backing, path) && path.find(text) != std::string::npos)
                found.push_back(entry.path().filename().string());
        }
        return found;
    }

    // A signed image of a tree with a hidden folder, modes no installed file keeps, and `padding` bytes of
    // incompressible data.
    fs::path signedImage(const std::string& version, const std::string& content, size_t padding = 0) {
        // The version names both the source tree and the image, so each call within a test needs a
        // version of its own.
        const fs::path source = dir_.path() / ("src-" + version);
        writeFile(source / "Contents/MacOS/engine", content, 0775);
        writeFile(source / "Contents/.hidden/.secret", "hidden", 0666);
        if (padding) {
            std::string bytes(padding, '\0');
            uint32_t x = 12345;
            // A linear congruential generator with a fixed seed, wrapping at 32 bits, so the bytes
            // are the same on every run. The top byte is taken because the low bits repeat
            // quickly: the first step gives 3554416254, whose top byte is 211.
            for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
            writeFile(source / "Contents/Resources/data", bytes);
        }
        const fs::path image = dir_.path() / ("package-" + version + ".dmg");
        std::string reason;
        // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void.
        EXPECT_TRUE(sys::diskimages::createImage(source, "SampleService", image, true, reason)) << reason;
        // For version "1.0" this gives {"ManifestKey":"BXSAMPLE","Version":"1.0"}, carried in the
        // image's resource fork.
        const std::string details = R"({"ManifestKey":"BXSAMPLE","Version":")" + version + R"("})";
        const ns::Dictionary fork{
            {"CTRO", ns::Array{ns::Dictionary{{"Data", ns::Data(details.begin(), details.end())}}}}};
        EXPECT_TRUE(sys::diskimages::mergeResourceFork(image, fork, reason)) << reason;
        // Signing follows both steps that write the image, since changing a file after signing can
        // invalidate its signature. The chain comes from the same identity folder as the anchors
        // handed to the child.
        codesign::signFile(image.string(), "com.brellix.package", fs::path(DEVELOPMENT_IDENTITY) / "signing-key.pem",
                           fs::path(DEVELOPMENT_IDENTITY) / "signing-chain.pem");
        return image;
    }

    // A name printed twice keeps only its last value in the map, while lines keeps everything in
    // order. logged() counts matching lines, not occurrences within a line.
    struct Run {
        std::map<std::string, std::string> values;
        std::vector<std::string> log;
        std::vector<std::string> lines;
        size_t logged(const std::string& text) const {
            size_t n = 0;
            for (const auto& line : log) n += line.find(text) != std::string::npos;
            return n;
        }
    };

    Run run(const std::vector<std::string>& arguments) {
        const auto result = bxtest::run(
            agent_->inside(bxtest::Launch::self("EnginePackageRun", arguments)
                               .set("BX_TOOLS_DIR", dir_.path().string())
                               .set("BX_CODESIGN_ANCHORS_DIR", (fs::path(DEVELOPMENT_IDENTITY) / "anchors").string())),
            {}, std::chrono::seconds(100));
        // A failed child does not stop the test here. Values it never printed then make
        // values.at() throw, which gtest reports as a failure too.
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        Run run;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            run.lines.push_back(line);
            // Log lines are sorted out first because they may contain "=" themselves. The rest
            // split at the first "=", so "inform=BXSAMPLE:0 mounted=0" is stored under "inform"
            // with "BXSAMPLE:0 mounted=0" as its value.
            if (line.rfind("LOG ", 0) == 0)
                run.log.push_back(line.substr(4));
            else if (const auto eq = line.find('='); eq != std::string::npos)
                run.values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return run;
    }

    std::unique_ptr<bxtest::InstalledAgent> agent_;
    // Has to stay declared before engines_, whose initializer uses its path.
    bxtest::TempDir dir_{"enginepackage-install", 0755};
    fs::path engines_ = dir_.path() / "Engines";
};

// Both runs share one engines folder, so the second finds the first one's tree and takes the
// upgrade path with a rollback folder.
TEST_F(EnginePackageInstall, ASignedPackageIsInstalledRootOwnedAndThenUpgraded) {
    const auto first = run({"install", engines_.string(), signedImage("1.0", "engine 1").string(), "1.0"});
    EXPECT_EQ(first.values.at("installed"), "1");
    EXPECT_EQ(first.values.at("engine"), "engine 1");
    EXPECT_EQ(first.values.at("image"), "0");  // the package file is deleted
    EXPECT_EQ(first.values.at("stillMounted"), "0");
    EXPECT_EQ(first.values.at("temporaryMode"), "700");
    // The engine's updater hears of it before the mount.
    EXPECT_EQ(first.values.at("inform"), "BXSAMPLE:0 mounted=0");
    EXPECT_EQ(first.logged("Creating rollback directory"), 0u);
    EXPECT_EQ(first.logged("Attempting installation of BXSAMPLE (SampleService)."), 1u);
    EXPECT_EQ(first.logged("Successfully installed SampleService"), 1u);
    // The source tree has modes 0775 and 0666, so the write bits checked here must have been
    // removed by the installation. lstat looks at each entry itself, not at a link's target.
    for (const auto& entry : fs::recursive_directory_iterator(engines_ / kInstallKey)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << entry.path();
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << entry.path();
    }
    EXPECT_TRUE(fs::exists(engines_ / kInstallKey / "Contents/.hidden/.secret"));

    const auto second = run({"install", engines_.string(), signedImage("2.0", "engine 2").string(), "2.0"});
    EXPECT_EQ(second.values.at("installed"), "1");
    EXPECT_EQ(second.values.at("engine"), "engine 2");
    EXPECT_EQ(second.logged("Creating rollback directory"), 1u);
    // Unloaded before, loaded again after.
    std::vector<std::string> reconciles;
    // Read from the raw lines, since the map would keep only the second of the two calls.
    for (const auto& line : second.lines)
        if (line.rfind("reconcile=", 0) == 0) reconciles.push_back(line);
    const std::string folder = (engines_ / kInstallKey).string();
    EXPECT_EQ(reconciles, (std::vector<std::string>{"reconcile=" + folder + " 1", "reconcile=" + folder + " 0"}));
    EXPECT_FALSE(fs::exists(engines_ / "BXSAMPLE.restore"));
}

// Killed after any step, the next installation finds the previous or the new tree, ejects the volume left
// mounted and ends with its own tree alone.
TEST_F(EnginePackageInstall, KilledAfterAnyStepTheNextInstallationRecovers) {
    const auto first = run({"install", engines_.string(), signedImage("1.0", "engine 1").string(), "1.0"});
    ASSERT_EQ(first.values.at("installed"), "1");
    int round = 0;
    for (const std::string step : {"signature", "mount", "rollback", "temporary", "copy", "ownership", "move"}) {
        SCOPED_TRACE(step);
        // Round 1 kills the installation of "1.5" and recovers with "1.9", round 2 uses "2.5" and
        // "2.9". Versions rise and never repeat, and each round starts from the tree the previous
        // one recovered.
        const std::string version = std::to_string(++round) + ".5";
        // Started directly, because run() expects status 0. A step name the installer never
        // reports would let the child finish with 0 and fail the check below.
        const auto killed = bxtest::run(
            agent_->inside(
                bxtest::Launch::self("EnginePackageRun", {"install-kill-" + step, engines_.string(),
                                                          signedImage(version, "engine " + version).string(), version})
                    .set("BX_TOOLS_DIR", dir_.path().string())
                    .set("BX_CODESIGN_ANCHORS_DIR", (fs::path(DEVELOPMENT_IDENTITY) / "anchors").string())),
            {}, std::chrono::seconds(100));
        EXPECT_NE(killed.status, 0);
        // Either place counts, as the kill may fall while the old tree is set aside and the new
        // one is not yet in position.
        const bool present = fs::exists(engines_ / kInstallKey / "Contents/MacOS/engine") ||
                             fs::exists(engines_ / "BXSAMPLE.restore/Contents/MacOS/engine");
        EXPECT_TRUE(present);

        const std::string next = std::to_string(round) + ".9";
        const auto again = run({"install", engines_.string(), signedImage(next, "engine " + next).string(), next});
        EXPECT_EQ(again.values.at("installed"), "1");
        EXPECT_EQ(again.values.at("engine"), "engine " + next);
        EXPECT_EQ(again.values.at("stillMounted"), "0");
        for (const auto& entry : fs::directory_iterator(engines_)) {
            const std::string name = entry.path().filename().string();
            // A leftover ".restore" or temporary "BXSAMPLE." folder fails here, so recovery has to
            // clear what the killed run left.
            EXPECT_TRUE(name == kInstallKey || name == "MountPoint" || name == "Cache") << name;
        }
    }
}

// The 2 MiB of padding cannot fit the 1 MiB file system, so the copy fails partway. The volume
// must be ejected on this path too.
TEST_F(EnginePackageInstall, ACopyThatRunsOutOfSpaceRollsBack) {
    const auto result =
        run({"install-on-tmpfs", engines_.string(), signedImage("2.0", "engine 2", 2 * 1024 * 1024).string(), "2.0"});
    EXPECT_EQ(result.values.at("installed"), "0");
    EXPECT_EQ(result.values.at("engine"), "engine 1");
    EXPECT_EQ(result.values.at("stillMounted"), "0");
    EXPECT_EQ(result.logged("Error copying engine files "), 1u);
    EXPECT_EQ(result.logged("Successfully rolled back SampleService from last successful installation"), 1u);
}

TEST_F(EnginePackageInstall, ARemovalThatCannotDeleteKeepsTheHistory) {
    // Written before the child starts, because the bind mount needs an existing folder and the
    // child does not create one.
    writeFile(engines_ / kInstallKey / "Contents/MacOS/engine", "engine 1", 0755);
    const auto result = run({"remove-read-only", engines_.string()});
    EXPECT_EQ(result.values.at("result"), "Not removed");
    // The child added exactly one record, so 1 means the failed removal left it in place.
    EXPECT_EQ(result.values.at("history"), "1");
    EXPECT_TRUE(fs::exists(engines_ / kInstallKey / "Contents/MacOS/engine"));
}

}  // namespace
