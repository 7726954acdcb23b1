/*
 * Checks ns::UserDefaults through the property list files it keeps, mostly in a fresh temporary
 * folder per test. A suite name and a folder give the file's path, values are set and read back by
 * type, and a second instance or a plain property list read confirms what reached the disk. The
 * file is the only state the instances share. The last test has several child programs write to
 * one suite at the same time, then counts the keys.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Foundation/UserDefaults.h"
#include "Frameworks/Foundation/tests/TestSupport.h"
#include "tests/support/Child.h"

TEST(UserDefaults, SetGetRemoveThroughTheSuiteFile) {
    bxtest::TempDir dir;
    auto defaults = ns::UserDefaults::initWithSuiteName("com.example.agent", dir.path());
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->path(), dir / "com.example.agent.plist");
    EXPECT_EQ(defaults->boolForKey("TraceXPCConnections"), std::nullopt);
    // Nothing has been set yet, so a false result is accepted here, but only while no file exists.
    EXPECT_TRUE(defaults->synchronize() || !std::filesystem::exists(defaults->path()));

    ASSERT_TRUE(defaults->setObject(true, "TraceXPCConnections"));
    ASSERT_TRUE(defaults->setObject(30.5, "Fetchling:TimeoutForRequests"));
    ASSERT_TRUE(defaults->setObject("hello", "Name"));
    EXPECT_EQ(defaults->boolForKey("TraceXPCConnections"), true);
    EXPECT_EQ(defaults->doubleForKey("Fetchling:TimeoutForRequests"), 30.5);
    EXPECT_EQ(defaults->stringForKey("Name"), "hello");

    // Another instance (or process) sees the file, which is an ordinary property list.
    auto d = ns::dictionaryWithContentsOfFile(defaults->path());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), 3u);
    auto again = ns::UserDefaults::initWithSuiteName("com.example.agent", dir.path());
    EXPECT_EQ(again->stringForKey("Name"), "hello");

    ASSERT_TRUE(defaults->removeObjectForKey("Name"));
    // This instance was created and read before the removal, so the empty answer shows it does not
    // go on answering from its earlier read.
    EXPECT_EQ(again->stringForKey("Name"), std::nullopt);
    // Setting an empty Value acts as a removal. Of the three keys set above, only the timeout is
    // left, hence the size of 1 below.
    ASSERT_TRUE(defaults->setObject(ns::Value(), "TraceXPCConnections"));
    EXPECT_EQ(again->objectForKey("TraceXPCConnections"), std::nullopt);
    EXPECT_EQ(again->dictionaryRepresentation().size(), 1u);
}

TEST(UserDefaults, TypedReadingsFollowThePlatform) {
    bxtest::TempDir dir;
    auto defaults = ns::UserDefaults::initWithSuiteName("s", dir.path());
    struct Case {
        ns::Value stored;
        std::optional<bool> asBool;
        std::optional<int64_t> asInteger;
        std::optional<std::string> asString;
    };
    // The readings of one stored text are independent: "YES" is true but reads as integer 0, and
    // "-12" is false although its integer is not zero. "  7 apples" skips the leading spaces and
    // stops after the 7. Data and arrays give no reading at all, which differs from false or 0.
    const Case cases[] = {
        {true, true, 1, "1"},
        {0, false, 0, "0"},
        {2.7, true, 2, "2.7"},
        {"YES", true, 0, "YES"},
        {"true", true, 0, "true"},
        {"  7 apples", true, 7, "  7 apples"},
        {"no", false, 0, "no"},
        {"-12", false, -12, "-12"},
        {ns::Data{1}, std::nullopt, std::nullopt, std::nullopt},
        {ns::Array{}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.description());
        ASSERT_TRUE(defaults->setObject(c.stored, "k"));
        EXPECT_EQ(defaults->boolForKey("k"), c.asBool);
        EXPECT_EQ(defaults->integerForKey("k"), c.asInteger);
        EXPECT_EQ(defaults->stringForKey("k"), c.asString);
    }
}

TEST(UserDefaults, SuiteNamesAndFolders) {
    for (const char* bad : {"", "NSGlobalDomain", "../etc/x", ".hidden", "a/b"})
        EXPECT_EQ(ns::UserDefaults::initWithSuiteName(bad), nullptr) << bad;

    bxtest::TempDir dir;
    // The variable affects the whole process, so it must be set before the suite is opened without
    // a folder and removed before the default folder is checked.
    ASSERT_EQ(setenv(ns::UserDefaults::kFolderOverrideVariable, dir.path().c_str(), 1), 0);
    EXPECT_EQ(ns::UserDefaults::preferencesFolder(), dir.path());
    auto d = ns::UserDefaults::initWithSuiteName("com.example.suite");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->path(), dir / "com.example.suite.plist");
    unsetenv(ns::UserDefaults::kFolderOverrideVariable);
    if (geteuid() == 0)
        EXPECT_EQ(ns::UserDefaults::preferencesFolder(), "/Library/Preferences");
    else
        EXPECT_EQ(ns::UserDefaults::preferencesFolder().filename(), "Preferences");
}

TEST(UserDefaults, UnreadableSuiteIsNotOverwritten) {
    bxtest::TempDir dir;
    nstest::writeText(dir / "s.plist", "not a property list");
    auto defaults = ns::UserDefaults::initWithSuiteName("s", dir.path());
    ns::ErrorPtr error;
    // The set has to fail without touching the file: replacing text that cannot be parsed would
    // lose whatever it held.
    EXPECT_FALSE(defaults->setObject(1, "k", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ns::NSFileReadCorruptFileError);
    EXPECT_EQ(nstest::readText(dir / "s.plist"), "not a property list");
    EXPECT_FALSE(defaults->synchronize());
}

TEST(UserDefaults, WritersInSeveralProcessesKeepEachOthersKeys) {
    bxtest::TempDir dir;
    constexpr int kProcesses = 4, kKeys = 15;
    // All children are started before the first wait, so that their writes can overlap.
    std::vector<std::unique_ptr<bxtest::Child>> writers;
    // Writers are programs of their own: a forked child of this threaded process could hang on an inherited lock.
    for (int p = 0; p < kProcesses; ++p)
        writers.push_back(std::make_unique<bxtest::Child>(bxtest::Launch::program(
            BX_ATOMIC_WRITE_HELPER, {"defaults", dir.path().string(), std::to_string(p), std::to_string(kKeys)})));
    for (auto& writer : writers) EXPECT_EQ(writer->wait(), 0);
    auto d = ns::UserDefaults::initWithSuiteName("shared", dir.path());
    // Each child writes its own 15 key names, so 4 * 15 = 60 must remain. A writer that saved a
    // stale copy of the file would drop another's keys and lower the count.
    EXPECT_EQ(d->dictionaryRepresentation().size(), static_cast<size_t>(kProcesses * kKeys));
}
