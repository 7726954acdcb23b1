// What the data cache tests share: a recording item cache policy, a clock the test sets, a cache on a
// private folder and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Common/AgentKit/managedcontent/DataCache.h"
#include "tests/support/TempDir.h"

namespace mctest {

using ak::ManagedContent::CDataCache;
using ak::ManagedContent::CDataCacheItem;
using ak::ManagedContent::CLockedCacheItem;
using ak::ManagedContent::ItemCacheDetails;
using ItemMetadata = CDataCacheItem::ItemMetadata;
using DataState = CDataCacheItem::DataState;
using LockType = CDataCacheItem::LockType;

// Lets a test set the inputs a cache depends on and read back what it did with them. CacheTest
// owns a temporary folder, a RecordingPolicy and a TestClock, and MakeCache joins the three into a
// CDataCache. The policy and the clock's ticks are shared with that cache, so a test can change
// either after the cache is built. The file helpers look at the disk directly, without going
// through the cache.
constexpr int64_t kSecond = pk::CUtcDateTime::TicksPerSecond;

// Details per identifier (ASCII case ignored), a fallback for all others, failures on demand, and the
// calls counted.
class RecordingPolicy final : public ak::ManagedContent::IItemCachePolicyProvider {
public:
    // Identifiers are normalized here, in Set and in Calls, so a lookup matches whatever case the
    // test or the cache uses.
    qvstd::optional<ItemCacheDetails> GetDetailsForItem(const std::string& itemName) const override {
        std::lock_guard lock(m_mutex);
        ++m_calls[CDataCache::NormalizeItemIdentifier(itemName)];
        ++m_total;
        // Thrown after counting, so a failed lookup still shows up in Calls and TotalCalls.
        if (m_throw) throw std::runtime_error("policy unreadable");
        const auto found = m_details.find(CDataCache::NormalizeItemIdentifier(itemName));
        if (found != m_details.end()) return found->second;
        return m_fallback;
    }

    void Set(const std::string& identifier, int64_t timeToDelete, int64_t timeToLive) {
        std::lock_guard lock(m_mutex);
        m_details[CDataCache::NormalizeItemIdentifier(identifier)] = ItemCacheDetails{timeToDelete, timeToLive};
    }
    // Every identifier not set: these details, or none (the policy no longer knows the item).
    void SetFallback(qvstd::optional<ItemCacheDetails> details) {
        std::lock_guard lock(m_mutex);
        m_fallback = std::move(details);
    }
    void Throw(bool on) {
        std::lock_guard lock(m_mutex);
        m_throw = on;
    }
    size_t Calls(const std::string& identifier) const {
        std::lock_guard lock(m_mutex);
        const auto found = m_calls.find(CDataCache::NormalizeItemIdentifier(identifier));
        return found == m_calls.end() ? 0 : found->second;
    }
    size_t TotalCalls() const {
        std::lock_guard lock(m_mutex);
        return m_total;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, ItemCacheDetails> m_details;
    // Zero for both times means an item never expires but is due for an update check from its
    // modification on. A test that sets no policy therefore loses no item to expiry.
    qvstd::optional<ItemCacheDetails> m_fallback = ItemCacheDetails{0, 0};
    bool m_throw = false;
    // Mutable, like the mutex and the total, because the const lookup has to record itself.
    mutable std::map<std::string, size_t> m_calls;
    mutable size_t m_total = 0;
};

// A clock that stands still until the test moves it.
class TestClock {
public:
    explicit TestClock(const pk::CUtcDateTime& start)
        : m_ticks(std::make_shared<std::atomic<int64_t>>(start.GetTicks())) {}
    ak::ManagedContent::Clock Function() const {
        // The lambda holds its own reference to the ticks, so it sees later Set and Advance calls
        // and stays valid after the TestClock is gone.
        return [ticks = m_ticks] { return pk::CUtcDateTime(ticks->load()); };
    }
    pk::CUtcDateTime Now() const { return pk::CUtcDateTime(m_ticks->load()); }
    void Set(const pk::CUtcDateTime& now) { m_ticks->store(now.GetTicks()); }
    void Advance(int64_t ticks) { m_ticks->fetch_add(ticks); }

private:
    std::shared_ptr<std::atomic<int64_t>> m_ticks;
};

// 2024-03-05T10:11:12.1234567Z
inline pk::CUtcDateTime Instant() { return pk::CUtcDateTime::FromRoundTripString("2024-03-05T10:11:12.1234567Z"); }

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushing forces buffered bytes out, so a failed write throws here instead of going unnoticed
    // in the destructor.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// permission, setuid, setgid and sticky bits; 0 also stands for a path that cannot be examined.
inline unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A dangling symbolic link counts as existing, because lstat does not follow it.
inline bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A cache under a private folder with a recording policy and a test clock.
class CacheTest : public ::testing::Test {
protected:
    CacheTest() : m_clock(Instant()) {}

    // The default policy sets no upper size and no minimum free space, so a sweep has no space
    // goal unless the test asks for one.
    std::unique_ptr<CDataCache> MakeCache(CDataCache::CachePolicy policy = {UINT64_MAX, 0}, bool trace = true) {
        return std::make_unique<CDataCache>(Root(), policy, m_policy, trace, m_clock.Function());
    }
    std::string Root() const { return (m_dir / "cache").string(); }
    std::string Data(const std::string& name) const { return Root() + "/data/" + name; }
    std::string Metadata(const std::string& name) const { return Root() + "/metadata/" + name + ".info"; }
    // A file outside the cache holding the bytes.
    std::string Source(const std::string& bytes) {
        const std::string path = (m_dir / ("source" + std::to_string(m_sources++))).string();
        WriteFile(path, bytes);
        return path;
    }
    // Based on the real clock, not on m_clock: 30 seconds from the moment of the call.
    static pk::CUtcDateTime Far() { return pk::CUtcDateTime::Now() + pk::CUtcDateTime::Ticks(30 * kSecond); }

    bxtest::TempDir m_dir{"mctest"};
    std::shared_ptr<RecordingPolicy> m_policy = std::make_shared<RecordingPolicy>();
    TestClock m_clock;
    int m_sources = 0;
};

}  // namespace mctest
