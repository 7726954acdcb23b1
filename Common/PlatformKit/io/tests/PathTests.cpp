/*
 * Checks CPath in two groups. The first runs string-only cases from tables, where each row gives
 * an input and its expected result, so a new edge case is usually one more row. The second creates
 * real files and folders under the per-test folder m_root and looks at their names, contents and
 * modes. Some of those tests change the process's umask or TMPDIR, which other code in the same
 * process would also see, so they put the umask back or unset TMPDIR before they end.
 */
#include "Common/PlatformKit/io/Path.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/io/tests/TempFolder.h"

using pk::io::CPath;

namespace {

TEST(CPath, Combine) {
    struct Case {
        const char* first;
        const char* second;
        const char* joined;
    };
    // Runs of slashes collapse inside a part as well as at the joint, and a trailing slash is
    // dropped: "a//b" and "c/" give "a/b/c". An empty part adds no slash, so "" with a relative
    // name stays relative, while the root keeps its single slash.
    const Case cases[] = {
        {"/tmp", "scratch.tiff", "/tmp/scratch.tiff"},
        {"/tmp/", "scratch.tiff", "/tmp/scratch.tiff"},
        {"/tmp", "/scratch.tiff", "/tmp/scratch.tiff"},
        {"/tmp//", "//scratch.tiff", "/tmp/scratch.tiff"},
        {"/", "scratch.tiff", "/scratch.tiff"},
        {"", "scratch.tiff", "scratch.tiff"},
        {"/tmp", "", "/tmp"},
        {"/", "/", "/"},
        {"a//b", "c/", "a/b/c"},
        {"rel", "sub/name", "rel/sub/name"},
    };
    for (const Case& c : cases) EXPECT_EQ(CPath::Combine(c.first, c.second), c.joined) << c.first << " + " << c.second;

    // More than two parts are joined by the same rule: the slash ending the second part and the
    // one starting the third become one.
    EXPECT_EQ(CPath::Combine("/usr/local", "com.example.agent/", "/Data", "policy.xml"),
              "/usr/local/com.example.agent/Data/policy.xml");
}

TEST(CPath, SplitParentChild) {
    struct Case {
        const char* path;
        const char* parent;
        const char* child;
    };
    // The parent keeps its closing slash, so parent plus child gives back the whole path once
    // outer blanks are trimmed and backslashes turned: "  C:\dir\file.txt " splits into "C:/dir/"
    // and "file.txt".
    const Case cases[] = {
        {"/a/b/c", "/a/b/", "c"},
        {"/a/b/", "/a/b/", ""},
        {"c", "", "c"},
        {"/", "/", ""},
        {"/name", "/", "name"},
        {"  C:\\dir\\file.txt ", "C:/dir/", "file.txt"},
        {"\t\xC2\xA0/x/y\xE3\x80\x80", "/x/", "y"},  // tab, no-break space, ideographic space
        {"/x/y\n", "/x/", "y\n"},                    // a line break is not a blank
    };
    for (const Case& c : cases) {
        const auto [parent, child] = CPath::SplitParentChild(c.path);
        EXPECT_EQ(parent, c.parent) << c.path;
        EXPECT_EQ(child, c.child) << c.path;
    }
}

TEST(CPath, NameParts) {
    struct Case {
        const char* path;
        const char* directory;
        const char* fileName;
        const char* extension;
        const char* withoutExtension;
    };
    // Unlike SplitParentChild, GetDirectoryName drops the closing slash, so "/name" and "/" both
    // give "". The extension starts at the last dot of the last component and includes that dot; a
    // name whose only dot comes first, such as ".bashrc", is all extension.
    const Case cases[] = {
        {"/a/b/c", "/a/b", "c", "", "c"},
        {"c", "", "c", "", "c"},
        {"/", "", "", "", ""},
        {"/name", "", "name", "", "name"},
        {"/a/b/", "/a/b", "", "", ""},
        {"/x/a.tar.gz", "/x", "a.tar.gz", ".gz", "a.tar"},
        {"/home/.bashrc", "/home", ".bashrc", ".bashrc", ""},
        {"/x/name.", "/x", "name.", ".", "name"},
        {"/com.example.agent/Data", "/com.example.agent", "Data", "", "Data"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CPath::GetDirectoryName(c.path), c.directory) << c.path;
        EXPECT_EQ(CPath::GetFileName(c.path), c.fileName) << c.path;
        EXPECT_EQ(CPath::GetExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(CPath::GetFileNameWithoutExtension(c.path), c.withoutExtension) << c.path;
    }
}

TEST(CPath, RenameExtensionCutsOnlyInTheLastComponent) {
    struct Case {
        const char* path;
        const char* extension;
        const char* renamed;
    };
    // The old extension is cut by the same last-dot rule, so "/a/.bashrc" becomes "/a/.bak". An
    // empty path stays empty instead of turning into a bare extension.
    const Case cases[] = {
        {"/a/report.xml", ".bak", "/a/report.bak"},
        {"/a/archive.tar.gz", ".zip", "/a/archive.tar.zip"},
        {"/a/file", ".xml", "/a/file.xml"},
        // Dots in folder names are never cut.
        {"/a.d/report", ".bak", "/a.d/report.bak"},
        {"/usr/local/com.example.agent/BrellixAgent/Data/queue", ".tmp",
         "/usr/local/com.example.agent/BrellixAgent/Data/queue.tmp"},
        {"/usr/local/com.example.agent/Data/result.dat", ".tmp", "/usr/local/com.example.agent/Data/result.tmp"},
        {"name.txt", ".log", "name.log"},
        {"name", "", "name"},
        {"/a/.bashrc", ".bak", "/a/.bak"},
        {"", ".xml", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CPath::RenameExtension(c.path, c.extension), c.renamed) << c.path;
}

TEST(CPath, SeparatorIsSlash) { EXPECT_EQ(CPath::GetSeparatorChar(), '/'); }

// GoogleTest wants one fixture class per suite, so the tests that need a folder have a suite name
// other than the plain CPath one.
class CPathFiles : public TempFolderTest {};

TEST_F(CPathFiles, CreateTempFileNameMakesDistinctEmptyFiles) {
    // A fixed umask makes the expected mode independent of the account that runs the tests: 0666
    // less 022 is 0644.
    const mode_t old = ::umask(022);
    const std::string first = CPath::CreateTempFileName(m_root, "queue.tmp.", "");
    const std::string second = CPath::CreateTempFileName(m_root + "/", "queue.tmp.", "");
    const std::string third = CPath::CreateTempFileName(m_root, "p_", ".xml");
    ::umask(old);

    EXPECT_NE(first, second);
    // The folder, the prefix, an upper-case GUID, the suffix.
    auto named = [](const std::string& path, const std::string& head, const std::string& tail) {
        // The length is tested first because the later compare and the indexing below rely on it.
        // 36 is 32 hex digits plus 4 dashes.
        if (path.size() != head.size() + 36 + tail.size() || path.compare(0, head.size(), head) != 0 ||
            path.compare(head.size() + 36, tail.size(), tail) != 0)
            return false;
        for (size_t i = 0; i < 36; ++i) {
            const char c = path[head.size() + i];
            // Dashes belong at 8, 13, 18 and 23, the 8-4-4-4-12 grouping; any other position takes
            // a digit or A to F, so lower case fails.
            if (i == 8 || i == 13 || i == 18 || i == 23 ? c != '-' : (c < '0' || c > '9') && (c < 'A' || c > 'F'))
                return false;
        }
        return true;
    };
    EXPECT_TRUE(named(first, m_root + "/queue.tmp.", "")) << first;
    EXPECT_TRUE(named(third, m_root + "/p_", ".xml")) << third;
    for (const std::string& path : {first, second, third}) {
        // ReadText also gives "" for a file that does not exist; it is the lstat inside ModeOf
        // that proves the file is there.
        EXPECT_EQ(ReadText(path), "");
        EXPECT_EQ(ModeOf(path), 0644u) << "default permissions less the umask";
    }
}

TEST_F(CPathFiles, CreateTempFileNameTakesAPrivateModeFromTheStart) {
    // With nothing masked, 0600 can only come from the mode argument.
    const mode_t old = ::umask(0);
    const std::string made = CPath::CreateTempFileName(m_root, "data_", "", 0600);
    ::umask(old);
    EXPECT_EQ(ModeOf(made), 0600u);
    EXPECT_EQ(ReadText(made), "");
}

TEST_F(CPathFiles, CreateTempFileNameFailsInAMissingFolder) {
    // ErrorOf returns a marker text for another exception type or for none, so this one comparison
    // checks both type and message.
    EXPECT_EQ(ErrorOf<pk::CInvalidOperationException>([&] { CPath::CreateTempFileName(Path("missing"), "x", ""); }),
              "Failed to create temp file");
}

TEST_F(CPathFiles, TempPathFollowsTmpdir) {
    ASSERT_EQ(::setenv("TMPDIR", m_root.c_str(), 1), 0);
    EXPECT_EQ(CPath::GetTempPath(), m_root + "/");

    const std::string made = CPath::CreateTempPath();
    EXPECT_EQ(CPath::GetDirectoryName(made), m_root);
    EXPECT_TRUE(std::filesystem::is_directory(made));
    EXPECT_NE(CPath::CreateTempPath(), made);

    // A temporary folder below a file cannot be made.
    WriteText(Path("file"), "x");
    // The parent is a regular file, so creating the folder fails even for root, which a
    // permission-based set-up would not ensure.
    ASSERT_EQ(::setenv("TMPDIR", Path("file/sub").c_str(), 1), 0);
    EXPECT_EQ(ErrorOf<pk::CInvalidOperationException>([] { CPath::CreateTempPath(); }), "Failed to create temp file");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(CPath::GetTempPath(), "/tmp/");
}

}  // namespace
