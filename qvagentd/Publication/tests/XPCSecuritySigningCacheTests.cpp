// The signature cache on a test clock: keys by type and path, misses that remove stale entries, the expiry
// boundary, replacement and the flushes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "qvagentd/Publication/XPCSecuritySigningCache.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPath = "/usr/local/x/BrellixAgent/bin/qvagentctl";

// Each test gets a fresh fixture, so its cache starts empty and the entry counts are exact. Tests
// move time by changing m_now, never by sleeping.
class SigningCacheTest : public ::testing::Test {
protected:
    std::chrono::system_clock::time_point m_now = std::chrono::system_clock::time_point(1'700'000'000s);
    // The lambda captures the fixture, not a copy of the time, so a later change to m_now is what
    // the cache reads next. Keep m_now declared first: members are initialised in declaration
    // order, and the clock must not read it before it has a value.
    XPCSecuritySigningCache m_cache{[this] { return m_now; }};

    // The verdict of a hit, or nullopt for a miss.
    std::optional<bool> Lookup(const std::string& type, const std::string& id, pid_t pid, uint64_t start = 7,
                               const std::string& path = kPath) {
        bool valid = false;
        // The return value says hit or miss, and the verdict comes back through the pointer.
        // Keeping them apart lets a cached refusal (false) differ from a miss (nullopt) in the
        // expectations.
        if (!m_cache.hasSignatureCachedForPath(path, type, id, pid, start, &valid)) return std::nullopt;
        return valid;
    }
    // Counts what is stored, so a test can tell an entry that was removed from one that merely
    // missed.
    size_t Entries() { return m_cache.validatedSignatures().size(); }
};

TEST_F(SigningCacheTest, TwoTypesOfOnePathAreTwoEntries) {
    m_cache.cacheSignatureForPath(kPath, "agentbinary", "com.x", 10, 7, true);
    m_cache.cacheSignatureForPath(kPath, "engine", "com.x", 10, 7, false);
    EXPECT_EQ(Entries(), 2u);
    EXPECT_EQ(m_cache.validatedSignatures().count(std::string("engine:") + kPath), 1u);
    EXPECT_EQ(Lookup("agentbinary", "com.x", 10), true);
    EXPECT_EQ(Lookup("engine", "com.x", 10), false);  // a cached refusal is a hit
    EXPECT_EQ(Lookup("other", "com.x", 10), std::nullopt);
    // The miss for "other" has a key of its own, so it leaves the two stored entries alone.
    EXPECT_EQ(Entries(), 2u);
}

TEST_F(SigningCacheTest, AnotherProcessOrIdentifierMissesAndRemovesTheEntry) {
    struct Case {
        const char* name;
        pid_t pid;
        uint64_t start;
        const char* id;
    };
    const Case cases[] = {
        {"new pid", 11, 7, "com.x"},
        {"same pid, new start time (pid reused)", 10, 8, "com.x"},
        {"other bundle identifier", 10, 7, "com.y"},
        {"identifier differing in case", 10, 7, "com.X"},
        {"no identifier", 10, 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored anew in each round, because the previous case's miss removed the entry.
        m_cache.cacheSignatureForPath(kPath, "agentbinary", "com.x", 10, 7, true);
        EXPECT_EQ(Lookup("agentbinary", c.id, c.pid, c.start), std::nullopt);
        EXPECT_EQ(Entries(), 0u);
        // Gone: even the original process misses now and is checked again.
        EXPECT_EQ(Lookup("agentbinary", "com.x", 10, 7), std::nullopt);
    }
}

TEST_F(SigningCacheTest, AnEntryAtItsExpiryIsUsedAndOneSecondLaterRemoved) {
    m_cache.cacheSignatureForPath(kPath, "engine", "com.x", 10, 7, true);
    // Exactly the default lifetime: the clock now equals the expiry date, which still counts as
    // valid.
    m_now += 3600s;
    EXPECT_EQ(Lookup("engine", "com.x", 10), true);
    m_now += 1s;
    EXPECT_EQ(Lookup("engine", "com.x", 10), std::nullopt);
    EXPECT_EQ(Entries(), 0u);
}

TEST_F(SigningCacheTest, StoringAgainReplacesTheVerdictAndRestartsTheLifetime) {
    m_cache.cacheSignatureForPath(kPath, "engine", "com.x", 10, 7, true);
    m_now += 3000s;
    m_cache.cacheSignatureForPath(kPath, "engine", "com.x", 10, 7, false);
    m_now += 3000s;  // past the first entry's expiry, within the second's
    // The clock is at 6000 s: the first entry would have ended at 3600 s, the second lasts until
    // 3000 + 3600 = 6600 s.
    EXPECT_EQ(Lookup("engine", "com.x", 10), false);
    EXPECT_EQ(Entries(), 1u);
}

TEST_F(SigningCacheTest, TheLifetimeIsAnHourAndCanBeChanged) {
    EXPECT_EQ(m_cache.cacheLifetime(), 3600.0);
    m_cache.setCacheLifetime(10.5);
    m_cache.cacheSignatureForPath(kPath, "engine", "com.x", 10, 7, true);
    // The lifetime is in seconds and keeps its fraction: 10.5 becomes 10500 ms after the time of
    // storing.
    EXPECT_EQ(m_cache.validatedSignatures().begin()->second.expiryDate, m_now + 10500ms);
}

TEST_F(SigningCacheTest, FlushExpiredKeepsLiveEntriesAndFlushCacheKeepsNone) {
    m_cache.cacheSignatureForPath("/a", "engine", "a", 1, 1, true);
    m_now += 1800s;
    m_cache.cacheSignatureForPath("/b", "engine", "b", 2, 1, true);
    m_now += 1800s;  // "/a" expires exactly now: still valid
    m_cache.flushExpired();
    EXPECT_EQ(Entries(), 2u);
    // At 3601 s "/a" is past its 3600 s expiry, while "/b", stored at 1800 s, lasts until 5400 s.
    m_now += 1s;
    m_cache.flushExpired();
    // An assertion that ends the test on failure, since begin() below must not be dereferenced on
    // an empty map.
    ASSERT_EQ(Entries(), 1u);
    EXPECT_EQ(m_cache.validatedSignatures().begin()->first, "engine:/b");
    m_cache.flushCache();
    EXPECT_EQ(Entries(), 0u);
}

TEST_F(SigningCacheTest, TheKeyIsTypeThenPath) {
    EXPECT_EQ(XPCSecuritySigningCache::keyForPath("/p/q", "engine"), "engine:/p/q");
    // An empty type still leaves the colon in front of the path.
    EXPECT_EQ(XPCSecuritySigningCache::keyForPath("/p/q", ""), ":/p/q");
}

}  // namespace
