/*
 * Drives PowerNotifications through a distributed notification centre that works on a temporary
 * folder. The tests register names with handlers, post those names through the same centre and
 * then wait on counters or log lines, because the handlers run on a listener thread and not on the
 * thread that posts. Log texts carry much of the proof: tokens, the start and the end of a
 * listener are read from there. The last two tests cover refused names and the fixed set of login
 * window notifications.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "Tidewake/Shared/PowerNotifications.h"
#include "tests/support/LogLines.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

using tidewake::PowerNotifications;
using tidewake::PowerNotificationType;

// A notification folder as the daemon makes it (1777), and a centre on it.
struct Centre {
    // The result of mkdir is not looked at, since chmod fails as well when the folder is missing.
    // The mode is set by chmod because the process umask would cut bits from a mode given to
    // mkdir.
    bool prepare() {
        ::mkdir((dir / "notifications").c_str(), 0700);
        return ::chmod((dir / "notifications").c_str(), 01777) == 0;
    }
    // Declared before the centre: members are built in this order, so the folder exists when
    // prepare() uses it, and it is removed after the centre has gone.
    bxtest::TempDir dir;
    // The comma operator runs prepare() first, drops its result and passes the path on.
    ns::DistributedNotificationCenter center{(prepare(), dir / "notifications")};
};

// Atomic because the listener thread counts up while the test thread polls.
struct Calls {
    std::atomic<int> first{0}, second{0};
};

TEST(PowerNotifications, EachTokenCallsItsOwnEntry) {
    bxtest::LogLines lines;
    Centre centre;
    Calls calls;
    // Guards the thread ids, which the handlers insert and the test thread reads at the end.
    std::mutex mutex;
    std::set<std::thread::id> threads;
    {
        PowerNotifications notifications(centre.center);
        auto record = [&] {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        };
        ns::ErrorPtr error;
        ASSERT_TRUE(notifications.registerForMachNotification(
            "com.example.power",
            [&](const std::string& name) {
                EXPECT_EQ(name, "com.example.power");
                record();
                ++calls.first;
            },
            &error));
        // The same name a second time must get a token of its own, 2, and must not replace the
        // first handler.
        ASSERT_TRUE(notifications.registerForMachNotification(
            "com.example.power",
            [&](const std::string&) {
                record();
                ++calls.second;
            },
            &error));
        EXPECT_EQ(lines.count("Token for power notification 'com.example.power': 1"), 1u);
        EXPECT_EQ(lines.count("Token for power notification 'com.example.power': 2"), 1u);

        ASSERT_TRUE(centre.center.postNotificationName("com.example.power"));
        // The first round has to be complete before the next post: with both posts out at once a
        // counter could pass 1 between two polls, and this condition would never hold.
        ASSERT_TRUE(bxtest::waitUntil([&] { return calls.first == 1 && calls.second == 1; }));
        ASSERT_TRUE(centre.center.postNotificationName("com.example.power"));
        ASSERT_TRUE(bxtest::waitUntil([&] { return calls.first == 2 && calls.second == 2; }));
        EXPECT_EQ(lines.count("Received power notification with token 1"), 2u);
        EXPECT_EQ(lines.count("Received power notification with token 2"), 2u);
        // One listener thread calls every handler.
        EXPECT_EQ(lines.count("Power notifications listener thread started."), 1u);
        std::lock_guard lock(mutex);
        EXPECT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    }
    // The destructor stopped the listener.
    EXPECT_EQ(lines.count("Power notifications listener thread done."), 1u);
}

TEST(PowerNotifications, AfterUnregistrationANewChannelServesAndOldTokensFindNoHandler) {
    bxtest::LogLines lines;
    Centre centre;
    Calls calls;
    PowerNotifications notifications(centre.center);
    ASSERT_TRUE(notifications.registerForMachNotification(
        "com.example.old", [&](const std::string&) { ++calls.first; }, nullptr));
    // Waiting for the start makes sure that the unregistration meets a running listener.
    ASSERT_TRUE(bxtest::waitUntil([&] { return lines.count("listener thread started.") == 1; }));
    notifications.unregisterFromMachNotifications();
    // The first listener must be done before the next registration, so that the counts of 1 and 2
    // further down belong to known listeners.
    ASSERT_TRUE(bxtest::waitUntil([&] { return lines.count("listener thread done.") == 1; }));

    ASSERT_TRUE(notifications.registerForMachNotification(
        "com.example.new", [&](const std::string&) { ++calls.second; }, nullptr));
    ASSERT_TRUE(bxtest::waitUntil([&] { return lines.count("listener thread started.") == 2; }));
    // The old name is still received under its token 1, but its handler is gone. Waiting for that
    // log line shows that the post was handled, which gives the later check of a zero count its
    // meaning.
    ASSERT_TRUE(centre.center.postNotificationName("com.example.old"));
    ASSERT_TRUE(bxtest::waitUntil([&] {
        return lines.count("Received power notification with token 1, but no registered handler found!") == 1;
    }));
    ASSERT_TRUE(centre.center.postNotificationName("com.example.new"));
    ASSERT_TRUE(bxtest::waitUntil([&] { return calls.second == 1; }));
    EXPECT_EQ(calls.first, 0);

    // Unregistered with no registration after it: nothing is delivered and nothing is called.
    notifications.unregisterFromMachNotifications();
    ASSERT_TRUE(centre.center.postNotificationName("com.example.new"));
    // The second end of a listener is the point after which the counter is compared; it must still
    // be 1 from the earlier post.
    ASSERT_TRUE(bxtest::waitUntil([&] { return lines.count("listener thread done.") == 2; }));
    EXPECT_EQ(calls.second, 1);
}

TEST(PowerNotifications, RefusedNamesAreErrorsOfTheDomain) {
    Centre centre;
    PowerNotifications notifications(centre.center);
    // An absent and an empty name share a code but differ in the text: the first is shown as
    // '(null)', the second as ''.
    const std::pair<std::optional<std::string>, int64_t> cases[] = {
        {std::nullopt, 22}, {std::string(), 22}, {std::string(300, 'n'), ENAMETOOLONG}};
    for (const auto& [name, code] : cases) {
        ns::ErrorPtr error;
        EXPECT_FALSE(notifications.registerForMachNotification(
            name, [](const std::string&) {}, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "PowerNotifications");
        EXPECT_EQ(error->code(), code);
        EXPECT_EQ(error->localizedDescription(),
                  "Error registering for mach notification '" + name.value_or("(null)") + "'");
    }
    // No error pointer: still refused, nothing else happens.
    EXPECT_FALSE(notifications.registerForMachNotification(std::nullopt, nullptr, nullptr));
}

TEST(PowerNotifications, TheLoginWindowsFiveNotifications) {
    bxtest::LogLines lines;
    Centre centre;
    std::mutex mutex;
    // A multiset, so that a notification delivered twice would count as 2 and not vanish as a
    // duplicate.
    std::multiset<PowerNotificationType> received;
    PowerNotifications notifications(centre.center);
    tidewake::registerForPowerNotifications(notifications, [&](PowerNotificationType type) {
        std::lock_guard lock(mutex);
        received.insert(type);
    });
    // Names are spelled out because their spelling is irregular: "shutdownInitiated" has a capital
    // inside, "restartinitiated" has none, and "logoutcancelled" has a double l where the case
    // name has one.
    const std::map<PowerNotificationType, std::string> names = {
        {PowerNotificationType::logoutInitiated, "com.apple.system.loginwindow.sulogoutinitiated"},
        {PowerNotificationType::restartInitiated, "com.apple.system.loginwindow.restartinitiated"},
        {PowerNotificationType::shutdownInitiated, "com.apple.system.loginwindow.shutdownInitiated"},
        {PowerNotificationType::logoutCanceled, "com.apple.system.loginwindow.logoutcancelled"},
        {PowerNotificationType::logoutPointOfNoReturn, "com.apple.system.loginwindow.logoutNoReturn"}};
    for (const auto& [type, name] : names) {
        EXPECT_EQ(tidewake::notificationName(type), name);
        ASSERT_TRUE(centre.center.postNotificationName(name));
    }
    // Five entries here and a count of one for each type below together rule out both a lost and a
    // doubled notification.
    ASSERT_TRUE(bxtest::waitUntil([&] {
        std::lock_guard lock(mutex);
        return received.size() == 5;
    }));
    for (const auto& [type, name] : names) {
        EXPECT_EQ(received.count(type), 1u) << name;
        EXPECT_EQ(lines.count(std::string(tidewake::caseName(type)) + " (" + name + ")"), 1u) << name;
    }
    EXPECT_EQ(lines.count("logoutCanceled (com.apple.system.loginwindow.logoutcancelled)"), 1u);
}

}  // namespace
