/*
 * Sends real signals to the test process and puts one Atomic string under load from several
 * threads. The signal test polls atomic counters after each kill, as a handler may run later than
 * the call returns. The Atomic test has one writer and four readers, which check every value they
 * get for being whole and for not being older than the one before.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Tidewake/Shared/Atomic.h"
#include "Tidewake/Shared/SignalHandlers.h"
#include "tests/support/LogLines.h"
#include "tests/support/Wait.h"

namespace {

TEST(SignalHandlers, ASignalCallsItsHandlersInsteadOfEndingTheProcess) {
    bxtest::LogLines lines;
    tidewake::SignalHandlers handlers;
    std::atomic<int> first{0}, second{0};
    // Must come before the kill: the default action of SIGHUP ends the process.
    handlers.installHandler(SIGHUP, "HUP", [&] { ++first; });
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(bxtest::waitUntil([&] { return first == 1; }));
    EXPECT_EQ(lines.count("Got a HUP signal"), 1u);

    // A second handler of the same signal: both run.
    handlers.installHandler(SIGHUP, "HUP again", [&] { ++second; });
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    // The first counter reaches 2 because the new handler is added to the earlier one and does not
    // replace it.
    ASSERT_TRUE(bxtest::waitUntil([&] { return first == 2 && second == 1; }));
    EXPECT_EQ(lines.count("Got a HUP again signal"), 1u);

    // Another signal of another handler stays apart.
    std::atomic<int> terminated{0};
    handlers.installHandler(SIGTERM, "TERM", [&] { ++terminated; });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(bxtest::waitUntil([&] { return terminated == 1; }));
    EXPECT_EQ(first, 2);
    EXPECT_EQ(lines.count("Got a TERM signal"), 1u);
}

TEST(Atomic, WritesAreSeenByLaterReadsUnderConcurrentReaders) {
    tidewake::Atomic<std::string> value("0");
    EXPECT_NE(value.label().find("com.brellix.app.atomic.SignalsAndAtomicTests.cpp."), std::string::npos)
        << value.label();
    constexpr int kWrites = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, backwards{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            // Starts at the number in the initial value "0", so the first read cannot count as a
            // step back.
            int last = 0;
            while (!done) {
                const std::string seen = value.get();
                // Every value written is a number followed by as many 'x' as its last digit.
                const auto digits = seen.find_first_not_of("0123456789");
                const int number = std::stoi(seen.substr(0, digits));
                // The write for 123 is "123xxx": three characters follow the digits, and 123 % 10
                // is 3. For 120 there is no 'x', the search finds nothing, substr takes the whole
                // text and the rest is 0. A mix of two writes would break this match.
                if (seen.size() - seen.substr(0, digits).size() != std::size_t(number % 10)) ++torn;
                // Equal numbers are fine, since a reader may see one value many times.
                if (number < last) ++backwards;
                last = number;
            }
        });
    for (int i = 1; i <= kWrites; ++i) {
        value.set(std::to_string(i) + std::string(i % 10, 'x'));
        // A write is seen by the writer's next read at once.
        if (i % 1000 == 0) {
            EXPECT_EQ(value.get(), std::to_string(i) + std::string(i % 10, 'x'));
        }
    }
    done = true;
    // The joins come before the counters are judged, so no reader can still add to them.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(value.exchange("taken"), std::to_string(kWrites));
    EXPECT_EQ(value.get(), "taken");
}

}  // namespace
