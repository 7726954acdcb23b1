// Engine packages: the root-owned tree, installation with roll back and recovery from an interrupted one,
// removal, the failures that stop before anything is mounted, and the cancellation of running jobs.
#include "qvagentd/Updater/EnginePackages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/DiagnosticEvents.h"
#include "Common/AgentKit/manifest/Manifest.h"
#include "Frameworks/System/DiskImages.h"
#include "qvagentd/InstallationHistory.h"
#include "tests/support/LogLines.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/Refused.h"
#include "tests/support/TelemetryRecorder.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Stands for any owner other than root, and is used both as user and group id. Source trees are
// given to it so that finding id 0 later proves an ownership change took place.
constexpr uid_t kNobody = 65534;
// Several expectations spell this key out inside JSON, log lines and call records, such as
// "BXSAMPLE:1", so changing it here means changing those literals too.
constexpr const char* kPackageKey = "BXSAMPLE";

// Creates missing parent folders first. The mode is set by chmod and not at creation, because the
// umask would take bits such as group write out of a creation mode.
void writeText(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before chmod runs.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string and raises nothing, so a missing tree
// shows up as a failed comparison with its expected content.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link is described itself and not its target. A missing path has to throw: the
// zeroed structure would otherwise report owner 0 and satisfy the checks for root.
struct stat statOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("no " + path.string());
    return st;
}

std::string eventProperty(const ak::diagnostics::CAppInsightsEvent& event, const std::string& key) {
    for (const auto& [name, value] : event.GetProperties())
        if (name == key) return value;
    return "<none>";
}

// Stands in for launchd and keeps the folder and bootout flag of each reconcile request in arrival
// order, so tests can compare order as well as content. The other two operations leave no trace.
class RecordingLaunchdJobs final : public ak::update::ILaunchdJobs {
public:
    bool bootstrapAgent() override { return true; }
    void bootoutService(const ns::URL&) override {}
    void reconcileServices(const ns::URL& folder, bool bootout) override {
        std::lock_guard lock(mutex);
        calls.emplace_back(folder.path(), bootout);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> calls;
};

// Delivers a prepared file into the download folder, or an error code.
class FileDownload final : public ak::download::IAgentDownload {
public:
    std::vector<ak::download::DownloadSource> GetDownloadSources() override { return {}; }
    std::vector<pk::CDownloadResult> GetFiles(const std::vector<pk::CDownloadRequest>&) override { return {}; }
    std::optional<ak::manifest::CManifest> UpdateAndGetManifest() override { return std::nullopt; }
    // Records the request before doing anything, then copies the prepared image to the manifest
    // key plus ".dmg" in the target folder. For key BXSAMPLE, strategy 1 and no file name the
    // record reads "BXSAMPLE 1 <folder> []".
    pk::CDownloadResult DownloadAgentManagedFile(const std::string& manifestKey, const ak::manifest::CManifest&,
                                                 int32_t strategy, const std::string& targetFolder,
                                                 const std::string& targetFileName) override {
        calls.push_back(manifestKey + " " + std::to_string(strategy) + " " + targetFolder + " [" + targetFileName +
                        "]");
        const fs::path target = fs::path(targetFolder) / (manifestKey + ".dmg");
        // The copy throws if the target folder does not exist, so the code under test must have
        // created it by now. With no prepared file nothing is delivered.
        if (!file.empty()) fs::copy_file(file, target, fs::copy_options::overwrite_existing);
        // The result names a target path even when nothing was copied; the error code is what
        // tells a failed download from a good one.
        return pk::CDownloadResult(target.filename().string(), pk::CUrl(), target.string(), errorCode, 0);
    }
    void CleanExpiredCacheFiles() override {}
    std::optional<ak::download::zqdownload::CZQPeerServiceSettings> GetPeerDownloadServiceSettings() override {
        return std::nullopt;
    }

    // Empty means that no file is delivered, which together with a non-zero error code plays a
    // failed download.
    fs::path file;
    uint32_t errorCode = 0;
    std::vector<std::string> calls;
};

// Gives each test its own folder, with the engines folder inside it, and one set of recorders.
// EnginePackages objects made from parts() in the same test share that disk state, history and
// recorders, which lets a second object play a restarted agent. The ownership checks expect id 0,
// so these tests have to run as root.
class EnginePackagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(engines_);
        ::chmod(engines_.c_str(), 0755);
    }

    // The callbacks capture the fixture, so an EnginePackages built from these parts must not
    // outlive it. Callers may change the returned parts before use, as the test with a relative
    // engines folder does.
    EnginePackagesParts parts() {
        EnginePackagesParts parts;
        parts.enginesFolder = engines_;
        parts.history = history_;
        parts.agentDownload = download_;
        parts.launchdJobs = launchd_;
        // Key and mode are joined into one string, so a call with key BXSAMPLE and mode 1 is
        // compared as "BXSAMPLE:1".
        parts.informSingleEngine = [this](const std::string& key, int32_t mode) {
            informed_.push_back(key + ":" + std::to_string(mode));
        };
        parts.cancelAllJobs = [this](int32_t seconds) { cancelled_.push_back(seconds); };
        parts.diagnostics = &stores_.Low();
        parts.telemetry = telemetry_.Manager();
        // The hook is looked up at each step, so a test can set, replace or clear it after the
        // object is built. The check is needed because calling an empty std::function throws. An
        // exception from the hook passes on into the installation, which is how an interruption is
        // played.
        parts.afterStep = [this](std::string_view step) {
            if (onStep_) onStep_(std::string(step));
        };
        return parts;
    }

    // A package tree: an engine program, a hidden file in a hidden folder, written by another account with
    // modes no installed file may keep.
    fs::path packageTree(const std::string& name, const std::string& content) {
        const fs::path root = dir_.path() / name;
        // Starting from nothing lets a test ask for the same name again without entries left by
        // the earlier tree.
        fs::remove_all(root);
        writeText(root / "Contents/MacOS/engine", content, 0775);
        writeText(root / "Contents/.hidden/.secret", "hidden", 0666);
        writeText(root / "Contents/setid", "setid", 06755);
        fs::create_directories(root / ".config");
        // The target is resolved from the folder holding the link, so this points to
        // Contents/MacOS/engine and stays inside the tree.
        fs::create_symlink("MacOS/engine", root / "Contents/current");
        // Changes the owner of the link itself and not of what it points to. The iteration leaves
        // out the root folder, which keeps the owner it was created with.
        for (const auto& entry : fs::recursive_directory_iterator(root))
            ::lchown(entry.path().c_str(), kNobody, kNobody);
        ::chmod((root / ".config").c_str(), 0777);
        return root;
    }

    // The diagnostic must be present and its value must also mention the package key; one set for
    // a different package does not count.
    bool diagnosticSet(const std::string& name) {
        for (const auto& [diagnostic, code, value] : ak::diagnostics::AgentStatus::GetDiagnosticValues(stores_.Low()))
            if (diagnostic == name && value.find(kPackageKey) != std::string::npos) return true;
        return false;
    }

    // Must stay the first member: the engines folder and the history below are initialised from
    // its path, and members are initialised in declaration order. Being destroyed last, it also
    // outlives the objects that use it.
    bxtest::TempDir dir_{"enginepackages", 0755};
    fs::path engines_ = dir_.path() / "Engines";
    // The history lives in a sibling of the engines folder, so its files never disturb the tests
    // that count the entries of that folder.
    std::shared_ptr<InstallationHistory> history_ =
        std::make_shared<InstallationHistory>(dir_.path() / "Data", "agent package");
    std::shared_ptr<FileDownload> download_ = std::make_shared<FileDownload>();
    std::shared_ptr<RecordingLaunchdJobs> launchd_ = std::make_shared<RecordingLaunchdJobs>();
    std::vector<std::string> informed_;
    std::vector<int32_t> cancelled_;
    std::function<void(const std::string&)> onStep_;
    bxtest::MemoryConfigurationStore stores_;
    bxtest::TelemetryRecorder telemetry_;
    bxtest::LogLines log_;
};

// ---- the root-owned tree ----

// Diagnostics and telemetry are given, never filled in from the platform behind the caller's back.
TEST(EnginePackagesMade, WithoutADiagnosticsStoreOrTelemetryQueueTheyAreRefused) {
    EnginePackagesParts withoutStore = EnginePackagesParts::platform();
    withoutStore.diagnostics = nullptr;
    EnginePackagesParts withoutQueue = EnginePackagesParts::platform();
    withoutQueue.telemetry.reset();
    // Each set lacks just one of the two items, so a check for only one of them would fail here.
    // The parts are moved from, so each set serves for a single attempt.
    for (auto* parts : {&withoutStore, &withoutQueue})
        bxtest::expectRefused([&] { EnginePackages packages(std::move(*parts)); },
                              "The engine packages have no diagnostics store or telemetry queue");
    // The untouched platform parts are accepted, which ties the two refusals above to the item
    // taken away.
    EXPECT_NO_THROW(EnginePackages made{EnginePackagesParts::platform()});
}

TEST_F(EnginePackagesTest, OwnershipCoversHiddenEntriesAndClearsWritableAndSetIdModes) {
    const fs::path root = packageTree("tree", "engine");
    // A null result means success; otherwise the returned error carries the reason. The tree is
    // passed twice, as the place to start and as the boundary its links may not leave.
    ASSERT_EQ(EnginePackages::ChangeOwnership(root, 0, 0, root), nullptr);
    size_t seen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        SCOPED_TRACE(entry.path().string());
        const struct stat st = statOf(entry.path());
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        // Permission bits of a link carry no meaning and may read as 0777 on some systems, so only
        // its owner and group are checked.
        if (!S_ISLNK(st.st_mode)) {
            EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID), 0u);
        }
        ++seen;
    }
    // The eight are Contents, MacOS, engine, .hidden, .secret, setid, current and .config. The
    // count guards the loop above, which would pass without checking anything on an empty tree.
    EXPECT_EQ(seen, 8u);  // every entry, hidden ones too
    // Only the forbidden bits go: 0775 loses group write and becomes 0755, 0666 becomes 0644 and
    // 0777 becomes 0755. Read and execute bits stay as the package had them.
    EXPECT_EQ(statOf(root / "Contents/MacOS/engine").st_mode & 07777, 0755u);
    EXPECT_EQ(statOf(root / "Contents/.hidden/.secret").st_mode & 07777, 0644u);
    EXPECT_EQ(statOf(root / ".config").st_mode & 07777, 0755u);
    // The link must remain a link, neither replaced by a copy of its target nor removed.
    EXPECT_TRUE(fs::is_symlink(root / "Contents/current"));
}

TEST_F(EnginePackagesTest, ALinkThatLeavesTheTreeIsAnError) {
    struct Case {
        const char* name;
        const char* link;
        const char* target;
        bool allowed;
    };
    // Targets count from Contents, so "../../x" climbs past the root. The last case needs real
    // link resolution: as plain text, Contents/top/../../x shortens to x inside the root, but top
    // leads to the root itself, and two steps up from there end outside. A target that does not
    // exist is allowed as long as it would lie inside.
    const Case cases[] = {
        {"inside, relative", "Contents/ok", "MacOS/engine", true},
        {"the tree itself", "Contents/top", "..", true},
        {"dangling inside", "Contents/later", "MacOS/none", true},
        {"up and out", "Contents/out", "../../x", false},
        {"absolute", "Contents/abs", "/etc/passwd", false},
        {"through a link to the top", "Contents/via", "top/../../x", false},
    };
    const fs::path root = dir_.path() / "links";
    writeText(root / "Contents/MacOS/engine", "engine", 0755);
    // Made once for the whole table because the last case passes through it. That is why the loop
    // neither creates nor removes this one link.
    fs::create_symlink("..", root / "Contents/top");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        if (std::string(c.link) != "Contents/top") fs::create_symlink(c.target, root / c.link);
        const auto error = EnginePackages::ChangeOwnership(root, 0, 0, root);
        EXPECT_EQ(error == nullptr, c.allowed) << (error ? error->localizedDescription() : "");
        // Removed again so that a refused link cannot make the following cases fail as well.
        if (std::string(c.link) != "Contents/top") fs::remove(root / c.link, ec);
    }
}

// ---- installation from a mounted volume ----

TEST_F(EnginePackagesTest, AFirstInstallationStagesPrivatelyAndLeavesOnlyTheEngineFolder) {
    EnginePackages packages(parts());
    const fs::path source = packageTree("v1", "engine 1");
    std::map<std::string, bool> rollbackAt;
    mode_t temporaryMode = 0;
    // Notes for each step reached whether a roll back folder exists at that moment. A step that
    // never comes leaves no entry in the map.
    onStep_ = [&](const std::string& step) {
        rollbackAt[step] = fs::exists(engines_ / (std::string(kPackageKey) + ".restore"));
        // With no roll back folder present in a first installation, an entry starting with
        // "BXSAMPLE." at this point is the staging folder.
        if (step == "copy")
            for (const auto& entry : fs::directory_iterator(engines_))
                if (entry.path().filename().string().rfind(std::string(kPackageKey) + ".", 0) == 0)
                    temporaryMode = statOf(entry.path()).st_mode;
    };
    ASSERT_TRUE(packages.installFromFolder(source, kPackageKey, "Sample"));
    // Asks with count because the index operator would insert the missing step as false.
    EXPECT_FALSE(rollbackAt.count("rollback"));  // nothing to move aside
    EXPECT_FALSE(rollbackAt["copy"]);
    // Mode 0700 keeps other accounts out of the half-finished copy. It also proves that the copy
    // step was reached, since the variable starts at 0; the check before it would pass either way.
    EXPECT_EQ(temporaryMode & 07777, 0700u);
    EXPECT_EQ(readText(engines_ / kPackageKey / "Contents/MacOS/engine"), "engine 1");
    EXPECT_EQ(statOf(engines_ / kPackageKey / "Contents/.hidden/.secret").st_uid, 0u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(engines_)) left.push_back(entry.path().filename().string());
    // A single name means that neither the staging folder nor a roll back folder remains.
    EXPECT_EQ(left, std::vector<std::string>{kPackageKey});
    EXPECT_EQ(log_.count("Successfully installed Sample"), 1u);
}

TEST_F(EnginePackagesTest, AnUpgradeKeepsThePreviousTreeAsideUntilTheNewOneIsInPlace) {
    EnginePackages packages(parts());
    ASSERT_TRUE(packages.installFromFolder(packageTree("v1", "engine 1"), kPackageKey, "Sample"));
    // Filled while the new tree is being staged. It stays empty if the step is never reached or
    // the old tree is not there to read, and the comparison then fails.
    std::string asideDuringCopy;
    onStep_ = [&](const std::string& step) {
        if (step == "copy")
            asideDuringCopy = readText(engines_ / (std::string(kPackageKey) + ".restore") / "Contents/MacOS/engine");
    };
    ASSERT_TRUE(packages.installFromFolder(packageTree("v2", "engine 2"), kPackageKey, "Sample"));
    EXPECT_EQ(asideDuringCopy, "engine 1");
    EXPECT_EQ(readText(engines_ / kPackageKey / "Contents/MacOS/engine"), "engine 2");
    EXPECT_FALSE(fs::exists(engines_ / (std::string(kPackageKey) + ".restore")));
}

TEST_F(EnginePackagesTest, AFailedStagingRollsBackToThePreviousTree) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    };
    // One package breaks the rule on links, the other holds a named pipe, an entry that can be
    // neither copied as a file nor followed as a link.
    const Case cases[] = {
        {"a link out of the package", [](const fs::path& root) { fs::create_symlink("/etc", root / "Contents/etc"); }},
        {"a file that is no file, folder or link",
         [](const fs::path& root) { ASSERT_EQ(::mkfifo((root / "Contents/pipe").c_str(), 0644), 0); }},
    };
    EnginePackages packages(parts());
    ASSERT_TRUE(packages.installFromFolder(packageTree("v1", "engine 1"), kPackageKey, "Sample"));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = packageTree("bad" + std::to_string(++n), "engine bad");
        c.spoil(source);
        EXPECT_FALSE(packages.installFromFolder(source, kPackageKey, "Sample"));
        EXPECT_EQ(readText(engines_ / kPackageKey / "Contents/MacOS/engine"), "engine 1");
        // One entry in the engines folder means that the spoiled staging folder and the roll back
        // folder are both gone.
        EXPECT_EQ(std::distance(fs::directory_iterator(engines_), fs::directory_iterator()), 1);
    }
    EXPECT_EQ(log_.count("Successfully rolled back Sample from last successful installation"), 2u);
    // The text stops at "because " since the reason after it differs between the two cases.
    EXPECT_EQ(log_.count("Unable to install/update engine BXSAMPLE (Sample) because "), 2u);
}

// An installation stopped after any step (as kill -9 would leave it) never loses both trees, and the next
// installation of the key ends with the new tree alone.
TEST_F(EnginePackagesTest, AnInterruptedInstallationLeavesATreeAndTheNextOneRecovers) {
    // Each round starts from an empty engines folder and a good first installation, so a round
    // cannot profit from what the previous one left behind.
    for (const std::string stop : {"rollback", "temporary", "copy", "ownership", "move", "cleanup"}) {
        SCOPED_TRACE(stop);
        fs::remove_all(engines_);
        fs::create_directories(engines_);
        EnginePackages packages(parts());
        // The hook of the previous round is still set and would stop this first installation too.
        onStep_ = nullptr;
        ASSERT_TRUE(packages.installFromFolder(packageTree("v1-" + stop, "engine 1"), kPackageKey, "Sample"));
        onStep_ = [&](const std::string& step) {
            if (step == stop) throw std::runtime_error("stopped");
        };
        // The exception must come out to the caller. An installation that caught it and returned
        // false would have had the chance to tidy up, which a killed process does not.
        EXPECT_THROW(packages.installFromFolder(packageTree("v2-" + stop, "engine 2"), kPackageKey, "Sample"),
                     std::runtime_error);
        // The engine folder is preferred and the roll back folder is the fallback. Either version
        // is accepted, since the stop may fall before or after the new tree takes its place; if
        // neither folder exists the content is empty and the check fails.
        const fs::path installed = fs::exists(engines_ / kPackageKey)
                                       ? engines_ / kPackageKey
                                       : engines_ / (std::string(kPackageKey) + ".restore");
        const std::string content = readText(installed / "Contents/MacOS/engine");
        EXPECT_TRUE(content == "engine 1" || content == "engine 2") << content;

        onStep_ = nullptr;
        // A fresh object knows nothing of the stopped attempt in memory, so recovery has to work
        // from what is on disk.
        EnginePackages again(parts());
        ASSERT_TRUE(again.installFromFolder(packageTree("v3-" + stop, "engine 3"), kPackageKey, "Sample"));
        EXPECT_EQ(readText(engines_ / kPackageKey / "Contents/MacOS/engine"), "engine 3");
        EXPECT_EQ(std::distance(fs::directory_iterator(engines_), fs::directory_iterator()), 1);
    }
}

TEST_F(EnginePackagesTest, AFailedRollBackKeepsThePreviousTreeForTheNextInstallation) {
    EnginePackages packages(parts());
    ASSERT_TRUE(packages.installFromFolder(packageTree("v1", "engine 1"), kPackageKey, "Sample"));
    // The failed staging leaves something where the previous tree must go back.
    onStep_ = [&](const std::string& step) {
        // By the copy step the previous tree has been moved to the roll back folder, so its usual
        // path is free and a plain file can be put there.
        if (step == "copy") writeText(engines_ / kPackageKey, "in the way");
    };
    const fs::path bad = packageTree("bad", "engine bad");
    // The package copies well and is refused for this link, so the failure comes after the hook
    // has acted. The same package serves for both attempts.
    fs::create_symlink("/etc", bad / "Contents/etc");
    // The engine folder is a file now: the roll back still puts the previous tree back over it.
    EXPECT_FALSE(packages.installFromFolder(bad, kPackageKey, "Sample"));
    EXPECT_EQ(readText(engines_ / kPackageKey / "Contents/MacOS/engine"), "engine 1");

    // When it cannot (the engines folder read-only is not possible for root here: the rollback folder
    // disappears instead), nothing is claimed.
    onStep_ = [&](const std::string& step) {
        // Takes the previous tree away after it was set aside. When the staging then fails, there
        // is nothing to put back.
        if (step == "copy") fs::rename(engines_ / (std::string(kPackageKey) + ".restore"), dir_.path() / "kept");
    };
    EXPECT_FALSE(packages.installFromFolder(bad, kPackageKey, "Sample"));
    // Only the second attempt may log this, as the first one did restore the tree.
    EXPECT_EQ(log_.count("Failed to roll back Sample from last successful installation because "), 1u);
    EXPECT_FALSE(fs::exists(engines_ / kPackageKey));
}

// ---- the checks before anything is mounted ----

class EnginePackageImageTest : public EnginePackagesTest {
protected:
    // Builds a real disk image from a package tree, then merges the given details into its
    // resource fork. They can be read there without mounting the volume, which lets a test choose
    // what the image claims to be. The path is the same on each call.
    fs::path image(const std::string& details) {
        const fs::path folder = packageTree("image-src", "engine");
        const fs::path image = dir_.path() / "package.dmg";
        std::string reason;
        EXPECT_TRUE(sys::diskimages::createImage(folder, "Sample", image, true, reason)) << reason;
        const std::string text = details;
        const ns::Dictionary fork{{"CTRO", ns::Array{ns::Dictionary{{"Data", ns::Data(text.begin(), text.end())}}}}};
        EXPECT_TRUE(sys::diskimages::mergeResourceFork(image, fork, reason)) << reason;
        return image;
    }
    // A manifest with a single package. The version is what the image details are compared with,
    // and the description reappears in the history records.
    ak::manifest::CManifest manifest(const std::string& version) {
        return ak::manifest::CManifest(
            pk::CUtcDateTime(), {ak::manifest::CManifestItem(kPackageKey, "Sample", ak::manifest::ItemType::Package,
                                                             ak::manifest::FileType::Dmg, version, pk::CUtcDateTime(),
                                                             1, pk::CUrl(), {}, "Sample package")});
    }
    // The log names this engine "SampleService", without the suffix of the execution prefix. Any
    // signer is accepted, so the unsigned image is refused for having no signature and not for
    // having the wrong signer.
    ak::policy::CEngine engine() {
        ak::policy::CEngine engine;
        engine.manifestKey = kPackageKey;
        engine.executionPrefix = "SampleService.exe";
        engine.signerInfo.trustAnySigner = true;
        return engine;
    }
};

TEST_F(EnginePackageImageTest, APackageThatIsNotTheOneAskedForIsNeverMounted) {
    struct Case {
        const char* name;
        std::string details;
        bool attempted;  // passed the details, failed the signature
    };
    // The manifest asks for BXSAMPLE 2.0. The first two images differ from it in key or in version
    // and stop before the attempt is logged; the third matches, gets past that point and stops at
    // the signature.
    const Case cases[] = {
        {"another key", R"({"ManifestKey":"OTHER","Version":"2.0"})", false},
        {"another version", R"({"ManifestKey":"BXSAMPLE","Version":"2.1"})", false},
        {"unsigned", R"({"ManifestKey":"BXSAMPLE","Version":"2.0"})", true},
    };
    EnginePackages packages(parts());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store lives through all rounds, so without this the diagnostic of one round would
        // satisfy the check of the next.
        stores_.Low().DeleteValue("DIA_COMPONENT_INSTALL");
        download_->file = image(c.details);
        // The log also grows over the rounds, so each one is measured against the count before it.
        const size_t attempts = log_.count("Attempting installation of BXSAMPLE (SampleService).");
        EXPECT_FALSE(packages.downloadAndInstallEnginePackage(engine(), kPackageKey, manifest("2.0")));
        EXPECT_EQ(log_.count("Attempting installation of BXSAMPLE (SampleService)."), attempts + (c.attempted ? 1 : 0));
        EXPECT_TRUE(diagnosticSet("DIA_COMPONENT_INSTALL"));
        // The downloaded copy must not survive a refusal.
        EXPECT_TRUE(fs::is_empty(packages.downloadFolder()));
        fs::remove(download_->file);
    }
    EXPECT_EQ(log_.count("Unable to mount"), 0u);
    EXPECT_TRUE(informed_.empty());
    EXPECT_TRUE(launchd_->calls.empty());
    EXPECT_EQ(log_.count("Skipping installation of BXSAMPLE. Unknown install error"), 3u);
    const auto records = history_->fetchHistoryForEngine(kPackageKey);
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) {
        EXPECT_FALSE(record.installed);
        // The version recorded is the one from the manifest, even for the image that claimed 2.1.
        EXPECT_EQ(record.version, "2.0");
        EXPECT_EQ(record.manifestDescription, "Sample package");
    }
    const auto events = telemetry_.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(eventProperty(events[0], ak::diagnostics::messagePropertyKey), "Unknown install error");
    EXPECT_EQ(download_->calls.at(0), "BXSAMPLE 1 " + packages.downloadFolder().string() + " []");
}

TEST_F(EnginePackageImageTest, ADownloadErrorNamesItsCodeAndMountsNothing) {
    EnginePackages packages(parts());
    download_->errorCode = 7;
    EXPECT_FALSE(packages.downloadAndInstallEnginePackage(engine(), kPackageKey, manifest("2.0")));
    EXPECT_EQ(log_.count("Skipping installation of BXSAMPLE. Engine install failed: download error (7)"), 1u);
    EXPECT_TRUE(diagnosticSet("DIA_COMPONENT_DOWNLOAD"));
    // A failed download and a failed installation raise separate diagnostics, and only the first
    // may be set here.
    EXPECT_FALSE(diagnosticSet("DIA_COMPONENT_INSTALL"));
    EXPECT_TRUE(informed_.empty());
    // The download folder is root's 0755 whatever stood there before.
    const struct stat st = statOf(packages.downloadFolder());
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The failed download is itself recorded in the history.
    EXPECT_EQ(history_->fetchHistoryForEngine(kPackageKey).size(), 1u);
    // A key the manifest lacks raises before anything is downloaded.
    EXPECT_ANY_THROW(packages.downloadAndInstallEnginePackage(engine(), "OTHER", manifest("2.0")));
    // Still the one call from above, so the unknown key never reached the downloader.
    EXPECT_EQ(download_->calls.size(), 1u);
}

TEST_F(EnginePackageImageTest, ADownloadFolderOfAnotherAccountOrALinkIsReplaced) {
    EnginePackages packages(parts());
    // The error ends each round once the download folder has been prepared, which is all that
    // matters here. No image is needed and the result of the call is ignored.
    download_->errorCode = 7;
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(engines_ / "Cache");
    for (int round = 0; round < 2; ++round) {
        // On a link this removes only the link and leaves the folder behind it alone.
        fs::remove_all(packages.downloadFolder());
        if (round == 0) {
            fs::create_directories(packages.downloadFolder());
            ::chown(packages.downloadFolder().c_str(), kNobody, kNobody);
        } else {
            fs::create_directory_symlink(elsewhere, packages.downloadFolder());
        }
        packages.downloadAndInstallEnginePackage(engine(), kPackageKey, manifest("2.0"));
        const struct stat st = statOf(packages.downloadFolder());
        // statOf does not follow links, so a link to a folder would fail here. Round 0 starts with
        // a folder owned by another account, round 1 with a link.
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << round;
        EXPECT_EQ(st.st_uid, 0u) << round;
    }
    // Replacing the link must not have deleted the folder it pointed to.
    EXPECT_TRUE(fs::exists(elsewhere));
}

// ---- removal ----

TEST_F(EnginePackagesTest, RemovalDeletesTheFolderAndItsHistory) {
    EnginePackages packages(parts());
    ASSERT_TRUE(packages.installFromFolder(packageTree("v1", "engine 1"), kPackageKey, "Sample"));
    history_->addToHistory(
        InstallationHistoryRecord::recordWithManifestKey(kPackageKey, "1.0", true, "Sample package"));
    // A record of a second key shows that removal clears the history of the given key only.
    history_->addToHistory(InstallationHistoryRecord::recordWithManifestKey("OTHER", "1.0", true, "Other"));
    EXPECT_EQ(packages.removeEnginePackage(kPackageKey), "Removed");
    EXPECT_FALSE(fs::exists(engines_ / kPackageKey));
    EXPECT_TRUE(history_->fetchHistoryForEngine(kPackageKey).empty());
    EXPECT_EQ(history_->fetchHistoryForEngine("OTHER").size(), 1u);
    EXPECT_EQ(informed_, std::vector<std::string>{"BXSAMPLE:1"});
    ASSERT_EQ(launchd_->calls.size(), 1u);
    // The flag is true: launchd is asked to boot out the services of this folder, not merely to
    // bring them up to date.
    EXPECT_EQ(launchd_->calls[0], std::make_pair((engines_ / kPackageKey).string(), true));
    const auto events = telemetry_.Events();
    // One event in all, although an installation came first, so it belongs to the removal.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].GetName(), ak::diagnostics::eventName_Info_Success);
    EXPECT_EQ(eventProperty(events[0], ak::diagnostics::packageNamePropertyKey), kPackageKey);
}

TEST_F(EnginePackagesTest, NothingToRemoveIsRemovedWithoutTouchingAnything) {
    EnginePackages packages(parts());
    history_->addToHistory(
        InstallationHistoryRecord::recordWithManifestKey(kPackageKey, "1.0", true, "Sample package"));
    EXPECT_EQ(packages.removeEnginePackage(kPackageKey), "Removed");  // no folder
    writeText(engines_ / kPackageKey, "a plain file");
    EXPECT_EQ(packages.removeEnginePackage(kPackageKey), "Removed");
    EXPECT_EQ(readText(engines_ / kPackageKey), "a plain file");
    fs::remove(engines_ / kPackageKey);
    // The link points to the folder that contains the engines folder. Following it during removal
    // would delete the whole test tree.
    fs::create_directory_symlink(dir_.path(), engines_ / kPackageKey);
    EXPECT_EQ(packages.removeEnginePackage(kPackageKey), "Removed");  // a link is no engine folder
    EXPECT_TRUE(fs::exists(dir_.path()));
    EXPECT_TRUE(informed_.empty());
    EXPECT_TRUE(launchd_->calls.empty());
    // The record stays, in contrast to a real removal: with no engine folder the history is left
    // alone.
    EXPECT_EQ(history_->fetchHistoryForEngine(kPackageKey).size(), 1u);
    // An empty key and "." would name the engines folder itself, ".." its parent and "../Data" the
    // history. "Cache" and "MountPoint" are refused as reserved names, and the last one would name
    // the roll back folder of another key.
    for (const char* bad : {"", ".", "..", "../Data", "a/b", "Cache", "MountPoint", "BXSAMPLE.restore"})
        EXPECT_EQ(packages.removeEnginePackage(bad), "Not removed") << bad;
    // Without an engines folder of its own a key would name a folder of the working directory.
    auto relative = parts();
    relative.enginesFolder = "Engines";
    EnginePackages nowhere(relative);
    EXPECT_EQ(nowhere.removeEnginePackage(kPackageKey), "Not removed");
    EXPECT_FALSE(nowhere.installFromFolder(dir_.path(), kPackageKey, "Sample"));
}

// ---- cancellation ----

ak::policy::CEngine engineOf(const std::string& key, ak::policy::ExecutionType type, bool leave, uint32_t timeout,
                             bool removeOnUpgrade = false) {
    ak::policy::CEngine engine;
    engine.manifestKey = key;
    engine.executionType = type;
    engine.leaveServiceEngineOperations = leave;
    engine.operationCancellationTimeoutSeconds = timeout;
    engine.removeOnPlatformUpgrade = removeOnUpgrade;
    return engine;
}

TEST_F(EnginePackagesTest, CancellationWaitsForTheLargestTimeoutAndUnloadsTheServiceEngines) {
    using ak::policy::ExecutionType;
    ak::policy::CEngineCollection engines;
    // Out of order and with SVC-A listed twice, so the expected calls show both sorting and the
    // removal of duplicates.
    engines.engines = {
        engineOf("SVC-B", ExecutionType::Service, false, 20), engineOf("SVC-LEAVE", ExecutionType::Service, true, 10),
        engineOf("CMD", ExecutionType::CommandLine, false, 45), engineOf("SVC-A", ExecutionType::Service, false, 5),
        engineOf("SVC-A", ExecutionType::Service, false, 5)};
    // The folders have to exist, because a key without one is passed over when unloading.
    for (const char* key : {"SVC-A", "SVC-B", "SVC-LEAVE", "CMD"}) fs::create_directories(engines_ / key);
    struct Case {
        bool forUninstall;
        std::vector<std::string> unloaded;
    };
    // An engine marked to leave its operations running is spared in the ordinary case and unloaded
    // for an uninstall. CMD appears in neither list, as it is not a service.
    const Case cases[] = {
        {false, {"SVC-A", "SVC-B"}},
        {true, {"SVC-A", "SVC-B", "SVC-LEAVE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forUninstall);
        launchd_->calls.clear();
        cancelled_.clear();
        EnginePackages(parts()).cancelRunningJobs(engines, c.forUninstall);
        // The largest of 20, 10, 45, 5 and 5, not their sum. It comes from an engine that is never
        // unloaded.
        EXPECT_EQ(cancelled_, std::vector<int32_t>{45});  // the command-line engine's counts too
        std::vector<std::pair<std::string, bool>> expected;
        for (const auto& key : c.unloaded) expected.emplace_back((engines_ / key).string(), true);
        EXPECT_EQ(launchd_->calls, expected);
    }
}

TEST_F(EnginePackagesTest, NoEnginesCancelWithoutWaitingAndUnloadNothing) {
    EnginePackages packages(parts());
    packages.cancelRunningJobs(ak::policy::CEngineCollection{}, true);
    // The request to cancel is still made, with a wait of 0 seconds.
    EXPECT_EQ(cancelled_, std::vector<int32_t>{0});
    EXPECT_TRUE(launchd_->calls.empty());
    // A time-out given directly is truncated to whole seconds; keys go in the order given.
    fs::create_directories(engines_ / "B");
    fs::create_directories(engines_ / "A");
    // "../x" is not a plain folder name and MISSING has no folder, so both are skipped without
    // stopping the rest. B stays ahead of A, unlike the sorted order used for a whole collection,
    // and 29.9 becomes 29, not 30.
    packages.cancelRunningJobsAndUnloadEngines({"B", "../x", "A", "MISSING"}, 29.9);
    EXPECT_EQ(cancelled_.back(), 29);
    const std::vector<std::pair<std::string, bool>> expected{{(engines_ / "B").string(), true},
                                                             {(engines_ / "A").string(), true}};
    EXPECT_EQ(launchd_->calls, expected);
}

TEST_F(EnginePackagesTest, APlatformUpgradeRemovesEachMarkedKeyOnceInAscendingOrder) {
    ak::policy::CEngineCollection engines;
    // ZETA is listed twice but must be reported once. The keys come from this list alone; no
    // engine entries are needed.
    engines.removeOnPlatformUpgradeKeys = {"ZETA", "ALPHA", "ZETA", "MID"};
    for (const char* key : {"ZETA", "ALPHA", "MID", "KEEP"}) fs::create_directories(engines_ / key);
    EnginePackages(parts()).removePackagesForPlatformUpgrade(engines);
    // The mode is 1, the same as for a single removal.
    EXPECT_EQ(informed_, (std::vector<std::string>{"ALPHA:1", "MID:1", "ZETA:1"}));
    EXPECT_TRUE(fs::exists(engines_ / "KEEP"));
    EXPECT_FALSE(fs::exists(engines_ / "ZETA"));
}

}  // namespace
