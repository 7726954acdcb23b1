// The download service's cache folder: made private, refused when it is not this user's own folder, and
// emptied of files unused for a week without following links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/TempDir.h"
#include "tools/downloadservice/DownloadService.h"

namespace downloadservice_tests {
namespace {

namespace fs = std::filesystem;
using downloadservice::PrepareCacheDirectory;
using downloadservice::RemoveExpiredFiles;

// Checks the download service's cache-folder functions on real files in a temporary folder. One
// test calls PrepareCacheDirectory and reads the folder's mode back through ModeOf, which uses
// lstat so that a link would show its own bits, not its target's. The other sets file times around
// the expiry limit, passes the current time in, and compares what RemoveExpiredFiles leaves.
mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    // The mask keeps set-user-ID, set-group-ID and sticky as well as the nine permission bits, so
    // equality with 0700 rules those out too.
    return st.st_mode & 07777;
}

TEST(CacheFolder, IsMadePrivateOrRefused) {
    bxtest::TempDir dir("dlcache");
    const fs::path root = dir.path();
    // Made with its parents, 0700; an existing one loses the others' bits.
    const fs::path made = root / "data/zqdownload/cache";
    EXPECT_EQ(PrepareCacheDirectory(made.string()), made.string());
    EXPECT_EQ(ModeOf(made), 0700u);
    ASSERT_EQ(::chmod(made.c_str(), 0777), 0);
    EXPECT_EQ(PrepareCacheDirectory(made.string()), made.string());
    EXPECT_EQ(ModeOf(made), 0700u);

    fs::create_directories(root / "elsewhere");
    ASSERT_EQ(::chmod((root / "elsewhere").c_str(), 0755), 0);
    fs::create_symlink(root / "elsewhere", root / "link");
    std::ofstream(root / "file") << "x";
    fs::create_directories(root / "other");
    // Giving a folder to another uid needs root; for a plain user chown fails and the test stops
    // here.
    ASSERT_EQ(::chown((root / "other").c_str(), 65534, 65534), 0);
    for (const std::optional<std::string>& refused :
         {std::optional<std::string>((root / "link").string()), std::optional<std::string>((root / "file").string()),
          std::optional<std::string>((root / "other").string()), std::optional<std::string>("relative/cache"),
          std::optional<std::string>(""), std::optional<std::string>()}) {
        EXPECT_EQ(PrepareCacheDirectory(refused), std::nullopt) << refused.value_or("nil");
    }
    // The link's target is left as it was.
    EXPECT_EQ(ModeOf(root / "elsewhere"), 0755u);
    EXPECT_TRUE(fs::is_symlink(root / "link"));
}

TEST(CacheFolder, ExpiredFilesGoLinksAndFoldersStay) {
    bxtest::TempDir dir("dlcache");
    const fs::path cache = dir.path() / "cache";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(cache / "folder");
    std::ofstream(outside) << "outside";
    std::ofstream(cache / "old") << "old";
    std::ofstream(cache / "fresh") << "fresh";
    fs::create_symlink(outside, cache / "link");
    const auto now = std::chrono::system_clock::now();
    const auto age = [&](const fs::path& path, std::chrono::hours by) {
        const time_t when = std::chrono::system_clock::to_time_t(now - by);
        const struct timeval times[2] = {{when, 0}, {when, 0}};
        // lutimes stamps the link itself. A call that follows links would age the file outside and
        // leave the link fresh.
        ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
    };
    // One hour on either side of the week: 169 hours has expired, 167 has not.
    age(cache / "old", std::chrono::hours(24 * 7 + 1));
    age(cache / "fresh", std::chrono::hours(24 * 7 - 1));
    age(cache / "link", std::chrono::hours(24 * 30));
    age(outside, std::chrono::hours(24 * 30));
    age(cache / "folder", std::chrono::hours(24 * 30));

    // The folder holds four entries, three of them old, yet the count is 1: the link and the
    // subfolder are not counted.
    EXPECT_EQ(RemoveExpiredFiles(cache.string(), now, downloadservice::kCacheFileLifetime), 1u);
    EXPECT_FALSE(fs::exists(cache / "old"));
    EXPECT_TRUE(fs::exists(cache / "fresh"));
    EXPECT_TRUE(fs::is_symlink(cache / "link"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_directory(cache / "folder"));
    // A link in the folder's place is not followed.
    fs::create_symlink(cache, dir.path() / "cache-link");
    // A year ahead, "fresh" is long expired, so 0 can only come from the linked folder being
    // refused.
    EXPECT_EQ(RemoveExpiredFiles((dir.path() / "cache-link").string(), now + std::chrono::hours(24 * 365),
                                 downloadservice::kCacheFileLifetime),
              0u);
    EXPECT_TRUE(fs::exists(cache / "fresh"));
}

}  // namespace
}  // namespace downloadservice_tests
