#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/managedcontent/AgentManagedContent.h"
#include "Common/AgentKit/reboot/RebootControl.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/System/Tools.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/DefaultServices.h"
#include "qvagentd/Updater/Updater.h"
#include "tests/support/Child.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceLines.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;

// The common store as the secure store service keeps it: every change rewrites the settings file. Its
// state is shared with the accessors, which a late watcher call may still hold.
class SettingsFileStore {
public:
    explicit SettingsFileStore(fs::path file) : inner_(std::make_shared<Inner>()) {
        inner_->file = std::move(file);
        inner_->Write();
    }
    qvagentd::CommonStoreAccess Access() {
        auto inner = inner_;
        return qvagentd::CommonStoreAccess{
            [inner](const std::string& key) -> std::optional<std::string> {
                std::lock_guard lock(inner->mutex);
                auto it = inner->values.find(key);
                if (it == inner->values.end()) return std::nullopt;
                return it->second;
            },
            [inner](const std::string& key, const std::string& value) {
                std::lock_guard lock(inner->mutex);
                inner->values[key] = value;
                inner->Write();
            },
            [inner](const std::string& key) {
                std::lock_guard lock(inner->mutex);
                inner->values.erase(key);
                inner->Write();
            },
        };
    }
    // Another setting changes: the file changes, the flag does not.
    void SetOther(const std::string& value) { Access().set("logLevel", value); }
    std::optional<std::string> Value(const std::string& key) { return Access().get(key); }

private:
    struct Inner {
        // Replaced as the service replaces it: written beside and renamed over.
        void Write() {
            const fs::path temporary = file.string() + ".tmp";
            {
                std::ofstream out(temporary, std::ios::trunc);
                for (const auto& [key, value] : values) out << key << '=' << value << '\n';
            }
            std::error_code ignored;
            fs::rename(temporary, file, ignored);
        }
        fs::path file;
        std::mutex mutex;
        std::map<std::string, std::string> values;
    };
    std::shared_ptr<Inner> inner_;
};

class UninstallDefaults : public ::testing::Test {
protected:
    bxtest::TempDir dir_;
    SettingsFileStore store_{dir_.path() / "agent.settings.plist"};
};

TEST_F(UninstallDefaults, FlagLivesInTheCommonStoreAsRequested) {
    qvagentd::SettingsUninstallFlag flag(ns::URL::fileURLWithPath((dir_.path() / "agent.settings.plist").string()),
                                         store_.Access(), nullptr);
    EXPECT_FALSE(flag.isUninstallFlagSet());
    flag.uninstallFlagSet();
    EXPECT_EQ(store_.Value("Uninstall"), "Requested");
    EXPECT_TRUE(flag.isUninstallFlagSet());
    store_.Access().set("Uninstall", "requested");  // anything but the exact text is no request
    EXPECT_FALSE(flag.isUninstallFlagSet());
}

// The watcher acts when a change of the settings file leaves the flag set.
TEST_F(UninstallDefaults, WatcherUninstallsWhenTheFlagBecomesSet) {
    bxtest::CoreServiceDoubles doubles;
    auto uninstall = doubles.uninstall();
    qvagentd::SettingsUninstallFlag flag(ns::URL::fileURLWithPath((dir_.path() / "agent.settings.plist").string()),
                                         store_.Access(), [uninstall] { uninstall->uninstall(); });
    flag.uninstallFlagWatcherStart();
    store_.SetOther("verbose");
    store_.SetOther("debug");
    flag.uninstallFlagSet();
    ASSERT_TRUE(doubles.waitForUninstalls(1));
    flag.uninstallFlagWatcherStop();
    EXPECT_TRUE(flag.isUninstallFlagSet());
}

// A change of another setting costs the watcher one read of the store and nothing more: no write, no
// uninstallation. The flag's own change afterwards is the next read and the only uninstallation.
TEST_F(UninstallDefaults, AnotherSettingsChangeReadsTheStoreOnceAndDoesNothingElse) {
    bxtest::CoreServiceDoubles doubles;
    auto uninstall = doubles.uninstall();
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto changes = std::make_shared<std::atomic<int>>(0);
    auto inner = store_.Access();
    qvagentd::CommonStoreAccess counted{
        // Counted once read: a count seen before the value was taken would let the flag's change below
        // reach the first read.
        [inner, reads](const std::string& key) {
            auto value = inner.get(key);
            ++*reads;
            return value;
        },
        [inner, changes](const std::string& key, const std::string& value) {
            ++*changes;
            inner.set(key, value);
        },
        [inner, changes](const std::string& key) {
            ++*changes;
            inner.remove(key);
        },
    };
    qvagentd::SettingsUninstallFlag flag(ns::URL::fileURLWithPath((dir_.path() / "agent.settings.plist").string()),
                                         counted, [uninstall] { uninstall->uninstall(); });
    flag.uninstallFlagWatcherStart();
    store_.SetOther("verbose");
    ASSERT_TRUE(bxtest::waitUntil([&] { return reads->load() >= 1; }, std::chrono::seconds(30)));

    store_.Access().set("Uninstall", "Requested");  // beside the counted accessors: only the watcher reads
    ASSERT_TRUE(doubles.waitForUninstalls(1));
    flag.uninstallFlagWatcherStop();
    EXPECT_EQ(reads->load(), 2);
    EXPECT_EQ(changes->load(), 0);
    EXPECT_EQ(doubles.counts().uninstalls, 1);
}

// ---- the updater ----

class UpdaterDefault : public ::testing::Test {
protected:
    std::shared_ptr<Updater> Make(ak::update::CheckInExchange exchange) {
        UpdaterParts parts = UpdaterParts::platform();
        parts.exchange = std::move(exchange);
        parts.uninstall = doubles_.uninstall();
        parts.postEvent = [this](ns::Dictionary event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        };
        parts.reload = [this] { ++reloads_; };
        parts.hasPolicy = [] { return true; };
        parts.policy = [] { return std::optional<UpdaterPolicy>(UpdaterPolicy{}); };
        parts.registerSignerInfos = [](const std::map<std::string, ak::policy::CSignerInfo>&) {};
        parts.unregisterSignerInfos = [](const std::vector<std::string>&) {};
        const auto& configuration = bxtest::programContext().configuration();
        parts.platformManifestKey = configuration.platformManifestKey().value_or("");
        parts.platformVersion = configuration.platformVersion().value_or("");
        auto jobs = std::make_shared<qvagentd::AgentLaunchdJobs>(
            AgentLaunchCtl(AgentLaunchCtl::Installation::of(configuration, bxtest::programContext().programPath())));
        parts.packages = qvagentd::makeEnginePackages(configuration.enginesFolder()->path(), {}, jobs, nullptr, {}, {},
                                                      stores_.Low());
        parts.installedEngines = UpdaterParts::installedIn(nullptr);
        return std::make_shared<Updater>(std::move(parts));
    }
    static std::string Description(const ns::Dictionary& reply) {
        auto it = reply.find("description");
        return it != reply.end() && it->second.string() ? *it->second.string() : std::string("<none>");
    }
    static int64_t Status(const ns::Dictionary& reply) {
        auto it = reply.find("status");
        return it != reply.end() ? it->second.int64Value().value_or(-1) : -1;
    }

    bxtest::CoreServiceDoubles doubles_;
    bxtest::MemoryConfigurationStore stores_;
    std::mutex mutex_;
    std::vector<ns::Dictionary> events_;
    std::atomic<int> reloads_{0};
};

TEST_F(UpdaterDefault, RepliesWithTheMaskAndReloadsOnceAfterAPolicyChange) {
    const struct {
        uint32_t mask;
        bool updateAll;
        int reloads;
        bool event;
    } cases[] = {{0, false, 0, false}, {0x02, false, 1, true}, {0x80, true, 0, true}, {0x82, true, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        reloads_ = 0;
        events_.clear();
        // The follow-up's binary update reports with report-only exchanges of its own.
        std::atomic<int> regular{0};
        auto updater = Make([&](const std::string&, const std::vector<ak::checkin::CEngineStatus>&, bool only) {
            if (!only) ++regular;
            return ak::update::CheckInOutcome{false, c.mask};
        });
        const ns::Dictionary reply = c.updateAll ? updater->checkinAndUpdateAll() : updater->checkIn(false);
        EXPECT_EQ(regular.load(), 1);
        EXPECT_EQ(Status(reply), 0);
        EXPECT_EQ(Description(reply),
                  "Updater returned the bit mask " + std::to_string(c.mask) + " for what was updated.\n");
        updater->updaterQueue()->sync([] {});
        EXPECT_EQ(reloads_.load(), c.reloads);
        ASSERT_EQ(events_.size(), c.event ? 1u : 0u);
        if (c.event) {
            EXPECT_EQ(events_[0].at("eventType").uint64Value(), 1u);
            EXPECT_EQ(events_[0].at("what").uint64Value(), c.mask);
        }
    }
}

TEST_F(UpdaterDefault, FailedExchangeRepliesStatusOneWithItsText) {
    const struct {
        const char* name;
        ak::update::CheckInExchange exchange;
        std::string description;
    } cases[] = {
        {"core failure",
         [](const std::string&, const std::vector<ak::checkin::CEngineStatus>&, bool) -> ak::update::CheckInOutcome {
             throw pk::CInvalidOperationException("No agent id", __func__, __FILE__, __LINE__);
         },
         "Check in failed with error 'No agent id'. Has the agent been registered?\n"},
        {"standard failure",
         [](const std::string&, const std::vector<ak::checkin::CEngineStatus>&, bool) -> ak::update::CheckInOutcome {
             throw std::runtime_error("socket closed");
         },
         "Check in failed with error 'socket closed'. Has the agent been registered?\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto updater = Make(c.exchange);
        const ns::Dictionary reply = updater->checkIn(true);
        EXPECT_EQ(Status(reply), 1);
        EXPECT_EQ(Description(reply), c.description);
        updater->updaterQueue()->sync([] {});
        EXPECT_EQ(reloads_.load(), 0);
        EXPECT_TRUE(events_.empty());
    }
}

TEST_F(UpdaterDefault, ConsoleAskingToUninstallGetsTheUninstallationAndAnEmptyReply) {
    auto updater = Make([](const std::string&, const std::vector<ak::checkin::CEngineStatus>&, bool) {
        return ak::update::CheckInOutcome{true, 0x02};
    });
    EXPECT_TRUE(updater->checkIn(false).empty());
    updater->updaterQueue()->sync([] {});
    EXPECT_EQ(doubles_.counts().uninstalls, 1);
    EXPECT_EQ(reloads_.load(), 0);
}

// Without an installation history there is nothing to run binary updates against.
TEST_F(UpdaterDefault, BinaryUpdatesAreNotAvailableWithoutAHistoryAndADetachedUpdaterNoLongerReloads) {
    auto updater = Make([](const std::string&, const std::vector<ak::checkin::CEngineStatus>&, bool) {
        return ak::update::CheckInOutcome{false, 0x02};
    });
    const ns::Dictionary reply = updater->doUpdateBinaries();
    EXPECT_EQ(Status(reply), 1);
    EXPECT_EQ(Description(reply), ak::update::defaulttexts::kUpdateUnavailable);
    updater->detach();
    EXPECT_EQ(Status(updater->checkIn(false)), 0);
    updater->updaterQueue()->sync([] {});
    EXPECT_EQ(reloads_.load(), 0);
}

// An engine is the folder of its manifest key: removing deletes it, a key that could name another folder is
// refused; before a re-registration the engines hear of it through the framework event.
TEST_F(UpdaterDefault, EnginePackagesAreTheirFoldersAndInformingPostsTheFrameworkEvent) {
    auto updater = Make([](const std::string&, const std::vector<ak::checkin::CEngineStatus>&, bool) {
        return ak::update::CheckInOutcome{};
    });
    const std::string key = "RemoveDefault-" + std::to_string(::getpid());
    const auto engines = bxtest::programContext().configuration().enginesFolder();
    ASSERT_TRUE(engines);
    const std::filesystem::path folder = std::filesystem::path(engines->path()) / key;
    std::filesystem::create_directories(folder / "Contents");
    EXPECT_EQ(updater->removeEnginePackage(key), "Removed");
    EXPECT_FALSE(std::filesystem::exists(folder));
    for (const char* bad : {"", ".", "..", "../Data", "a/b"})
        EXPECT_EQ(updater->removeEnginePackage(bad), "Not removed") << bad;

    updater->informEngines(1);
    updater->informEngines(2);
    std::lock_guard lock(mutex_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].at("eventType").uint64Value(), 1u);
    EXPECT_EQ(events_[0].at("what").uint64Value(), 8u);
}

}  // namespace

namespace {

// The download services have no default: a daemon without them would download nothing and say nothing, so
// the wiring refuses and names the one missing. The launchd jobs are real.
TEST(DownloadAndLaunchdDefaults, MissingDownloadServicesAreRefusedAndJobsGoThroughLaunchctl) {
    // Parts made without a core: its job events go nowhere and no engine is installed.
    qvagentd::CoreHooks hooks;
    hooks.jobEvents = [](ns::Dictionary) {};
    hooks.installedEngines = UpdaterParts::installedIn(nullptr);
    const auto refusal = [&](qvagentd::CoreServices services) {
        try {
            qvagentd::buildCoreParts(std::move(services), hooks);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    const auto given = bxtest::withDownloadDoubles();
    qvagentd::CoreServices none = given;
    none.agentDownload = nullptr;
    none.peerDownloadService = nullptr;
    qvagentd::CoreServices noPeer = given;
    noPeer.peerDownloadService = nullptr;
    qvagentd::CoreServices noAgent = given;
    noAgent.agentDownload = nullptr;
    EXPECT_EQ(refusal(none), "The daemon's services have no agent download");
    EXPECT_EQ(refusal(noAgent), "The daemon's services have no agent download");
    EXPECT_EQ(refusal(noPeer), "The daemon's services have no peer download service");

    // What was given is what the daemon's parts get.
    const qvagentd::CoreParts services = qvagentd::buildCoreParts(given, hooks);
    EXPECT_EQ(services.agentDownload, given.agentDownload);
    EXPECT_EQ(services.peerDownloadService, given.peerDownloadService);

    // The launchd jobs are the real job control (it writes system job files: not run here).
    EXPECT_NE(dynamic_cast<qvagentd::AgentLaunchdJobs*>(services.launchdJobs.get()), nullptr);
    // Reboot control is the real one: without a policy a reboot is rejected, a prevent lock is granted.
    pk::CUtcDateTime estimated;
    const auto locks = services.makeRebootLocks(true);
    EXPECT_NE(dynamic_cast<ak::RebootControl::RebootLocks*>(locks.get()), nullptr);
    pk::CGuid lock;
    EXPECT_EQ(locks->RequestReboot("update", 100, estimated, nullptr), 3u);
    EXPECT_EQ(locks->AcquireRebootPreventLock(60, lock, estimated), 0u);
    EXPECT_EQ(locks->ReleaseRebootLock(lock), 0u);
}

// The default managed content is the manager on <data>/ManagedContent; an agent whose environment names no
// data folder makes no cache anywhere and finds no content.
TEST(ManagedContentDefault, TheManagerOnTheDataFolderOrNoneWithoutOne) {
    const auto previous = ak::CAgentEnvironment::GetDefault();
    bxtest::TempDir root("mcdefault");
    const auto environment = [](const std::string& data) {
        return std::make_shared<const ak::CAgentEnvironment>(
            "", data, "/engines", "/logs", pk::CUrl("https://reg.example.com/r"),
            pk::CUrl("https://portal.example.com"), "/", pk::CBrandingInfo("Mac64", "1.2.3", "macOS:*:x64", true));
    };
    const pk::CGuid id("0f8fad5b-d9cb-469f-a165-70867728950e");

    ak::CAgentEnvironment::ResetDefault(environment(""));
    const qvagentd::CoreServices services = bxtest::withDownloadDoubles();
    auto none = services.makeManagedContent();
    EXPECT_NE(dynamic_cast<qvagentd::NoDataFolderManagedContent*>(none.get()), nullptr);
    EXPECT_NO_THROW(none->UpdateAvailableContentFromPolicy());
    const auto missing = none->DownloadContentFile(id);
    EXPECT_EQ(missing.state, ak::ManagedContent::ManagedContentState::Missing);
    ASSERT_TRUE(missing.errorDetails);
    EXPECT_EQ(missing.errorDetails->errorKind, 1u);
    EXPECT_EQ(missing.errorDetails->platformErrorCode, 2u);
    EXPECT_FALSE(fs::exists("ManagedContent"));

    ak::CAgentEnvironment::ResetDefault(environment(root.path().string()));
    auto real = services.makeManagedContent();
    const auto* manager = dynamic_cast<ak::ManagedContent::CAgentManagedContent*>(real.get());
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->GetCacheFolder(), (root.path() / "ManagedContent").string());
    for (const char* folder : {"data", "metadata", "tmp"}) {
        const auto status = fs::status(root.path() / "ManagedContent" / folder);
        EXPECT_TRUE(fs::is_directory(status)) << folder;
        EXPECT_EQ(status.permissions() & fs::perms::others_write, fs::perms::none) << folder;
        EXPECT_EQ(status.permissions() & fs::perms::group_write, fs::perms::none) << folder;
    }
    real.reset();
    ak::CAgentEnvironment::ResetDefault(previous);
}

// The daemon finds its launchctl where the build put it: beside its executable in the bundle.
TEST(DownloadAndLaunchdDefaults, DaemonBundleCarriesTheLaunchctlItRuns) {
    const fs::path tool = sys::toolPath("launchctl", QVAGENTD_PROGRAM, nullptr);
    ASSERT_TRUE(fs::equivalent(tool, LAUNCHCTL_PROGRAM)) << tool;
    // It is the launchctl stand-in: no arguments is a usage error.
    EXPECT_EQ(bxtest::run(bxtest::Launch::program(tool.string())).status, 64);
}

}  // namespace
