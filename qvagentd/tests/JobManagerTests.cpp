/*
 * Checks how JobManager hands events to subscribed engines, drops subscriptions and keeps service
 * engines. A test describes a subscription as a dictionary that carries an engine's encoded
 * endpoint, posts events by type, then waits for the recording engines before comparing what
 * arrived. Waiting comes first because a delivery can still be under way when the post returns.
 * The fixture gives each test a new manager and gathers log lines under a lock, which the
 * numbering test parses. A child process plays the engine that dies, so that its listener really
 * goes away.
 */
#include "qvagentd/JobManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/Child.h"
#include "tests/support/EngineDoubles.h"
#include "tests/support/FixedLog.h"
#include "tests/support/Wait.h"

namespace {

// The type comes in as a ready ns::Value so that a test can choose a signed or an unsigned number.
// The endpoint goes in encoded, so the manager gets an address to connect to rather than the
// engine object.
ns::Dictionary subscription(const bxtest::RecordingEngine& engine, ns::Value type, std::string requestID) {
    return {{"eventType", std::move(type)},
            {"requestID", ns::Value(std::move(requestID))},
            {"engineEndpoint", engine.endpoint()->encode()},
            {"engineManifestKey", ns::Value(std::string("TEST_ENGINE"))}};
}

ns::Dictionary event(uint64_t type, std::string marker) {
    return {{"eventType", ns::Value(type)}, {"marker", ns::Value(std::move(marker))}};
}

// A missing or non-string marker becomes "?", so the result has one entry per event and a
// malformed event shows up as a mismatch instead of vanishing.
std::vector<std::string> markers(const std::vector<ns::Dictionary>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        auto it = e.find("marker");
        out.push_back(it != e.end() && it->second.string() ? *it->second.string() : "?");
    }
    return out;
}

// Keeps the manager's order, which the tests compare. Every subscription must hold a string under
// requestID: at() throws when the key is absent.
std::vector<std::string> requestIDs(const std::vector<ns::Dictionary>& subscriptions) {
    std::vector<std::string> out;
    for (const auto& s : subscriptions) out.push_back(*s.at("requestID").string());
    return out;
}

class JobManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every level reaches the lines the tests read.
        bxtest::useFixedLog(std::string("test.jobmanager"), 5, false);
        bxtest::programContext().log().setCustomLoggingFacility(
            [this](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view m) {
                // A log call may come from another thread while the test copies the lines.
                std::lock_guard lock(linesLock_);
                // The message is only a view, so an owned string is stored for reading after the
                // call has returned.
                lines_.emplace_back(m);
            });
    }
    // The callback holds this fixture's address. TearDown runs before the members are destroyed,
    // so no later log line can reach a dead vector or mutex.
    void TearDown() override { bxtest::programContext().log().setCustomLoggingFacility(nullptr); }

    // Returns a copy made under the lock, so a test can walk through it while logging goes on.
    std::vector<std::string> lines() {
        std::lock_guard lock(linesLock_);
        return lines_;
    }

    std::shared_ptr<JobManager> manager_ = JobManager::create();
    std::mutex linesLock_;
    std::vector<std::string> lines_;
};

}  // namespace

// A subscriber for another process, killed by the test: prints its listener's socket and serves until killed.
BX_TEST_CHILD(ServeSubscriber) {
    // Without a listener the child ends before printing a path, and the parent's check for an
    // empty line fails.
    auto engine = bxtest::RecordingEngine::start();
    if (!engine) return 1;
    // std::endl flushes. Without that the path could stay in the buffer while the parent waits for
    // it.
    std::cout << engine->endpoint()->socketPath() << std::endl;
    std::string line;
    // Blocking on input keeps the process and its listener alive. End of input also ends the loop,
    // so a child that is never killed can still finish.
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

TEST_F(JobManagerTest, DeliversEachEventToTheSubscribersOfItsType) {
    auto first = bxtest::RecordingEngine::start();
    auto second = bxtest::RecordingEngine::start();
    auto cancelledOnly = bxtest::RecordingEngine::start();
    // Subscriptions made with signed numbers; events are posted with unsigned ones.
    manager_->addEventRequest(subscription(*first, ns::Value(int64_t(0)), "first"));
    manager_->addEventRequest(subscription(*second, ns::Value(int64_t(0)), "second"));
    manager_->addEventRequest(subscription(*cancelledOnly, ns::Value(int64_t(1005)), "cancelled"));

    manager_->postEventNotification(event(0, "started"));
    manager_->postEventNotification(event(0, "ended"));
    manager_->postEventNotification(event(1005, "cancel"));
    // Type 3 has no subscriber. The exact marker lists below would show it if it reached one of
    // the engines.
    manager_->postEventNotification(event(3, "nobody"));

    ASSERT_TRUE(first->waitForEvents(2));
    ASSERT_TRUE(second->waitForEvents(2));
    ASSERT_TRUE(cancelledOnly->waitForEvents(1));
    // The last events were delivered after the earlier ones: nothing more is on its way to these engines.
    ASSERT_TRUE(bxtest::waitUntil([&] { return manager_->eventRequests().size() == 3; }));
    // Each delivery has its own connection, so an engine may handle two of them in either order.
    for (const auto& engine : {first, second}) {
        auto got = markers(engine->events());
        // Sorting removes the arrival order, so "ended" comes before "started" whichever was
        // handled first.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"ended", "started"}));
    }
    EXPECT_EQ(markers(cancelledOnly->events()), (std::vector<std::string>{"cancel"}));
    // A normal close after each delivery drops no subscription.
    EXPECT_EQ(requestIDs(manager_->eventRequests()), (std::vector<std::string>{"first", "second", "cancelled"}));
}

TEST_F(JobManagerTest, TwoSubscriptionsOfOneEngineAreTwoDeliveriesWithConsecutiveNumbers) {
    auto engine = bxtest::RecordingEngine::start();
    manager_->addEventRequest(subscription(*engine, ns::Value(int64_t(2)), "one"));
    // Same engine and same type: only the request ID differs, so the manager must not merge the
    // two by endpoint.
    manager_->addEventRequest(subscription(*engine, ns::Value(int64_t(2)), "two"));
    manager_->postEventNotification(event(2, "result"));
    ASSERT_TRUE(engine->waitForEvents(2));
    // Both deliveries carry the same marker, so the engine cannot tell which subscription each
    // belongs to. The log lines read below can.
    EXPECT_EQ(markers(engine->events()), (std::vector<std::string>{"result", "result"}));

    std::vector<std::pair<unsigned long, std::string>> posted;
    // "Notification #<n>: posting <anything> for subscription <word>", the last such subscription of the line.
    const auto isWordChar = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    const std::string head = "Notification #", posting = ": posting ", tail = " for subscription ";
    for (const auto& line : lines()) {
        // After a failed match the search resumes one character further on, so a later heading in
        // the same line still gets its chance.
        for (size_t at = line.find(head); at != std::string::npos; at = line.find(head, at + 1)) {
            size_t number = at + head.size(), digits = number;
            while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
            // Needs at least one digit, with the posting text directly after the number.
            if (digits == number || line.compare(digits, posting.size(), posting) != 0) continue;
            const size_t rest = digits + posting.size();
            size_t found = std::string::npos;
            // Searches backwards from the end of the line and stops once a match would begin
            // before the text that follows the posting words.
            for (size_t t = line.rfind(tail); t != std::string::npos && t >= rest;
                 t = t ? line.rfind(tail, t - 1) : std::string::npos)
                if (t + tail.size() < line.size() && isWordChar(line[t + tail.size()])) {
                    found = t + tail.size();
                    break;
                }
            if (found == std::string::npos) continue;
            size_t end = found;
            while (end < line.size() && isWordChar(line[end])) ++end;
            // For "Notification #12: posting result for subscription one", number is 14, digits
            // 16, rest 26, found 50 and end 53, which stores 12 with "one".
            posted.emplace_back(std::stoul(line.substr(number, digits - number)), line.substr(found, end - found));
            break;
        }
    }
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].second, "one");
    EXPECT_EQ(posted[1].second, "two");
    // Compares the two numbers with each other, so the value the count starts from does not
    // matter.
    EXPECT_EQ(posted[1].first, posted[0].first + 1);
}

TEST_F(JobManagerTest, AnEngineThatEndedLosesAllItsSubscriptionsAtTheNextEvent) {
    auto live = bxtest::RecordingEngine::start();
    // The engine runs in its own process so that SIGKILL can end it abruptly without ending the
    // test.
    bxtest::Child child(bxtest::Launch::self("ServeSubscriber"));
    const std::string socket = child.readLine();
    ASSERT_FALSE(socket.empty());
    const auto gone = std::make_shared<const ns::NSXPCListenerEndpoint>(socket);
    // Only type 0 is posted later. The type 2 subscription must go as well, which shows that
    // removal follows the engine and not just the failed delivery.
    for (auto [type, id] : {std::pair{0, "gone-status"}, std::pair{2, "gone-result"}}) {
        manager_->addEventRequest({{"eventType", ns::Value(int64_t(type))},
                                   {"requestID", ns::Value(std::string(id))},
                                   {"engineEndpoint", gone->encode()},
                                   {"engineManifestKey", ns::Value(std::string("GONE"))}});
    }
    manager_->addEventRequest(subscription(*live, ns::Value(int64_t(0)), "live"));
    child.signal(SIGKILL);
    // Waits until the process has ended, so the event below cannot still find it listening.
    child.wait();

    manager_->postEventNotification(event(0, "after"));
    ASSERT_TRUE(live->waitForEvents(1));
    // The live engine may get its event before the dead one's subscriptions are removed, so the
    // count is polled.
    ASSERT_TRUE(bxtest::waitUntil([&] { return manager_->eventRequests().size() == 1; }));
    EXPECT_EQ(requestIDs(manager_->eventRequests()), (std::vector<std::string>{"live"}));
}

TEST_F(JobManagerTest, RemovesSubscriptionsByRequestIDOnly) {
    auto engine = bxtest::RecordingEngine::start();
    manager_->addEventRequest(subscription(*engine, ns::Value(int64_t(0)), "kept"));
    manager_->addEventRequest(subscription(*engine, ns::Value(int64_t(1)), "dropped"));
    // An unknown ID must leave the list and its order as they were.
    manager_->removeEventRequest("no such request");
    EXPECT_EQ(requestIDs(manager_->eventRequests()), (std::vector<std::string>{"kept", "dropped"}));
    // Both subscriptions share one endpoint, so the survival of "kept" shows that the engine plays
    // no part in the match.
    manager_->removeEventRequest("dropped");
    EXPECT_EQ(requestIDs(manager_->eventRequests()), (std::vector<std::string>{"kept"}));
}

TEST_F(JobManagerTest, RegisteringAServiceEngineAgainReplacesIt) {
    const ns::UUID id = ns::UUID::random();
    EXPECT_EQ(manager_->getServiceEngine(id), nullptr);
    auto firstEndpoint = std::make_shared<const ns::NSXPCListenerEndpoint>("/first");
    auto secondEndpoint = std::make_shared<const ns::NSXPCListenerEndpoint>("/second");
    manager_->addServiceEngine(ServiceEngine::create(id, firstEndpoint, "Engine", "KEY"));
    // Another ID with the same endpoint: this entry must neither replace the first engine nor be
    // found in its place.
    manager_->addServiceEngine(ServiceEngine::create(ns::UUID::random(), firstEndpoint, "Other", "OTHER"));
    manager_->addServiceEngine(ServiceEngine::create(id, secondEndpoint, "Engine", "KEY"));
    auto found = manager_->getServiceEngine(id);
    ASSERT_TRUE(found);
    // The paths serve as labels here: "/second" shows that the later registration under the same
    // ID won.
    EXPECT_EQ(found->endpoint->socketPath(), "/second");
}
