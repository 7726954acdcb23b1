/*
 * Checks how the state of the network is judged and how a monitor reports it. evaluatePath turns a
 * snapshot of links, addresses and routes into a status and an expensive flag, and the first test
 * drives it with snapshots built by hand. The second reads the real machine and waits for the
 * monitor's first report on its queue. The last two need a private network namespace, so they run
 * a child program, compare its output and skip where no namespace can be made.
 */
#include "Frameworks/System/PathMonitor.h"
#include "tests/support/Child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

using Snapshot = sys::NetworkSnapshot;
using Status = sys::Path::Status;

// IFF_UP says that the interface is switched on, IFF_RUNNING that it is operational. One case
// passes IFF_UP alone and must not be satisfied.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// Builds a machine with a running loopback link, index 1, and eth0, index 2, which gets the given
// flags and address scope. A /24 route through eth0 is present in either case; the default route
// is the one with prefix length 0.
Snapshot machine(unsigned ethFlags, unsigned ethScope, bool defaultRoute, bool wwan = false) {
    Snapshot s;
    s.links = {{1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, false}, {2, "eth0", ethFlags, wwan}};
    s.addresses = {{1, AF_INET, RT_SCOPE_HOST}, {2, AF_INET, ethScope}};
    s.routes = {{AF_INET, RT_TABLE_MAIN, RTN_UNICAST, 24, {2}}};
    if (defaultRoute) s.routes.push_back({AF_INET, RT_TABLE_MAIN, RTN_UNICAST, 0, {2}});
    return s;
}

TEST(PathMonitor, EvaluatesSnapshots) {
    struct Case {
        const char* what;
        Snapshot snapshot;
        bool loopback;
        Status status;
        bool expensive;
    };
    // IPv4 has an address but no default route, so only the IPv6 pair can satisfy this one.
    Snapshot v6Only = machine(kUp, RT_SCOPE_UNIVERSE, false);
    v6Only.addresses.push_back({2, AF_INET6, RT_SCOPE_UNIVERSE});
    v6Only.routes.push_back({AF_INET6, RT_TABLE_MAIN, RTN_UNICAST, 0, {2}});
    // IPv6 has a default route but no address, and IPv4 has no default route and only a link-local
    // address, so neither family is complete.
    Snapshot linkLocalV6 = machine(kUp, RT_SCOPE_LINK, false);
    linkLocalV6.routes.push_back({AF_INET6, RT_TABLE_MAIN, RTN_UNICAST, 0, {2}});
    Snapshot otherTable = machine(kUp, RT_SCOPE_UNIVERSE, false);
    otherTable.routes.push_back({AF_INET, 100, RTN_UNICAST, 0, {2}});
    // Index 7 belongs to no link in the snapshot; the second hop, through eth0, is enough.
    Snapshot multipath = machine(kUp, RT_SCOPE_UNIVERSE, false);
    multipath.routes.push_back({AF_INET, RT_TABLE_MAIN, RTN_UNICAST, 0, {7, 2}});
    // IFF_UP is missing, so even with the switch there is no usable loopback to count.
    Snapshot onlyLoopbackDown;
    onlyLoopbackDown.links = {{1, "lo", IFF_LOOPBACK, false}};
    onlyLoopbackDown.addresses = {{1, AF_INET, RT_SCOPE_HOST}};

    // Flags of 0 mean that eth0 is down. In the two loopback-alone cases this leaves only lo up,
    // and the third field decides whether it counts.
    const Case cases[] = {
        {"up, global address, default route", machine(kUp, RT_SCOPE_UNIVERSE, true), false, Status::satisfied, false},
        {"no default route", machine(kUp, RT_SCOPE_UNIVERSE, false), false, Status::unsatisfied, false},
        {"interface down", machine(0, RT_SCOPE_UNIVERSE, true), false, Status::unsatisfied, false},
        {"up without carrier", machine(IFF_UP, RT_SCOPE_UNIVERSE, true), false, Status::unsatisfied, false},
        {"only a link-local address", machine(kUp, RT_SCOPE_LINK, true), false, Status::unsatisfied, false},
        {"default route of the other family", linkLocalV6, false, Status::unsatisfied, false},
        {"IPv6 default route and address", v6Only, false, Status::satisfied, false},
        {"default route in another table", otherTable, false, Status::unsatisfied, false},
        {"multipath default route", multipath, false, Status::satisfied, false},
        {"mobile broadband only", machine(kUp, RT_SCOPE_UNIVERSE, true, true), false, Status::satisfied, true},
        {"loopback alone without the switch", machine(0, RT_SCOPE_UNIVERSE, false), false, Status::unsatisfied, false},
        {"loopback alone with the switch", machine(0, RT_SCOPE_UNIVERSE, false), true, Status::satisfied, false},
        {"loopback down with the switch", onlyLoopbackDown, true, Status::unsatisfied, false},
    };
    for (const auto& c : cases) {
        auto path = sys::evaluatePath(c.snapshot, c.loopback);
        EXPECT_EQ(path.status, c.status) << c.what;
        EXPECT_EQ(path.isExpensive, c.expensive) << c.what;
    }
}

TEST(PathMonitor, ReadsTheMachinesNetworkAndReportsOnStart) {
    auto snapshot = sys::readNetworkSnapshot();
    bool hasLoopback = false;
    for (const auto& link : snapshot.links) hasLoopback = hasLoopback || (link.flags & IFF_LOOPBACK);
    EXPECT_TRUE(hasLoopback);

    // Declared before the monitor and so destroyed after it, because the handler refers to them
    // from the queue.
    std::mutex mutex;
    std::condition_variable cv;
    int reports = 0;
    auto monitor = sys::PathMonitor::create();
    EXPECT_FALSE(monitor->currentPath());
    monitor->setPathUpdateHandler([&](const sys::Path&) {
        std::lock_guard lock(mutex);
        ++reports;
        cv.notify_all();
    });
    monitor->start(dispatch::Queue::createSerial("com.example.path"));
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so a report that came in before this line is not
    // missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return reports >= 1; }));
    // Released so that a further report cannot block in the handler while the test goes on.
    lock.unlock();
    auto current = monitor->currentPath();
    ASSERT_TRUE(current);
    // The machine's real status is not known in advance, so the expected path is evaluated afresh
    // with the loopback setting from the same environment.
    EXPECT_EQ(*current, sys::evaluatePath(sys::readNetworkSnapshot(), sys::loopbackCountsFromEnvironment()));
    monitor->cancel();
}

// Runs the namespace child with or without the loopback switch and returns what it printed.
std::string runNetnsChild(bool loopbackSwitch) {
    // The variable is either set or removed explicitly, so a value in the environment of the test
    // run cannot decide the result.
    auto launch = bxtest::Launch::program(BX_NETNS_CHILD);
    if (loopbackSwitch)
        launch.set("BX_PATH_MONITOR_LOOPBACK", "1");
    else
        launch.unset("BX_PATH_MONITOR_LOOPBACK");
    const auto child = bxtest::run(launch);
    // A failed child gets its status added to the text, which breaks the comparison and shows up
    // in the failure message.
    return child.status == 0 ? child.out : child.out + "status " + std::to_string(child.status);
}

TEST(PathMonitor, LoopbackCountsInAPrivateNamespaceOnlyWithTheSwitch) {
    auto with = runNetnsChild(true);
    if (with == "unavailable\n") GTEST_SKIP() << "no private network namespace can be made here";
    // With the switch the child reports a move from unsatisfied to satisfied; without it, no
    // change follows the first line.
    EXPECT_EQ(with, "unsatisfied\nsatisfied\n");
    EXPECT_EQ(runNetnsChild(false), "unsatisfied\nno change\n");
}

// A keeper of host facts hears of an interface change and of a new host name at its next question, and of
// nothing when nothing changed (a private namespace: no other process changes anything there).
TEST(HostChanges, AnswersTrueOnceForEachChangeOfInterfacesOrHostName) {
    const auto child = bxtest::run(bxtest::Launch::program(BX_NETNS_CHILD, {"host-changes"}));
    if (child.out == "unavailable\n") GTEST_SKIP() << "no private network namespace can be made here";
    ASSERT_EQ(child.status, 0) << child.out;
    // Each 1 is followed by a 0: a change is answered once, and the next question gets no for an
    // answer.
    EXPECT_EQ(child.out, "101010\n");
}

}  // namespace
