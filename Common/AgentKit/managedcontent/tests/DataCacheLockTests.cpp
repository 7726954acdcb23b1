// The per-item reader/writer locks: grants, deadlines, writer precedence, refusals, temporary files of a
// write lock, the locked item object, and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "Common/AgentKit/managedcontent/tests/CacheDoubles.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/TraceLines.h"

namespace mctest {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Checks the item locks of CDataCache against real time: TryLockItem with a deadline, UnlockItem,
// and the CLockedCacheItem from FindOrCreate, which carries a write lock and releases it when it
// goes. Each test builds its own cache over the fixture's root and reads the outcome from return
// values, from refusal messages and from trace lines caught by TraceLines, so the wording of those
// lines is part of the contract. Time bounds rest on a waiter that polls about every 100 ms. A
// lock taken by hand needs its own unlock, since nothing else gives it back.
const pk::CUtcDateTime kNoWait = pk::CUtcDateTime::MinValue();

// Lock waits measure real time: the cache reads the system clock here.
class DataCacheLocks : public CacheTest {
protected:
    std::unique_ptr<CDataCache> MakeLiveCache() {
        return std::make_unique<CDataCache>(Root(), CDataCache::CachePolicy{UINT64_MAX, 0}, m_policy, true,
                                            ak::ManagedContent::SystemClock());
    }
    // A tick is 100 ns, so a millisecond is 10'000 of them: In(1000ms) lies 10,000,000 ticks
    // ahead. A negative span gives a deadline already past, as In(-3600s) does.
    static pk::CUtcDateTime In(std::chrono::milliseconds span) {
        return pk::CUtcDateTime::Now() + pk::CUtcDateTime::Ticks(span.count() * 10'000);
    }
    // Returns the message of the refusal, or "(no failure)" when the body returns normally, so a
    // missing refusal shows up as a plain string mismatch. An exception of another type is not
    // caught here and fails the test.
    static std::string Refusal(const std::function<void()>& body) {
        try {
            body();
        } catch (const pk::CInvalidOperationException& error) {
            // The cast compares bit patterns: 0x80131509 is above INT32_MAX, so held as a signed
            // 32-bit code it would be negative.
            EXPECT_EQ(static_cast<uint32_t>(error.GetErrorCode()), 0x80131509u);
            return error.GetErrorMessage();
        }
        return "(no failure)";
    }
};

TEST_F(DataCacheLocks, AFreeItemIsGrantedEvenPastItsDeadline) {
    auto cache = MakeLiveCache();
    EXPECT_TRUE(cache->TryLockItem("a", LockType::Write, kNoWait));
    // The deadline passed an hour ago and the lock is still granted: a deadline matters only once
    // the item turns out to be taken.
    EXPECT_TRUE(cache->TryLockItem("b", LockType::Write, In(-3600s)));
    EXPECT_TRUE(cache->TryLockItem("c", LockType::Read, kNoWait));
    EXPECT_TRUE(cache->TryLockItem("c", LockType::Read, kNoWait)) << "readers share";
    EXPECT_FALSE(cache->TryLockItem("c", LockType::Write, kNoWait));
    EXPECT_FALSE(cache->TryLockItem("a", LockType::Read, kNoWait));
    for (const char* id : {"a", "b"}) cache->UnlockItem(id, LockType::Write);
    // Read grants are counted, so the two readers of "c" need two unlocks.
    cache->UnlockItem("c", LockType::Read);
    cache->UnlockItem("c", LockType::Read);
}

TEST_F(DataCacheLocks, NoWaitOnAReadLockedItemFailsAtOnceAndLeavesNoMark) {
    auto cache = MakeLiveCache();
    ASSERT_TRUE(cache->TryLockItem("item", LockType::Read, kNoWait));
    bxtest::TraceLines lines;
    const auto start = SteadyClock::now();
    EXPECT_FALSE(cache->TryLockItem("item", LockType::Write, kNoWait));
    EXPECT_LT(SteadyClock::now() - start, 90ms) << "less than one poll";
    // A request without waiting is traced as "Failed to"; one that waited in vain is traced as
    // "Timeout waiting to", as the next test shows.
    EXPECT_EQ(lines.Count("Failed to write lock item 'item': no writer and 1 readers"), 1u);
    EXPECT_TRUE(cache->TryLockItem("item", LockType::Read, kNoWait)) << "no pending writer holds readers back";
    cache->UnlockItem("item", LockType::Read);
    cache->UnlockItem("item", LockType::Read);
}

TEST_F(DataCacheLocks, AWriterWaitsForItsDeadlinePollingTenTimesASecond) {
    auto cache = MakeLiveCache();
    ASSERT_TRUE(cache->TryLockItem("item", LockType::Write, kNoWait));
    bxtest::TraceLines lines;
    const auto start = SteadyClock::now();
    // The same thread already holds the write lock, under another case of the name. The lock is
    // not re-entrant, so this call waits out its whole second. The trace lines quote the
    // identifier as this caller spelled it.
    EXPECT_FALSE(cache->TryLockItem("ITEM", LockType::Write, In(1000ms)));
    const auto waited = SteadyClock::now() - start;
    // The deadline is on the system clock and the wait is measured on the steady clock, so the
    // lower bound leaves 50 ms of slack.
    EXPECT_GE(waited, 950ms);
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(lines.Count("Timeout waiting to write lock item 'ITEM': one writer and 0 readers"), 1u);
    // Counted once although about ten polls fit in the second: the wait is traced when it begins,
    // not at each poll.
    EXPECT_EQ(lines.CountContaining("Waiting to write lock item 'ITEM' until 20"), 1u);
    EXPECT_EQ(lines.CountContaining("with pending lock Id "), 1u);
    // The mark the waiter put down went with it: a reader is held back only by the writer that holds.
    cache->UnlockItem("item", LockType::Write);
    EXPECT_TRUE(cache->TryLockItem("item", LockType::Read, kNoWait));
    cache->UnlockItem("item", LockType::Read);
}

TEST_F(DataCacheLocks, AWaitingWriterGoesBeforeNewReaders) {
    auto cache = MakeLiveCache();
    ASSERT_TRUE(cache->TryLockItem("item", LockType::Read, kNoWait));
    ASSERT_TRUE(cache->TryLockItem("item", LockType::Read, kNoWait));

    std::atomic<bool> writerHolds{false};
    // These are plain values, written by the two threads and read here only after both joins,
    // which order the accesses. writerHolds is atomic because the reader thread may look at it
    // while the writer runs.
    SteadyClock::time_point writerGranted, readerGranted, writerReleased;
    std::thread writer([&] {
        EXPECT_TRUE(cache->TryLockItem("item", LockType::Write, In(10s)));
        writerGranted = SteadyClock::now();
        writerHolds = true;
        std::this_thread::sleep_for(300ms);
        // The flag is cleared and the time taken before the unlock. In the other order a reader
        // granted at that instant could still see the flag set, or a grant time earlier than
        // writerReleased.
        writerHolds = false;
        writerReleased = SteadyClock::now();
        cache->UnlockItem("item", LockType::Write);
    });
    // Nobody holds the item for writing, so a reader refused at once is held back by the pending writer.
    bool heldBack = false;
    // Probes with reads that do not wait until one is refused. A granted probe is given back at
    // once, so the count returns to the two readers taken above and the pause lets the writer
    // thread get as far as waiting.
    for (const auto since = SteadyClock::now(); !heldBack && SteadyClock::now() - since < 10s;) {
        heldBack = !cache->TryLockItem("item", LockType::Read, kNoWait);
        if (!heldBack) {
            cache->UnlockItem("item", LockType::Read);
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(heldBack) << "the writer never waited";
    // Gives back one of the two read locks. The pause after it is longer than one poll, so the
    // writer looks again while a reader remains and has to go on waiting.
    cache->UnlockItem("item", LockType::Read);
    std::this_thread::sleep_for(150ms);
    std::thread reader([&] {
        EXPECT_TRUE(cache->TryLockItem("item", LockType::Read, In(10s)));
        readerGranted = SteadyClock::now();
        EXPECT_FALSE(writerHolds.load());
        cache->UnlockItem("item", LockType::Read);
    });
    // Gives the reader time to start waiting, so that writer and reader are both in line when the
    // last read lock goes.
    std::this_thread::sleep_for(50ms);
    const auto lastUnlock = SteadyClock::now();
    cache->UnlockItem("item", LockType::Read);
    writer.join();
    reader.join();
    EXPECT_LT(writerGranted - lastUnlock, 600ms) << "the next poll takes it (100 ms, more under load)";
    EXPECT_GE(readerGranted, writerReleased);
}

TEST_F(DataCacheLocks, UnlocksThatHoldNothingAreRefused) {
    auto cache = MakeLiveCache();
    bxtest::TraceLines lines;
    EXPECT_EQ(Refusal([&] { cache->UnlockItem("never", LockType::Write); }), "item not locked");
    EXPECT_EQ(lines.Count("Trying to write unlock cache item 'never', which is not locked at all."), 1u);

    ASSERT_TRUE(cache->TryLockItem("w", LockType::Write, kNoWait));
    // The entry exists here but has no readers, so the refusal names the missing kind of lock;
    // "item not locked" is kept for an item without an entry.
    EXPECT_EQ(Refusal([&] { cache->UnlockItem("w", LockType::Read); }), "item not read locked");
    EXPECT_EQ(lines.Count("Trying to read unlock cache item 'w', which is not read locked."), 1u);
    cache->UnlockItem("W", LockType::Write);

    // A failed write request leaves the entry as it was; a write unlock of it is refused and changes nothing.
    ASSERT_TRUE(cache->TryLockItem("r", LockType::Read, kNoWait));
    EXPECT_FALSE(cache->TryLockItem("r", LockType::Write, kNoWait));
    EXPECT_EQ(Refusal([&] { cache->UnlockItem("r", LockType::Write); }), "item not write locked");
    EXPECT_EQ(lines.Count("Trying to write unlock cache item 'r', which is not write locked."), 1u);
    cache->UnlockItem("r", LockType::Read);
    EXPECT_EQ(Refusal([&] { cache->UnlockItem("r", LockType::Read); }), "item not locked")
        << "the last lock dropped it";
}

TEST_F(DataCacheLocks, AWriteUnlockDeletesItsTemporaryDataFiles) {
    auto cache = MakeLiveCache();
    auto item = cache->FindOrCreate("item", "HttpServer", In(5s));
    const std::string one = cache->CreateTemporaryDataFilePath(item);
    const std::string two = cache->CreateTemporaryDataFilePath(item);
    EXPECT_NE(one, two);
    WriteFile(two, "partial download");
    // Nothing was written to `one`, so its presence shows that the call creates the file and does
    // not merely choose a name.
    ASSERT_TRUE(Exists(one) && Exists(two));
    bxtest::TraceLines lines;
    item.Unlock();
    EXPECT_FALSE(Exists(one));
    EXPECT_FALSE(Exists(two));
    EXPECT_EQ(lines.CountContaining("Unlocked item 'item' for writing -> last lock [writeLock = false, "), 1u);
    EXPECT_EQ(Refusal([&] { cache->UnlockItem("item", LockType::Write); }), "item not locked");
}

TEST_F(DataCacheLocks, TheLockedItemReleasesOnceWhoeverHoldsIt) {
    auto cache = MakeLiveCache();
    bxtest::TraceLines lines;
    {
        auto first = cache->FindOrCreate("item", "HttpServer", In(5s));
        {
            CLockedCacheItem second(std::move(first));
            EXPECT_FALSE(first.IsLocked());  // NOLINT(bugprone-use-after-move)
            EXPECT_TRUE(second.IsLocked());
            EXPECT_EQ(second.GetMetadata().identifier, "item");
        }
        EXPECT_TRUE(cache->TryLockItem("item", LockType::Write, kNoWait)) << "the moved-to object released it";
        // Given back while `first` is still alive. Were `first` to release again on leaving its
        // scope, it would find no lock, and the refusal would be traced and counted below.
        cache->UnlockItem("item", LockType::Write);
    }
    EXPECT_TRUE(cache->TryLockItem("item", LockType::Write, kNoWait)) << "the moved-from object released nothing";
    cache->UnlockItem("item", LockType::Write);
    {
        auto item = cache->FindOrCreate("item", "HttpServer", In(5s));
        item.Unlock();
        item.Unlock();
    }
    EXPECT_EQ(lines.CountContaining("which is not"), 0u) << "no unlock beyond the one";
    EXPECT_EQ(lines.CountContaining("Error trying to"), 0u);

    // A release that fails stays in place and is traced when the object goes.
    {
        int calls = 0;
        ItemMetadata metadata;
        metadata.identifier = "x";
        // The release callback throws. Unlock passes the exception on and leaves the object
        // locked, so its destructor tries again; there the error is traced, since an exception
        // leaving a destructor would end the process.
        CLockedCacheItem failing(CDataCacheItem(metadata, "", m_policy), LockType::Read, [&](const CDataCacheItem&) {
            ++calls;
            throw pk::CInvalidOperationException("cannot", "test", __FILE__, __LINE__);
        });
        EXPECT_THROW(failing.Unlock(), pk::CInvalidOperationException);
        EXPECT_TRUE(failing.IsLocked());
        (void)calls;
    }
    EXPECT_EQ(lines.Count("Error trying to read unlock cache item 'x': cannot"), 1u);
}

TEST_F(DataCacheLocks, KeysIgnoreAsciiCaseOnly) {
    auto cache = MakeLiveCache();
    ASSERT_TRUE(cache->TryLockItem("ABC", LockType::Write, kNoWait));
    EXPECT_FALSE(cache->TryLockItem("abc", LockType::Write, kNoWait));
    // In UTF-8 these two letters differ in their second byte, 0x89 against 0xA9. ASCII folding
    // leaves both alone, so the keys stay distinct.
    ASSERT_TRUE(cache->TryLockItem("\xC3\x89", LockType::Write, kNoWait));
    EXPECT_TRUE(cache->TryLockItem("\xC3\xA9", LockType::Write, kNoWait)) << "É and é are two items";
    for (const char* id : {"aBc", "\xC3\x89", "\xC3\xA9"}) cache->UnlockItem(id, LockType::Write);
}

TEST_F(DataCacheLocks, SixteenThreadsKeepWritersAloneAndReadersAmongThemselves) {
    auto cache = MakeLiveCache();
    const char* ids[] = {"A", "b", "C", "d"};
    struct Guard {
        std::atomic<int> writers{0};
        std::atomic<int> readers{0};
    };
    Guard guards[4];
    std::atomic<int> violations{0};
    std::atomic<int> updates{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                // The sum t + i picks the item by its remainder mod 4 and a read by divisibility
                // by 3. Six consecutive sums hold two multiples of 3, so 16 threads make 32 reads
                // and 64 updates. Sums 3, 6, 9 and 12 read items 3, 2, 1 and 0, so each item sees
                // readers as well as writers.
                const int which = (t + i) % 4;
                Guard& guard = guards[which];
                if ((t + i) % 3 == 0) {
                    if (!cache->TryLockItem(ids[which], LockType::Read, In(20s))) {
                        ++violations;
                        continue;
                    }
                    ++guard.readers;
                    if (guard.writers.load() != 0) ++violations;
                    std::this_thread::sleep_for(2ms);
                    --guard.readers;
                    cache->UnlockItem(ids[which], LockType::Read);
                    continue;
                }
                auto item = cache->FindOrCreate(ids[which], "HttpServer", In(20s));
                // Writers raise their own counter and then look at the readers'; readers do the
                // mirror image. With sequentially consistent atomics, at least one side of an
                // overlap sees the other. Counters go up after the grant and down before the
                // release, so a proper hand-over is not counted as a violation.
                if (++guard.writers != 1 || guard.readers.load() != 0) ++violations;
                const std::string data = cache->CreateTemporaryDataFilePath(item);
                // Sizes run from 100 to 115 bytes by thread, so replacing another thread's data
                // changes the total, and a lost adjustment would show in the comparison at the
                // end.
                WriteFile(data, std::string(100 + t, 'x'));
                cache->UpdateCacheItem(item, std::to_string(t), data, true, pk::CUtcDateTime::Now());
                ++updates;
                --guard.writers;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(updates.load(), 0);
    EXPECT_EQ(cache->GetTotalCacheSize(), cache->CalculateTotalCacheSize());
    // Granted without waiting only if no thread left a lock or a pending mark behind.
    for (const char* id : ids) EXPECT_TRUE(cache->TryLockItem(id, LockType::Write, kNoWait)) << id;
}

}  // namespace
}  // namespace mctest
