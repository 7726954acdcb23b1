/*
 * Checks which folders named by an environment variable are accepted, on real files in temporary
 * folders. One test starts from a good tools folder, changes one thing per case and compares the
 * outcome both through the variable and by a direct call; the others cover values that name no
 * folder and the limit on entries. The variable belongs to the whole process, so the tests that
 * set it unset it at the end.
 */
#include "Frameworks/Environment/Overrides.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kVariable = "BX_OVERRIDES_TEST_DIR";

// chmod sets the exact mode, because the umask narrows what the stream creates: with 022, a wanted
// 0666 would come out as 0644.
void makeFile(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

}  // namespace

// Each case prepares a tools folder (mode 0755, one program "log" of mode 0755) and spoils it, or not.
TEST(Overrides, FolderOfProgramsIsFollowedOnlyWhenNobodyElseControlsIt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& outside)> change;
        bool followed;
    };
    // The two chown cases expect acceptance only when the process itself runs as 65534, and
    // otherwise need the right to give files away.
    const Case cases[] = {
        {"private folder and files", [](const fs::path&, const fs::path&) {}, true},
        {"empty folder", [](const fs::path& f, const fs::path&) { fs::remove(f / "log"); }, true},
        {"group-writable folder", [](const fs::path& f, const fs::path&) { ::chmod(f.c_str(), 0775); }, false},
        {"world-writable folder", [](const fs::path& f, const fs::path&) { ::chmod(f.c_str(), 01777); }, false},
        {"group-writable program", [](const fs::path& f, const fs::path&) { ::chmod((f / "log").c_str(), 0775); },
         false},
        {"world-writable file", [](const fs::path& f, const fs::path&) { makeFile(f / "notes", 0666); }, false},
        {"folder of another user",
         [](const fs::path& f, const fs::path&) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
         ::geteuid() == 65534},
        {"program of another user",
         [](const fs::path& f, const fs::path&) { ASSERT_EQ(::chown((f / "log").c_str(), 65534, 65534), 0); },
         ::geteuid() == 65534},
        {"link to a private program",
         [](const fs::path& f, const fs::path& o) {
             makeFile(o / "real", 0755);
             fs::create_symlink(o / "real", f / "last");
         },
         true},
        {"link to a group-writable program",
         [](const fs::path& f, const fs::path& o) {
             // Only the target's 0775 differs from the case before, so the refusal shows that the
             // link is followed.
             makeFile(o / "real", 0775);
             fs::create_symlink(o / "real", f / "last");
         },
         false},
        {"link to nothing", [](const fs::path& f, const fs::path& o) { fs::create_symlink(o / "later", f / "last"); },
         false},
        {"folder that is a file",
         [](const fs::path& f, const fs::path&) {
             // The path exists but is a plain file, so opening it as a directory fails before any
             // ownership is looked at.
             fs::remove_all(f);
             makeFile(f, 0755);
         },
         false},
        {"missing folder", [](const fs::path& f, const fs::path&) { fs::remove_all(f); }, false},
    };
    for (const Case& c : cases) {
        bxtest::TempDir root("overrides");
        const fs::path folder = root.path() / "tools", outside = root.path() / "outside";
        // A umask of 002 would leave the new folder at 0775 and fail the good cases, hence the
        // explicit 0755 below.
        fs::create_directory(folder);
        fs::create_directory(outside);
        ::chmod(folder.c_str(), 0755);
        makeFile(folder / "log", 0755);
        c.change(folder, outside);
        ::setenv(kVariable, folder.c_str(), 1);
        const char* followed = bxenv::trustedFolder(kVariable);
        EXPECT_EQ(followed != nullptr, c.followed) << c.name;
        if (followed) {
            EXPECT_EQ(std::string(followed), folder.string()) << c.name;
        }
        EXPECT_EQ(bxenv::isTrustedFolder(folder.string()), c.followed) << c.name;
    }
    ::unsetenv(kVariable);
}

TEST(Overrides, UnsetEmptyOrRelativeNamesNoFolder) {
    ::unsetenv(kVariable);
    // get() tells unset (null) from empty (""), while trustedFolder() gives null for both.
    EXPECT_EQ(bxenv::get(kVariable), nullptr);
    EXPECT_EQ(bxenv::trustedFolder(kVariable), nullptr);
    ::setenv(kVariable, "", 1);
    EXPECT_STREQ(bxenv::get(kVariable), "");
    EXPECT_EQ(bxenv::trustedFolder(kVariable), nullptr);
    ::setenv(kVariable, ".", 1);  // the current folder is private, but a relative name depends on the caller
    EXPECT_EQ(bxenv::trustedFolder(kVariable), nullptr);
    ::unsetenv(kVariable);
}

TEST(Overrides, AFolderTooLargeToReadIsRefused) {
    bxtest::TempDir root("overrides");
    ::chmod(root.path().c_str(), 0755);
    // The files take their mode from the umask, which must remove group and other write here. 4096
    // entries are still accepted; the next makes 4097 and is refused for the count alone.
    for (int i = 0; i < 4096; ++i) std::ofstream(root.path() / std::to_string(i));
    EXPECT_TRUE(bxenv::isTrustedFolder(root.path().string()));
    std::ofstream(root.path() / "one more");
    EXPECT_FALSE(bxenv::isTrustedFolder(root.path().string()));
}
