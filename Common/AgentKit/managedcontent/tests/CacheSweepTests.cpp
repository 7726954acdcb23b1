// The sweep: expired items always, old ones while space is wanted, locked ones skipped, the deadline, the
// goal from the policy and from a small volume.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "Common/AgentKit/managedcontent/tests/CacheDoubles.h"
#include "tests/support/Child.h"
#include "tests/support/TraceLines.h"

namespace mctest {
namespace {

namespace fs = std::filesystem;

// Fills a cache with items of known size and age, sweeps it, and compares the bytes reported as
// freed with the items left and the trace lines. An item's age comes from its modification date
// relative to the test clock, and its expiry from the time to delete set in the policy. The
// fixture tests run in the test process on a temporary folder. The free space goal needs a file
// system of known size, so a child process mounts one and prints its results for the parent to
// check.
constexpr uint64_t kMiB = 1024 * 1024;

class CacheSweep : public CacheTest {
protected:
    // An item with `bytes` of data, last modified `minutesAgo` before the clock's now.
    void Add(CDataCache& cache, const std::string& id, uint64_t bytes, int minutesAgo) {
        // The returned item holds a lock until it goes out of scope at the end of Add. Without
        // that release the sweep would skip it as in use.
        auto item = cache.FindOrCreate(id, "HttpServer", pk::CUtcDateTime::MaxValue());
        cache.UpdateCacheItem(item, std::string("v1"), Source(std::string(bytes, 'd')), true,
                              m_clock.Now() - pk::CUtcDateTime::Ticks(minutesAgo * 60 * kSecond));
    }
    bool Present(const std::string& id) const { return Exists(Metadata(CDataCache::NormalizedItemFilename(id))); }
    // Data and metadata file together, which is what the sweep reports as freed. Call it before
    // the sweep, because file_size throws once the files are gone.
    uint64_t Footprint(const std::string& id) const {
        const std::string name = CDataCache::NormalizedItemFilename(id);
        return fs::file_size(Data(name)) + fs::file_size(Metadata(name));
    }
};

TEST_F(CacheSweep, OnlyExpiredItemsGoWhenNoSpaceIsWanted) {
    auto cache = MakeCache();
    m_policy->Set("old", 10 * 60 * kSecond, 0);    // expired 20 minutes ago
    m_policy->Set("older", 10 * 60 * kSecond, 0);  // expired 30 minutes ago
    // Modified 30 minutes ago with 60 minutes to live on disk, so half its time is left.
    m_policy->Set("fresh", 60 * 60 * kSecond, 0);
    // A time to delete of 0 means no expiry, so even an age of 5000 minutes does not matter.
    m_policy->Set("forever", 0, 0);
    Add(*cache, "old", 100, 30);
    Add(*cache, "older", 100, 40);
    Add(*cache, "fresh", 100, 30);
    Add(*cache, "forever", 100, 5000);
    const uint64_t expected = Footprint("old") + Footprint("older");
    bxtest::TraceLines lines;
    // MaxValue stands for no deadline, which the trace shows as "timeout: none".
    EXPECT_EQ(cache->SweepCache(pk::CUtcDateTime::MaxValue(), 0), expected);
    EXPECT_FALSE(Present("old"));
    EXPECT_FALSE(Present("older"));
    EXPECT_TRUE(Present("fresh"));
    EXPECT_TRUE(Present("forever"));
    EXPECT_EQ(lines.Count("Stopping sweep: no more expired items."), 1u);
    EXPECT_EQ(lines.CountContaining("Starting cache sweep for 0 bytes. Max cache size: 18446744073709551615 bytes"),
              1u);
    EXPECT_EQ(lines.CountContaining("timeout: none"), 1u);
    EXPECT_EQ(lines.CountContaining("Cache sweep done: swept a total of 2 files - " + std::to_string(expected) +
                                    " bytes of disk space freed"),
              1u);
    // The earlier expiry first.
    const auto all = lines.Take();
    // Both start past the last line, so a missing line for 'older' makes the comparison fail
    // instead of passing by chance.
    size_t olderAt = all.size(), oldAt = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].find("Removed item 'older'") != std::string::npos) olderAt = i;
        if (all[i].find("Removed item 'old'") != std::string::npos) oldAt = i;
    }
    EXPECT_LT(olderAt, oldAt);
    // The running total must have been reduced by the removed files, so that it still equals a
    // fresh count from disk.
    EXPECT_EQ(cache->GetTotalCacheSize(), cache->CalculateTotalCacheSize());

    EXPECT_EQ(cache->SweepCache(pk::CUtcDateTime::MaxValue(), 0), 0u) << "nothing left to do";
    EXPECT_TRUE(Present("fresh"));
}

TEST_F(CacheSweep, OverTheMaximumTheOldestGoUntilEnoughIsFreed) {
    auto cache = MakeCache();
    // item0 is 100 minutes old and item14 is 86. The fallback policy gives no expiry, so age alone
    // decides the order.
    for (int i = 0; i < 15; ++i) Add(*cache, "item" + std::to_string(i), kMiB, 100 - i);  // item0 oldest
    const uint64_t total = cache->GetTotalCacheSize();
    // Puts the cache exactly 10 MiB over its maximum. Nine items free 9 MiB plus nine small
    // metadata files, which is too little; the tenth passes the goal, so item10 to item14 stay.
    cache->UpdateCachePolicy({total - 10 * kMiB, 0});
    bxtest::TraceLines lines;
    const uint64_t freed = cache->SweepCache(pk::CUtcDateTime::MaxValue(), 0);
    EXPECT_GE(freed, 10 * kMiB);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(Present("item" + std::to_string(i)), i >= 10) << i;
    EXPECT_EQ(lines.Count("Stopping sweep: enough disk space freed and no more expired items."), 1u);
    EXPECT_EQ(lines.CountContaining("Starting cache sweep for 10485760 bytes."), 1u);
    EXPECT_EQ(lines.CountContaining("Could not free"), 0u);
    EXPECT_EQ(lines.CountContaining("After sweep"), 0u);
    EXPECT_EQ(cache->GetTotalCacheSize(), total - freed);
}

TEST_F(CacheSweep, LockedItemsAreSkippedAndReportedWhenSpaceRunsShort) {
    auto cache = MakeCache();
    Add(*cache, "a", 1000, 30);
    Add(*cache, "b", 1000, 20);
    Add(*cache, "c", 1000, 10);
    // Keeps 'a' locked for the rest of the test, through both sweeps.
    auto held = cache->FindOrCreate("a", "HttpServer", pk::CUtcDateTime::MaxValue());
    const uint64_t bFootprint = Footprint("b");
    bxtest::TraceLines lines;
    // 'a' is the oldest but locked, so the sweep moves on to 'b', whose size already covers the
    // one byte wanted, and 'c' is left alone.
    EXPECT_EQ(cache->SweepCache(pk::CUtcDateTime::MaxValue(), 1), bFootprint);
    EXPECT_EQ(lines.CountContaining("Not sweeping item 'a' (1000 bytes of data), because it is currently in use "
                                    "[identifier: a, version: v1, origin: HttpServer, modificationDate: "),
              1u);
    EXPECT_EQ(lines.CountContaining("Starting cache sweep for 1 bytes (explicitly requested)."), 1u);
    EXPECT_TRUE(Present("a"));
    EXPECT_FALSE(Present("b"));
    EXPECT_TRUE(Present("c"));

    // Only the held item is left besides one that goes: not enough.
    const uint64_t cFootprint = Footprint("c");
    // The goal is 104857600 bytes, but only 'c' can go. The sweep still removes it and returns
    // what it really freed, then traces the shortfall.
    EXPECT_EQ(cache->SweepCache(pk::CUtcDateTime::MaxValue(), 100 * kMiB), cFootprint);
    EXPECT_EQ(lines.Count("Could not free enough disk space: wanted to free 104857600 bytes, actually freed " +
                          std::to_string(cFootprint) + " bytes"),
              1u);
    EXPECT_TRUE(Present("a"));
    EXPECT_TRUE(held.IsLocked());
}

TEST_F(CacheSweep, APassedDeadlineSweepsNothing) {
    auto cache = MakeCache();
    // With no details the item counts as expired, so only the deadline can keep it from being
    // removed.
    m_policy->SetFallback({});
    Add(*cache, "a", 10, 0);
    bxtest::TraceLines lines;
    // The deadline equals the test clock's current instant, so it is already reached when the
    // sweep starts.
    EXPECT_EQ(cache->SweepCache(m_clock.Now(), 0), 0u);
    EXPECT_EQ(lines.Count("Aborting cache sweep, because timeout has been reached. Nothing swept."), 1u);
    EXPECT_EQ(lines.CountContaining("timeout: 2024-03-05T10:11:12.1234567Z"), 1u);
    EXPECT_TRUE(Present("a"));
    // The total covers the whole test, so this also shows that adding an item does not ask the
    // policy.
    EXPECT_EQ(m_policy->TotalCalls(), 0u) << "nothing sorted";
}

TEST_F(CacheSweep, AnUnreadableUnknownItemGoesFirst) {
    auto cache = MakeCache();
    // Leaves 'damaged' without details, which makes it expired. The two readable items get details
    // of their own without an expiry.
    m_policy->SetFallback({});
    m_policy->Set("kept", 0, 0);
    m_policy->Set("older", 0, 0);
    Add(*cache, "older", 100, 5000);
    Add(*cache, "kept", 100, 10);
    // Cut off after the colon, so no identifier can be read from it and the sweep has to work from
    // the file name.
    WriteFile(Metadata("damaged"), "{\"identifier\":");
    WriteFile(Data("damaged"), std::string(300, 'z'));
    // 300 bytes of data and 14 of metadata make 314, taken before the sweep deletes both files.
    const uint64_t damaged = 300 + fs::file_size(Metadata("damaged"));
    WriteFile(Root() + "/metadata/..info", "{");  // names the data folder itself: never an item
    bxtest::TraceLines lines;
    EXPECT_EQ(cache->SweepCache(pk::CUtcDateTime::MaxValue(), 1), damaged);
    EXPECT_FALSE(Exists(Data("damaged")));
    EXPECT_FALSE(Exists(Metadata("damaged")));
    EXPECT_TRUE(Present("older")) << "the expired item already freed the bytes asked for";
    EXPECT_TRUE(Exists(Data(CDataCache::NormalizedItemFilename("older"))));
    EXPECT_TRUE(Exists(Root() + "/metadata/..info"));
    EXPECT_EQ(lines.CountContaining("Removed item 'damaged' - " + std::to_string(damaged) + " bytes freed"), 1u);
}

TEST_F(CacheSweep, ThePolicyIsAskedOncePerItem) {
    auto cache = MakeCache();
    // 7 and 40 share no factor, so the ages are 0 to 39 minutes, once each, in an order unlike the
    // one of insertion: 0, 7, 14, 21, 28, 35, 2 and so on. The sweep has real sorting to do.
    for (int i = 0; i < 40; ++i) Add(*cache, "item" + std::to_string(i), 10, (i * 7) % 40);
    const size_t before = m_policy->TotalCalls();
    cache->SweepCache(pk::CUtcDateTime::MaxValue(), 1);
    // Details must be fetched once and kept for the sort. Asking inside the comparison would push
    // the total above 40 and some items above one call.
    EXPECT_EQ(m_policy->TotalCalls() - before, 40u);
    for (int i = 0; i < 40; ++i) EXPECT_LE(m_policy->Calls("item" + std::to_string(i)), 1u);
}

TEST(CachePolicyFromMegabytes, FiveThousandMebibytes) {
    // 5000 times 1048576 is already more than 32 bits hold, so the product has to be computed in
    // 64 bits. The next line does the same with the largest 32-bit input.
    EXPECT_EQ(CDataCache::MaxCacheSizeFromMegabytes(5000), 5'242'880'000u);
    EXPECT_EQ(CDataCache::MaxCacheSizeFromMegabytes(0xFFFFFFFFu), 0xFFFFFFFFull * 1'048'576u);
}

// In a mount namespace of its own: a cache on a 64 MiB file system holding four 8 MiB items, a minimum
// free space 12 MiB above what is free, and a sweep. Prints the goal that was reached, the items left and
// the free bytes after.
BX_TEST_CHILD(SweepASmallVolume) {
    const std::string mountPoint = arguments.at(0);
    // The mounts below belong to this process's namespace and vanish with it. Codes 10 to 12 mean
    // the setup is not possible here and make the parent skip; 13 and 14 make it fail.
    if (::unshare(CLONE_NEWNS) != 0) return 10;
    // A new namespace can inherit shared propagation. Making the whole tree private first keeps
    // the tmpfs mount from appearing outside the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) return 12;
    auto policy = std::make_shared<RecordingPolicy>();
    TestClock clock(Instant());
    const std::string root = mountPoint + "/cache";
    CDataCache cache(root, {UINT64_MAX, 0}, policy, false, clock.Function());
    for (int i = 0; i < 4; ++i) {
        auto item = cache.FindOrCreate("item" + std::to_string(i), "HttpServer", pk::CUtcDateTime::MaxValue());
        const std::string data = cache.CreateTemporaryDataFilePath(item);
        WriteFile(data, std::string(8 * kMiB, 'x'));
        // item0 is 10 seconds old and item3 is 7, so item0 and item1 are first in line to go.
        cache.UpdateCacheItem(item, {}, data, true, clock.Now() - pk::CUtcDateTime::Ticks((10 - i) * kSecond));
    }
    struct statvfs before {};
    if (::statvfs(root.c_str(), &before) != 0) return 13;
    // f_bavail counts blocks of f_frsize bytes. It is read after the items are written, so their
    // 32 MiB are already taken off.
    const uint64_t available = static_cast<uint64_t>(before.f_bavail) * before.f_frsize;
    // 12 MiB more than is free now: one 8 MiB item is not enough and two give 16 MiB, so two items
    // must go and two stay.
    const uint64_t wanted = available + 12 * kMiB;
    cache.UpdateCachePolicy({UINT64_MAX, wanted});
    const uint64_t freed = cache.SweepCache(pk::CUtcDateTime::MaxValue(), 0);
    struct statvfs after {};
    if (::statvfs(root.c_str(), &after) != 0) return 14;
    std::printf("freed %llu\n", static_cast<unsigned long long>(freed));
    std::printf("left %zu\n", cache.GetAllCacheItems().size());
    // Measured on the file system itself, independent of the byte count the sweep returns.
    std::printf("enough %d\n", static_cast<uint64_t>(after.f_bavail) * after.f_frsize >= wanted ? 1 : 0);
    for (int i = 0; i < 4; ++i)
        std::printf("item%d %d\n", i, fs::exists(root + "/metadata/item" + std::to_string(i) + ".info") ? 1 : 0);
    return 0;
}

TEST(CacheSweepVolume, TheFreeSpaceGoalOnASmallFileSystem) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    bxtest::TempDir tmp("mcsweep");
    fs::create_directories(tmp.path() / "mnt");
    const auto run = bxtest::run(bxtest::Launch::self("SweepASmallVolume", {(tmp.path() / "mnt").string()}));
    // Only a failed namespace or mount skips the test. Any other non-zero status falls through to
    // the assertion, which prints the child's output.
    if (run.status == 10 || run.status == 11 || run.status == 12) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("enough 1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("left 2\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("item0 0\nitem1 0\nitem2 1\nitem3 1\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace mctest
