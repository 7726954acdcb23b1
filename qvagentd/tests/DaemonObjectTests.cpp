// The daemon object: its parts are its own, so two of them serve side by side in one process and end in
// order; every published service has its identity from its protocol header and a serving factory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Mac/Common/EngineSDK/EngineRequestProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "Mac/Common/IPC/AgentCtlProtocol.h"
#include "Mac/Common/IPC/UpdaterProtocol.h"
#include "Mac/Common/Utility/LogManager.h"
#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "qvagentd/Daemon.h"
#include "qvagentd/EngineSDK/EngineSDKV1_0.h"
#include "qvagentd/Maintenance/XPCUpdater.h"
#include "qvagentd/Updater/AgentSelfUpdate.h"
#include "qvagentd/Updater/Updater.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/MaintenanceDoubles.h"
#include "tests/support/MemoryConfigurationStore.h"

namespace {

// A daemon object with doubles and a store of its own: its updater records into `calls`.
struct DaemonObjectWithDoubles {
    explicit DaemonObjectWithDoubles(std::shared_ptr<bxtest::MaintenanceCalls> made) : calls(std::move(made)) {
        auto services = doubles.services();
        services.stores = store.Stores();
        services.makeUpdater = qvagentd::given(std::make_shared<bxtest::RecordingUpdater>(calls));
        daemon = std::make_unique<qvagentd::Daemon>(qvagentd::DaemonOptions{services, {}, true});
    }
    // A serving object of the class as its listener makes one for an accepted connection.
    template <class C>
    std::shared_ptr<C> served(const std::string& className) const {
        const ServingFactory* factory = daemon->engineService().factoryOf(className);
        return factory ? std::static_pointer_cast<C>(factory->create().object) : nullptr;
    }

    bxtest::MemoryConfigurationStore store;
    bxtest::CoreServiceDoubles doubles;
    std::shared_ptr<bxtest::MaintenanceCalls> calls;
    std::unique_ptr<qvagentd::Daemon> daemon;
};

ns::Dictionary daemonObjectCheckIn(XPCUpdater& updater) {
    ns::Dictionary answer;
    updater.checkin([&](ns::Value reply) { answer = reply.dictionary() ? *reply.dictionary() : ns::Dictionary{}; });
    return answer;
}

}  // namespace

TEST(DaemonObject, TwoDaemonObjectsServeSideBySideAndEndInOrder) {
    auto first = std::make_unique<DaemonObjectWithDoubles>(std::make_shared<bxtest::MaintenanceCalls>());
    auto second = std::make_unique<DaemonObjectWithDoubles>(std::make_shared<bxtest::MaintenanceCalls>());
    ASSERT_NE(&first->daemon->core(), &second->daemon->core());
    EXPECT_NE(&first->daemon->core().dispatcher(), &second->daemon->core().dispatcher());
    EXPECT_NE(&first->daemon->core().jobManager(), &second->daemon->core().jobManager());
    EXPECT_NE(&first->daemon->core().installationHistory(), &second->daemon->core().installationHistory());
    EXPECT_NE(&first->daemon->core().webRelay(), &second->daemon->core().webRelay());
    EXPECT_NE(&first->daemon->signingCache(), &second->daemon->signingCache());

    first->daemon->publishServices();
    second->daemon->publishServices();
    for (const auto* owner : {first.get(), second.get()})
        EXPECT_EQ(owner->daemon->engineService().activeListeners().size(), 12u);
    const auto firstEndpoint = first->daemon->engineService().findEndpoint("XPCAgentCtl");
    const auto secondEndpoint = second->daemon->engineService().findEndpoint("XPCAgentCtl");
    ASSERT_TRUE(firstEndpoint && secondEndpoint);
    EXPECT_NE(firstEndpoint->socketPath(), secondEndpoint->socketPath());

    // Each one's serving objects reach that daemon's own core and doubles only: the parts its build handed
    // them, never another daemon's.
    for (const auto* owner : {first.get(), second.get()}) {
        const auto ctl = owner->served<XPCAgentCtl>("XPCAgentCtl");
        ASSERT_TRUE(ctl);
        EXPECT_EQ(&ctl->daemon(), &owner->daemon->core());
        const auto updater = owner->served<XPCUpdater>("XPCUpdater");
        ASSERT_TRUE(updater);
        daemonObjectCheckIn(*updater);
        const auto engineSDK = owner->served<EngineSDKV1_0>("EngineSDKV1_0");
        ASSERT_TRUE(engineSDK);
        std::optional<ns::Dictionary> answer;
        engineSDK->dispatchCheckInAndUpdateAll(std::nullopt, [&](ns::Dictionary reply) { answer = std::move(reply); });
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->at("Error"), ns::Value(0));
    }
    const std::vector<std::string> eachOwn{"checkIn:NO", "checkinAndUpdateAll"};
    EXPECT_EQ(first->calls->take(), eachOwn);
    EXPECT_EQ(second->calls->take(), eachOwn);

    // The second ends first: its listeners go, and a serving object it left behind finds no core object,
    // while the first still serves with its own.
    const auto leftBehind = second->served<XPCAgentCtl>("XPCAgentCtl");
    const std::weak_ptr<qvagentd::qvagentd> secondCore = second->daemon->coreHandle();
    second.reset();
    EXPECT_FALSE(secondCore.expired());  // held by the serving object left behind
    EXPECT_THROW(leftBehind->daemon().getSchedules(0), pk::CInvalidOperationException);
    EXPECT_EQ(first->daemon->engineService().activeListeners().size(), 12u);
    EXPECT_NO_THROW(first->daemon->core().getSchedules(0));
    daemonObjectCheckIn(*first->served<XPCUpdater>("XPCUpdater"));
    EXPECT_EQ(first->calls->take(), std::vector<std::string>{"checkIn:NO"});
    first.reset();
}

namespace {

// Whether the factories can be made from these arguments: eleven of twelve leave one service without a
// factory, which must not compile.
template <class Factories, class... Given>
concept MadeFrom = requires(Given... given) {
    Factories{given...};
};

}  // namespace

// A published service without a serving factory is not a daemon that refuses at start but one that does not
// build: no factory has an empty value, and the table has a member for every service.
static_assert(MadeFrom<PublishedFactories, ServingFactory, ServingFactory, ServingFactory, ServingFactory,
                       ServingFactory, ServingFactory, ServingFactory, ServingFactory, ServingFactory, ServingFactory,
                       ServingFactory, ServingFactory>);
static_assert(
    !MadeFrom<PublishedFactories, ServingFactory, ServingFactory, ServingFactory, ServingFactory, ServingFactory,
              ServingFactory, ServingFactory, ServingFactory, ServingFactory, ServingFactory, ServingFactory>);
static_assert(!std::is_default_constructible_v<ServingFactory>);

// The identities published are the protocol headers' constants, one service each, in publication order.
TEST(DaemonObject, TheTableNamesEachServiceByItsProtocolHeader) {
    const auto table = EngineService::publishedServices();
    std::vector<std::string> classes;
    std::set<std::string> suffixes;
    for (const auto& service : table) {
        classes.push_back(service.serviceHandlerClass);
        suffixes.insert(*service.serviceInfo.at(kEngineServiceNameSuffixKey).string());
    }
    EXPECT_EQ(classes,
              (std::vector<std::string>{"XPCAgentCtl", "XPCUpdater", "EngineSDKV1_0", "EngineSDKV1_1", "EngineSDKV1_2",
                                        "EngineSDKV1_3", "EngineSDKV1_4", "EngineSDKV1_5", "EngineSDKV1_6",
                                        "EngineSDKV1_7", "EventRequest", "OperationRequest"}));
    EXPECT_EQ(suffixes.size(), table.size());
    const auto row = [&](const std::string& name) -> const ns::Dictionary& {
        for (const auto& service : table)
            if (service.serviceHandlerClass == name) return service.serviceInfo;
        throw std::logic_error("no row " + name);
    };
    const struct {
        const char* name;
        std::string_view protocol, version, suffix;
        bool engineSDK;
    } expected[] = {
        {"XPCAgentCtl", kAgentCtlProtocolName, kAgentCtlProtocolVersion, kAgentCtlServiceNameSuffix, false},
        {"XPCUpdater", kUpdaterProtocolName, kUpdaterProtocolVersion, kUpdaterServiceNameSuffix, false},
        {"EventRequest", kEventNotificationProtocolName, kEventNotificationProtocolVersion,
         kEventNotificationServiceNameSuffix, true},
        {"OperationRequest", kOperationRequestProtocolName, kOperationRequestProtocolVersion,
         kOperationRequestServiceNameSuffix, true},
    };
    for (const auto& one : expected) {
        SCOPED_TRACE(one.name);
        const ns::Dictionary& info = row(one.name);
        EXPECT_EQ(*info.at(kEngineServiceProtocolNameKey).string(), one.protocol);
        EXPECT_EQ(*info.at(kEngineServiceVersionKey).string(), one.version);
        EXPECT_EQ(*info.at(kEngineServiceNameSuffixKey).string(), one.suffix);
        EXPECT_EQ(info.at(kEngineServiceIsEngineSDKProtocolKey).boolValue(), one.engineSDK);
    }
    EXPECT_EQ(row("EngineSDKV1_7"), enginesdk::EngineSDKProtocolv1_7());
}

// A daemon never falls back to downloading nothing: without either download service it does not start.
TEST(DaemonObject, AMissingDownloadServiceStopsTheStart) {
    bxtest::MemoryConfigurationStore store;
    const auto given = bxtest::withDownloadDoubles();
    for (const bool agentDownload : {false, true}) {
        SCOPED_TRACE(agentDownload);
        qvagentd::DaemonOptions options{.services = given};
        options.services.stores = store.Stores();
        if (agentDownload)
            options.services.peerDownloadService = nullptr;
        else
            options.services.agentDownload = nullptr;
        try {
            qvagentd::Daemon daemon(std::move(options));
            ADD_FAILURE() << "the daemon started without a download service";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), agentDownload ? "The daemon's services have no peer download service"
                                                           : "The daemon's services have no agent download");
        }
    }
}

// The engine SDK's services are published but refuse every connection until their serving classes come;
// the control and updater services, the engine SDK's versions 1.0 to 1.7 and the event and operation
// request services adopt the peer check.
TEST(DaemonObject, OnlyTheServicesWithServingClassesServe) {
    bxtest::MemoryConfigurationStore store;
    qvagentd::DaemonOptions options{.services = bxtest::withDownloadDoubles()};
    options.services.stores = store.Stores();
    qvagentd::Daemon daemon(std::move(options));
    for (const auto& service : EngineService::publishedServices()) {
        SCOPED_TRACE(service.serviceHandlerClass);
        const ServingFactory* factory = daemon.engineService().factoryOf(service.serviceHandlerClass);
        ASSERT_TRUE(factory);
        const std::set<std::string> serving{"XPCAgentCtl",   "XPCUpdater",    "EngineSDKV1_0", "EngineSDKV1_1",
                                            "EngineSDKV1_2", "EngineSDKV1_3", "EngineSDKV1_4", "EngineSDKV1_5",
                                            "EngineSDKV1_6", "EngineSDKV1_7", "EventRequest",  "OperationRequest"};
        const bool serves = serving.contains(service.serviceHandlerClass);
        const auto instance = factory->create ? factory->create() : ServingFactory::Instance{};
        EXPECT_EQ(instance.security != nullptr, serves);
        EXPECT_EQ(static_cast<bool>(factory->exportedInterface), serves);
    }
}

namespace {

// Waits in run until abandoned, as a self-update waits for the script that ends the daemon.
class WaitingScriptRunner final : public AgentScriptRunner {
public:
    Outcome run(const std::string&) override {
        std::unique_lock lock(mutex_);
        running_ = true;
        changed_.notify_all();
        // Bounded, so an end that does not abandon it shows as a slow end rather than a hang.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return abandoned_; }) ? Outcome::abandoned
                                                                                             : Outcome::ended;
    }
    void abandon() override {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        changed_.notify_all();
    }
    bool waitUntilRunning(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return running_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    bool abandoned_ = false;
};

}  // namespace

TEST(DaemonObject, AnAgentUpdateWaitingForItsScriptDoesNotHoldUpTheEnd) {
    bxtest::MemoryConfigurationStore store;
    bxtest::CoreServiceDoubles doubles;
    auto services = doubles.services();
    services.stores = store.Stores();
    // The updater's queue, whose end waits for what runs on it.
    auto runner = std::make_shared<WaitingScriptRunner>();
    UpdaterParts parts = UpdaterParts::platform();
    parts.agentScriptRunner = runner;
    parts.installedEngines = UpdaterParts::installedIn(nullptr);
    auto updater = std::make_shared<Updater>(std::move(parts));
    const auto queue = updater->updaterQueue();
    services.makeUpdater = qvagentd::given(std::move(updater));
    auto daemon = std::make_unique<qvagentd::Daemon>(qvagentd::DaemonOptions{services, {}, true});
    std::atomic<bool> ran{false};
    queue->async([runner, &ran] { ran = runner->run("script") == AgentScriptRunner::Outcome::abandoned; });
    ASSERT_TRUE(runner->waitUntilRunning(std::chrono::seconds(60)));
    const auto started = std::chrono::steady_clock::now();
    daemon.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    queue->sync([] {});
    EXPECT_TRUE(ran.load());
}
