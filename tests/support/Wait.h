#pragma once

// Waiting for an effect another thread or process brings about: the condition is checked until it holds
// or the deadline passes, never a fixed sleep.

#include <algorithm>
#include <chrono>
#include <thread>

namespace bxtest {

// True as soon as `condition()` holds; false when it still does not after `timeout`. The pause after a check
// doubles from 1 ms up to `maxPause`, and is at least twice the check's own time (up to `maxPause`), so that
// a costly check (a program started, a whole folder listed) keeps at most a third of a core busy.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds maxPause = std::chrono::milliseconds(20)) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + timeout;
    for (auto step = milliseconds(1);; step = std::min(step * 2, maxPause)) {
        const auto checked = steady_clock::now();
        if (condition()) return true;
        const auto now = steady_clock::now();
        if (now >= deadline) return condition();
        std::this_thread::sleep_for(std::min<steady_clock::duration>(
            {std::max<steady_clock::duration>(step, (now - checked) * 2), maxPause, deadline - now}));
    }
}

// A wait whose check starts programs (the control tool or launchctl inside an installed agent's namespace:
// a sanitized start of tenths of a CPU second each), for an end state: seen at most a second late.
template <class Condition>
bool waitUntilPaced(Condition condition, std::chrono::milliseconds timeout) {
    return waitUntil(condition, timeout, std::chrono::seconds(1));
}

// A wait for bulk work whose length depends on the machine's speed and load: true as soon as `done()`
// holds; false only when `progress()` (a count that grows while the work moves) has not changed for `stall`.
// A hang fails as fast as with waitUntil; a slow machine is not mistaken for one.
template <class Done, class Progress>
bool waitWhileProgressing(Done done, Progress progress, std::chrono::milliseconds stall = std::chrono::seconds(10)) {
    for (;;) {
        const auto seen = progress();
        if (waitUntil([&] { return done() || progress() != seen; }, stall)) {
            if (done()) return true;
            continue;
        }
        return done();
    }
}

}  // namespace bxtest
