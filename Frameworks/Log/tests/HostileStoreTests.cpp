// What another local user can plant in the shared store, and record lines any user can write into their
// own file: none of it hangs a writer, erases records or upsets a reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Frameworks/Log/Log.h"
#include "Frameworks/Log/Show.h"
#include "tests/support/Child.h"
#include "tests/support/Stranger.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using oslog::Record;
using oslog::Store;

namespace {

Record makeRecord(std::string message) {
    return Record{std::chrono::system_clock::now(),
                  ::getpid(),
                  "/usr/bin/prog",
                  "com.example.sub",
                  "Cat",
                  oslog::Type::Default,
                  std::move(message)};
}

// A sticky shared store folder that another user can reach.
struct SharedStore {
    bxtest::TempDir tmp;
    fs::path folder;
    SharedStore() : folder(tmp.path() / "store") {
        ::chmod(tmp.path().c_str(), 0755);
        ::mkdir(folder.c_str(), 01777);
        ::chmod(folder.c_str(), 01777);
    }
};

}  // namespace

// Plants a FIFO at the current file's name (argument 0) and a folder at the older one's (argument 1),
// with a file in it unless argument 2 is "empty".
BX_TEST_CHILD(PlantFifoAndFolder) {
    const fs::path current = arguments.at(0), previous = arguments.at(1);
    if (::mkfifo(current.c_str(), 0666) != 0) return 1;
    if (::mkdir(previous.c_str(), 0755) != 0) return 2;
    if (arguments.at(2) != "empty" && !std::ofstream(previous / "x").good()) return 3;
    return 0;
}

// Appends a record to the store in the folder (argument 0) whose file must be the planted one (argument
// 1): 0 when the append was refused.
BX_TEST_CHILD(AppendAsUser) {
    Store store(arguments.at(0));
    if (store.currentFile() != fs::path(arguments.at(1))) return 2;
    return store.append(makeRecord("hello")) ? 1 : 0;  // refused, at once
}

TEST(LogStoreHostile, PlantedFifoAndFolderNeitherHangNorEraseRootsRecords) {
    if (!bxtest::canDropToStranger()) GTEST_SKIP() << "needs root to act as another user";
    for (bool emptyFolder : {false, true}) {
        SCOPED_TRACE(emptyFolder ? "an empty folder at the older name" : "a folder with a file at the older name");
        SharedStore shared;
        const std::uintmax_t max = 4096;
        Store store(shared.folder, max);
        // Root's names, made in the parent: the planter's own would name its uid.
        const fs::path current = store.currentFile(), previous = store.previousFile();
        const auto planted =
            bxtest::run(bxtest::Launch::self("PlantFifoAndFolder", {current.string(), previous.string(),
                                                                    emptyFolder ? "empty" : "with a file"})
                            .as(bxtest::strangerUid()));
        ASSERT_EQ(planted.status, 0) << planted.err;

        ASSERT_TRUE(store.append(makeRecord("record 0"))) << store.lastError();
        struct stat st {};
        ASSERT_EQ(::lstat(store.currentFile().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        int stored = 1;
        for (int i = 1; i < 200; ++i) stored += store.append(makeRecord("record " + std::to_string(i)));
        const auto records = oslog::readRecords(store.currentFile());
        ASSERT_FALSE(records.empty());
        if (emptyFolder) {
            // Root removed the empty folder and rotated as usual.
            EXPECT_EQ(stored, 200);
            EXPECT_TRUE(fs::is_regular_file(store.previousFile()));
            EXPECT_EQ(records.back().message, "record 199");
        } else {
            // The older name cannot be taken: the first records stay, the file stops at twice the bound.
            EXPECT_EQ(records.front().message, "record 0");
            EXPECT_LT(stored, 200);
            EXPECT_EQ(records.size(), static_cast<std::size_t>(stored));
            EXPECT_LE(fs::file_size(store.currentFile()), 2 * max);
            EXPECT_TRUE(fs::is_directory(store.previousFile()));
        }
    }
}

TEST(LogStoreHostile, AFifoAtAUsersNameDoesNotHangThatUser) {
    if (!bxtest::canDropToStranger()) GTEST_SKIP() << "needs root to act as another user";
    SharedStore shared;
    const fs::path planted = shared.folder / (std::to_string(bxtest::strangerUid()) + ".log");
    ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    const auto victim = bxtest::run(
        bxtest::Launch::self("AppendAsUser", {shared.folder.string(), planted.string()}).as(bxtest::strangerUid()));
    EXPECT_EQ(victim.status, 0) << victim.err;
}

TEST(LogStoreHostile, ASecondLinkIsNeverWrittenThrough) {
    SharedStore shared;
    Store store(shared.folder);
    const fs::path victim = shared.folder / "victim";
    { std::ofstream(victim) << "untouched\n"; }
    ASSERT_EQ(::link(victim.c_str(), store.currentFile().c_str()), 0);
    const bool appended = store.append(makeRecord("mine"));
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "untouched\n");
    if (::geteuid() == 0) {
        // Root takes its name back with a file of its own.
        EXPECT_TRUE(appended) << store.lastError();
        struct stat a {
        }, b{};
        ASSERT_EQ(::stat(victim.c_str(), &a), 0);
        ASSERT_EQ(::stat(store.currentFile().c_str(), &b), 0);
        EXPECT_NE(a.st_ino, b.st_ino);
    } else {
        EXPECT_FALSE(appended);
    }
}

TEST(LogRecordTime, FieldsAreReadWithoutOverflow) {
    const std::string tail = "\t42\t/p\ts\tc\tDefault\tm";
    struct Case {
        const char* time;
        bool accepted;
    };
    const Case cases[] = {
        {"2023-11-14T22:13:20.123456Z", true},
        {"2023-11-14T22:13:20Z", true},
        {"2023-11-14T22:13:20.1Z", true},
        {"1970-01-01T00:00:00.000000Z", true},
        {"2262-04-11T00:00:00.000000Z", true},
        {"2263-01-01T00:00:00.000000Z", false},  // beyond the clock's nanoseconds
        {"9999-12-31T23:59:59.999999Z", false},
        {"1677-01-01T00:00:00.000000Z", false},
        {"2023-02-29T00:00:00Z", false},
        {"2023-13-01T00:00:00Z", false},
        {"2023-00-10T00:00:00Z", false},
        {"2023-11-14T24:00:00Z", false},
        {"2023-11-14T22:60:00Z", false},
        {"2023-11-14T22:13:61Z", false},
        {"2023-11-14T22:13:20.Z", false},
        {"2023-11-14T22:13:20.1234567890Z", false},
        {"2023-11-14T22:13:nanZ", false},
        {"+023-11-14T22:13:20Z", false},
        {"2023-11-14T22:13:20", false},
        {"2023-11-14 22:13:20Z", false},
    };
    for (const auto& c : cases) {
        auto record = oslog::parseRecord(c.time + tail);
        EXPECT_EQ(record.has_value(), c.accepted) << c.time;
    }
    auto r = oslog::parseRecord("2023-11-14T22:13:20.1Z" + tail);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(r->time.time_since_epoch()).count(),
              1700000000100000LL);
}

TEST(LogStoreHostile, AReaderReadsOnlyTheEndOfAHugeFile) {
    bxtest::TempDir tmp;
    const fs::path folder = tmp.path() / "store";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const fs::path file = folder / (std::to_string(::geteuid()) + ".log");
    {
        std::ofstream out(file, std::ios::binary);
        out << oslog::formatRecord(makeRecord("at the start"));
    }
    // A sparse file far beyond what the writer keeps, with one record at its end.
    ASSERT_EQ(::truncate(file.c_str(), 8LL << 30), 0);
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << "\n" << oslog::formatRecord(makeRecord("at the end"));
    }
    std::vector<std::string> seen;
    const auto start = std::chrono::steady_clock::now();
    oslog::visitStoreRecords(folder, [&](const Record& r) {
        seen.push_back(r.message);
        return true;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(seen, std::vector<std::string>{"at the end"});
}

// Another user's file holds a record naming root's program, pid and subsystem: it reads back as that user's
// and every style of `log show` says who wrote it; root's own record shows no writer, as before.
TEST(LogStoreHostile, ARecordShowsTheAccountWhoseFileHeldIt) {
    if (!bxtest::canDropToStranger()) GTEST_SKIP() << "needs root to act as another user";
    SharedStore store;
    const uid_t stranger = bxtest::strangerUid();
    Record own = makeRecord("root's own");
    Record forged = makeRecord("forged as root's");
    forged.time = own.time + std::chrono::milliseconds(1);
    for (const auto& [uid, record] : {std::pair{uid_t{0}, own}, std::pair{stranger, forged}}) {
        const fs::path file = store.folder / (std::to_string(uid) + ".log");
        std::ofstream(file, std::ios::binary) << oslog::formatRecord(record);
        ASSERT_EQ(::chown(file.c_str(), uid, uid), 0);
    }

    std::vector<std::pair<std::string, uid_t>> seen;
    oslog::visitStoreRecords(store.folder, [&](const Record& r) {
        seen.emplace_back(r.message, r.writerUid);
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, uid_t>>{{"root's own", 0}, {"forged as root's", stranger}}));
    EXPECT_EQ(oslog::readRecords(store.folder / (std::to_string(stranger) + ".log")).at(0).writerUid, stranger);

    const std::string writer = "prog (uid " + std::to_string(stranger) + ")";
    const struct {
        oslog::ShowStyle style;
        std::string forgedShows;
        std::string ownShows;
    } cases[] = {
        {oslog::ShowStyle::Default, " " + writer + ": [com.example.sub:Cat] forged",
         " prog: [com.example.sub:Cat] root"},
        {oslog::ShowStyle::Compact, " " + writer + "[" + std::to_string(::getpid()) + "] ",
         " prog[" + std::to_string(::getpid()) + "] "},
        {oslog::ShowStyle::Syslog, " " + writer + "[", " prog["},
        {oslog::ShowStyle::Ndjson, "\"userID\":" + std::to_string(stranger) + ",", "\"processID\":"},
    };
    for (const auto& c : cases) {
        oslog::ShowOptions options;
        options.style = c.style;
        options.timeZone = "UTC";
        std::ostringstream out;
        oslog::show(store.folder, options, out);
        const std::string text = out.str();
        const auto forgedAt = text.find("forged as root's");
        ASSERT_NE(forgedAt, std::string::npos) << text;
        const auto lineStart = text.rfind('\n', forgedAt);
        const std::string forgedLine = text.substr(lineStart + 1, text.find('\n', forgedAt) - lineStart - 1);
        EXPECT_NE(forgedLine.find(c.forgedShows), std::string::npos) << forgedLine;
        const auto ownAt = text.find("root's own");
        const auto ownStart = text.rfind('\n', ownAt);
        const std::string ownLine = text.substr(ownStart + 1, text.find('\n', ownAt) - ownStart - 1);
        EXPECT_NE(ownLine.find(c.ownShows), std::string::npos) << ownLine;
        EXPECT_EQ(ownLine.find("uid "), std::string::npos) << ownLine;
        EXPECT_EQ(ownLine.find("userID"), std::string::npos) << ownLine;
    }
}
