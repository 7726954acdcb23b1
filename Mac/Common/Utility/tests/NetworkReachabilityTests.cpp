/*
 * Compares NetworkReachability with the network it runs on. The tests that need the path to come
 * and go start a child process with a mode name and match everything it prints; the last one asks
 * an object in this process and compares it with the path monitor functions.
 */
#include "Mac/Common/Utility/NetworkReachability.h"
#include "tests/support/Child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

std::string runChild(const char* mode) {
    // A failing child gets its status appended to the output, so it can match neither an expected
    // text nor "unavailable".
    const auto child = bxtest::run(bxtest::Launch::program(BX_REACHABILITY_CHILD, {mode}));
    return child.status == 0 ? child.out : child.out + "status " + std::to_string(child.status);
}

TEST(NetworkReachability, HandlerAnsweringTrueStopsWatching) {
    auto text = runChild("once");
    if (text == "unavailable\n") GTEST_SKIP() << "no private network namespace can be made here";
    // Not connected before the first satisfied report; called once; the later loss is never seen.
    EXPECT_EQ(text, "connected=0\nhandler 0\nconnected=1\nconnected=1\n");
}

TEST(NetworkReachability, HandlerAnsweringFalseIsCalledAgainAtTheNextSatisfiedReport) {
    auto text = runChild("again");
    if (text == "unavailable\n") GTEST_SKIP() << "no private network namespace can be made here";
    EXPECT_EQ(text, "connected=0\nhandler 0\nconnected=1\nhandler 0\nconnected=1\n");
}

TEST(NetworkReachability, OwnerMayDropTheObjectInsideTheHandler) {
    auto text = runChild("drop");
    if (text == "unavailable\n") GTEST_SKIP() << "no private network namespace can be made here";
    // The child prints "gone" only after its weak pointer has expired.
    EXPECT_EQ(text, "connected=0\nhandler 0\ngone\n");
}

TEST(NetworkReachability, WithoutHandlerKeepsThePathCurrent) {
    auto reachability = NetworkReachability::init();
    // Whatever this machine's network is, the answer agrees with the path monitor's own reading.
    auto expected = sys::evaluatePath(sys::readNetworkSnapshot(), sys::loopbackCountsFromEnvironment());
    bool connected = false;
    // The first report may come late, so a satisfied path gets up to 500 looks 10 ms apart, about
    // 5 seconds.
    for (int i = 0; i < 500 && !connected; ++i) {
        connected = reachability->isConnected();
        // With no usable path there is nothing to wait for, and one reading is enough.
        if (expected.status != sys::Path::Status::satisfied) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(connected, expected.status == sys::Path::Status::satisfied);
    EXPECT_EQ(reachability->isExpensive() && connected, expected.isExpensive);
}

}  // namespace
