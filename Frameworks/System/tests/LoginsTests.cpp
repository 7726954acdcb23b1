/*
 * Checks the reading of login records and the tool that lists them. Tests build a wtmp file record
 * by record in a temporary folder, then either run the tool with captured streams or call
 * readLogins directly with a filter. The listing goes from the newest record back to the oldest
 * and ends with a blank line and the time the file begins. Times are printed in local time, so the
 * fixture sets the time zone to UTC first.
 */
#include "Frameworks/System/Logins.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <utmpx.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDay1 = 1765700000;  // Sun Dec 14 08:13:20 2025 UTC

// Writes one record the way login programs do (the C library appends only to a file that exists).
void append(const fs::path& file, short type, const std::string& user, const std::string& line, int64_t time) {
    if (!fs::exists(file)) std::ofstream(file).flush();
    // Zeroed first, so a short name is followed by NULs. Longer text is cut to the field, and a
    // name that fills it exactly has no terminator.
    struct utmpx record {};
    record.ut_type = type;
    std::memcpy(record.ut_user, user.data(), std::min(user.size(), sizeof record.ut_user));
    std::memcpy(record.ut_line, line.data(), std::min(line.size(), sizeof record.ut_line));
    // glibc can keep this field at 32 bits even where time_t has 64, hence the cast.
    record.ut_tv.tv_sec = static_cast<int32_t>(time);
    ::updwtmpx(file.c_str(), &record);
}

struct Run {
    int status;
    std::string out;
    std::string err;
};

// Calls the tool as a function, so that status, output and errors can be checked without a child
// process.
Run last(const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    const int status = sys::runLastTool(arguments, out, err);
    return {status, out.str(), err.str()};
}

class Logins : public ::testing::Test {
protected:
    // tzset makes the C library take up the new TZ. The setting stays for the rest of the process.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    bxtest::TempDir dir_{"fw_system_logins"};
    // Only a path: no file exists until a test makes one.
    fs::path wtmp_ = dir_.path() / "wtmp";
};

}  // namespace

TEST(ConsoleLine, WhichLinesAreTheConsole) {
    struct Case {
        const char* line;
        bool console;
    };
    // Names must match as a whole. tty needs digits with nothing after them, and a display needs a
    // number after the colon and another after the dot if there is one, so :1.0 counts and :0.
    // does not.
    const Case cases[] = {
        {"console", true}, {"tty1", true}, {"tty63", true},  {":0", true},     {":1.0", true},
        {"pts/0", false},  {"tty", false}, {"ttyS0", false}, {"tty1x", false}, {":", false},
        {":0.", false},    {":x", false},  {"", false},      {"~", false},     {"consoles", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sys::isConsoleLine(c.line), c.console) << c.line;
}

TEST_F(Logins, ConsoleLoginsNewestFirstThenTheBeginning) {
    append(wtmp_, BOOT_TIME, "reboot", "~", kDay1);
    append(wtmp_, USER_PROCESS, "alice", "console", kDay1 + 60);
    append(wtmp_, DEAD_PROCESS, "", "console", kDay1 + 120);
    // A login prompt waiting on a console line is not a login, so the record type matters as well
    // as the line.
    append(wtmp_, LOGIN_PROCESS, "LOGIN", "tty2", kDay1 + 130);
    append(wtmp_, USER_PROCESS, "bob", "tty1", kDay1 + 180);
    append(wtmp_, USER_PROCESS, "carol", "pts/0", kDay1 + 240);
    // This record has the latest time but is not the last in the file. Newest first means reverse
    // file order, so it is printed below zo\xc3\xab and the long name, which are appended later
    // but dated a day earlier.
    append(wtmp_, USER_PROCESS, "alice", ":0", kDay1 + 86400);
    // Names a reader of the listing would split wrongly, and one that fills the whole field without a NUL.
    for (const char* name : {"", " alice", "eve x", "mal\nlory", "bad\xff", "\x1b[2J"})
        append(wtmp_, USER_PROCESS, name, "console", kDay1 + 300);
    const std::string longName(32, 'n');
    append(wtmp_, USER_PROCESS, longName, "tty3", kDay1 + 400);
    append(wtmp_, USER_PROCESS, "zo\xc3\xab", "tty4", kDay1 + 500);

    const auto run = last({"-f", wtmp_.string(), "-t", "console"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // Names are padded to 8 bytes and lines to 12, each followed by a blank. The padding counts
    // bytes, not characters: the first name has 3 characters in 4 bytes and gets 5 blanks in all.
    // The 32-byte name is printed in full with a single blank. Its time is 08:13:20 plus 400
    // seconds, so 08:20. The closing line takes its time from the boot record, though that record
    // is not listed.
    EXPECT_EQ(run.out, "zo\xc3\xab     tty4         Sun Dec 14 08:21\n" + longName +
                           " tty3         Sun Dec 14 08:20\n"
                           "alice    :0           Mon Dec 15 08:13\n"
                           "bob      tty1         Sun Dec 14 08:16\n"
                           "alice    console      Sun Dec 14 08:14\n"
                           "\n"
                           "wtmp begins Sun Dec 14 08:13:20 2025\n");
}

TEST_F(Logins, TtySelection) {
    append(wtmp_, USER_PROCESS, "alice", "console", kDay1);
    append(wtmp_, USER_PROCESS, "bob", "tty1", kDay1 + 60);
    append(wtmp_, USER_PROCESS, "carol", "pts/0", kDay1 + 120);
    struct Case {
        std::vector<std::string> tty;
        std::vector<std::string> users;
    };
    // Without -t, pseudo-terminals are listed too. The word console selects tty1 as well as the
    // line of that name, and a bare 1 is read as tty1.
    const Case cases[] = {
        {{}, {"carol", "bob", "alice"}}, {{"-t", "console"}, {"bob", "alice"}}, {{"-t", "1"}, {"bob"}},
        {{"-t", "tty1"}, {"bob"}},       {{"-t", "pts/0"}, {"carol"}},          {{"-t", "tty9"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"-f", wtmp_.string()};
        arguments.insert(arguments.end(), c.tty.begin(), c.tty.end());
        const auto run = last(arguments);
        // Takes the first word of each line and stops at the blank line before the closing one, so
        // tty9 gives an empty list.
        std::istringstream lines(run.out);
        std::vector<std::string> users;
        std::string line;
        while (std::getline(lines, line) && !line.empty()) users.push_back(line.substr(0, line.find(' ')));
        EXPECT_EQ(users, c.users) << (c.tty.empty() ? "all" : c.tty.back());
    }
}

TEST_F(Logins, NothingToReadIsNoFailure) {
    // A plain open for reading would wait here for a writer that never comes, so the test would
    // hang rather than fail.
    ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_.path() / "folder");
    for (const char* name : {"missing", "fifo", "folder"}) {
        const auto run = last({"-f", (dir_.path() / name).string(), "-t", "console"});
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(run.out, "") << name;
        EXPECT_EQ(run.err, "") << name;
    }
    // A file without records begins when it was last written.
    { std::ofstream empty(wtmp_); }
    // Sets both the access and the modification time, which makes the expected line below
    // predictable.
    struct timespec times[2] = {{kDay1, 0}, {kDay1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, wtmp_.c_str(), times, 0), 0);
    EXPECT_EQ(last({"-f", wtmp_.string(), "-t", "console"}).out, "\nwtmp begins Sun Dec 14 08:13:20 2025\n");
}

TEST_F(Logins, ATornLastRecordIsIgnored) {
    append(wtmp_, USER_PROCESS, "alice", "console", kDay1);
    {
        std::ofstream torn(wtmp_, std::ios::app | std::ios::binary);
        // 100 bytes are less than one struct utmpx, as if a write had been cut off partway.
        torn << std::string(100, 'x');
    }
    const auto records = sys::readLogins(wtmp_, [](const sys::Login&) { return true; });
    ASSERT_TRUE(records);
    ASSERT_EQ(records->logins.size(), 1u);
    EXPECT_EQ(records->logins[0].user, "alice");
    EXPECT_EQ(records->logins[0].line, "console");
    EXPECT_EQ(records->logins[0].time, kDay1);
}

TEST_F(Logins, KeepsTheNewestWithinTheLimit) {
    for (int i = 0; i < 5; ++i) append(wtmp_, USER_PROCESS, "user" + std::to_string(i), "console", kDay1 + i);
    // The limit of 3 drops the two oldest of the five. The rest come back oldest first, the
    // reverse of the printed listing, and begins still gives the time of user0, whose record was
    // dropped.
    const auto records = sys::readLogins(
        wtmp_, [](const sys::Login&) { return true; }, 3);
    ASSERT_TRUE(records);
    std::vector<std::string> users;
    for (const auto& login : records->logins) users.push_back(login.user);
    EXPECT_EQ(users, (std::vector<std::string>{"user2", "user3", "user4"}));
    EXPECT_EQ(records->begins, kDay1);
}

TEST(LastTool, BadArguments) {
    // An unknown option, an option without its value, an extra word, an empty file name and a bare
    // line name all end alike: status 64, the usage on the error stream and nothing on the output.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"-x"}, {"-f"}, {"-t"}, {"-t", "console", "extra"}, {"-f", ""}, {"console"}}) {
        std::ostringstream out, err;
        EXPECT_EQ(sys::runLastTool(arguments, out, err), 64) << arguments[0];
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "usage: last [-f file] [-t tty]\n");
    }
}
