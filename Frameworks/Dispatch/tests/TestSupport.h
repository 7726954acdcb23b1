/*
 * Lets a test block until handlers on other threads have run, with a timeout so that a missing
 * call fails instead of hanging.
 */
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dispatch::testsupport {

// Waits for `count` arrivals or a timeout; returns whether all arrived.
class Latch {
public:
    explicit Latch(int count) : count_(count) {}
    void arrive() {
        std::lock_guard lock(m_);
        // Extra arrivals take the count below zero and leave the latch open, so a repeating
        // handler may keep calling.
        if (--count_ <= 0) cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
    }
    int remaining() {
        std::lock_guard lock(m_);
        return count_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_;
};

}  // namespace dispatch::testsupport
