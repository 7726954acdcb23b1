// Tests read back what they logged from a mark in the store (tests/support/StoreRecords.h): whatever the
// rotations in between, every record written after the mark comes back, and none written before it unless
// the marked file is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <string>
#include <vector>

#include "Frameworks/Log/Log.h"
#include "tests/support/FileText.h"
#include "tests/support/StoreRecords.h"
#include "tests/support/TempDir.h"

// Named so that the file compiles with the other files of its test program in one unit.
namespace store_mark_tests {

using oslog::Record;
using oslog::Store;

Record numbered(int n) {
    return Record{
        std::chrono::system_clock::now(), ::getpid(), "/usr/bin/prog", "com.example.sub", "Cat", oslog::Type::Default,
        "record " + std::to_string(n)};
}

std::vector<std::string> messages(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
}

std::vector<std::string> range(int from, int to) {
    std::vector<std::string> out;
    for (int n = from; n < to; ++n) out.push_back("record " + std::to_string(n));
    return out;
}

// Where the marked file is now.
enum class Marked { current, previous, gone, none };

Marked whereIs(const bxtest::StoreMark& mark, const Store& store) {
    struct stat held {
    }, st{};
    if (mark.file() < 0 || ::fstat(mark.file(), &held) != 0) return Marked::none;
    auto is = [&](const std::filesystem::path& file) {
        return ::stat(file.c_str(), &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino;
    };
    return is(store.currentFile()) ? Marked::current : is(store.previousFile()) ? Marked::previous : Marked::gone;
}

TEST(StoreMark, RecordsAfterTheMarkComeBackAcrossRotations) {
    // A record line is about 70 bytes: the file rotates every three to four records.
    constexpr std::uintmax_t kSmallFile = 300;
    struct Row {
        const char* name;
        int before;  // records written before the mark
        int after;   // and after it
        Marked marked;
    };
    const std::vector<Row> rows = {
        {"no rotation", 1, 2, Marked::current},
        {"the marked file rotated once", 1, 4, Marked::previous},
        // The marked file is neither generation: it is read on from the held descriptor.
        {"rotated twice", 1, 8, Marked::gone},
        {"no file at the mark", 0, 5, Marked::none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bxtest::TempDir tmp;
        Store store(tmp.path() / "store", kSmallFile);
        std::filesystem::create_directory(store.folder());
        int n = 0;
        for (; n < row.before; ++n) ASSERT_TRUE(store.append(numbered(n))) << store.lastError();
        const bxtest::StoreMark mark(store.folder());
        for (; n < row.before + row.after; ++n) ASSERT_TRUE(store.append(numbered(n))) << store.lastError();
        ASSERT_EQ(whereIs(mark, store), row.marked);
        EXPECT_EQ(messages(mark.recordsSince([](const Record&) { return true; })), range(row.before, n));
    }
}

// Two writers of one user (two processes): the one that rotates moves to the new file; the other learns of
// it only when its own line no longer fits the file it holds, so a line that fits after the mark still goes
// to the file now under the older name.
TEST(StoreMark, ALineOfAWriterThatHasNotSeenTheRotationComesBack) {
    bxtest::TempDir tmp;
    Store lagging(tmp.path() / "store", 300);  // a record line is about 85 bytes
    std::filesystem::create_directory(lagging.folder());
    Store rotating(lagging.folder(), 300);
    for (int n = 0; n < 2; ++n) ASSERT_TRUE(lagging.append(numbered(n))) << lagging.lastError();
    Record longer = numbered(2);
    longer.message += std::string(100, '.');
    ASSERT_TRUE(rotating.append(longer)) << rotating.lastError();

    const bxtest::StoreMark mark(lagging.folder());
    ASSERT_TRUE(lagging.append(numbered(3))) << lagging.lastError();
    ASSERT_TRUE(rotating.append(numbered(4))) << rotating.lastError();
    ASSERT_NE(bxtest::fileText(lagging.previousFile()).find("record 3\n"), std::string::npos)
        << "the lagging writer's line went to the older file";
    EXPECT_EQ(messages(mark.recordsSince([](const Record&) { return true; })), range(3, 5));
}

TEST(StoreMark, OnlyPickedRecordsAndOnlyWholeLines) {
    bxtest::TempDir tmp;
    Store store(tmp.path() / "store");
    ASSERT_TRUE(store.append(numbered(0)));
    const bxtest::StoreMark mark(store.folder());
    ASSERT_TRUE(store.append(numbered(1)));
    ASSERT_TRUE(store.append(numbered(2)));
    {
        // A writer caught in the middle of a line: the half line is not a record yet.
        std::ofstream torn(store.currentFile(), std::ios::app);
        torn << "1700000000.000000\t1\t";
    }
    EXPECT_EQ(messages(mark.recordsSince([](const Record& r) { return r.message != "record 1"; })), range(2, 3));
}

// A poll for a line reads on from where the last look stopped: every record counted once, across rotations
// (the rename keeps the file's identity) and the store dropping its oldest file; a half-written line waits.
TEST(StoreFollower, CountsEachRecordOnceAcrossLooksAndRotations) {
    bxtest::TempDir tmp;
    Store store(tmp.path() / "store", 300);  // rotates every three to four records
    std::filesystem::create_directory(store.folder());
    bxtest::StoreFollower follower(store.folder());
    EXPECT_EQ(follower.count("record"), 0u);
    ASSERT_TRUE(store.append(numbered(0)));
    ASSERT_TRUE(store.append(numbered(1)));
    EXPECT_EQ(follower.count("record"), 2u);
    EXPECT_EQ(follower.count("record 1"), 1u);
    // A line as the store writes it, appended in two writes: counted once whole.
    const std::string line = [&] {
        bxtest::TempDir other;
        Store one(other.path() / "store");
        EXPECT_TRUE(one.append(numbered(99)));
        std::ifstream in(one.currentFile());
        std::string first;
        std::getline(in, first);
        return first + "\n";
    }();
    {
        std::ofstream torn(store.currentFile(), std::ios::app);
        torn << line.substr(0, line.size() / 2);
    }
    EXPECT_EQ(follower.count("record"), 2u);
    {
        std::ofstream rest(store.currentFile(), std::ios::app);
        rest << line.substr(line.size() / 2);
    }
    EXPECT_EQ(follower.count("record 99"), 1u);
    // Two rotations: the first file moves to the previous generation, then is dropped.
    for (int n = 2; n < 6; ++n) ASSERT_TRUE(store.append(numbered(n)));
    EXPECT_EQ(follower.count("record 5"), 1u);
    std::vector<Record> kept;
    oslog::visitStoreRecords(store.folder(), [&](const Record& r) {
        kept.push_back(r);
        return true;
    });
    EXPECT_EQ(follower.count("record"), kept.size());
    for (int n = 6; n < 14; ++n) ASSERT_TRUE(store.append(numbered(n)));
    kept.clear();
    oslog::visitStoreRecords(store.folder(), [&](const Record& r) {
        kept.push_back(r);
        return true;
    });
    EXPECT_EQ(follower.count("record"), kept.size());
    EXPECT_EQ(follower.count("record 13"), 1u);
    EXPECT_EQ(follower.count("record 0"), 0u);
}

// A new file can take a dropped file's inode number at once: the same identity with other bytes is read
// from its start, not from where the dropped file's last look stopped.
TEST(StoreFollower, AFileWithADroppedFilesIdentityIsReadFromItsStart) {
    bxtest::TempDir tmp;
    Store store(tmp.path() / "store");
    std::filesystem::create_directory(store.folder());
    bxtest::StoreFollower follower(store.folder());
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(store.append(numbered(n)));
    EXPECT_EQ(follower.count("record"), 3u);
    const std::string lines = [&] {
        bxtest::TempDir other;
        Store next(other.path() / "store");
        for (int n = 10; n < 14; ++n) EXPECT_TRUE(next.append(numbered(n)));
        std::ifstream in(next.currentFile());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The same inode, new bytes from the start, longer than what was read before.
    std::ofstream(store.currentFile(), std::ios::trunc) << lines;
    EXPECT_EQ(follower.count("record 1"), 4u);  // record 10 to 13; the old file's record 1 is gone
    EXPECT_EQ(follower.count("record 0"), 0u);
}

}  // namespace store_mark_tests
