// Updater engines. In process: the argument and table checks, the forwarder's short status, registration
// with the daemon unreachable and the peer check. As the agent's updater: the sample updater started with
// "--verification" and a code registers with the engine SDK test daemon, whose updater notifications hand
// the test its endpoint, and the test calls EngineUpdateProtocol on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "bxEngineSDK/EngineUpdater.h"
#include "bxEngineSDK/bxEngineSDK.h"
#include "bxEngineSDK/tests/RegistrationSupport.h"
#include "tests/support/Child.h"
#include "tests/support/Stranger.h"

namespace {

using bxEngineSDK::engineUpdateSetupWith;
using sdktest::eventually;

QVUpdatePluginProcs emptyProcs() {
    QVUpdatePluginProcs procs;
    std::memset(&procs, 0, sizeof procs);
    procs.version = QV_UPDATE_PLUGIN_PROCS_VERSION;
    return procs;
}

std::vector<std::string> withCode(const std::string& code) { return {"updater", "--verification", code}; }

// A short status of the given pairs, in one block with its texts (what the framework frees).
std::vector<std::pair<const char*, const char*>> gPairs;
void statusOfPairs(QVKeyValuePairArray** status) {
    size_t size = sizeof(QVKeyValuePairArray) + gPairs.size() * sizeof(QVKeyValuePair);
    for (const auto& [key, value] : gPairs)
        size += (key ? std::strlen(key) + 1 : 0) + (value ? std::strlen(value) + 1 : 0);
    auto* block = static_cast<QVKeyValuePairArray*>(std::malloc(size));
    block->count = gPairs.size();
    block->pairs = reinterpret_cast<QVKeyValuePair*>(block + 1);
    char* next = reinterpret_cast<char*>(block->pairs + gPairs.size());
    const auto copy = [&next](const char* text) -> char* {
        if (!text) return nullptr;
        char* at = next;
        std::memcpy(at, text, std::strlen(text) + 1);
        next += std::strlen(text) + 1;
        return at;
    };
    for (size_t i = 0; i < gPairs.size(); ++i) block->pairs[i] = {copy(gPairs[i].first), copy(gPairs[i].second)};
    *status = block;
}
void statusLeftNull(QVKeyValuePairArray**) {}

}  // namespace

// Not started as the agent starts an updater: "Invalid Verification Code", before any connection.
TEST(Updater, WithoutExactlyTheVerificationArgumentsTheUpdaterDoesNotRegister) {
    sdktest::PublishedServices stopped({});
    const bxtest::StoreMark mark;
    const std::vector<std::vector<std::string>> cases{
        {"updater", "--verification", ""},
        {"updater", "--verification", "8C1B7F0A-3D2E-4A59-9B61-0E4F7A2C5D38", "extra"},
        {"updater", "--rpc_endpoint", "8C1B7F0A-3D2E-4A59-9B61-0E4F7A2C5D38"},
        {"updater"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.size());
        QVUpdatePluginProcs procs = emptyProcs();
        EXPECT_EQ(engineUpdateSetupWith(&procs, arguments), 0x80000008u);
        ns::ErrorPtr error;
        EXPECT_FALSE(bxEngineSDK::NativeEngineUpdateSetupAndRunWithError(nullptr, &error, arguments));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "EngineUpdater");
        EXPECT_EQ(error->code(), int64_t(int32_t(0x80000008u)));
        EXPECT_EQ(error->localizedDescription(), "Invalid Verification Code");
    }
    EXPECT_EQ(sdktest::failedCalls("EngineSDKProtocolv1_0", mark), 0u);
}

// A table that is not there or of another version, or no updater object: 0x80000003 with the reason.
TEST(Updater, ABadTableOrNoObjectIsRefusedWithItsReason) {
    sdktest::PublishedServices stopped({});
    const bxtest::StoreMark mark;
    const auto arguments = withCode("8C1B7F0A-3D2E-4A59-9B61-0E4F7A2C5D38");
    EXPECT_EQ(engineUpdateSetupWith(nullptr, arguments), 0x80000003u);
    QVUpdatePluginProcs old = emptyProcs();
    old.version = 0x0100;
    EXPECT_EQ(engineUpdateSetupWith(&old, arguments), 0x80000003u);
    struct Case {
        const QVUpdatePluginProcs* procs;
        const char* text;
    };
    for (const Case& c : {Case{nullptr, "invalid NULL argument"}, Case{&old, "unsupported struct version 256"}}) {
        ns::ErrorPtr error;
        EXPECT_FALSE(bxEngineSDK::EngineUpdateForwarder::initWithCallbacks(c.procs, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "EngineUpdater");
        EXPECT_EQ(error->code(), int64_t(int32_t(0x80000003u)));
        EXPECT_EQ(error->localizedDescription(), c.text);
    }
    ns::ErrorPtr error;
    EXPECT_FALSE(bxEngineSDK::NativeEngineUpdater::registerAndRun(nullptr, &error, arguments));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Invalid argument: nil updater object");
    EXPECT_EQ(sdktest::failedCalls("EngineSDKProtocolv1_0", mark), 0u);
}

// The daemon unreachable: the preset -6265, returned as 0xFFFFE787.
TEST(Updater, AnUnreachableDaemonGivesTheCommunicationFailure) {
    sdktest::PublishedServices stopped({});
    const bxtest::StoreMark mark;
    QVUpdatePluginProcs procs = emptyProcs();
    EXPECT_EQ(engineUpdateSetupWith(&procs, withCode("8C1B7F0A-3D2E-4A59-9B61-0E4F7A2C5D38")), 0xFFFFE787u);
    ns::ErrorPtr error;
    const bxEngineSDK::NATIVEENGINEUPDATE none{};
    EXPECT_FALSE(bxEngineSDK::NativeEngineUpdateSetupAndRunWithError(&none, &error,
                                                                     withCode("8C1B7F0A-3D2E-4A59-9B61-0E4F7A2C5D38")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -6265);
    EXPECT_EQ(error->localizedDescription().rfind("There was a problem with registration: ", 0), 0u);
    EXPECT_EQ(sdktest::failedCalls("EngineSDKProtocolv1_0", mark), 2u);
}

// A pair with a NULL part or text that is no UTF-8 is skipped; a procedure that stores nothing, or none at
// all, is an empty status.
TEST(Updater, TheShortStatusKeepsTheWholePairsOnly) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> pairs;
        ns::Dictionary expected;
    };
    const std::vector<Case> cases{
        {"second value NULL", {{"state", "ready"}, {"sample", nullptr}}, {{"state", "ready"}}},
        {"first key NULL", {{nullptr, "x"}, {"a", "b"}}, {{"a", "b"}}},
        {"not UTF-8", {{"bad", "\xC3\x28"}, {"a", "b"}}, {{"a", "b"}}},
        {"none", {}, {}},
    };
    QVUpdatePluginProcs procs = emptyProcs();
    procs.shortStatus = statusOfPairs;
    auto forwarder = bxEngineSDK::EngineUpdateForwarder::initWithCallbacks(&procs, nullptr);
    ASSERT_TRUE(forwarder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gPairs = c.pairs;
        EXPECT_EQ(forwarder->shortStatus(), c.expected);
    }
    procs.shortStatus = statusLeftNull;
    EXPECT_EQ(bxEngineSDK::EngineUpdateForwarder::initWithCallbacks(&procs, nullptr)->shortStatus(), ns::Dictionary{});
    procs.shortStatus = nullptr;
    EXPECT_EQ(bxEngineSDK::EngineUpdateForwarder::initWithCallbacks(&procs, nullptr)->shortStatus(), ns::Dictionary{});
}

// The modes and flags an updater is told of; the rest (combinations of flags too) are dropped.
TEST(Updater, OnlyKnownModesAndSingleFlagsAreForwarded) {
    for (uint64_t mode : {0u, 1u, 2u, 100u}) EXPECT_TRUE(bxEngineSDK::NativeEngineUpdater::knownMode(mode)) << mode;
    for (uint64_t mode : {3u, 99u, 101u}) EXPECT_FALSE(bxEngineSDK::NativeEngineUpdater::knownMode(mode)) << mode;
    for (uint64_t flag : {0u, 1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u, 512u})
        EXPECT_TRUE(bxEngineSDK::NativeEngineUpdater::knownUpdateFlag(flag)) << flag;
    for (uint64_t flag : {3u, 5u, 768u, 1024u})
        EXPECT_FALSE(bxEngineSDK::NativeEngineUpdater::knownUpdateFlag(flag)) << flag;
}

namespace {

// Calls the updater at the endpoint one call at a time, as the agent's updater does.
class AgentsUpdater {
public:
    explicit AgentsUpdater(std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint)
        : connection_(ns::NSXPCConnection::connectionWithListenerEndpoint(std::move(endpoint))) {
        connection_->setRemoteObjectInterface(EngineUpdateProtocolInterface());
        connection_->resume();
        proxy_ = connection_->synchronousRemoteObjectProxyWithErrorHandler<EngineUpdateProtocol>(
            [this](ns::ErrorPtr e) { error_ = std::move(e); });
    }
    ~AgentsUpdater() { connection_->invalidate(); }
    template <class Call>
    ns::Dictionary ask(Call&& call) {
        ns::Dictionary reply;
        call(*proxy_, [&reply](ns::Dictionary answer) { reply = std::move(answer); });
        return reply;
    }
    ns::ErrorPtr error() const { return error_; }

private:
    std::shared_ptr<ns::NSXPCConnection> connection_;
    std::shared_ptr<EngineUpdateProtocol> proxy_;
    ns::ErrorPtr error_;
};

}  // namespace

// The test as the agent's updater: modes 100 and 0 and flag 512 reach the procedures, mode 3 and flag 3 do
// not (with the same replies), the short status is the sample's two pairs, and unload ends the process with 0.
TEST(Updater, TheSampleUpdaterServesTheAgentsCallsUntilItIsUnloaded) {
    enginesdktest::EngineSDKTestDaemon daemon;
    // Only version 1.0: the updater's question for the log levels goes unanswered.
    sdktest::PublishedServices services({{"EngineSDKProtocolv1_0", daemon.delegate("EngineSDKV1_0")}});
    const ns::UUID code = ns::UUID::random();
    bxtest::Child updater(bxtest::Launch::program(BX_SAMPLE_UPDATER, {"--verification", code.UUIDString()}));
    std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint;
    ASSERT_TRUE(eventually([&] {
        for (const auto& running : daemon.doubles().counts().updatesRunning)
            if (running.code == code) endpoint = running.endpoint;
        return endpoint != nullptr;
    }));
    AgentsUpdater agent(endpoint);
    const ns::Dictionary finished{{"Description", "Don't care what the result is just know it has finished"}};
    const ns::Dictionary complete{{"Description", "Call Complete"}};
    for (uint64_t mode : {100u, 3u, 0u})
        EXPECT_EQ(agent.ask([&](auto& u, auto r) { u.prepareBinary(ns::Value(mode), r); }), finished) << mode;
    for (uint64_t flag : {3u, 512u})
        EXPECT_EQ(agent.ask([&](auto& u, auto r) { u.updated(ns::Value(flag), r); }), complete) << flag;
    EXPECT_EQ(agent.ask([](auto& u, auto r) { u.updateCatalogData(r); }), complete);
    EXPECT_EQ(agent.ask([](auto& u, auto r) { u.shortStatusPair(r); }),
              (ns::Dictionary{{"Key/Values", ns::Dictionary{{"state", "ready"}, {"sample", "BXSAMPLE"}}}}));
    EXPECT_EQ(agent.ask([](auto& u, auto r) { u.unload(r); }), (ns::Dictionary{{"Description", "Unloading..."}}));
    EXPECT_FALSE(agent.error());
    EXPECT_EQ(updater.readAll(), "prepareBinary 100\nprepareBinary 0\ndidUpdate 512\nupdateCatalogData\nshortStatus\n");
    ASSERT_TRUE(updater.waitFor(std::chrono::seconds(30)));
    EXPECT_EQ(updater.wait(), 0);
}

// A code the daemon does not take: its error (1) is the result, and the updater says so and ends.
TEST(Updater, ACodeTheDaemonRefusesEndsTheUpdaterWithItsError) {
    enginesdktest::EngineSDKTestDaemon daemon;
    sdktest::PublishedServices services({{"EngineSDKProtocolv1_0", daemon.delegate("EngineSDKV1_0")}});
    const auto result = bxtest::run(bxtest::Launch::program(BX_SAMPLE_UPDATER, {"--verification", "not a code"}));
    EXPECT_EQ(result.out, "engineUpdateSetup answered 0x00000001\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(daemon.doubles().counts().updatesRunning.empty());
}

// Calls the updater listener at the socket as whoever runs it; 0 when it answered, 1 when it refused.
BX_TEST_CHILD(AskTheUpdater) {
    auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(
        std::make_shared<ns::NSXPCListenerEndpoint>(arguments.at(0)));
    connection->setRemoteObjectInterface(EngineUpdateProtocolInterface());
    connection->resume();
    bool failed = false, answered = false;
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler<EngineUpdateProtocol>(
        [&](ns::ErrorPtr) { failed = true; });
    proxy->updateCatalogData([&](ns::Dictionary) { answered = true; });
    connection->invalidate();
    return answered && !failed ? 0 : 1;
}

namespace {
std::atomic<int> gCatalogUpdates{0};
void countCatalogUpdate() { ++gCatalogUpdates; }
}  // namespace

// Anyone who learns the endpoint could drive the updater: only root (the agent) and its own user are served.
TEST(Updater, AnotherUsersCallToTheUpdaterIsRefusedRootsIsServed) {
    if (!bxtest::canDropToStranger()) GTEST_SKIP() << "only root can run a child as another user";
    static const bxEngineSDK::NATIVEENGINEUPDATE table{nullptr, nullptr, countCatalogUpdate, nullptr};
    auto delegate = std::make_shared<bxEngineSDK::EngineUpdateListener>(&table);
    auto listener = ns::NSXPCListener::anonymousListener();
    listener->setDelegate(delegate);
    ASSERT_TRUE(listener->resume());
    const std::string path = listener->endpoint()->socketPath();
    const int before = gCatalogUpdates.load();
    const auto stranger = bxtest::run(bxtest::Launch::self("AskTheUpdater", {path}).as(bxtest::strangerUid()));
    EXPECT_EQ(stranger.status, 1) << stranger.err;
    EXPECT_EQ(gCatalogUpdates.load(), before);
    const auto root = bxtest::run(bxtest::Launch::self("AskTheUpdater", {path}));
    EXPECT_EQ(root.status, 0) << root.err;
    EXPECT_EQ(gCatalogUpdates.load(), before + 1);
    listener->invalidate();
}
