// The file manager's moves and removals: where the file ends up and which Cocoa number a failure carries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "Frameworks/Foundation/FileManager.h"
#include "Frameworks/Foundation/tests/TestSupport.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Moves argument 0 to argument 1; prints the error's code (-1 when it moved).
BX_TEST_CHILD(MoveItem) {
    ns::ErrorPtr error;
    // The error is read only when the move failed; -1 stands for success, so the parent can tell
    // the outcomes apart by one number.
    std::cout << (ns::FileManager::moveItemAtPath(arguments.at(0), arguments.at(1), &error) ? -1 : error->code());
    return 0;
}

// Each failure is expected in two layers: a Cocoa error whose number depends on the cause, and
// exactly one POSIX error beneath it.
TEST(FileManager, MoveFailuresCarryTheirCocoaNumber) {
    bxtest::TempDir dir;
    const std::string source = (dir / "src").string();
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        int64_t code;
    };
    // The 300-character name is over the 255-byte limit that Linux file systems commonly set for
    // one component.
    const Case cases[] = {
        {"destination folder missing", source, (dir / "none" / "x").string(), ns::NSFileNoSuchFileError},
        {"source missing", (dir / "gone").string(), (dir / "x").string(), ns::NSFileNoSuchFileError},
        {"something at the destination", source, (dir / "taken").string(), ns::NSFileWriteUnknownError},
        {"name too long", source, (dir / std::string(300, 'n')).string(), ns::NSFileWriteInvalidFileNameError},
    };
    for (const auto& c : cases) {
        // Both files are written anew for each case, so a case that wrongly moved or replaced one
        // does not spoil the next.
        nstest::writeText(source, "payload");
        nstest::writeText(dir / "taken", "old");
        ns::ErrorPtr error;
        EXPECT_FALSE(ns::FileManager::moveItemAtPath(c.from, c.to, &error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->domain(), ns::NSCocoaErrorDomain) << c.name;
        EXPECT_EQ(error->code(), c.code) << c.name;
        ASSERT_EQ(error->underlyingErrors().size(), 1u) << c.name;
        EXPECT_EQ(error->underlyingErrors()[0]->domain(), ns::NSPOSIXErrorDomain) << c.name;
        EXPECT_EQ(nstest::readText(source), "payload") << c.name;  // nothing moved, nothing lost
        EXPECT_EQ(nstest::readText(dir / "taken"), "old") << c.name;
    }
}

// Runs the move in an unprivileged child because root passes permission checks and would succeed.
// The temporary folder and the source are opened to everyone, which leaves the destination folder
// as the one obstacle.
TEST(FileManager, MoveIntoAFolderWithoutWritePermissionIsAWritePermissionError) {
    bxtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    // Mode 0555 lets the child list and enter the folder but not create a name in it.
    fs::create_directory(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0555);
    nstest::writeText(dir / "src", "payload");
    ::chmod((dir / "src").c_str(), 0666);
    EXPECT_EQ(nstest::runUnprivileged("MoveItem", {(dir / "src").string(), (dir / "locked" / "x").string()}),
              ns::NSFileWriteNoPermissionError);
    EXPECT_TRUE(fs::exists(dir / "src"));
}

// A rename cannot cross file systems, so the move from /dev/shm has to copy the data and then
// remove the source. Both routes must give the same result: content and mode kept, source gone.
TEST(FileManager, MoveKeepsTheFileAndItsModeOnOneFileSystemAndAcross) {
    bxtest::TempDir dir;
    // /dev/shm is a memory file system: a move from there crosses file systems.
    bxtest::TempDir other("fmshm", 0700, "/dev/shm");
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(other.path().c_str(), &b), 0);
    // Where both folders share a device, the crossing case would pass without testing anything, so
    // the test stops here.
    ASSERT_NE(a.st_dev, b.st_dev) << "the test needs two file systems";
    // 3 << 20 is 3145728 bytes, or 3 MiB.
    const std::string big(3 << 20, 'b');
    for (const fs::path& from : {dir / "local", other / "remote"}) {
        nstest::writeText(from, big);
        ::chmod(from.c_str(), 0640);
        // Gives "moved-local" and "moved-remote"; the first serves below as the destination that
        // is already taken.
        const fs::path to = dir / ("moved-" + from.filename().string());
        ns::ErrorPtr error;
        ASSERT_TRUE(ns::FileManager::moveItemAtPath(from, to, &error)) << error->description();
        EXPECT_FALSE(fs::exists(from));
        EXPECT_EQ(nstest::readText(to), big);
        struct stat st {};
        ASSERT_EQ(::stat(to.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    // Across file systems no sibling is left behind, and an existing destination is never overwritten.
    nstest::writeText(other / "again", "new");
    ns::ErrorPtr error;
    // The refusal must hold across file systems too, where both the source and the existing
    // destination keep their content.
    EXPECT_FALSE(ns::FileManager::moveItemAtPath(other / "again", dir / "moved-local", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ns::NSFileWriteUnknownError);
    EXPECT_EQ(nstest::readText(other / "again"), "new");
    EXPECT_EQ(nstest::readText(dir / "moved-local"), big);
    // A visible entry adds 1 and a dot name adds 100. The two moved files give 2, while one hidden
    // leftover would make it 102, so a single number checks both.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        entries += e.path().filename().string()[0] != '.' ? 1 : 100;
    EXPECT_EQ(entries, 2);
}

// Removal acts on the named entry itself: a link goes and its target stays, an empty folder goes,
// and a folder with content is refused.
TEST(FileManager, RemovesFilesLinksAndEmptyFoldersButNoTree) {
    bxtest::TempDir dir;
    nstest::writeText(dir / "file", "x");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directory(dir / "empty");
    fs::create_directories(dir / "tree" / "sub");
    ns::ErrorPtr error;
    // A dangling link counts as existing, so the check looks at the link and not at where it
    // points.
    EXPECT_TRUE(ns::FileManager::itemExistsAtPath(dir / "dangling"));
    // "file" comes last on purpose of the check: had removing "link" taken its target instead, the
    // link would still be there and the removal of "file" would fail.
    for (const char* name : {"link", "dangling", "empty", "file"}) {
        EXPECT_TRUE(ns::FileManager::removeItemAtPath(dir / name, &error)) << name;
        EXPECT_FALSE(ns::FileManager::itemExistsAtPath(dir / name)) << name;
    }
    EXPECT_FALSE(ns::FileManager::removeItemAtPath(dir / "tree", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ns::NSFileWriteUnknownError);
    EXPECT_TRUE(fs::exists(dir / "tree" / "sub"));
    EXPECT_FALSE(ns::FileManager::removeItemAtPath(dir / "missing", &error));
    EXPECT_EQ(error->code(), ns::NSFileNoSuchFileError);
}

}  // namespace

namespace {

// Uses lstat, so a link reports its own bits; 0 also stands for a path that cannot be read.
mode_t permissionsOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// The copy must create its destination itself. A file or a link already there, even a dangling
// one, makes it fail, so nothing is written through a link to another file.
TEST(FileManager, CopyMakesAPrivateFileAndRefusesWhatIsInTheWay) {
    bxtest::TempDir dir;
    nstest::writeText(dir / "src", "payload");
    ::chmod((dir / "src").c_str(), 0644);
    nstest::writeText(dir / "victim", "not yours");
    fs::create_directory(dir / "folder");
    struct Case {
        const char* name;
        // The lambdas refer to the destination path by reference, so it is declared before the
        // cases and must outlive them.
        std::function<void()> plant;  // what is at the destination first
        std::string from;
        int64_t code;  // 0: copied
    };
    const fs::path to = dir / "copy";
    const Case cases[] = {
        {"nothing there", [] {}, (dir / "src").string(), 0},
        {"a file there", [&] { nstest::writeText(to, "old"); }, (dir / "src").string(), ns::NSFileWriteFileExistsError},
        {"a link there", [&] { fs::create_symlink(dir / "victim", to); }, (dir / "src").string(),
         ns::NSFileWriteFileExistsError},
        {"a dangling link there", [&] { fs::create_symlink(dir / "nowhere", to); }, (dir / "src").string(),
         ns::NSFileWriteFileExistsError},
        {"source missing", [] {}, (dir / "gone").string(), ns::NSFileReadNoSuchFileError},
        {"source a folder", [] {}, (dir / "folder").string(), ns::NSFileWriteUnknownError},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Clears what the previous case left. The error code overload does not throw, and a link
        // is removed without touching its target.
        fs::remove(to, ec);
        c.plant();
        // fs::exists follows links and is false for a dangling one, so the link test is needed as
        // well.
        const bool planted = fs::is_symlink(to) || fs::exists(to);
        // Content is kept for comparison only when the obstacle is not a link; the victim check
        // below covers the link that has a target.
        const std::string before = planted && !fs::is_symlink(to) ? nstest::readText(to) : "";
        ns::ErrorPtr error;
        const bool copied = ns::FileManager::copyItemAtPath(c.from, to.string(), &error);
        EXPECT_EQ(copied, c.code == 0) << c.name;
        EXPECT_EQ(nstest::readText(dir / "victim"), "not yours") << c.name;  // never written through a link
        if (c.code == 0) {
            EXPECT_EQ(nstest::readText(to), "payload") << c.name;
            // The source has 0644, so 0600 shows that its mode is not carried over to the copy.
            EXPECT_EQ(permissionsOf(to), 0600u) << c.name;
            continue;
        }
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->domain(), ns::NSCocoaErrorDomain) << c.name;
        EXPECT_EQ(error->code(), c.code) << c.name;
        // What was in the way stays as it was; a failed copy leaves nothing.
        EXPECT_EQ(fs::is_symlink(to) || fs::exists(to), planted) << c.name;
        if (planted && !fs::is_symlink(to)) {
            EXPECT_EQ(nstest::readText(to), before) << c.name;
        }
    }
}

// Covers an exact mode on creation, success on a folder that is already there when parents are
// allowed, and the number for each kind of obstacle.
TEST(FileManager, CreateDirectoryGivesTheExactModeAndKeepsAFolderThatIsThere) {
    bxtest::TempDir dir;
    // A umask of 077 would cut 0711 to 0700, so finding 0711 afterwards proves that the asked mode
    // was set in full.
    const mode_t old = ::umask(077);
    ns::ErrorPtr error;
    EXPECT_TRUE(ns::FileManager::createDirectoryAtPath((dir / "a/b/c").string(), true, mode_t{0711}, &error));
    ::umask(old);
    EXPECT_EQ(permissionsOf(dir / "a/b/c"), 0711u);  // the umask never narrows an asked mode
    EXPECT_TRUE(fs::is_directory(dir / "a/b"));
    // Asks for 0700 this time: the call succeeds, yet the folder must keep 0711.
    EXPECT_TRUE(ns::FileManager::createDirectoryAtPath((dir / "a/b/c").string(), true, mode_t{0700}, &error));
    EXPECT_EQ(permissionsOf(dir / "a/b/c"), 0711u);  // a folder that is there is kept as it is

    nstest::writeText(dir / "file", "x");
    struct Case {
        const char* name;
        std::string path;
        bool intermediate;
        int64_t code;
    };
    // The intermediate flag decides two of these: the existing folder "a" is an error only without
    // it, and so is a missing parent. A plain file in the way fails even with it.
    const Case cases[] = {
        {"a folder there, without parents", (dir / "a").string(), false, ns::NSFileWriteFileExistsError},
        {"a file there", (dir / "file").string(), true, ns::NSFileWriteFileExistsError},
        {"a file as a parent", (dir / "file/sub").string(), true, ns::NSFileWriteFileExistsError},
        {"parent missing, without parents", (dir / "none/sub").string(), false, ns::NSFileNoSuchFileError},
    };
    for (const auto& c : cases) {
        // Drops the error of the previous case, which could otherwise satisfy the checks below.
        error.reset();
        EXPECT_FALSE(ns::FileManager::createDirectoryAtPath(c.path, c.intermediate, std::nullopt, &error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code(), c.code) << c.name;
    }
    // The file used as a parent above must neither be replaced by a folder nor lose its content.
    EXPECT_EQ(nstest::readText(dir / "file"), "x");
}
