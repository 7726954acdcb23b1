/*
 * Exercises the stored record of install attempts through its public calls: adding, counting,
 * removing and querying records, working out when the next attempt may be made, and reading or
 * converting the file on disk. Each test gets a fresh temporary folder from the fixture, which
 * also pins the time zone and collects the log lines that the assertions count. A test typically
 * builds a history with open(), feeds it fixed-date records, then checks the answers, the file
 * itself, or what a second instance loads from the same folder.
 */
#include "qvagentd/InstallationHistory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TempDir.h"

namespace {

// In seconds, since it is passed to dateByAddingTimeInterval: 3 × 86400, so three days.
constexpr double kBackoff = 259200;
// 2023-11-14 22:13:20 UTC. A whole second, so a record dated with it compares equal after a trip
// through the XML file, which drops fractions.
const ns::Date kD = ns::Date::dateWithTimeIntervalSince1970(1700000000);

// This helper and the next derive the description from the key, so a test can rebuild an identical
// record later and compare whole records instead of single fields.
InstallationHistoryRecord failed(const std::string& key, const std::string& version, ns::Date when) {
    return InstallationHistoryRecord::recordWithManifestKey(key, version, when, false, key + " package");
}
InstallationHistoryRecord succeeded(const std::string& key, const std::string& version, ns::Date when) {
    return InstallationHistoryRecord::recordWithManifestKey(key, version, when, true, key + " package");
}

// Reads in binary mode so that the comparison is byte for byte. A file that can't be opened gives
// an empty string, not an error.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Shared state is the folder, the process's time zone and the process-wide log. The last two
// outlive a test, so TearDown has to put them back.
class InstallationHistoryTest : public ::testing::Test {
protected:
    // The zone must be set before a history is opened, because converting the old file reads its
    // dates as local time. With "XST5", 08:30 local is 13:30 UTC on any machine and in any season.
    void SetUp() override {
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned. An unset TZ leaves savedTZ_ empty, which TearDown tells apart from a TZ set to
        // an empty string.
        if (const char* tz = std::getenv("TZ")) savedTZ_ = tz;
        ::setenv("TZ", "XST5", 1);  // five hours west, no daylight saving
        ::tzset();
        bxtest::useFixedLog(std::string("test.installationhistory"), 3, false);
        // The callback captures this, so it must be removed before the fixture is destroyed. It
        // keeps just the messages of category "Update"; the other arguments are ignored, and a
        // message without a category is dropped.
        bxtest::programContext().log().setCustomLoggingFacility([this](std::uint8_t, std::optional<std::string_view>,
                                                                       std::optional<std::string_view> category,
                                                                       std::string_view message) {
            std::lock_guard lock(mutex_);
            if (category && *category == "Update") lines_.emplace_back(message);
        });
    }
    void TearDown() override {
        // Removes the callback first, while mutex_ and lines_ still exist.
        bxtest::programContext().log().setCustomLoggingFacility(nullptr);
        if (savedTZ_)
            ::setenv("TZ", savedTZ_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    std::filesystem::path folder() const { return dir_.path(); }
    std::filesystem::path newFile() const { return dir_.path() / "Installation History(v2).plist"; }
    std::filesystem::path oldFile() const { return dir_.path() / "installationHistory.plist"; }
    // Each call constructs a new instance on the same folder, which loads what is on disk. Tests
    // use this to stand for a restart. The second argument turns up as the description of a
    // converted AGENTMAC64 entry that has no display name.
    std::unique_ptr<InstallationHistory> open() {
        return std::make_unique<InstallationHistory>(folder(), "Brellix Agent");
    }

    // Counts matching lines, not occurrences within a line. It takes mutex_, which is not
    // recursive, so a caller must not already hold it.
    size_t linesContaining(std::string_view text) {
        std::lock_guard lock(mutex_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    bxtest::TempDir dir_{"installation-history"};
    std::optional<std::string> savedTZ_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Both the count and the next date consider the failures of one key whose version is the same as
// or later than the one asked about. Once the count reaches the maximum, the next attempt is the
// last failure plus the back-off; below it, the last failure's own date; with no such failure, the
// distant past.
TEST_F(InstallationHistoryTest, BackOffAfterTheMaximumOfFailures) {
    auto history = open();
    // Counts down so that the records are added oldest first: D minus 4 hours, then 3, 2, 1, and
    // finally D itself, the date the expected answers build on.
    for (int i = 4; i >= 0; --i)
        history->addToHistory(failed("ENGINE", "2.1.0", kD.dateByAddingTimeInterval(-3600.0 * i)));
    history->addToHistory(failed("OTHER", "2.1.0", kD.dateByAddingTimeInterval(100)));  // another key never counts

    struct Case {
        std::string version;
        uint64_t maximum;
        ns::Date next;
        int64_t failures;
    };
    const std::vector<Case> cases = {
        {"2.1.0", 5, kD.dateByAddingTimeInterval(kBackoff), 5},
        {"2.0.9", 5, kD.dateByAddingTimeInterval(kBackoff), 5},  // failures of later versions count
        {"2.2.0", 5, ns::Date::distantPast(), 0},                // those of lower versions do not
        {"2.1.0", 6, kD, 5},                                     // below the maximum: the last failure
    };
    for (const Case& c : cases) {
        EXPECT_EQ(history->nextInstallAttempt("ENGINE", c.version, c.maximum, kBackoff), c.next)
            << c.version << "/" << c.maximum;
        EXPECT_EQ(history->installationFailureCount("ENGINE", c.version), c.failures) << c.version;
    }

    // Four failures, the last at D: the attempt may be made (the answer is D, in the past of the fifth).
    std::filesystem::create_directory(folder() / "four");
    // A separate folder gives this history its own file, so the six records above don't enter its
    // count.
    auto four = std::make_unique<InstallationHistory>(folder() / "four", "");
    for (int i = 3; i >= 0; --i) four->addToHistory(failed("ENGINE", "2.1.0", kD.dateByAddingTimeInterval(-60.0 * i)));
    EXPECT_EQ(four->nextInstallAttempt("ENGINE", "2.1.0", 5, kBackoff), kD);
    EXPECT_EQ(four->installationFailureCount("ENGINE", "2.1.0"), 4);
}

// Zero failures already meet a maximum of zero, so the back-off applies, but there is no last
// failure to measure from and the current time takes its place.
TEST_F(InstallationHistoryTest, MaximumZeroWithoutFailuresWaitsTheBackOffFromNow) {
    auto history = open();
    // The call reads the clock itself, so the exact answer can't be known. Readings before and
    // after it bound the answer from both sides.
    const ns::Date before = ns::Date::now();
    const ns::Date next = history->nextInstallAttempt("ENGINE", "1.0.0", 0, kBackoff);
    const ns::Date after = ns::Date::now();
    EXPECT_GE(next, before.dateByAddingTimeInterval(kBackoff));
    EXPECT_LE(next, after.dateByAddingTimeInterval(kBackoff));
}

TEST_F(InstallationHistoryTest, VersionsCompareAsPlainText) {
    auto history = open();
    history->addToHistory(failed("ENGINE", "10.0.0", kD));
    // "10.0.0" orders before "9.0.0" character by character.
    EXPECT_EQ(history->installationFailureCount("ENGINE", "9.0.0"), 0);
    // "10.0.0" and "1.0.0" first differ at the second character, where "0" sorts after ".", so the
    // failure of 10.0.0 counts as one of a later version.
    EXPECT_EQ(history->installationFailureCount("ENGINE", "1.0.0"), 1);
    EXPECT_EQ(history->installationFailureCount("ENGINE", "10.0.0"), 1);
    // With a maximum of 1 a single counted failure is enough to back off. For 9.0.0 the failure of
    // 10.0.0 isn't counted, so the attempt is open at once; for 1.0.0 it is, and the wait starts
    // at D.
    EXPECT_EQ(history->nextInstallAttempt("ENGINE", "9.0.0", 1, kBackoff), ns::Date::distantPast());
    EXPECT_EQ(history->nextInstallAttempt("ENGINE", "1.0.0", 1, kBackoff), kD.dateByAddingTimeInterval(kBackoff));
}

TEST_F(InstallationHistoryTest, ASuccessClearsTheKeysEarlierRecords) {
    auto history = open();
    // "0.0.0" is the answer for a key with no successful record, the same as for "NEVER" below.
    EXPECT_EQ(history->fetchInstalledVersion("ENGINE"), "0.0.0");
    history->addToHistory(succeeded("ENGINE", "1.0.0", kD));
    for (int i = 1; i <= 3; ++i) history->addToHistory(failed("ENGINE", "2.0.0", kD.dateByAddingTimeInterval(i)));
    history->addToHistory(succeeded("OTHER", "5.0.0", kD));
    EXPECT_EQ(history->installationFailureCount("ENGINE", "2.0.0"), 3);

    // Adding a success drops all four earlier ENGINE records, the old success as well as the three
    // failures, and leaves the other key alone.
    history->addToHistory(succeeded("ENGINE", "2.0.0", kD.dateByAddingTimeInterval(10)));
    EXPECT_EQ(history->installationFailureCount("ENGINE", "2.0.0"), 0);
    EXPECT_EQ(history->fetchInstalledVersion("ENGINE"), "2.0.0");
    EXPECT_EQ(history->fetchHistoryForEngine("ENGINE"),
              (InstallationHistory::Records{succeeded("ENGINE", "2.0.0", kD.dateByAddingTimeInterval(10))}));
    EXPECT_EQ(history->fetchInstalledVersion("OTHER"), "5.0.0");
    EXPECT_EQ(history->fetchInstalledVersion("NEVER"), "0.0.0");
    // Installed packages in list order.
    const auto installed = history->fetchInstalledEnginesDetails();
    // ENGINE comes second although it was first installed before OTHER: its old record was removed
    // and the new one appended at the end of the list.
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_EQ(installed[0].manifestKey, "OTHER");
    EXPECT_EQ(installed[1].manifestKey, "ENGINE");
}

TEST_F(InstallationHistoryTest, RemovingFailuresOnlyKeepsTheSuccess) {
    auto history = open();
    history->addToHistory(succeeded("ENGINE", "1.0.0", kD));
    history->addToHistory(failed("ENGINE", "2.0.0", kD));
    history->addToHistory(failed("ENGINE", "2.0.1", kD));
    history->addToHistory(failed("OTHER", "2.0.1", kD));

    // The flag limits removal to failures, and the result is the number of records removed. Here
    // that is two; a repeat finds none, and without the flag the remaining success goes too.
    // OTHER's failure is untouched throughout.
    EXPECT_EQ(history->removeFromHistory("ENGINE", true), 2u);
    EXPECT_EQ(history->fetchHistoryForEngine("ENGINE"),
              (InstallationHistory::Records{succeeded("ENGINE", "1.0.0", kD)}));
    EXPECT_EQ(history->removeFromHistory("ENGINE", true), 0u);
    EXPECT_EQ(history->removeFromHistory("ENGINE", false), 1u);
    EXPECT_TRUE(history->fetchHistoryForEngine("ENGINE").empty());
    EXPECT_EQ(history->fetchHistoryByInstallationResult("all").size(), 1u);
    // Saved: a new instance sees the same list.
    EXPECT_EQ(open()->fetchHistoryByInstallationResult("all"), history->fetchHistoryByInstallationResult("all"));
}

// Only the exact words "all" and "succeeded" select those lists. The other texts tried, the empty
// one and the capitalised "Succeeded", give the failures, so a misspelt filter isn't reported.
TEST_F(InstallationHistoryTest, FetchByResult) {
    auto history = open();
    history->addToHistory(failed("A", "1", kD));
    history->addToHistory(succeeded("B", "1", kD));
    history->addToHistory(failed("C", "1", kD));
    // Joins the keys in the order returned, so one string comparison checks both the selection and
    // the list order.
    auto keys = [&](std::string_view result) {
        std::string out;
        for (const auto& r : history->fetchHistoryByInstallationResult(result)) out += r.manifestKey;
        return out;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"all", "ABC"}, {"succeeded", "B"}, {"failed", "AC"}, {"", "AC"}, {"Succeeded", "AC"}};
    for (const auto& [result, expected] : cases) EXPECT_EQ(keys(result), expected) << result;
}

TEST_F(InstallationHistoryTest, TheFileIsAPrivateXMLArrayOfFiveKeyRecordsReadBackByANewInstance) {
    {
        auto history = open();
        history->addToHistory(failed("ENGINE", "1.0", kD));
        history->addToHistory(succeeded("AGENTMAC64", "7.1", kD.dateByAddingTimeInterval(5)));
    }
    struct stat st {};
    ASSERT_EQ(::stat(newFile().c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so exactly owner read
    // and write must be set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ns::PropertyListFormat format;
    ns::ErrorPtr error;
    const std::string bytes = fileBytes(newFile());
    // Parses the raw bytes rather than using the history's own reader, so the key names and value
    // types on disk are pinned independently of it. Renaming a key would make existing files
    // unreadable, and this comparison would catch it.
    auto root = ns::PropertyListSerialization::propertyListWithBytes(bytes.data(), bytes.size(), &error, &format);
    ASSERT_TRUE(root);
    EXPECT_EQ(format, ns::PropertyListFormat::XML);
    const ns::Value expected(
        ns::Array{ns::Value(ns::Dictionary{{"Manifest Key", ns::Value("ENGINE")},
                                           {"Version", ns::Value("1.0")},
                                           {"Attempt Date", ns::Value(kD)},
                                           {"Installed", ns::Value(false)},
                                           {"Description", ns::Value("ENGINE package")}}),
                  ns::Value(ns::Dictionary{{"Manifest Key", ns::Value("AGENTMAC64")},
                                           {"Version", ns::Value("7.1")},
                                           {"Attempt Date", ns::Value(kD.dateByAddingTimeInterval(5))},
                                           {"Installed", ns::Value(true)},
                                           {"Description", ns::Value("AGENTMAC64 package")}})});
    EXPECT_EQ(*root, expected);
    const auto reread = open()->fetchHistoryByInstallationResult("all");
    EXPECT_EQ(reread, (InstallationHistory::Records{failed("ENGINE", "1.0", kD),
                                                    succeeded("AGENTMAC64", "7.1", kD.dateByAddingTimeInterval(5))}));
    // The text is in UTC even though the fixture's local zone is five hours west: D reads
    // 22:13:20, not 17:13:20.
    EXPECT_EQ(reread[0].description(), "2023-11-14 22:13:20 +0000 ENGINE: ENGINE package (v1.0) Failed");
    EXPECT_EQ(reread[1].description(), "2023-11-14 22:13:25 +0000 AGENTMAC64: AGENTMAC64 package (v7.1) Installed");
}

TEST_F(InstallationHistoryTest, AnUnusableFileWithoutOldFileGivesAnEmptyHistoryAndIsRewritten) {
    struct Case {
        std::string name;
        std::string content;
        std::string logged;
    };
    // Four ways for decoding to fail: bytes that don't parse, a valid list with the wrong root
    // type, an array whose record lacks required keys, and a file of no bytes. Each must log once
    // and start empty rather than fail to open.
    const std::vector<Case> cases = {
        {"corrupt", "\x01\x02 not a list",
         "Error decoding installation history: Error Domain=NSCocoaErrorDomain Code=3840"},
        {"a dictionary", "<plist version=\"1.0\"><dict/></plist>",
         "Error decoding installation history: expected an array, got a NSDictionary"},
        {"a bad record",
         "<plist version=\"1.0\"><array><dict><key>Manifest Key</key><string>A</string></dict></array></plist>",
         "Error decoding installation history: Error Domain=NSCocoaErrorDomain Code=4864"},
        {"empty", "", "Error decoding installation history: "},
    };
    for (const Case& c : cases) {
        { std::ofstream(newFile(), std::ios::binary | std::ios::trunc) << c.content; }
        // Opening alone reads the bad file, logs the error and writes the empty list back; no
        // record needs to be added first.
        auto history = open();
        EXPECT_TRUE(history->fetchHistoryByInstallationResult("all").empty()) << c.name;
        // The expected text for the empty file is just the common prefix, which would match the
        // other cases' errors too. The count of 1 therefore depends on clearing lines_ at the end
        // of every round.
        EXPECT_EQ(linesContaining(c.logged), 1u) << c.name;
        EXPECT_EQ(ns::propertyListWithContentsOfFile(newFile()), ns::Value(ns::Array{})) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(newFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        // Locked only here, because linesContaining above takes the same mutex and would deadlock.
        // The lock ends with the loop body, before the next open() can log.
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // A missing file is no error: nothing is logged, an empty list is written.
    std::filesystem::remove(newFile());
    // The instance is discarded at once; its constructor does the work being checked.
    open();
    EXPECT_EQ(linesContaining("Error"), 0u);
    EXPECT_EQ(ns::propertyListWithContentsOfFile(newFile()), ns::Value(ns::Array{}));
}

TEST_F(InstallationHistoryTest, TheOldFileIsConvertedOnceAndNeverChanged) {
    // Builds one entry in the old layout. A nullopt leaves its key out of the details altogether,
    // which is how the entries without a manifest key or display name are made.
    auto entry = [](std::optional<std::string> manifestKey, std::optional<std::string> displayName, bool installed,
                    std::string version) {
        ns::Dictionary details;
        if (manifestKey) details.emplace("ManifestKey", *manifestKey);
        if (displayName) details.emplace("DisplayName", *displayName);
        return ns::Value(ns::Dictionary{{"Installed", ns::Value(installed)},
                                        {"UpdateVersion", ns::Value(version)},
                                        {"DiskImageDetails", ns::Value(details)}});
    };
    // Keys are kept sorted, so the conversion order is the key order: letters after digits and ":".
    const ns::Dictionary old = {
        // Local time (five hours west), calendar year: 30 December 2024 is in week 1 of 2025.
        {"a:(2024-12-30T10:00:00.123456", entry("ENGINE", "Engine One", false, "1.0.0")},
        {"b:(2023-06-01T08:30:00.5", entry("AGENTMAC64", std::nullopt, true, "7.0.0")},
        // No "." after the date, or a text before the last "." that is no date: the conversion time.
        {"c:(2023-06-01T08:30:00", entry("NODOT", "No Dot", true, "1")},
        {"cc:(2023-06-01T08:30:00.1.2", entry("TWODOTS", "Two Dots", true, "1.5")},
        {"d:(2023-02-30T08:30:00.1", entry("BADDATE", std::nullopt, false, "2")},
        {"e:(yesterday.1", entry("WORDS", "Words", false, "3")},
        // No manifest key: logged and skipped; no ":(": skipped silently.
        {"f:(2023-06-01T08:30:00.1", entry(std::nullopt, "Nameless", true, "4")},
        {"g(2023-06-01T08:30:00.1", entry("NOMARKER", "x", true, "5")},
        {"h:(2023-06-01T08:30:00.1", ns::Value("not an entry")},
    };
    // The old file is written before the first open(), since conversion happens there when no new
    // file exists. Its bytes and modification time are noted for the comparison at the end.
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(old), oldFile()));
    const std::string oldBytes = fileBytes(oldFile());
    struct stat before {};
    ASSERT_EQ(::stat(oldFile().c_str(), &before), 0);

    const ns::Date start = ns::Date::now();
    auto history = open();
    const ns::Date end = ns::Date::now();
    const auto records = history->fetchHistoryByInstallationResult("all");
    // Nine entries go in and six come out: "f" and "h" have no manifest key to use, and "g" lacks
    // the ":(" marker.
    ASSERT_EQ(records.size(), 6u);
    // 10:00 local is 15:00 UTC, which is 1735570800. The digits after the last "." are dropped, so
    // the date is a whole second.
    EXPECT_EQ(records[0],
              InstallationHistoryRecord::recordWithManifestKey(
                  "ENGINE", "1.0.0", ns::Date::dateWithTimeIntervalSince1970(1735570800), false, "Engine One"));
    EXPECT_EQ(records[1],
              InstallationHistoryRecord::recordWithManifestKey(
                  "AGENTMAC64", "7.0.0", ns::Date::dateWithTimeIntervalSince1970(1685626200), true, "Brellix Agent"));
    // These four have no readable date, so only their other fields can be compared exactly.
    // BADDATE shows that a missing display name gives an empty description for a key other than
    // AGENTMAC64.
    const std::vector<std::tuple<std::string, std::string, bool, std::string>> timed = {
        {"NODOT", "1", true, "No Dot"},
        {"TWODOTS", "1.5", true, "Two Dots"},
        {"BADDATE", "2", false, ""},
        {"WORDS", "3", false, "Words"}};
    for (size_t i = 0; i < timed.size(); ++i) {
        // Offset by two because the first two records, with readable dates, were checked above.
        const auto& r = records[2 + i];
        EXPECT_EQ(std::tie(r.manifestKey, r.version, r.installed, r.manifestDescription), timed[i]);
        EXPECT_GE(r.attemptDate, start) << r.manifestKey;
        EXPECT_LE(r.attemptDate, end) << r.manifestKey;
    }
    EXPECT_EQ(linesContaining("Error updating installation history entry from v1: no manifest key found in "
                              "f:(2023-06-01T08:30:00.1 -> "),
              1u);
    EXPECT_EQ(linesContaining("Error updating installation history entry from v1: no manifest key found in "
                              "h:(2023-06-01T08:30:00.1 -> not an entry"),
              1u);
    // The missing marker is noticed before the manifest key matters, so "g" leaves no such
    // message.
    EXPECT_EQ(linesContaining("no manifest key found in g("), 0u);
    EXPECT_EQ(linesContaining("Migrated 6 installation history entries from v1"), 1u);

    // Saved as the new file; a second start reads it and converts nothing again.
    const auto saved = InstallationHistory::readHistory(newFile());
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        // Entries stamped with the conversion time carry a fraction of a second in memory that the
        // file loses, so a time ending in .7 is expected back as .0. The two parsed dates are
        // unchanged by this.
        auto expected = records[i];  // XML keeps whole seconds
        expected.attemptDate =
            ns::Date::dateWithTimeIntervalSince1970(std::floor(expected.attemptDate.timeIntervalSince1970()));
        EXPECT_EQ((*saved)[i], expected) << i;
    }
    open();
    // Still 1, counting the line from the first open(): the new file now exists, so the old one
    // isn't converted again and no records are duplicated.
    EXPECT_EQ(linesContaining("Migrated"), 1u);
    struct stat after {};
    ASSERT_EQ(::stat(oldFile().c_str(), &after), 0);
    EXPECT_EQ(fileBytes(oldFile()), oldBytes);
    // Equal bytes alone would miss a rewrite with the same content; the modification time, down to
    // nanoseconds, shows that the file wasn't written at all.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(InstallationHistoryTest, RestoreReloadsTheFile) {
    auto history = open();
    history->addToHistory(failed("ENGINE", "1", kD));
    // Replaces the file behind the open instance's back, using the static save, so that memory and
    // disk differ.
    ASSERT_TRUE(InstallationHistory::saveHistory({succeeded("OTHER", "2", kD)}, newFile()));
    EXPECT_EQ(history->fetchHistoryByInstallationResult("all").size(), 1u);
    // Reloading replaces the list in memory rather than merging into it: the ENGINE failure is
    // gone afterwards and just the file's record remains.
    history->restoreHistory();
    EXPECT_EQ(history->fetchHistoryByInstallationResult("all"),
              (InstallationHistory::Records{succeeded("OTHER", "2", kD)}));
}

}  // namespace
