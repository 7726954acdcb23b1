#pragma once
// The system's semaphore: a counter guarded by a mutex, with a condition variable for its waiters. Whatever
// one thread wrote before release is seen by the thread that acquires after it.

#include <condition_variable>
#include <mutex>

namespace qvstd {

class binary_semaphore {
public:
    explicit binary_semaphore(unsigned count = 0) : m_count(count) {}
    binary_semaphore(const binary_semaphore&) = delete;
    binary_semaphore& operator=(const binary_semaphore&) = delete;

    // Waits, without a time limit, until the counter is above zero, then takes one.
    void acquire() {
        std::unique_lock lock(m_mutex);
        m_available.wait(lock, [this] { return m_count > 0; });
        --m_count;
    }

    void release() {
        {
            std::lock_guard lock(m_mutex);
            ++m_count;
        }
        m_available.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_available;
    unsigned m_count;
};

}  // namespace qvstd
