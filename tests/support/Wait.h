#pragma once

// Waiting for an effect another thread or process brings about: the condition is checked until it holds
// or the deadline passes, never a fixed sleep.

#include <chrono>
#include <thread>

namespace bxtest {

// True as soon as `condition()` holds; false when it still does not after `timeout`.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto step = std::chrono::milliseconds(1);; step = std::min(step * 2, std::chrono::milliseconds(20))) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(step);
    }
}

}  // namespace bxtest
