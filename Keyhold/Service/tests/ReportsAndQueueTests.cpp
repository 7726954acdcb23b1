/*
 * Tests error collection for replies, telemetry reports and the serial work queue. For telemetry,
 * a recording double stands in for the daemon: a report passes through the telemetry queue and an
 * XPC connection to the double, which stores it under a mutex and wakes the waiting test. The work
 * queue, telemetry queue and log capture are shared by the process, so tests wait on work they
 * queued and clear old log lines where counts matter.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Frameworks/Security/SecBase.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Keyhold/Service/KeychainManagerCore.h"
#include "Keyhold/Service/Keyhold.h"
#include "Keyhold/Service/KeyholdQueue.h"
#include "Keyhold/Service/XPCServiceUtils.h"
#include "Keyhold/Service/tests/ServiceTestSupport.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TestBundle.h"

namespace {

using bxtest::TemporaryDomain;

using namespace std::chrono_literals;

// ---- error collector ----

TEST(ErrorCollector, ReportFormAndReplyResults) {
    KeychainManagerCore core(
        KeychainManagerCore::Environment{.manufacturerID = bxtest::programContext().configuration().manufacturerID()});
    EXPECT_EQ(ns::Value(core.replyResults()), ns::Value(ns::Dictionary{}));  // never nil
    // Status 0 is success: the call returns true and records nothing. The failing statuses below
    // return false and add an error.
    EXPECT_TRUE(core.checkAndReportError(0, "SecKeychainUnlock"));
    EXPECT_TRUE(core.underlyingErrors().empty());

    EXPECT_FALSE(core.checkAndReportError(sec::errSecItemNotFound, "SecItemCopyMatching:identityForName"));
    EXPECT_FALSE(
        core.checkAndReportError(sec::errSecNoSuchKeychain, "SecKeychainOpen", ns::Dictionary{{"path", "/x"}}));
    // The second argument leads the report: "errFetchPassword" becomes the key in the reply and
    // the detail text its value.
    core.reportErrorDetail("Cannot decrypt password", "errFetchPassword");

    const std::string notFound = sec::SecCopyErrorMessageString(sec::errSecItemNotFound);
    const std::string noKeychain = sec::SecCopyErrorMessageString(sec::errSecNoSuchKeychain);
    // The expected reply relies on this. "SecItemCopyMatching:identityForName: " plus the message
    // splits into the key "SecItemCopyMatching" and the text after the last colon, so a colon
    // inside the message would cut the value short.
    ASSERT_EQ(notFound.find(':'), std::string::npos);
    // Key: the text before the first colon; value: after the last one, its blank kept.
    EXPECT_EQ(ns::Value(core.replyResults()),
              ns::Value(ns::Dictionary{
                  {"Errors", ns::Value(ns::Array{
                                 ns::Value(ns::Dictionary{{"SecItemCopyMatching", ns::Value(" " + notFound)}}),
                                 ns::Value(ns::Dictionary{{"SecKeychainOpen", ns::Value(" " + noKeychain)}}),
                                 ns::Value(ns::Dictionary{{"errFetchPassword", ns::Value(" Cannot decrypt password")}}),
                             })}}));

    const auto& errors = core.underlyingErrors();
    // An assertion that ends the test, because the lines below index the three errors.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0]->domain(), "com.brellix.keyhold");
    EXPECT_EQ(errors[0]->code(), sec::errSecItemNotFound);
    EXPECT_EQ(errors[0]->userInfo().at("NSLocalizedFailure"), ns::Value("SecItemCopyMatching:identityForName"));
    EXPECT_EQ(errors[0]->localizedDescription(), "SecItemCopyMatching:identityForName: " + notFound);
    EXPECT_EQ(errors[0]->userInfo().count("BXAdditionalDetails"), 0u);  // only when details were given
    EXPECT_EQ(errors[1]->userInfo().at("BXAdditionalDetails"), ns::Value(ns::Dictionary{{"path", "/x"}}));
    // reportErrorDetail is given no status, yet its error still carries a code.
    EXPECT_EQ(errors[2]->code(), -2070);
}

TEST(ErrorCollector, ReportTextWithAndWithoutBacktrace) {
    // With no frames the "Backtrace:" heading is left out too; otherwise each frame gets its own
    // line, indented by three blanks.
    EXPECT_EQ(KeychainManagerCore::reportText("m", {}), "m");
    EXPECT_EQ(KeychainManagerCore::reportText("m", {"a", "b"}), "m\nBacktrace:\n   a\n   b");
}

// ---- telemetry ----

// The daemon's engine SDK service of version 1.2 as a recording double in this process, published in the
// system domain of a temporary XPC root. Replies at once, or holds them while `hold` is set.
class RecordingEngineSDK final : public EngineSDKProtocolv1_2, public ns::NSXPCListenerDelegate {
public:
    struct Event {
        std::string key, name;
        ns::Value data;
    };
    void SubmitAppInsightsEvent(const std::optional<std::string>& key, const std::string& eventName,
                                const ns::Value& eventData, Reply reply) override {
        std::unique_lock lock(mutex_);
        events_.push_back({key.value_or("(null)"), eventName, eventData});
        changed_.notify_all();
        // The event is already stored and announced, so a test can see it arrive while the reply
        // is still held. Waiting gives up the mutex, which lets setHold() get in and clear the
        // flag.
        if (hold_) {
            changed_.wait(lock, [&] { return !hold_; });
        }
        // The reply runs without the mutex, so code it triggers can use this object again.
        lock.unlock();
        reply(ns::Value(), nullptr);
    }
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        // The interface and the object are set before resume(), because messages can be delivered
        // from then on.
        connection->setExportedInterface(EngineSDKProtocolv1_2Interface());
        connection->setExportedObject<EngineSDKProtocolv1_2>(self_.lock());
        connection->resume();
        return true;
    }
    // Builds the double in a shared_ptr, since the listener's delegate and the exported object
    // both need shared ownership. self_ and the delegate are set before the listener resumes, as a
    // connection may arrive at once. A failed resume is recorded as a test failure, but the double
    // is still returned.
    static std::shared_ptr<RecordingEngineSDK> publish() {
        auto double_ = std::make_shared<RecordingEngineSDK>();
        double_->self_ = double_;
        double_->listener_ = ns::NSXPCListener::listenerWithMachServiceName(enginesdk::machServiceName(
            enginesdk::protocolVersion1_2(), bxtest::programContext().configuration().manufacturerID().value_or("")));
        double_->listener_->setDelegate(double_);
        ns::ErrorPtr error;
        EXPECT_TRUE(double_->listener_->resume(&error)) << (error ? error->description() : "");
        return double_;
    }
    ~RecordingEngineSDK() override { release(); }

    void setHold(bool hold) {
        // The flag changes under the mutex, so a waiter cannot miss the change between testing the
        // flag and going to sleep.
        std::lock_guard lock(mutex_);
        hold_ = hold;
        changed_.notify_all();
    }
    void release() { setHold(false); }
    // Waits until `count` events arrived; all of them.
    std::vector<Event> waitForEvents(size_t count) {
        std::unique_lock lock(mutex_);
        // Gives up after 20 seconds and returns whatever has arrived, so callers must check the
        // size before indexing.
        changed_.wait_for(lock, 20s, [&] { return events_.size() >= count; });
        return events_;
    }
    void stop() { listener_->invalidate(); }

private:
    // Guards events_ and hold_. changed_ signals changes to both, so waiters test their own
    // condition after waking, and notify_all is needed because a test and a held call may wait
    // together.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    bool hold_ = false;
    // Weak, because a shared pointer to itself would keep the object alive for good.
    std::weak_ptr<RecordingEngineSDK> self_;
    std::shared_ptr<ns::NSXPCListener> listener_;
};

class TelemetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running.
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon's services live in the system domain, published by root";
        keyholdtest::LogCapture::shared().take();
    }
    // A fixture member, so it outlives the doubles, which are locals of the test bodies.
    TemporaryDomain domain_;
};

TEST_F(TelemetryTest, CriticalAndInfoReportsReachTheDaemonAsBuiltInDiagnosticsEvents) {
    auto daemon = RecordingEngineSDK::publish();
    KeychainManagerCore core(
        KeychainManagerCore::Environment{.manufacturerID = bxtest::programContext().configuration().manufacturerID()});
    // The event text contains the line of the reportState call, so that call must stay directly
    // below this one; even a comment between them would break the comparison.
    const int line = __LINE__ + 1;
    core.reportState("keychain cannot be unlocked", BXLogLevelCritical, false, std::string("KeychainUnlock"), 3600);
    core.reportState("keychain created", BXLogLevelInfo, false, std::string("KeychainCreate"), 86400);

    const auto events = daemon->waitForEvents(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].key, "Use Default: 5d1f3b7a-92c4-4e08-b6a1-0c7e93d2f418");
    EXPECT_EQ(events[0].name, "builtin:diagostics:CriticalState");
    EXPECT_EQ(events[0].data,
              ns::Value(ns::Dictionary{
                  {"EventText",
                   ns::Value("/ReportsAndQueueTests.cpp:" + std::to_string(line) + " keychain cannot be unlocked")},
                  {"Origin", ns::Value("KeychainUnlock")},
                  {"Options", ns::Value(ns::Dictionary{{"Identifier", ns::Value("KeychainUnlock::Critical")},
                                                       {"MinReportingInterval", ns::Value(int64_t(3600))}})}}));
    EXPECT_EQ(events[1].name, "builtin:diagostics:InfoSuccess");
    EXPECT_EQ(events[1].data.find("Options")->stringForKey("Identifier"), "KeychainCreate::Critical");
    // Every report is logged in the keychain category as well.
    EXPECT_EQ(keyholdtest::LogCapture::shared().matching("Keychain | ").size(), 2u);
}

TEST_F(TelemetryTest, WarningReportAndReportWithoutKeySendNothing) {
    auto daemon = RecordingEngineSDK::publish();
    KeychainManagerCore core(
        KeychainManagerCore::Environment{.manufacturerID = bxtest::programContext().configuration().manufacturerID()});
    // This one is held back by its level, the next by its missing key. Both are still logged, and
    // the `true` in the second asks for a backtrace.
    core.reportState("a warning", BXLogLevelWarning, false, std::string("Warned"), 60);
    core.reportState("no key", BXLogLevelCritical, true, std::nullopt, 60);
    // Taken once and searched several times; matching() would discard the remaining lines on its
    // first search.
    auto lines = keyholdtest::LogCapture::shared().take();
    auto has = [&](const std::string& text) {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("a warning"));
    EXPECT_TRUE(has("Could not determine telemetry name for log level warning - not sending telemetry data"));
    EXPECT_TRUE(has("no key\nBacktrace:\n   "));
    // The telemetry queue is serial: an event behind them arrives first only when they sent nothing.
    core.reportState("marker", BXLogLevelCritical, false, std::string("Marker"), 60);
    const auto events = daemon->waitForEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.stringForKey("Origin"), "Marker");
}

TEST_F(TelemetryTest, ASlowDaemonDelaysNoQueuedOperation) {
    auto daemon = RecordingEngineSDK::publish();
    // Set before the event is sent, so the reply cannot slip out early.
    daemon->setHold(true);
    XPCServiceUtils::sendTelemetryEvent(bxtest::programContext().configuration().manufacturerID(),
                                        BXTelemetryEventNameCriticalError, {{"EventText", "held"}});
    ASSERT_EQ(daemon->waitForEvents(1).size(), 1u);  // the daemon holds its reply now
    std::promise<void> ran;
    KeyholdQueue::shared().addOperation("kvmValueForKey", [&] { ran.set_value(); });
    // The time limit turns a blocked queue into a failure instead of a test that hangs.
    EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
    // Lets the held call answer, so it does not stay waiting inside the double.
    daemon->release();
}

TEST_F(TelemetryTest, NoDaemonIsALogLineAndDelaysNothing) {
    std::promise<void> ran;
    // No double is published here, so nothing listens under the service's name.
    XPCServiceUtils::sendTelemetryEvent(bxtest::programContext().configuration().manufacturerID(),
                                        BXTelemetryEventNameCriticalError, {{"EventText", "nobody listens"}});
    KeyholdQueue::shared().addOperation("kvmValueForKey", [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
    // The failed send is logged once the telemetry queue got to it.
    std::promise<void> drained;
    // Runs behind the send queued above, so once the promise is set, that send has been tried and
    // its log line can be counted.
    XPCServiceUtils::telemetryQueue()->async([&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(keyholdtest::LogCapture::shared().matching("error sending telemetry data: ").size(), 1u);
}

// ---- the work queue ----

TEST(KeyholdQueueTest, ElevenOperationsLeaveTheLastTen) {
    const double before = ns::Date::now().timeIntervalSinceReferenceDate();
    // op0 to op10 are queued and ten entries remain, so op0 drops out: log[0] is op1 and log[9] is
    // op10. Ten entries also push out whatever earlier tests left in the shared log.
    for (int i = 0; i < 11; ++i) KeyholdQueue::shared().addOperation("op" + std::to_string(i), [] {});
    KeyholdQueue::shared().waitUntilAllOperationsAreFinished();
    const ns::Array log = Keyhold::lastOperations();
    ASSERT_EQ(log.size(), 10u);
    // Starting from the time before queueing also checks the first stamp. Equal stamps are
    // allowed, since empty operations can finish within one clock step.
    double previous = before;
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].stringForKey("Operation"), "op" + std::to_string(i + 1));
        const auto stamp = log[i].find("Timestamp")->doubleValue();
        ASSERT_TRUE(stamp);
        EXPECT_GE(*stamp, previous);
        previous = *stamp;
    }
}

TEST(KeyholdQueueTest, OperationsOfManyThreadsRunOneAtATimeInQueueOrder) {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::mutex orderAccess;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                KeyholdQueue::shared().addOperation("op", [&, t, i] {
                    // fetch_add returns the count before the addition, so anything but 0 means
                    // another operation is still inside. The yield below gives an overlap more
                    // chance to show.
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    std::this_thread::yield();
                    {
                        std::lock_guard lock(orderAccess);
                        // Packs thread and index into one number: operation 7 of thread 2 is 207,
                        // and 207 / 100 = 2 and 207 % 100 = 7 give them back. This works while the
                        // index stays below 100.
                        order.push_back(t * 100 + i);
                    }
                    inside.fetch_sub(1);
                });
        });
    // Joined first, so all 100 operations are queued before the wait begins. That wait must end
    // before the locals the operations refer to go away.
    for (auto& thread : threads) thread.join();
    KeyholdQueue::shared().waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 100u);
    // Each thread's operations ran in the order it queued them.
    for (int t = 0; t < 4; ++t) {
        // Starts at -1 so that index 0 passes. How the threads interleave is left open; only the
        // order within a thread is checked.
        int last = -1;
        for (int v : order)
            if (v / 100 == t) {
                EXPECT_GT(v % 100, last);
                last = v % 100;
            }
    }
}

}  // namespace
