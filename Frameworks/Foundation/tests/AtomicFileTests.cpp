// The one atomic-write helper: modes from the first byte, and stale siblings of killed writers removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Frameworks/Foundation/AtomicFile.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "tests/support/Child.h"
#include "tests/support/TempDir.h"

namespace {

// A helper process whose standard output we read; killed (-9) when it goes out of scope.
struct Helper : bxtest::Child {
    Helper(const char* mode, const std::filesystem::path& target)
        : bxtest::Child(bxtest::Launch::program(BX_ATOMIC_WRITE_HELPER, {mode, target.string()})) {}
    // SIGKILL cannot be caught, so the helper gets no chance to remove its temporary file.
    ~Helper() { signal(SIGKILL); }
    // Waits for the helper's first line, so that the test goes on only once the helper says it has
    // got that far.
    bool ready() { return readLine() == "ready"; }
    int exitStatus() { return wait(); }
};

// Lists the temporary files beside the target by asking AtomicFile for its prefix, so the test
// does not repeat the naming rule.
std::vector<std::string> siblings(const std::filesystem::path& target) {
    const std::string prefix = ns::AtomicFile::temporaryPrefix(target);
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(target.parent_path())) {
        const std::string name = e.path().filename().string();
        // With a start position of 0, rfind can match only at the beginning of the name.
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
}

// Permission bits without the file type; lstat reads a link itself. A missing file gives 0, which
// none of the expected modes equals.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// Three kinds of leftover are set up: 40 from killed writers of the target, one from a writer
// still running, and one from a killed writer of another target. The next write to the target may
// remove only the first kind.
TEST(AtomicFile, KilledWritersLeaveNothingAfterTheNextRun) {
    bxtest::TempDir dir;
    const auto target = dir.path() / "state.plist";
    const auto other = dir.path() / "other.plist";
    // A writer still at work keeps its sibling; another target's leftovers are not this writer's.
    Helper live("hold", target);
    ASSERT_TRUE(live.ready());
    {
        // Held by pointer so that growing the vector never runs a Helper's destructor, which would
        // kill its process early.
        std::vector<std::unique_ptr<Helper>> killed;
        for (int i = 0; i < 40; ++i) {
            killed.push_back(std::make_unique<Helper>("hold", target));
            ASSERT_TRUE(killed.back()->ready());
        }
        killed.push_back(std::make_unique<Helper>("hold", other));
        ASSERT_TRUE(killed.back()->ready());
    }  // kill -9 mid-write
    // 40 killed writers plus the live one; the sibling of the other target has another prefix and
    // is not counted.
    EXPECT_EQ(siblings(target).size(), 41u);

    Helper next("write", target);
    // Waiting for the exit makes sure the cleanup is over before the siblings are counted.
    EXPECT_EQ(next.exitStatus(), 0);
    EXPECT_EQ(siblings(target).size(), 1u);  // the live writer's
    EXPECT_EQ(siblings(other).size(), 1u);
    EXPECT_TRUE(std::filesystem::is_regular_file(target));
}

// The rule under test: a given mode wins, else the mode of the replaced file is kept, else the
// umask applies to a new file.
TEST(AtomicFile, ModesAreFinalFromTheStart) {
    bxtest::TempDir dir;
    // Fixes the umask so the expected modes do not depend on the caller's: 0666 without 022 is
    // 0644. An explicit 0664 must stay 0664, although the umask would cut it to 0644 as well.
    const mode_t saved = ::umask(022);
    struct Case {
        const char* what;
        std::optional<mode_t> existing;  // a file replaced, with this mode
        std::optional<mode_t> given;
        mode_t expected;
    };
    const Case cases[] = {
        {"new, no mode", std::nullopt, std::nullopt, 0644},     {"new, 0600", std::nullopt, 0600, 0600},
        {"new, 0664 past the umask", std::nullopt, 0664, 0664}, {"replacing 0600", 0600, std::nullopt, 0600},
        {"replacing 0640", 0640, std::nullopt, 0640},           {"replacing 0644 with 0600", 0644, 0600, 0600},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto target = dir.path() / ("f" + std::to_string(n++));
        if (c.existing) {
            ASSERT_TRUE(ns::writeDataToFileAtomically(ns::Data{1}, target, nullptr, *c.existing));
            ASSERT_EQ(modeOf(target), *c.existing);
        }
        auto file = ns::AtomicFile::create(target, c.given);
        ASSERT_TRUE(file);
        // Before a byte is written the sibling already has the final mode.
        EXPECT_EQ(modeOf(file->temporaryPath()), c.expected);
        ASSERT_TRUE(file->write("abc", 3));
        ASSERT_TRUE(file->commit());
        EXPECT_EQ(modeOf(target), c.expected);
        // The commit must leave the target alone in place, with no temporary name beside it.
        EXPECT_TRUE(siblings(target).empty());
    }
    ::umask(saved);
}

// With false, commit must not replace a target that exists: it fails with EEXIST, removes its own
// temporary file and leaves the old bytes.
TEST(AtomicFile, ANoReplaceCommitKeepsTheExistingFile) {
    bxtest::TempDir dir;
    const auto target = dir.path() / "kept";
    ASSERT_TRUE(ns::writeDataToFileAtomically(ns::Data{'o', 'l', 'd'}, target));
    auto file = ns::AtomicFile::create(target);
    ASSERT_TRUE(file && file->write("new", 3));
    EXPECT_FALSE(file->commit(false));
    // Read straight after the commit, before another call can change errno.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(siblings(target).empty());
    auto data = ns::dataWithContentsOfFile(target);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, (ns::Data{'o', 'l', 'd'}));
}
