#pragma once

// Waiting on a condition whose check starts programs (the control tool or launchctl inside an installed
// agent's namespace: a sanitized start of tenths of a CPU second each). waitUntil's 20 ms pace would start
// them back to back and keep a core busy for the whole wait; here each check is followed by a pause of twice
// its own length (20 ms to 1 s), so a wait costs at most a third of a core and sees the condition at most a
// second later. For end states only: a state that may last less than a second wants waitUntil.

#include <algorithm>
#include <chrono>
#include <thread>

namespace bxtest {

// True as soon as `condition()` holds; false when it still does not after `timeout`.
template <class Condition>
bool waitUntilPaced(Condition condition, std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        const auto checked = steady_clock::now();
        if (condition()) return true;
        const auto now = steady_clock::now();
        if (now >= deadline) return false;
        const auto pause =
            std::clamp(duration_cast<milliseconds>(now - checked) * 2, milliseconds(20), milliseconds(1000));
        std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
    }
}

}  // namespace bxtest
