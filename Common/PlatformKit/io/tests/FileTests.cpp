/*
 * Checks CFile against real files, folders and links: error texts, copying, moving, deleting,
 * reading, writing, modes and dates. The tests set up items below m_root, run one call, then check
 * both what changed and what had to stay, such as the source of a refused move or the target of a
 * link. Moves between file systems need a second one and are skipped without it. Several tests
 * count the folder's entries at the end to show that no temporary sibling remains.
 */
#include "Common/PlatformKit/io/File.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/io/Directory.h"
#include "Common/PlatformKit/io/tests/TempFolder.h"

#include <cstring>
#include <functional>
#include <limits>

using pk::io::CFile;

namespace {

class CFileTest : public TempFolderTest {
protected:
    // A folder on another file system than the test folder, or empty when there is none to use.
    std::string OtherFileSystemFolder() {
        // On Linux this is usually a file system held in memory, so it differs from the one with
        // the test folder.
        const std::string other = MakeFolderIn("/dev/shm");
        struct stat a, b;
        // The device numbers must differ: on one device a plain rename would succeed and the
        // copying path of Move would not run. A failed stat also counts as having no other file
        // system.
        if (other.empty() || ::stat(other.c_str(), &a) != 0 || ::stat(m_root.c_str(), &b) != 0 || a.st_dev == b.st_dev)
            return std::string();
        return other;
    }
};

// Expected texts come from strerror as well, so the tests do not depend on the wording of the C
// library.
std::string SystemText(int code) { return std::strerror(code); }

TEST_F(CFileTest, FixedErrorTexts) {
    WriteText(Path("file"), "content");
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
    const std::string missing = Path("missing");
    const std::string enoent = SystemText(ENOENT);

    struct Case {
        const char* name;
        std::function<void()> action;
        std::string message;
    };
    // Copy, move and size failures give the system's text with the item that caused it, which is
    // the destination when the name is taken. The failures to read, restrict or date a file give a
    // sentence with the path, and a failed write leaves the system's text out.
    const Case cases[] = {
        {"copy onto a folder", [&] { CFile::Copy(Path("file"), Path("folder"), true); },
         "Copy cannot replace a directory with a file (" + Path("folder") + ")"},
        {"move onto a folder", [&] { CFile::Move(Path("file"), Path("folder"), true, false); },
         "Move cannot replace a directory with a file (" + Path("folder") + ")"},
        {"copy of a missing source", [&] { CFile::Copy(missing, Path("copy"), false); }, enoent + " (" + missing + ")"},
        {"copy onto an existing file", [&] { CFile::Copy(Path("folder"), Path("file"), false); },
         SystemText(EEXIST) + " (" + Path("file") + ")"},
        {"move of a missing source", [&] { CFile::Move(missing, Path("moved"), false, true); },
         enoent + " (" + missing + ")"},
        {"size of a missing file", [&] { CFile::GetSize(missing); }, enoent + " (" + missing + ")"},
        {"read a missing file", [&] { CFile::Read(missing); }, "Error reading file at \"" + missing + "\": " + enoent},
        {"read a folder", [&] { CFile::Read(Path("folder")); },
         "Error reading file at \"" + Path("folder") + "\": " + SystemText(EISDIR)},
        {"write in a missing folder", [&] { CFile::Write(Path("missing/file"), "x", 1); },
         "Unable to create file at \"" + Path("missing/file") + "\"."},
        {"write over a folder", [&] { CFile::Write(Path("folder"), "x", 1); },
         "Unable to create file at \"" + Path("folder") + "\"."},
        {"restrict a missing file", [&] { CFile::MakeOwnerOnly(missing); },
         "Unable to reset permissions for \"" + missing + "\". Error: " + enoent},
        {"date of a missing file", [&] { CFile::GetModificationDate(missing); },
         "Unable to get modification date for \"" + missing + "\". Error: " + enoent},
        {"set the date of a missing file", [&] { CFile::SetModificationDate(missing, pk::CUtcDateTime(0, true)); },
         "Unable to set modification date for \"" + missing + "\". Error: " + enoent},
    };
    // The actions hold references to the locals above, so they have to run before this test
    // returns.
    for (const Case& c : cases) EXPECT_EQ(ErrorOf<pk::CInvalidOperationException>(c.action), c.message) << c.name;

    // Nothing was changed by the refused operations.
    EXPECT_EQ(ReadText(Path("file")), "content");
    EXPECT_TRUE(pk::io::CDirectory::Exists(Path("folder")));
}

TEST_F(CFileTest, ArgumentErrors) {
    // Caught by hand because the parameter and function names are checked here along with the
    // message.
    try {
        CFile::Delete(Path("missing"), true);
        FAIL() << "no exception";
    } catch (const pk::CArgumentException& e) {
        EXPECT_EQ(e.GetParameterName(), "filePath");
        EXPECT_EQ(e.GetMessage(), "File to delete DNE");
        EXPECT_EQ(e.GetFunctionName(), "Delete");
    }

    WriteText(Path("file"), "x");
    // The smallest and largest tick counts are refused as dates. The file exists, so the exception
    // can only come from the date.
    const pk::CUtcDateTime sentinels[] = {pk::CUtcDateTime(std::numeric_limits<int64_t>::min(), true),
                                          pk::CUtcDateTime(std::numeric_limits<int64_t>::max(), true)};
    for (const pk::CUtcDateTime& never : sentinels)
        EXPECT_EQ(ErrorOf<pk::CArgumentException>([&] { CFile::SetModificationDate(Path("file"), never); }),
                  "Could not convert date to native.");
}

// At the end the folder must hold just source, existing, fresh, target and link, which is the
// count of five.
TEST_F(CFileTest, CopyReplacesOnlyWhenAskedAndNeverAFolder) {
    WriteText(Path("source"), "new");
    WriteText(Path("existing"), "old");

    // Without overwrite both files must keep their content.
    EXPECT_THROW(CFile::Copy(Path("source"), Path("existing"), false), pk::CInvalidOperationException);
    EXPECT_EQ(ReadText(Path("existing")), "old");
    EXPECT_EQ(ReadText(Path("source")), "new");

    CFile::Copy(Path("source"), Path("existing"), true);
    EXPECT_EQ(ReadText(Path("existing")), "new");
    EXPECT_EQ(ReadText(Path("source")), "new");

    CFile::Copy(Path("source"), Path("fresh"), false);
    EXPECT_EQ(ReadText(Path("fresh")), "new");

    // Onto a link with overwrite: the link goes, its target stays.
    WriteText(Path("target"), "target");
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
    // Writing through the link would have changed "target", so the copy has to take over the
    // link's name instead.
    CFile::Copy(Path("source"), Path("link"), true);
    EXPECT_FALSE(IsLink(Path("link")));
    EXPECT_EQ(ReadText(Path("link")), "new");
    EXPECT_EQ(ReadText(Path("target")), "target");

    // No sibling is left behind.
    EXPECT_EQ(EntryCount(m_root), 5u);
}

TEST_F(CFileTest, CopyKeepsPermissionsAndTimesAndCopiesFoldersWhole) {
    WriteText(Path("script"), "#!/bin/sh\n");
    ASSERT_EQ(::chmod(Path("script").c_str(), 0750), 0);
    // One tick is 100 ns counted from 1970, so this is 1,500,000,000 seconds, a time long past
    // that a fresh copy would not get by itself.
    CFile::SetModificationDate(Path("script"), pk::CUtcDateTime(15'000'000'000'000'000, true));
    CFile::Copy(Path("script"), Path("copy"), false);
    EXPECT_EQ(ModeOf(Path("copy")), 0750u);
    EXPECT_EQ(CFile::GetModificationDate(Path("copy")).GetTicks(), 15'000'000'000'000'000);

    // The two levels have different modes, so a copy that gave all folders one mode would fail.
    ASSERT_EQ(::mkdir(Path("tree").c_str(), 0750), 0);
    ASSERT_EQ(::mkdir(Path("tree/sub").c_str(), 0700), 0);
    WriteText(Path("tree/sub/.hidden"), "h");
    WriteText(Path("tree/a.dat"), "a");
    // The link has to arrive as a link, not as a second copy of a.dat.
    ASSERT_EQ(::symlink("a.dat", Path("tree/link").c_str()), 0);
    CFile::Copy(Path("tree"), Path("tree2"), false);
    EXPECT_EQ(ReadText(Path("tree2/sub/.hidden")), "h");
    EXPECT_EQ(ReadText(Path("tree2/a.dat")), "a");
    EXPECT_TRUE(IsLink(Path("tree2/link")));
    EXPECT_EQ(ModeOf(Path("tree2")), 0750u);
    EXPECT_EQ(ModeOf(Path("tree2/sub")), 0700u);

    // A folder copied over an existing file replaces it only with overwrite.
    WriteText(Path("plain"), "p");
    EXPECT_THROW(CFile::Copy(Path("tree"), Path("plain"), false), pk::CInvalidOperationException);
    EXPECT_EQ(ReadText(Path("plain")), "p");
    // With overwrite the file gives way and "plain" becomes a folder.
    CFile::Copy(Path("tree"), Path("plain"), true);
    EXPECT_EQ(ReadText(Path("plain/a.dat")), "a");
}

TEST_F(CFileTest, DeleteRemovesFilesFoldersAndLinksButNotTheirTargets) {
    // With false as the second argument a missing item is not an error.
    CFile::Delete(Path("missing"), false);

    WriteText(Path("file"), "x");
    CFile::Delete(Path("file"), true);
    EXPECT_FALSE(CFile::Exists(Path("file")));

    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
    // The owner may not write in this folder, but it is empty, and removing it needs write
    // permission only on its parent.
    ASSERT_EQ(::mkdir(Path("folder/sub").c_str(), 0500), 0);
    WriteText(Path("keep"), "keep");
    // The link points out of the folder being deleted, so following it would remove "keep".
    ASSERT_EQ(::symlink(Path("keep").c_str(), Path("folder/link").c_str()), 0);
    ASSERT_EQ(::mkdir(Path("folder/deep").c_str(), 0755), 0);
    WriteText(Path("folder/deep/.x"), "x");
    CFile::Delete(Path("folder"), true);
    EXPECT_FALSE(CFile::Exists(Path("folder")));
    EXPECT_EQ(ReadText(Path("keep")), "keep");

    ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
    // Passing true demands that the item exists, so the link itself has to be looked at, not its
    // missing target.
    CFile::Delete(Path("dangling"), true);
    // Exists would be false for a dangling link in any case, so only IsLink can show that it is
    // gone.
    EXPECT_FALSE(IsLink(Path("dangling")));

    ASSERT_EQ(::mkdir(Path("kept").c_str(), 0755), 0);
    WriteText(Path("kept/inner"), "i");
    ASSERT_EQ(::symlink(Path("kept").c_str(), Path("folderlink").c_str()), 0);
    // Only the link is removed; the folder behind it keeps its content.
    CFile::Delete(Path("folderlink"), true);
    EXPECT_FALSE(IsLink(Path("folderlink")));
    EXPECT_EQ(ReadText(Path("kept/inner")), "i");
}

TEST_F(CFileTest, ExistsAndSize) {
    WriteText(Path("file"), "12345");
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("file", Path("link").c_str()), 0);

    // Exists is true for folders too and follows links, so a link counts only when its target is
    // there.
    EXPECT_TRUE(CFile::Exists(Path("file")));
    EXPECT_TRUE(CFile::Exists(Path("folder")));
    EXPECT_TRUE(CFile::Exists(Path("link")));
    EXPECT_FALSE(CFile::Exists(Path("dangling")));
    EXPECT_FALSE(CFile::Exists(Path("missing")));

    EXPECT_EQ(CFile::GetSize(Path("file")), 5u);
    // A link's size is the length of its target text, 4 for "file"; the file's 5 bytes tell the
    // two apart.
    EXPECT_EQ(CFile::GetSize(Path("link")), 4u) << "the link itself, not its target";
}

TEST_F(CFileTest, MoveOnOneFileSystem) {
    WriteText(Path("a"), "a");
    WriteText(Path("b"), "b");
    // The third argument allows replacing, the fourth allows copying to another file system. A
    // refused move leaves both files as they were.
    EXPECT_THROW(CFile::Move(Path("a"), Path("b"), false, false), pk::CInvalidOperationException);
    EXPECT_EQ(ReadText(Path("a")), "a");
    EXPECT_EQ(ReadText(Path("b")), "b");

    CFile::Move(Path("a"), Path("b"), true, false);
    EXPECT_FALSE(CFile::Exists(Path("a")));
    EXPECT_EQ(ReadText(Path("b")), "a");

    ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
    WriteText(Path("dir/x"), "x");
    WriteText(Path("plain"), "p");
    // rename does not put a folder over a file, so Move needs more than that one call here.
    CFile::Move(Path("dir"), Path("plain"), true, false);
    EXPECT_EQ(ReadText(Path("plain/x")), "x");

    // A bare destination name lies in the current folder.
    char previous[4096];
    // The current folder belongs to the whole process, so it is remembered here and set back
    // before the result is checked.
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(m_root.c_str()), 0);
    WriteText(Path("c"), "c");
    // A bare name has no folder part that could be taken from the text.
    CFile::Move(Path("c"), "renamed", false, false);
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_EQ(ReadText(Path("renamed")), "c");
}

TEST_F(CFileTest, MoveIfAbsentNeverReplaces) {
    WriteText(Path("a"), "a");
    WriteText(Path("taken"), "old");
    // A dangling link takes up its name although Exists says false, so testing with Exists before
    // the move would not protect it.
    ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
    for (const char* destination : {"taken", "dangling"}) {
        // False means that the name is taken; the source must still be in place.
        EXPECT_FALSE(CFile::MoveIfAbsent(Path("a"), Path(destination))) << destination;
        EXPECT_EQ(ReadText(Path("a")), "a");
    }
    EXPECT_EQ(ReadText(Path("taken")), "old");
    // Nothing may have been created through the dangling link.
    EXPECT_FALSE(CFile::Exists(Path("nowhere")));

    EXPECT_TRUE(CFile::MoveIfAbsent(Path("a"), Path("free")));
    EXPECT_FALSE(CFile::Exists(Path("a")));
    EXPECT_EQ(ReadText(Path("free")), "a");
    // A missing source is a failure, not a taken name.
    EXPECT_THROW(CFile::MoveIfAbsent(Path("a"), Path("other")), pk::CInvalidOperationException);
}

TEST_F(CFileTest, MoveAcrossFileSystemsCopiesThenDeletesOnlyWhenAllowed) {
    const std::string other = OtherFileSystemFolder();
    if (other.empty()) GTEST_SKIP() << "no second file system";

    WriteText(Path("file"), "data");
    WriteText(other + "/existing", "old");
    // Permission to replace is not permission to copy: with the last argument false the move is
    // refused before either file is touched.
    EXPECT_EQ(
        ErrorOf<pk::CInvalidOperationException>([&] { CFile::Move(Path("file"), other + "/existing", true, false); }),
        "Source & destination are not on the same device. Copy is not allowed");
    EXPECT_EQ(ReadText(Path("file")), "data");
    EXPECT_EQ(ReadText(other + "/existing"), "old");

    // Now the content is copied over the existing file and the source is deleted afterwards.
    CFile::Move(Path("file"), other + "/existing", true, true);
    EXPECT_FALSE(CFile::Exists(Path("file")));
    EXPECT_EQ(ReadText(other + "/existing"), "data");

    ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
    WriteText(Path("dir/inner"), "inner");
    // A folder crosses with its content, and its source tree is removed as a whole.
    CFile::Move(Path("dir"), other + "/dir", false, true);
    EXPECT_FALSE(CFile::Exists(Path("dir")));
    EXPECT_EQ(ReadText(other + "/dir/inner"), "inner");

    WriteText(Path("again"), "again");
    // The copy fails on the taken name, so the source must not be deleted.
    EXPECT_THROW(CFile::Move(Path("again"), other + "/existing", false, true), pk::CInvalidOperationException);
    EXPECT_EQ(ReadText(Path("again")), "again");
    EXPECT_EQ(ReadText(other + "/existing"), "data");
}

TEST_F(CFileTest, ReadAndWrite) {
    // A null pointer is accepted with a count of 0 and still creates the file.
    CFile::Write(Path("empty"), nullptr, 0);
    EXPECT_TRUE(CFile::Exists(Path("empty")));
    EXPECT_TRUE(CFile::Read(Path("empty")).empty());

    // Longer than the new content, so any old bytes left at the end would show.
    WriteText(Path("long"), "a much longer old content");
    // The length is given because the text holds a zero byte: 3 + 1 + 5 = 9. Without it the string
    // would end after "new".
    const std::string fresh("new\0bytes", 9);
    CFile::Write(Path("long"), fresh.data(), fresh.size());
    const std::vector<uint8_t> read = CFile::Read(Path("long"));
    EXPECT_EQ(std::string(read.begin(), read.end()), fresh);

    // Larger than one read chunk.
    std::vector<uint8_t> big(300 * 1024 + 7);
    // Gives 0, 31, 62 and so on, cut to a byte. Neighbouring bytes differ, so lost or shifted
    // bytes show up in the comparison. The size, 307,207 bytes, is not a round one, so the last
    // read is a partial one.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
    CFile::Write(Path("big"), big.data(), big.size());
    EXPECT_EQ(CFile::Read(Path("big")), big);

    // A file whose size is not known beforehand (the kernel's files show 0) is read to its end all the same.
    const std::vector<uint8_t> status = CFile::Read("/proc/self/status");
    const std::string statusText(status.begin(), status.end());
    EXPECT_EQ(statusText.rfind("Name:", 0), 0u) << statusText;
    // This line stands further down than "Name:", so finding it shows that reading went on past
    // the start.
    EXPECT_NE(statusText.find("\nThreads:"), std::string::npos) << statusText;

    // The three are empty, long and big.
    EXPECT_EQ(EntryCount(m_root), 3u) << "no sibling left behind";
}

// A new file is its owner's alone whatever the umask allows; a replaced one keeps its mode.
TEST_F(CFileTest, WriteKeepsTheReplacedFilesPermissionsElseMakesAPrivateFile) {
    // With no umask, a mode wider than 0600 asked for at creation would show in the result. The
    // umask belongs to the whole process and is set back before the checks, which can end the
    // test.
    const mode_t old = ::umask(0);
    CFile::Write(Path("new"), "x", 1);
    WriteText(Path("kept"), "old");
    // An unusual mode, so neither the private default of 0600 nor a common 0644 could pass for the
    // kept one.
    ASSERT_EQ(::chmod(Path("kept").c_str(), 0604), 0);
    CFile::Write(Path("kept"), "new", 3);
    ::umask(old);

    EXPECT_EQ(ModeOf(Path("new")), 0600u);
    EXPECT_EQ(ModeOf(Path("kept")), 0604u);
    EXPECT_EQ(ReadText(Path("kept")), "new");
}

TEST_F(CFileTest, WriteReplacesAPlantedLinkInsteadOfFollowingIt) {
    WriteText(Path("victim"), "precious");
    ASSERT_EQ(::symlink(Path("victim").c_str(), Path("state").c_str()), 0);
    // The new content takes over the name "state" and so replaces the link; opening the path for
    // writing would have overwritten "victim".
    CFile::Write(Path("state"), "mine", 4);
    EXPECT_FALSE(IsLink(Path("state")));
    EXPECT_EQ(ReadText(Path("state")), "mine");
    EXPECT_EQ(ReadText(Path("victim")), "precious");
}

TEST_F(CFileTest, MakeOwnerOnlyClearsGroupAndOthersBits) {
    struct Case {
        mode_t before;
        mode_t after;
    };
    // Only the lower six bits are cleared. The set-ID and sticky bits stay, as in 02070 to 02000
    // and 01707 to 01700, and so do the owner's own rights.
    const Case cases[] = {{0644, 0600}, {0777, 0700}, {04755, 04700}, {0600, 0600}, {02070, 02000}, {01707, 01700}};
    for (const Case& c : cases) {
        WriteText(Path("file"), "x");
        // chmod sets the exact starting mode, which the umask does not affect.
        ASSERT_EQ(::chmod(Path("file").c_str(), c.before), 0);
        CFile::MakeOwnerOnly(Path("file"));
        EXPECT_EQ(ModeOf(Path("file")), c.after) << std::oct << c.before;
    }
}

TEST_F(CFileTest, ModificationDateRoundTripsAtFullResolution) {
    WriteText(Path("file"), "x");
    // Covers the epoch, the smallest step, a fraction of 0.1234567 seconds, and times before 1970,
    // among them -1.5 seconds. The value -1 has to stay last, because the stat check after the
    // loop looks at the date it leaves.
    const int64_t ticks[] = {0, 1, 17'000'000'001'234'567, -15'000'000, -1};
    for (int64_t t : ticks) {
        CFile::SetModificationDate(Path("file"), pk::CUtcDateTime(t, true));
        EXPECT_EQ(CFile::GetModificationDate(Path("file")).GetTicks(), t);
    }
    struct stat st;
    ASSERT_EQ(::stat(Path("file").c_str(), &st), 0);
    // One tick before the epoch is -100 ns. The nanosecond part may not be negative, so this is
    // stored as -1 second plus 999,999,900 ns; rounding toward zero would give second 0 instead.
    EXPECT_EQ(st.st_mtim.tv_sec, -1);
    EXPECT_EQ(st.st_mtim.tv_nsec, 999'999'900);

    CFile::SetModificationDate(Path("file"), pk::CUtcDateTime(17'000'000'000'000'000, true));
    const pk::CUtcDateTime read = CFile::GetModificationDate(Path("file"));
    // The date read back is marked as UTC, besides having the same ticks.
    EXPECT_TRUE(read.IsUtc());
    EXPECT_EQ(read.GetTicks(), 17'000'000'000'000'000);
}

}  // namespace
