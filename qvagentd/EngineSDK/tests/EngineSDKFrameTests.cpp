// What every version 1.0 call shares: the value types a reply keeps across the connection, and the entry
// and exit trace lines around each call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/XPCSecuritySigningCache.h"
#include "qvagentd/dispatcher/DispatchOperation.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/EngineSDKJobsSupport.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TraceLines.h"

namespace {

std::shared_ptr<const EngineAgentServices> agentOf(const qvagentd::qvagentd& daemon) {
    return EngineAgentServices::platform(*daemon.services().context);
}

using Reply = EngineSDKProtocolv1_0::DictionaryReply;

// Runs a whole daemon on recorded and doubled services. The store, recorder and doubles are
// declared before daemon_, so they are destroyed after it.
class EngineSDKFrameTest : public ::testing::Test {
protected:
    void SetUp() override { daemon_ = std::make_shared<qvagentd::qvagentd>(recorder_.Bind(doubles_.services())); }
    // Held operations are released first so that no job is still blocked when the daemon goes. The
    // served connection is dropped next, because its factory was made from the daemon.
    void TearDown() override {
        for (const auto& operation : held_) operation->release();
        served_.reset();
        daemon_.reset();
    }

    // Dispatches a task and returns once it is running. The operation is stored in held_ before
    // the dispatch, so TearDown releases it even when the wait fails.
    std::shared_ptr<enginesdktest::HeldOperation> runHeld(const RunnableParametersPtr& task) {
        auto operation = std::make_shared<enginesdktest::HeldOperation>(task);
        held_.push_back(operation);
        daemon_->dispatcher().dispatch({operation}, *task->jobId());
        EXPECT_TRUE(operation->waitUntilHeld());
        return operation;
    }

    bxtest::MemoryConfigurationStore store_;
    bxtest::DispatchRecorder recorder_;
    bxtest::CoreServiceDoubles doubles_;
    std::shared_ptr<qvagentd::qvagentd> daemon_;
    std::vector<std::shared_ptr<enginesdktest::HeldOperation>> held_;
    // Optional because the connection is set up inside a test, after its jobs are running; tests
    // that need no connection leave it empty.
    std::optional<enginesdktest::ServedOverConnection> served_;
};

TEST_F(EngineSDKFrameTest, RunningJobsKeepTheirBooleansAndDatesAcrossTheConnection) {
    // Both tasks carry the same text but differ in kind. The kind alone decides whether a job can
    // be cancelled and whether its command line is listed.
    const auto commandLine = enginesdktest::task(RunnableParameters::kCommandLine, "--scan /");
    const auto rpc = enginesdktest::task(RunnableParameters::kRPC, "--scan /");
    runHeld(commandLine);
    runHeld(rpc);
    served_.emplace(
        EngineSDKV1_0::servingFactory(daemon_, EngineSDKV1_0::Parts::of(daemon_->services()), agentOf(*daemon_)));

    std::optional<ns::Dictionary> received;
    // The lambda writes to a local that is read on the following lines without waiting, so the
    // proxy has to deliver the reply before the call returns.
    served_->proxy()->getRunningJobs([&](ns::Dictionary reply) { received = std::move(reply); });
    ASSERT_FALSE(served_->error()) << served_->error()->description();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->at("Error"), ns::Value(0));
    EXPECT_EQ(received->at("Error Description"), ns::Value("Running jobs"));
    // The accessor gives a pointer, and checking it stops the test here if the value arrived as
    // another kind.
    const ns::Dictionary* jobs = received->at("Dictionary Value").dictionary();
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 2u);
    // Exactly what the class builds in process: nothing changed kind on the way.
    EXPECT_EQ(ns::Value(*jobs),
              ns::Value(EngineSDKV1_0::runningJobsDictionary(daemon_->dispatcher().fetchAllRunningJobs())));
    // Jobs are keyed by the text of their job id, not by task id, and at() throws if that key is
    // missing.
    const ns::Dictionary& first = *jobs->at(commandLine->jobId()->UUIDString()).dictionary();
    const ns::Dictionary& second = *jobs->at(rpc->jobId()->UUIDString()).dictionary();
    EXPECT_EQ(first.at("Cancelable"), ns::Value(false));
    EXPECT_EQ(second.at("Cancelable"), ns::Value(true));
    EXPECT_TRUE(first.at("Start Time").isDate());
    EXPECT_EQ(first.at("Command Line"), ns::Value("--scan /"));
    // A job that is not a command line leaves the key out entirely instead of carrying an empty
    // string.
    EXPECT_EQ(second.count("Command Line"), 0u);
}

// Uses a service that answers with a prepared dictionary, so a failure here points at the
// connection's encoding and not at how the daemon builds its replies.
TEST(EngineSDKFrame, BooleanValuesStayBooleansAcrossTheConnection) {
    // Holds the two kinds most easily lost in transport: a boolean that could come back as the
    // number 1, and a date, here 86400 seconds or one day after the 1970 epoch.
    const ns::Dictionary reply = enginesdk::successReply(
        "Policy part exists", {{RDK_BoolValue, true}, {"Start Time", ns::Date::dateWithTimeIntervalSince1970(86400)}});
    enginesdktest::ServedOverConnection served(enginesdktest::EchoingService::factory(reply));
    std::optional<ns::Dictionary> received;
    served.proxy()->getPolicyPartExists("agentSettings.xml", [&](ns::Dictionary d) { received = std::move(d); });
    ASSERT_TRUE(received);
    // The kind is asked for explicitly, so a number that merely compares equal to true would not
    // pass.
    EXPECT_TRUE(received->at("bool_value").isBool());
    EXPECT_TRUE(received->at("Start Time").isDate());
    EXPECT_EQ(ns::Value(*received), ns::Value(reply));
}

TEST_F(EngineSDKFrameTest, EachCallIsTracedInAndOutWithoutItsData) {
    bxtest::useFixedLog(std::string("test.enginesdk"), 5, true);
    // Tracing is on just for the four calls and is switched off again before the lines are read,
    // which keeps other trace output out of the counts.
    bxtest::programContext().log().setTraceLoggingEnabled(true);
    bxtest::TraceLines lines;
    const auto service = EngineSDKV1_0::withPeer(XPCSecurity::madeUpPeer(true), daemon_,
                                                 EngineSDKV1_0::Parts::of(daemon_->services()), agentOf(*daemon_));
    const std::string engine = convertXToNative(ak::ids::AgentUpdaterEngine).uuid()->UUIDString();
    const std::string operation = convertXToNative(ak::ids::CheckInOperation).uuid()->UUIDString();
    // Passed as the job's data. The last check of this test searches all the lines for part of it,
    // so writing the data to the trace anywhere would be caught.
    const std::string secret = "--password=correct-horse";
    service->dispatchJob(engine, operation, ns::Data(secret.begin(), secret.end()), false, [](ns::Dictionary) {});
    // Not a task id, so this call fails and supplies the one exit line with "Error 1".
    service->completeJob("not a task", [](ns::Dictionary) {});
    service->getDownloadSources([](ns::Dictionary) {});
    service->getSupportedSDK([](std::string) {});
    bxtest::programContext().log().setTraceLoggingEnabled(false);

    const auto all = lines.Take();
    // Counts lines that contain both texts, so the direction marker and the call's detail must
    // stand on the same line.
    auto count = [&](const std::string& a, const std::string& b) {
        size_t n = 0;
        for (const auto& line : all) n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
        return n;
    };
    EXPECT_EQ(count("[->]", "dispatchJob"), 1u);
    // Fixes the order and the single space between engine and operation id on the entry line.
    EXPECT_EQ(count("[->]", engine + " " + operation), 1u);
    EXPECT_EQ(count("[<-]", "Error 0"), 2u);  // the dispatch and the download sources
    EXPECT_EQ(count("[->]", "not a task"), 1u);
    EXPECT_EQ(count("[<-]", "Error 1"), 1u);
    EXPECT_EQ(count("[->]", "getDownloadSources"), 1u);
    EXPECT_EQ(count("[->]", "getSupportedSDK"), 1u);
    // This call answers with a string and not a dictionary, so there is no error code to look for;
    // its exit line is found by the call's name.
    EXPECT_EQ(count("[<-]", "getSupportedSDK"), 1u);
    EXPECT_EQ(count("correct-horse", ""), 0u);
}

// Published as the daemon publishes it, the real class behind the real peer check: this test program runs
// from no area of the agent, so the check refuses it, and the class must not have been made for it.
TEST_F(EngineSDKFrameTest, APeerTheCheckRefusesNeverGetsAServingObject) {
    std::mutex linesLock;
    std::vector<std::string> lines;
    bxtest::useFixedLog(std::string("test.enginesdk"), 5, false);
    bxtest::programContext().log().setCustomLoggingFacility(
        [&](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view message) {
            // Log messages may arrive on other threads while the connection is being handled, so
            // the list is guarded both here and where it is searched.
            std::lock_guard hold(linesLock);
            lines.emplace_back(message);
        });

    // The service gets its own copy of the factory, so the counter is shared through a pointer; a
    // plain captured integer would count in a copy the test cannot see.
    const auto made = std::make_shared<std::atomic<int>>(0);
    ServingFactory counting =
        EngineSDKV1_0::servingFactory(daemon_, EngineSDKV1_0::Parts::of(daemon_->services()), agentOf(*daemon_));
    // The original create is copied into the lambda before the member is overwritten. Calling
    // counting.create from inside instead would make the wrapper call itself.
    counting.create = [create = counting.create, made] {
        ++*made;
        return create();
    };
    // Starts from factories that refuse and replaces the 1.0 entry alone, so the counter belongs
    // to the one service this test connects to.
    PublishedFactories factories = PublishedFactories::refusing();
    factories.engineSDKV1_0 = counting;
    EngineService service(publishedServiceTable(std::move(factories)), std::make_shared<XPCSecuritySigningCache>(),
                          XPCSecurity::Installation::of(bxtest::programContext()));
    service.publishXPCListeners(true);
    const auto endpoint = service.findEndpoint("EngineSDKV1_0");
    ASSERT_TRUE(endpoint);

    auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(endpoint);
    // The interface is set before resume, as the connection needs it to know which calls it can
    // send and how to decode the replies.
    connection->setRemoteObjectInterface(EngineSDKProtocolv1_0Interface());
    connection->resume();
    ns::ErrorPtr failure;
    bool answered = false;
    // With the synchronous proxy either the reply or the error handler has run when the call
    // returns, so both locals can be checked without waiting.
    connection
        ->synchronousRemoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_0>(
            [&](ns::ErrorPtr error) { failure = std::move(error); })
        ->getSupportedSDK([&](std::string) { answered = true; });
    connection->invalidate();
    service.removeSDKs();
    // The logging callback refers to locals of this test, so it is removed before they go out of
    // scope, and only after the service has stopped.
    bxtest::programContext().log().setCustomLoggingFacility(nullptr);

    EXPECT_FALSE(answered);
    EXPECT_TRUE(failure);
    // A failed call alone would not show this: the object could have been created first and the
    // peer turned away afterwards. Zero means the check came before the factory.
    EXPECT_EQ(made->load(), 0);
    std::lock_guard hold(linesLock);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        // The process id follows this text and changes with every run, so just the fixed part is
        // searched for.
        return line.find("Blocking requests outside of sandboxed areas for pid ") != std::string::npos;
    })) << "refused by the peer check, not for want of a class";
}

}  // namespace
