#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Common/PlatformKit/core/BinarySemaphore.h"

namespace {

TEST(BinarySemaphore, ReleasesAreCountedSoNoneIsLost) {
    qvstd::binary_semaphore semaphore;
    semaphore.release();
    semaphore.release();
    semaphore.acquire();
    semaphore.acquire();  // a second release before any wait is not folded into the first

    qvstd::binary_semaphore started(1);
    started.acquire();  // an initial count is taken without waiting
}

TEST(BinarySemaphore, AcquireWaitsForTheReleaseAndSeesWhatWasWrittenBeforeIt) {
    qvstd::binary_semaphore semaphore;
    std::vector<int> results;
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        semaphore.acquire();
        acquired = true;
        EXPECT_EQ(results, (std::vector<int>{1, 2, 3}));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired);
    results = {1, 2, 3};
    semaphore.release();
    waiter.join();
    EXPECT_TRUE(acquired);
}

}  // namespace
