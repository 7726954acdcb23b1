#include "Frameworks/Log/Log.h"

#include <date/date.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/Child.h"
#include "tests/support/TempDir.h"

// Named so that the file compiles with the other files of its test program in one unit.
namespace log_tests {

namespace fs = std::filesystem;
using oslog::Record;
using oslog::Store;
using oslog::Type;

namespace {

using bxtest::TempDir;

Record makeRecord(std::string message, Type type = Type::Default) {
    return Record{std::chrono::system_clock::now(),
                  ::getpid(),
                  "/usr/bin/prog",
                  "com.example.sub",
                  "Cat",
                  type,
                  std::move(message)};
}

std::vector<Record> readStore(const Store& store) {
    auto older = oslog::readRecords(store.previousFile());
    auto newer = oslog::readRecords(store.currentFile());
    older.insert(older.end(), newer.begin(), newer.end());
    return older;
}

}  // namespace

TEST(LogRecord, RoundTripKeepsEveryField) {
    const std::vector<std::string> messages = {
        "", "plain", "tab\there", "line\nfeed\r\n", "back\\slash \\n not a newline", "ünïcødé ✓", "\t\n\\"};
    for (Type type : {Type::Default, Type::Info, Type::Debug, Type::Error, Type::Fault}) {
        for (const auto& m : messages) {
            Record r = makeRecord(m, type);
            r.programPath = "/path with\ttab/prog";
            r.category = "Web Listener";
            std::string line = oslog::formatRecord(r);
            ASSERT_EQ(line.back(), '\n');
            ASSERT_EQ(line.find('\n'), line.size() - 1) << "one record, one line";
            auto back = oslog::parseRecord(line);
            ASSERT_TRUE(back) << line;
            EXPECT_EQ(back->message, m);
            EXPECT_EQ(back->type, type);
            EXPECT_EQ(back->pid, r.pid);
            EXPECT_EQ(back->programPath, r.programPath);
            EXPECT_EQ(back->subsystem, r.subsystem);
            EXPECT_EQ(back->category, r.category);
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(back->time.time_since_epoch()),
                      std::chrono::duration_cast<std::chrono::microseconds>(r.time.time_since_epoch()));
        }
    }
}

TEST(LogRecord, DocumentedLineLayout) {
    Record r = makeRecord("hello");
    r.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
    r.pid = 42;
    EXPECT_EQ(oslog::formatRecord(r),
              "2023-11-14T22:13:20.123456Z\t42\t/usr/bin/prog\tcom.example.sub\tCat\tDefault\thello\n");
}

TEST(LogRecord, TimesAcrossDayYearAndEpochBoundaries) {
    struct TimeCase {
        long long micros;
        const char* text;
    };
    const TimeCase cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
        {951782400000000, "2000-02-29T00:00:00.000000Z"},
        {946684799999999, "1999-12-31T23:59:59.999999Z"},
        {4107542399000001, "2100-02-28T23:59:59.000001Z"},
        {-8000000000000000, "1716-06-28T09:46:40.000000Z"},
        {9000000000000000, "2255-03-14T16:00:00.000000Z"},
    };
    for (const TimeCase& c : cases) {
        Record r = makeRecord("m");
        r.time = std::chrono::system_clock::time_point(std::chrono::microseconds(c.micros));
        const std::string line = oslog::formatRecord(r);
        EXPECT_EQ(line.substr(0, line.find('\t')), c.text) << c.micros;
        const auto back = oslog::parseRecord(line);
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(back->time, r.time) << c.micros;
    }
    // Across the clock's whole range the line's time is what the general formatter writes.
    std::mt19937_64 random(47);
    std::uniform_int_distribution<long long> anyMicros(-9'000'000'000'000'000, 9'000'000'000'000'000);
    for (int i = 0; i < 2000; ++i) {
        Record r = makeRecord("m");
        r.time = std::chrono::system_clock::time_point(std::chrono::microseconds(anyMicros(random)));
        const std::string expected = date::format("%FT%TZ", date::floor<std::chrono::microseconds>(r.time));
        ASSERT_EQ(oslog::formatRecord(r).substr(0, expected.size() + 1), expected + "\t");
    }
    // Below the microsecond the time is cut towards the past, also before the epoch.
    Record r = makeRecord("m");
    r.time = std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1));
    EXPECT_EQ(oslog::formatRecord(r).substr(0, 27), "1969-12-31T23:59:59.999999Z");
}

TEST(LogRecord, MalformedLinesAreRefused) {
    const char* bad[] = {
        "",
        "2023-11-14T22:13:20.123456Z\t42\t/p\ts\tc\tDefault",              // six fields
        "2023-11-14T22:13:20.123456Z\t42\t/p\ts\tc\tDefault\tm\textra",    // eight fields
        "yesterday\t42\t/p\ts\tc\tDefault\tm",                             // time
        "2023-11-14T22:13:20.123456Z\t-1\t/p\ts\tc\tDefault\tm",           // pid
        "2023-11-14T22:13:20.123456Z\t99999999999\t/p\ts\tc\tDefault\tm",  // pid range
        "2023-11-14T22:13:20.123456Z\t42\t/p\ts\tc\tNotice\tm",            // type
        "2023-11-14T22:13:20.123456Z\t42\t/p\ts\tc\tDefault\tbad \\x escape",
        "2023-11-14T22:13:20.123456Z\t42\t/p\ts\tc\tDefault\ttrailing \\",
        "2023-11-14T22:13:20.123456Z\t42\t/p\ts\tc\tDefa",  // torn
    };
    for (const char* line : bad) EXPECT_FALSE(oslog::parseRecord(line)) << line;
}

TEST(LogRecord, LongMessageIsCutAtACharacterBoundary) {
    std::string m(oslog::kMaxMessageBytes - 1, 'a');
    m += "é";  // two bytes straddling the limit
    m += "tail";
    auto back = oslog::parseRecord(oslog::formatRecord(makeRecord(m)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->message, std::string(oslog::kMaxMessageBytes - 1, 'a'));
}

TEST(LogTypes, ValuesAndNames) {
    EXPECT_EQ(static_cast<int>(Type::Default), 0x00);
    EXPECT_EQ(static_cast<int>(Type::Info), 0x01);
    EXPECT_EQ(static_cast<int>(Type::Debug), 0x02);
    EXPECT_EQ(static_cast<int>(Type::Error), 0x10);
    EXPECT_EQ(static_cast<int>(Type::Fault), 0x11);
    for (Type t : {Type::Default, Type::Info, Type::Debug, Type::Error, Type::Fault}) {
        EXPECT_EQ(oslog::typeFromName(oslog::typeName(t)), t);
        EXPECT_EQ(oslog::typeEnabled(oslog::defaultLog(), t), t != Type::Debug);
    }
    EXPECT_FALSE(oslog::typeEnabled(oslog::defaultLog(), static_cast<Type>(0x05)));
}

TEST(LogHandles, CarrySubsystemAndCategory) {
    auto log = oslog::create("com.example.x", "Checkin");
    EXPECT_EQ(log->subsystem(), "com.example.x");
    EXPECT_EQ(log->category(), "Checkin");
    EXPECT_EQ(oslog::defaultLog()->subsystem(), "");
    EXPECT_EQ(&oslog::defaultLog(), &oslog::defaultLog());
}

TEST(LogStore, CreatesAStickySharedFolderAndAPrivateFile) {
    TempDir tmp;
    Store store(tmp.path() / "store");
    ASSERT_TRUE(store.append(makeRecord("first"))) << store.lastError();
    ASSERT_TRUE(store.append(makeRecord("second", Type::Error))) << store.lastError();
    struct stat st {};
    ASSERT_EQ(::stat(store.folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(::stat(store.currentFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(store.currentFile().filename(), std::to_string(::geteuid()) + ".log");
    auto records = oslog::readRecords(store.currentFile());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "first");
    EXPECT_EQ(records[1].message, "second");
    EXPECT_EQ(records[1].type, Type::Error);
}

TEST(LogStore, RefusesAFolderOthersCanRewrite) {
    TempDir tmp;
    fs::path open = tmp.path() / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);  // world-writable, not sticky
    Store store(open);
    EXPECT_FALSE(store.append(makeRecord("x")));
    EXPECT_NE(store.lastError().find("not sticky"), std::string::npos) << store.lastError();
    EXPECT_FALSE(fs::exists(store.currentFile()));

    fs::path link = tmp.path() / "link";
    fs::create_directory_symlink(tmp.path(), link);
    Store viaLink(link);
    EXPECT_FALSE(viaLink.append(makeRecord("x")));
}

TEST(LogStore, RefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    TempDir tmp;
    fs::path other = tmp.path() / "other";
    ASSERT_EQ(::mkdir(other.c_str(), 01777), 0);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    Store store(other);
    EXPECT_FALSE(store.append(makeRecord("x")));
    EXPECT_NE(store.lastError().find("another user"), std::string::npos) << store.lastError();
}

TEST(LogStore, RootTakesItsFileNameBackFromASquatter) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    Store store(tmp.path() / "store");
    ASSERT_EQ(::mkdir(store.folder().c_str(), 01777), 0);
    ASSERT_EQ(::chmod(store.folder().c_str(), 01777), 0);
    { std::ofstream(store.currentFile()) << "planted\n"; }
    ASSERT_EQ(::chown(store.currentFile().c_str(), 65534, 65534), 0);
    ASSERT_TRUE(store.append(makeRecord("mine"))) << store.lastError();
    struct stat st {};
    ASSERT_EQ(::stat(store.currentFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    auto records = oslog::readRecords(store.currentFile());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "mine");
}

// A plain user's program in a store laid out as scripts/run lays it out: what it could do to root's file.
BX_TEST_CHILD(WriteBesideRoot) {
    Store store(arguments.at(0));
    const fs::path roots = fs::path(arguments.at(0)) / "0.log";
    const int read = ::open(roots.c_str(), O_RDONLY | O_CLOEXEC);
    const int write = ::open(roots.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const fs::path planted = fs::path(arguments.at(0)) / "planted";
    { std::ofstream(planted) << "2023-11-14T22:13:20.000000Z\t1\t/x/qvagentd\t\t\tError\tforged\n"; }
    std::cout << (store.append(makeRecord("the user's")) ? "appended" : store.lastError()) << " "
              << (read >= 0 ? "read" : "-") << " " << (write >= 0 ? "written" : "-") << " "
              << (::rename(planted.c_str(), roots.c_str()) == 0 ? "replaced" : "-") << " "
              << (::unlink(roots.c_str()) == 0 ? "removed" : "-") << std::endl;
    return 0;
}

// scripts/run's store: root's folder, sticky and writable by all, root's file made first. Programs of the
// console user log into their own file; another account can neither read root's records nor write, replace or
// remove them.
TEST(LogStore, AnotherUserLogsBesideRootButCannotReadForgeOrRemoveRootsRecords) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as another user";
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const fs::path folder = tmp.path() / "store";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    { std::ofstream(folder / "0.log"); }
    ASSERT_EQ(::chmod((folder / "0.log").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    Store root(folder);
    ASSERT_TRUE(root.append(makeRecord("root's"))) << root.lastError();

    const uid_t user = 65534;
    const auto run = bxtest::run(bxtest::Launch::self("WriteBesideRoot", {folder.string()}).as(user));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "appended - - - -\n") << run.err;
    const auto roots = oslog::readRecords(folder / "0.log");
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].message, "root's");
    EXPECT_EQ(roots[0].writerUid, 0u);
    const fs::path users = folder / (std::to_string(user) + ".log");
    struct stat st {};
    ASSERT_EQ(::stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto theirs = oslog::readRecords(users);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0].message, "the user's");
    EXPECT_EQ(theirs[0].writerUid, user);
}

TEST(LogStore, RotationKeepsTheNewestAndBoundsTheSize) {
    TempDir tmp;
    const std::uintmax_t max = 4096;
    Store store(tmp.path() / "store", max);
    const int count = 500;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(store.append(makeRecord("record " + std::to_string(i))));
    auto records = readStore(store);
    ASSERT_FALSE(records.empty());
    EXPECT_LT(records.size(), static_cast<std::size_t>(count)) << "oldest records must have gone";
    // What is left is a contiguous tail: the newest records in order.
    for (std::size_t k = 0; k < records.size(); ++k)
        EXPECT_EQ(records[k].message, "record " + std::to_string(count - records.size() + k));
    const std::uintmax_t slack = oslog::formatRecord(makeRecord("record 499")).size();
    EXPECT_LE(fs::file_size(store.currentFile()), max + slack);
    EXPECT_LE(fs::file_size(store.previousFile()), max + slack);
}

std::vector<std::string> messagesOf(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
}

// The writer counts the file's size from its own writes and asks the file again only now and then: a file
// that another process rotated, or that was removed or replaced under it, is still noticed, by the time
// since the last asking or by the bytes written since, and the records after that land at the file's name.
TEST(LogStore, AWriterNoticesItsFileRotatedRemovedOrReplaced) {
    enum class Change { rotated, removed, replaced };
    enum class Notice { byTime, byBytes };
    const struct Row {
        const char* name;
        Change change;
        Notice notice;
    } rows[] = {
        {"rotated by another writer, noticed by time", Change::rotated, Notice::byTime},
        {"rotated by another writer, noticed by bytes", Change::rotated, Notice::byBytes},
        {"removed, noticed by time", Change::removed, Notice::byTime},
        {"removed, noticed by bytes", Change::removed, Notice::byBytes},
        {"replaced by a new file, noticed by time", Change::replaced, Notice::byTime},
        {"replaced by a new file, noticed by bytes", Change::replaced, Notice::byBytes},
    };
    // The bound far above what the case writes: only the checks can notice the change.
    constexpr std::uintmax_t kBound = 64 * 1024;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        Store store(tmp.path() / "store", kBound);
        ASSERT_TRUE(store.append(makeRecord("before"))) << store.lastError();
        const fs::path current = store.currentFile();
        switch (row.change) {
            case Change::rotated:
                ASSERT_EQ(::rename(current.c_str(), store.previousFile().c_str()), 0);
                ASSERT_TRUE(Store(store.folder(), kBound).append(makeRecord("other writer")));
                break;
            case Change::removed:
                ASSERT_EQ(::unlink(current.c_str()), 0);
                break;
            case Change::replaced: {
                const fs::path fresh = tmp.path() / "fresh";
                const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                ASSERT_GE(fd, 0);
                ::close(fd);
                ASSERT_EQ(::rename(fresh.c_str(), current.c_str()), 0);
                break;
            }
        }
        std::vector<std::string> written{"before"};
        if (row.notice == Notice::byTime) {
            std::this_thread::sleep_for(Store::kCheckInterval + std::chrono::milliseconds(20));
        } else {
            // More than the share of the bound after which the writer asks again, at once.
            const std::size_t line = oslog::formatRecord(makeRecord("between 00")).size();
            const std::size_t count = kBound / Store::kCheckShare / line + 1;
            for (std::size_t i = 0; i < count; ++i) {
                written.push_back("between " + std::to_string(10 + i));
                ASSERT_TRUE(store.append(makeRecord(written.back()))) << store.lastError();
            }
        }
        ASSERT_TRUE(store.append(makeRecord("after"))) << store.lastError();
        written.push_back("after");
        const auto atTheName = messagesOf(oslog::readRecords(current));
        ASSERT_FALSE(atTheName.empty());
        EXPECT_EQ(atTheName.back(), "after");
        struct stat st {};
        ASSERT_EQ(::lstat(current.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (row.change == Change::rotated) {
            // Rotated records stay readable: every one of this writer's, in order, across both files.
            std::vector<std::string> mine;
            for (const auto& m : messagesOf(readStore(store)))
                if (m != "other writer") mine.push_back(m);
            EXPECT_EQ(mine, written);
        }
    }
}

// Another writer filled the file to just below the bound; this one still counts the file as nearly empty,
// yet asks again after a small share of the bound and rotates: the bound holds, and no record is lost.
TEST(LogStore, TheBoundHoldsAgainstAnotherWritersRecords) {
    TempDir tmp;
    constexpr std::uintmax_t kBound = 64 * 1024;
    Store mine(tmp.path() / "store", kBound);
    ASSERT_TRUE(mine.append(makeRecord("mine 0")));
    Store other(mine.folder(), kBound);
    const std::size_t line = oslog::formatRecord(makeRecord("other 00000")).size();
    int others = 0;
    while (fs::file_size(mine.currentFile()) + 2 * line < kBound)
        ASSERT_TRUE(other.append(makeRecord("other " + std::to_string(10000 + others++))));
    const int count = 200;
    for (int i = 1; i <= count; ++i) ASSERT_TRUE(mine.append(makeRecord("mine " + std::to_string(i))));
    ASSERT_TRUE(fs::exists(mine.previousFile())) << "no rotation happened";
    const std::uintmax_t slack = kBound / Store::kCheckShare + 2 * line;
    EXPECT_LE(fs::file_size(mine.previousFile()), kBound + slack);
    EXPECT_LE(fs::file_size(mine.currentFile()), kBound + slack);
    const auto records = readStore(mine);
    EXPECT_EQ(records.size(), static_cast<std::size_t>(1 + others + count));
    EXPECT_EQ(records.back().message, "mine " + std::to_string(count));
}

// One of the concurrent writers: arguments folder, bound, writer number, threads, records per thread.
BX_TEST_CHILD(AppendConcurrently) {
    Store store(arguments.at(0), std::stoull(arguments.at(1)));
    const int p = std::stoi(arguments.at(2)), threads = std::stoi(arguments.at(3)),
              perThread = std::stoi(arguments.at(4));
    std::vector<std::thread> ts;
    std::atomic<bool> ok{true};
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            // Varying sizes make a torn or interleaved write visible.
            std::string pad(100 + 37 * t + 11 * p, 'a' + t);
            for (int i = 0; i < perThread; ++i) {
                std::string m = std::to_string(p) + "/" + std::to_string(t) + "/" + std::to_string(i) + " " + pad;
                if (!store.append(makeRecord(m))) ok = false;
            }
        });
    }
    for (auto& t : ts) t.join();
    return ok ? 0 : 1;
}

// Many processes with several threads each append at once and rotate under each other: every stored line
// is a whole record, each writer's records stay in order, and the files stay bounded.
TEST(LogStore, ConcurrentWritersNeverTearRecords) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "store";
    const std::uintmax_t max = 256 * 1024;
    const int processes = 4, threads = 3, perThread = 400;
    std::vector<std::unique_ptr<bxtest::Child>> writers;
    for (int p = 0; p < processes; ++p)
        writers.push_back(std::make_unique<bxtest::Child>(
            bxtest::Launch::self("AppendConcurrently", {folder.string(), std::to_string(max), std::to_string(p),
                                                        std::to_string(threads), std::to_string(perThread)})));
    for (auto& writer : writers) ASSERT_EQ(writer->wait(), 0);
    Store store(folder, max);
    std::size_t lines = 0;
    for (const auto& file : {store.previousFile(), store.currentFile()}) {
        EXPECT_LE(fs::file_size(file), max + 64 * 1024);
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            ++lines;
            ASSERT_TRUE(oslog::parseRecord(line)) << "torn record: " << line.substr(0, 80);
        }
    }
    auto records = readStore(store);
    EXPECT_EQ(records.size(), lines);
    EXPECT_LT(records.size(), static_cast<std::size_t>(processes * threads * perThread)) << "no rotation happened";
    // Rotation drops the oldest records only: what is left of each writer is the end of its sequence.
    std::map<std::string, int> last;  // writer -> last sequence number seen
    for (const auto& r : records) {
        auto space = r.message.find(' ');
        auto slash = r.message.rfind('/', space);
        std::string writer = r.message.substr(0, slash);
        int seq = std::stoi(r.message.substr(slash + 1, space - slash - 1));
        auto it = last.find(writer);
        if (it != last.end()) {
            EXPECT_EQ(seq, it->second + 1) << writer;
        }
        last[writer] = seq;
        char c = r.message[space + 1];
        EXPECT_EQ(r.message.find_first_not_of(c, space + 1), std::string::npos) << "mixed record";
    }
    ASSERT_FALSE(last.empty());
    for (auto& [writer, seq] : last) EXPECT_EQ(seq, perThread - 1) << writer;
}

// Writes one record with standard error on a plain file (argument), then moves standard error to a terminal:
// a forked child's record and, once the echo is turned on again, the process's own are shown there. 0 when
// the terminal showed both.
// In a mount namespace of its own: a store on a 64 KiB file system with a ballast file in it. Records are
// appended until the disk is full and some more after; the ballast then goes and records are appended again.
// Prints the number of failed appends, then each raw line of the store's file.
BX_TEST_CHILD(FillASmallStore) {
    const fs::path mountPoint = arguments.at(0);
    if (::unshare(CLONE_NEWNS) != 0) return 10;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) return 12;
    {
        std::ofstream ballast(mountPoint / "ballast");
        ballast << std::string(24 * 1024, 'b');
        if (!ballast.flush()) return 13;
    }
    Store store(mountPoint / "store");
    const std::string filler(1000, 'x');
    int failed = 0, next = 0;
    while (failed < 5 && next < 1000) {
        if (!store.append(makeRecord("record " + std::to_string(next++) + " " + filler))) ++failed;
    }
    if (next >= 1000) return 14;
    fs::remove(mountPoint / "ballast");
    for (int i = 0; i < 3; ++i) {
        if (!store.append(makeRecord("after " + std::to_string(i)))) return 15;
    }
    std::cout << failed << "\n";
    std::ifstream in(store.currentFile());
    for (std::string line; std::getline(in, line);) std::cout << line << "\n";
    return 0;
}

// A full disk tears no record: one that did not fit is cut off again, the next one starts on a line of its
// own, and the records lost meanwhile are counted once there is room again.
TEST(LogStore, AFullDiskDropsWholeRecordsAndCountsThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    TempDir tmp;
    fs::create_directories(tmp.path() / "mnt");
    const auto run = bxtest::run(bxtest::Launch::self("FillASmallStore", {(tmp.path() / "mnt").string()}));
    if (run.status == 10 || run.status == 12) GTEST_SKIP() << "no mount namespace here: " << run.status;
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream out(run.out);
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    const int failed = std::stoi(line);
    EXPECT_EQ(failed, 5);
    std::vector<Record> records;
    while (std::getline(out, line)) {
        auto record = oslog::parseRecord(line);
        ASSERT_TRUE(record) << "a torn line: " << line.substr(0, 120);
        records.push_back(std::move(*record));
    }
    ASSERT_GE(records.size(), 5u);
    // Stored records are numbered without a gap, then the count of those dropped, then the new ones.
    const size_t stored = records.size() - 4;
    for (size_t i = 0; i < stored; ++i)
        EXPECT_EQ(records[i].message.rfind("record " + std::to_string(i) + " ", 0), 0u) << records[i].message;
    EXPECT_EQ(records[stored].message, "5 log records were dropped: the log store could not take them");
    EXPECT_EQ(records[stored].type, Type::Error);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(records[stored + 1 + i].message, "after " + std::to_string(i));
}

// Whether every other thread of this process sleeps in the kernel. A child forked while another thread runs
// may inherit a lock of the runtime that thread held (a thread still starting up under the sanitizer's
// runtime holds its registry lock) and hang at its first allocation.
bool forkTestOtherThreadsAsleep() {
    const std::string self = std::to_string(::gettid());
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        if (task.path().filename() == self) continue;
        std::ifstream in(task.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;  // ended meanwhile
        if (stat[close + 2] != 'S') return false;
    }
    return !ec;
}

// The program's own threads settle at once; a loaded machine may still be starting them.
bool forkTestOtherThreadsSettled() {
    int settled = 0;
    for (int round = 0; settled < 3 && round < 2000; ++round) {
        settled = forkTestOtherThreadsAsleep() ? settled + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return settled >= 3;
}

BX_TEST_CHILD(WriteToStoreAndTerminal) {
    int f = ::open(arguments.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, STDERR_FILENO);
    oslog::write(oslog::create("com.example.sub", "Cat"), Type::Info, "to the file only");
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 2;
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ::dup2(slave, STDERR_FILENO);
    if (!forkTestOtherThreadsSettled()) return 4;
    const pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        oslog::write(oslog::defaultLog(), Type::Error, "from the child");
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return 2;
    oslog::setTerminalEcho(true);
    oslog::write(oslog::defaultLog(), Type::Fault, "to the terminal too");
    std::string shown;
    pollfd readable{master, POLLIN, 0};
    while (shown.find("to the terminal too") == std::string::npos && ::poll(&readable, 1, 10'000) == 1) {
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, std::size_t(n));
    }
    return shown.find("from the child") != std::string::npos &&
                   shown.find("to the terminal too") != std::string::npos && shown.find("Fault") != std::string::npos
               ? 0
               : 3;
}

// Writes a record, forks a child that writes one, then writes one naming that child: each carries the id of
// the process that wrote it.
BX_TEST_CHILD(WriteAroundAFork) {
    const oslog::Log log = oslog::create("com.example.sub", "Fork");
    oslog::write(log, Type::Info, "before");
    if (!forkTestOtherThreadsSettled()) return 4;
    const pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        oslog::write(log, Type::Info, "in the child");
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 3;
    oslog::write(log, Type::Info, "after " + std::to_string(child));
    return 0;
}

TEST(LogWrite, AForkedChildsRecordsCarryItsOwnProcessId) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "store";
    const auto run =
        bxtest::run(bxtest::Launch::self("WriteAroundAFork").set(Store::kFolderEnvironment, folder.string()));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto records = oslog::readRecords(Store(folder).currentFile());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "before");
    EXPECT_EQ(records[1].message, "in the child");
    EXPECT_EQ(records[2].message, "after " + std::to_string(records[1].pid));
    EXPECT_EQ(records[0].pid, records[2].pid);
    EXPECT_NE(records[1].pid, records[0].pid);
}

// Writes one record of each type through the process-wide entry point.
BX_TEST_CHILD(WriteEveryType) {
    for (Type type : {Type::Default, Type::Info, Type::Debug, Type::Error, Type::Fault})
        oslog::write(oslog::create("com.example.sub", "Types"), type, std::string(oslog::typeName(type)));
    return 0;
}

// As in the platform's default configuration, debug messages are not collected; every other type is.
TEST(LogWrite, KeepsEveryTypeButDebug) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "store";
    const auto run =
        bxtest::run(bxtest::Launch::self("WriteEveryType").set(Store::kFolderEnvironment, folder.string()));
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> kept;
    for (const auto& r : oslog::readRecords(Store(folder).currentFile())) kept.push_back(r.message);
    EXPECT_EQ(kept, (std::vector<std::string>{"Default", "Info", "Error", "Fault"}));
}

// The process-wide entry point: the store named by the environment, and the terminal echo.
TEST(LogWrite, FilesRecordsInTheEnvironmentsStoreAndEchoesOnlyToATerminal) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "store";
    const fs::path echoed = tmp.path() / "echo.txt";
    const auto child = bxtest::run(bxtest::Launch::self("WriteToStoreAndTerminal", {echoed.string()})
                                       .set(Store::kFolderEnvironment, folder.string()));
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(fs::file_size(echoed), 0u);
    Store store(folder);
    auto records = oslog::readRecords(store.currentFile());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "to the file only");
    EXPECT_EQ(records[0].type, Type::Info);
    EXPECT_EQ(records[0].subsystem, "com.example.sub");
    EXPECT_EQ(records[0].category, "Cat");
    EXPECT_EQ(records[0].programPath, fs::read_symlink("/proc/self/exe").string());
    EXPECT_NE(records[0].pid, ::getpid());
    EXPECT_EQ(records[1].message, "from the child");
    EXPECT_EQ(records[2].type, Type::Fault);
    EXPECT_EQ(records[2].subsystem, "");
}

}  // namespace log_tests
