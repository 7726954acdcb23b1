// The cache's global limits and the item cache policy over a configuration provider the test sets: the
// "no policy" value, the free space kept on a volume (a small file system in a mount namespace of its own,
// an empty path, a path on no volume), and the lifetimes of items named by content id.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "Common/AgentKit/managedcontent/ManagedContentSettings.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/Child.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceLines.h"

namespace managed_content_settings_tests {
namespace {

namespace fs = std::filesystem;
using ak::ManagedContent::CGlobalCachePolicy;
using ak::ManagedContent::CItemCachePolicyProvider;
using ak::ManagedContent::ConfigProvider;
using ak::policy::CManagedContentSource;
using ak::policy::ManagedContentSourceType;

// Lifetimes are counted in 100-nanosecond ticks, ten million to the second, so an hour is 3600 *
// kSecond = 36'000'000'000.
constexpr int64_t kSecond = 10'000'000;
// What GetMinFreeDiskSpace answers for an empty path, whatever the percentage: 1024 * 1024 * 1024
// bytes.
constexpr uint64_t kGiB = 1'073'741'824;
// Has letters in upper case on purpose, so a lookup by the lower-cased text proves that case plays
// no part. Limits() also uses it as the policy id.
constexpr const char* kContent = "0A1B2C3D-0000-4000-8000-00000000ABCD";

CManagedContentSource Source(const std::string& id, int64_t timeToLive, int64_t timeToDelete) {
    return CManagedContentSource(ManagedContentSourceType::Http, pk::CGuid(id), pk::CUrl("https://c.example.com/x"),
                                 timeToLive, timeToDelete, {});
}

// Only the percentage matters to the free space tests. The id is set so that GetPolicyId() has a
// value.
CGlobalCachePolicy Limits(uint32_t percent) {
    CGlobalCachePolicy policy;
    policy.policyId = pk::CGuid(kContent);
    policy.policyVersion = 3;
    policy.maxCacheSizeMB = 5000;
    policy.minimumPercentDiskFree = percent;
    return policy;
}

// Sources by content id, changed by the test between calls; or a failure of the kind asked for.
class TestConfig final : public ConfigProvider {
public:
    // Standard throws a platform exception, which the provider turns into "no details"; Other
    // throws a plain int, which has no std::exception base and so passes through the provider to
    // the caller.
    enum class Failure { None, Standard, Other };

    qvstd::optional<CGlobalCachePolicy> GetSettings() const override { return {}; }
    qvstd::optional<CManagedContentSource> ReadContentSource(const pk::CGuid& contentId) const override {
        std::lock_guard lock(m_mutex);
        // Counted before the failure check and the search, so Reads() includes calls that throw or
        // find nothing.
        ++m_reads;
        if (m_failure == Failure::Standard)
            throw pk::CInvalidOperationException("policy store unreadable", "ReadContentSource", __FILE__, __LINE__);
        if (m_failure == Failure::Other) throw 7;
        // The first match in the order of Add() wins. The source is returned as a copy made under
        // the lock, so a later Clear() can't touch it.
        for (const auto& source : m_sources)
            if (source.contentId == contentId) return source;
        return {};
    }

    void Add(CManagedContentSource source) {
        std::lock_guard lock(m_mutex);
        m_sources.push_back(std::move(source));
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_sources.clear();
    }
    void Fail(Failure failure) {
        std::lock_guard lock(m_mutex);
        m_failure = failure;
    }
    size_t Reads() const {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }

private:
    // Mutable, like the read count, because the provider interface is const and its overrides
    // still have to lock and count.
    mutable std::mutex m_mutex;
    std::vector<CManagedContentSource> m_sources;
    Failure m_failure = Failure::None;
    mutable size_t m_reads = 0;
};

TEST(GlobalCachePolicy, NoPolicySetsNoLimit) {
    const CGlobalCachePolicy none;
    EXPECT_EQ(none.policyId, pk::CGuid());
    EXPECT_EQ(none.policyVersion, 0u);
    EXPECT_EQ(none.maxCacheSizeMB, 0xFFFFFFFFu);
    EXPECT_EQ(none.minimumPercentDiskFree, 0u);
    // The all-zero id is reported as no id at all, not as an id of zeros.
    EXPECT_FALSE(none.GetPolicyId().has_value());
    bxtest::TempDir folder("mcsettings");
    // Both ways to zero are here: zero percent of a volume that can be read, and a volume whose
    // size can't be read and counts as 0.
    for (const std::string& path : {folder.path().string(), std::string("/"), std::string("/no/such/volume")})
        EXPECT_EQ(none.GetMinFreeDiskSpace(path), 0u) << path;
    // The empty path is answered with the fixed amount even by a policy of zero percent, so zero
    // percent does not always mean zero bytes.
    EXPECT_EQ(none.GetMinFreeDiskSpace(""), kGiB);
}

TEST(GlobalCachePolicy, PolicyIdAndEmptyPath) {
    EXPECT_EQ(*Limits(10).GetPolicyId(), pk::CGuid(kContent));
    // Any non-zero byte is an id.
    CGlobalCachePolicy one;
    pk::CGuid::Bytes bytes{};
    // Only the last byte is set, so a check that looked at the leading fields alone would wrongly
    // call this id empty.
    bytes[15] = 1;
    one.policyId = pk::CGuid(bytes);
    EXPECT_EQ(*one.GetPolicyId(), pk::CGuid(bytes));
    for (uint32_t percent : {0u, 10u, 100u, 255u}) EXPECT_EQ(Limits(percent).GetMinFreeDiskSpace(""), kGiB) << percent;
}

TEST(GlobalCachePolicy, AVolumeThatCannotBeReadKeepsNothingFree) {
    bxtest::TraceLines lines;
    const std::string path = "/no/such/volume/cache";
    EXPECT_EQ(CGlobalCachePolicy::GetVolumeSizeBytes(path), 0u);
    EXPECT_EQ(Limits(10).GetMinFreeDiskSpace(path), 0u);
    // One line comes from GetVolumeSizeBytes and one from GetMinFreeDiskSpace, so both calls trace
    // the failure. The text after the colon, the reason, is left unchecked.
    EXPECT_EQ(lines.CountContaining("Error calculating free disk space for volume containing " + path + ": "), 2u);
}

// In a mount namespace of its own: a 100 MiB file system; prints its size and the share each percentage
// keeps free.
BX_TEST_CHILD(MinFreeOnASmallVolume) {
    const std::string mountPoint = arguments.at(0);
    // The codes 10 to 12 tell the parent which step was refused, and it skips the test on them.
    // The namespace belongs to this child, so the mount goes away with it.
    if (::unshare(CLONE_NEWNS) != 0) return 10;
    // A new namespace copies the mounts along with their propagation. Without making them private,
    // down the whole tree, the mount below could spread back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=100m,mode=0755") != 0) return 12;
    std::printf("size %llu\n", static_cast<unsigned long long>(CGlobalCachePolicy::GetVolumeSizeBytes(mountPoint)));
    // One percent of 104857600 is exactly 1048576, so no rounding enters: 33 gives 34603008, and
    // 255 gives 267386880, more than the volume holds.
    for (uint32_t percent : {10u, 1u, 33u, 100u, 255u})
        std::printf("%u %llu\n", percent,
                    static_cast<unsigned long long>(Limits(percent).GetMinFreeDiskSpace(mountPoint)));
    return 0;
}

TEST(GlobalCachePolicy, AShareOfTheVolumeStaysFree) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    bxtest::TempDir tmp("mcminfree");
    // The child mounts over this directory and does not create it, so it has to exist before the
    // launch.
    fs::create_directories(tmp.path() / "mnt");
    const auto run = bxtest::run(bxtest::Launch::self("MinFreeOnASmallVolume", {(tmp.path() / "mnt").string()}));
    if (run.status == 10 || run.status == 11 || run.status == 12) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Percentages above 100 are the policy's to refuse; here they are only multiplied.
    EXPECT_EQ(run.out, "size 104857600\n10 10485760\n1 1048576\n33 34603008\n100 104857600\n255 267386880\n");
}

TEST(ItemCachePolicy, LifetimesOfTheSourceNamedByTheItem) {
    TestConfig config;
    config.Add(Source(kContent, 3600 * kSecond, 86400 * kSecond));
    config.Add(Source(kContent, 1, 2));  // a second source of the same id is never reached
    // Zero lifetimes on a source that exists must come back as details holding zeros, unlike the
    // unknown id in the last case, which gives no details.
    config.Add(Source("0A1B2C3D-0000-4000-8000-000000000001", 0, 0));
    const CItemCachePolicyProvider provider(&config);
    struct Case {
        std::string name;
        bool found;
        // Delete comes before live here, the reverse of the arguments of Source().
        int64_t timeToDelete;
        int64_t timeToLive;
    };
    for (const Case& c : {Case{kContent, true, 864'000'000'000, 36'000'000'000},
                          // The cache names items by the lower-cased text; every GUID form is read.
                          Case{"0a1b2c3d-0000-4000-8000-00000000abcd", true, 864'000'000'000, 36'000'000'000},
                          Case{"{0A1B2C3D-0000-4000-8000-00000000ABCD}", true, 864'000'000'000, 36'000'000'000},
                          Case{"0A1B2C3D-0000-4000-8000-000000000001", true, 0, 0},
                          Case{"0A1B2C3D-0000-4000-8000-000000000002", false, 0, 0}}) {
        const auto details = provider.GetDetailsForItem(c.name);
        // Asserted, not just expected, because the lines below dereference the optional.
        ASSERT_EQ(details.has_value(), c.found) << c.name;
        if (!c.found) continue;
        EXPECT_EQ(details->timeToDelete, c.timeToDelete) << c.name;
        EXPECT_EQ(details->timeToLive, c.timeToLive) << c.name;
    }
}

TEST(ItemCachePolicy, DetailsFollowThePolicyAtOnce) {
    TestConfig config;
    // Built while the configuration is still empty. It keeps a pointer to it, so the sources added
    // later are seen and config must outlive it.
    const CItemCachePolicyProvider provider(&config);
    EXPECT_FALSE(provider.GetDetailsForItem(kContent).has_value());
    config.Add(Source(kContent, 5 * kSecond, 7 * kSecond));
    EXPECT_EQ(provider.GetDetailsForItem(kContent)->timeToLive, 5 * kSecond);
    config.Clear();
    config.Add(Source(kContent, 9 * kSecond, 11 * kSecond));
    EXPECT_EQ(provider.GetDetailsForItem(kContent)->timeToDelete, 11 * kSecond);
    // Three lookups make three reads, the miss included: the provider keeps no answer between
    // calls.
    EXPECT_EQ(config.Reads(), 3u);
}

TEST(ItemCachePolicy, FailuresAreTracedAndGiveNoDetails) {
    TestConfig config;
    // A matching source is present, so the missing details below can only come from the failures.
    config.Add(Source(kContent, 1, 2));
    const CItemCachePolicyProvider provider(&config);
    {
        bxtest::TraceLines lines;
        // The third name starts with a complete GUID; a parser that stopped after it would accept
        // the name and find the source.
        for (const char* name : {"not-a-guid", "", "0A1B2C3D-0000-4000-8000-00000000ABCD-extra"})
            EXPECT_FALSE(provider.GetDetailsForItem(name).has_value()) << name;
        EXPECT_EQ(lines.CountContaining("Error getting details for item not-a-guid: "), 1u);
        EXPECT_EQ(lines.CountContaining("Error getting details for item : "), 1u);
        // A name that is no GUID never reaches the policy.
        EXPECT_EQ(config.Reads(), 0u);
    }
    {
        bxtest::TraceLines lines;
        config.Fail(TestConfig::Failure::Standard);
        EXPECT_FALSE(provider.GetDetailsForItem(kContent).has_value());
        EXPECT_EQ(lines.CountContaining(std::string("Error getting details for item ") + kContent + ": "), 1u);
        // The exception's own message has to be in the trace, not only the item's name.
        EXPECT_EQ(lines.CountContaining("policy store unreadable"), 1u);
    }
    // Only standard failures are the provider's to answer.
    config.Fail(TestConfig::Failure::Other);
    // The int leaves GetDetailsForItem uncaught, where the platform exception above became an
    // empty result.
    EXPECT_THROW(provider.GetDetailsForItem(kContent), int);
}

}  // namespace
}  // namespace managed_content_settings_tests
