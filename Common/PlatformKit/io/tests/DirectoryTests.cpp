/*
 * Checks the CDirectory functions, the naming of uncommitted siblings and the volume query against
 * real files, folders and links below m_root. The tests build a small tree, run the call, then
 * look at the listing, the mode bits or the exact exception text. Modes that matter are set with
 * chmod, because the umask cuts what mkdir is given.
 */
#include "Common/PlatformKit/io/Directory.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/io/FileSystemItems.h"
#include "Common/PlatformKit/io/Path.h"
#include "Common/PlatformKit/io/Volume.h"
#include "Common/PlatformKit/io/tests/TempFolder.h"

#include <algorithm>
#include <cstring>

using pk::io::CDirectory;

namespace {

class CDirectoryTest : public TempFolderTest {
protected:
    // Lets the tests compare listings without depending on the order in which the folder is read.
    std::vector<std::string> Sorted(std::vector<std::string> paths) {
        std::sort(paths.begin(), paths.end());
        return paths;
    }
};

TEST_F(CDirectoryTest, GetFilesListsPlainEntriesFilteredByExactExtension) {
    // The names probe one rule each: case matters in "b.DAT", only the last extension counts in
    // "c.dat.tmp", ".dat" has nothing before its dot and does not match, and ".queue.dat" matches
    // although it is hidden.
    for (const char* name : {"a.dat", "b.DAT", "c.dat.tmp", ".hidden", ".dat", ".queue.dat", "noext"})
        WriteText(Path(name), "x");
    // A folder is not listed even when its name matches, and neither is the file inside it.
    ASSERT_EQ(::mkdir(Path("d.dat").c_str(), 0755), 0);
    WriteText(Path("d.dat/inner.dat"), "x");
    // Links are judged by what they lead to: the one to a file is listed, those to a folder or to
    // nothing are not.
    ASSERT_EQ(::symlink("a.dat", Path("link.dat").c_str()), 0);
    ASSERT_EQ(::symlink("d.dat", Path("folderlink.dat").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", Path("dangling.dat").c_str()), 0);

    EXPECT_EQ(Sorted(CDirectory::GetFiles(m_root, "dat")),
              Sorted({Path(".queue.dat"), Path("a.dat"), Path("link.dat")}));
    // An empty extension turns the filter off, so hidden names and names without a dot appear as
    // well.
    EXPECT_EQ(Sorted(CDirectory::GetFiles(m_root, "")),
              Sorted({Path("a.dat"), Path("b.DAT"), Path("c.dat.tmp"), Path(".hidden"), Path(".dat"),
                      Path(".queue.dat"), Path("noext"), Path("link.dat")}));
    // A trailing "/" on the folder must not show up as a double "/" in the returned paths.
    EXPECT_EQ(Sorted(CDirectory::GetFiles(m_root + "/", "dat")), Sorted(CDirectory::GetFiles(m_root, "dat")));
    // The extension is taken with or without its dot; a lone dot is no extension.
    EXPECT_EQ(Sorted(CDirectory::GetFiles(m_root, ".dat")), Sorted(CDirectory::GetFiles(m_root, "dat")));
    EXPECT_EQ(Sorted(CDirectory::GetFiles(m_root, ".DAT")), Sorted({Path("b.DAT")}));
    EXPECT_TRUE(CDirectory::GetFiles(m_root, ".").empty());
    EXPECT_TRUE(CDirectory::GetFiles(m_root, "..dat").empty());
    // A missing folder and a plain file both give an empty list, not an exception.
    EXPECT_TRUE(CDirectory::GetFiles(Path("missing"), "").empty());
    EXPECT_TRUE(CDirectory::GetFiles(Path("a.dat"), "").empty());
}

TEST_F(CDirectoryTest, ReplacementSiblingsNeverMatchAListingFilter) {
    const std::string target = Path("result.dat");
    {
        pk::io::detail::Sibling sibling(target);
        // rfind with position 0 tests for a prefix. The text that follows ".result.dat." becomes
        // the last extension, which keeps the sibling out of a "dat" listing.
        EXPECT_EQ(pk::io::CPath::GetFileName(sibling.path()).rfind(".result.dat.", 0), 0u) << sibling.path();
        EXPECT_TRUE(CDirectory::GetFiles(m_root, "dat").empty());
        // Without a filter the sibling is the one entry; the target does not exist before a
        // commit.
        EXPECT_EQ(CDirectory::GetFiles(m_root, "").size(), 1u);
    }
    EXPECT_TRUE(CDirectory::GetFiles(m_root, "").empty()) << "an uncommitted sibling is removed";
}

// Files written with wider modes before are repaired: private unless named shared, folders keep only their
// owner's rights and the search bit, and a link is never followed out of the tree.
TEST_F(CDirectoryTest, MakeContentPrivateNarrowsTheTreeButWhatIsShared) {
    ASSERT_EQ(::mkdir(Path("tree").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(Path("tree/sub").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(Path("tree/sub").c_str(), 0777), 0);
    struct Case {
        const char* file;
        mode_t before;
        mode_t after;
    };
    // Group and other bits go, but the set-user-ID bit stays: 04755 becomes 04700. Being shared
    // keeps only the read right of others: 0646 still loses its write bit.
    const Case cases[] = {
        {"tree/Policy.zip", 0644, 0600}, {"tree/sub/deep", 0666, 0600}, {"tree/own", 0600, 0600},
        {"tree/program", 04755, 04700},  {"tree/shared", 0644, 0644},   {"tree/sub/shared", 0646, 0644},
        {"outside", 0644, 0644},
    };
    for (const auto& c : cases) {
        WriteText(Path(c.file), "x");
        ASSERT_EQ(::chmod(Path(c.file).c_str(), c.before), 0);
    }
    // Following this link would narrow "outside"; following the next one would lead from the tree
    // back up to its parent.
    ASSERT_EQ(::symlink(Path("outside").c_str(), Path("tree/link").c_str()), 0);
    ASSERT_EQ(::symlink(Path("").c_str(), Path("tree/sub/up").c_str()), 0);

    // The callback gets paths relative to the given folder, so the shared file in "sub" is
    // "sub/shared".
    const size_t changed = CDirectory::MakeContentPrivate(
        Path("tree"), [](const std::string& relative) { return relative == "shared" || relative == "sub/shared"; });
    for (const auto& c : cases) EXPECT_EQ(ModeOf(Path(c.file)), c.after) << c.file;
    EXPECT_EQ(ModeOf(Path("tree/sub")), 0711u);
    // Policy.zip, deep, program, sub/shared and the folder sub changed; own and shared already had
    // their final modes.
    EXPECT_EQ(changed, 5u);
    // Without a callback nothing is shared, so both 0644 files go to 0600, while sub is already at
    // 0711 and is not counted again.
    EXPECT_EQ(CDirectory::MakeContentPrivate(Path("tree")), 2u) << "only the shared files are left to narrow";
    EXPECT_EQ(CDirectory::MakeContentPrivate(Path("missing")), 0u);
}

TEST_F(CDirectoryTest, Exists) {
    WriteText(Path("file"), "x");
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("folder", Path("link").c_str()), 0);
    EXPECT_TRUE(CDirectory::Exists(Path("folder")));
    // A link to a folder counts as a folder.
    EXPECT_TRUE(CDirectory::Exists(Path("link")));
    EXPECT_FALSE(CDirectory::Exists(Path("file")));
    EXPECT_FALSE(CDirectory::Exists(Path("missing")));
}

TEST_F(CDirectoryTest, CreateMakesEveryMissingFolder) {
    CDirectory::Create(Path("a/b//c/"));
    EXPECT_TRUE(CDirectory::Exists(Path("a/b/c")));
    // Other accounts may pass through the new folders, never list them.
    for (const char* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(Path(folder)) & 0066, 0u) << folder;
    // Creating a folder that is already there succeeds.
    CDirectory::Create(Path("a/b/c"));

    WriteText(Path("file"), "x");
    const std::string notDir = std::strerror(ENOTDIR);
    // A file in the folder's place and a file in the middle of the path both report ENOTDIR, with
    // the whole requested path.
    for (const std::string& path : {Path("file"), Path("file/sub")})
        EXPECT_EQ(ErrorOf<pk::CInvalidOperationException>([&] { CDirectory::Create(path); }),
                  "Failed to create directory \"" + path + "\". Error: " + notDir);
}

TEST_F(CDirectoryTest, Delete) {
    // The second argument decides whether a missing folder is an error.
    CDirectory::Delete(Path("missing"), false);
    EXPECT_EQ(ErrorOf<pk::CInvalidOperationException>([&] { CDirectory::Delete(Path("missing"), true); }),
              "Failed to remove directory \"" + Path("missing") + "\": no such directory");

    WriteText(Path("file"), "x");
    EXPECT_EQ(ErrorOf<pk::CInvalidOperationException>([&] { CDirectory::Delete(Path("file"), true); }),
              "Failed to remove directory \"" + Path("file") + "\": not a directory");
    EXPECT_EQ(ReadText(Path("file")), "x");

    CDirectory::Create(Path("tree/sub"));
    WriteText(Path("tree/sub/.f"), "x");
    CDirectory::Delete(Path("tree"), true);
    EXPECT_FALSE(CDirectory::Exists(Path("tree")));

    CDirectory::Create(Path("target"));
    WriteText(Path("target/inner"), "i");
    ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
    // The link passes as a folder, yet only the link itself may go, not the content behind it.
    CDirectory::Delete(Path("link"), true);
    EXPECT_FALSE(IsLink(Path("link")));
    EXPECT_EQ(ReadText(Path("target/inner")), "i");
}

TEST_F(CDirectoryTest, MakeOwnerOnly) {
    struct Case {
        mode_t before;
        bool keepRead;
        mode_t after;
    };
    // Without keepRead all group and other bits are cleared; with it only their write bits are, so
    // 0733 becomes 0711. The sticky bit stays in 01777.
    const Case cases[] = {{0755, false, 0700},   {0755, true, 0755}, {0777, true, 0755},
                          {01777, false, 01700}, {0700, true, 0700}, {0733, true, 0711}};
    CDirectory::Create(Path("d"));
    for (const Case& c : cases) {
        ASSERT_EQ(::chmod(Path("d").c_str(), c.before), 0);
        CDirectory::MakeOwnerOnly(Path("d"), c.keepRead);
        EXPECT_EQ(ModeOf(Path("d")), c.after) << std::oct << c.before << " keep " << c.keepRead;
    }
    EXPECT_EQ(ErrorOf<pk::CInvalidOperationException>([&] { CDirectory::MakeOwnerOnly(Path("missing"), false); }),
              "Unable to reset permissions for \"" + Path("missing") + "\". Error: " + std::strerror(ENOENT));
}

TEST_F(CDirectoryTest, VolumeSpace) {
    const pk::io::CVolume::SpaceInfo info = pk::io::CVolume::GetSpaceOnVolume(m_root);
    EXPECT_GT(info.total, 0u);
    EXPECT_LE(info.free, info.total);
    // Blocks reserved for privileged processes count as free but not as available.
    EXPECT_LE(info.available, info.free);

    // The 2 in the expected text is the value of ENOENT.
    EXPECT_EQ(ErrorOf<pk::CInvalidOperationException>([&] { pk::io::CVolume::GetSpaceOnVolume(Path("missing")); }),
              std::string("Could not access volume size: ") + std::strerror(ENOENT) + " (2)");
}

}  // namespace
