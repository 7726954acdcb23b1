#include "Mac/Common/Logging/BXLog.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Log/Log.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/tests/TestSupport.h"
#include "tests/support/FixedLog.h"

namespace fs = std::filesystem;
using logtest::Capture;
using logtest::TempDir;
using oslog::Type;

namespace {

constexpr std::uint8_t t(Type type) { return static_cast<std::uint8_t>(type); }

// A test configuration in a temporary home, so the logger reads a settings file of this test only.
struct ConfiguredHome {
    TempDir home;
    AgentConfiguration configuration;
    ConfiguredHome() { configuration.agentConfigurationFromComponentLocation("/opt/dev/qvagentd", home.path()); }
    fs::path settingsFile() const { return configuration.settingsFilePath()->path(); }
    void writeSettings(const ns::Dictionary& settings) const {
        ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(settings), settingsFile()));
    }
};

}  // namespace

TEST(BXLog, AnnotatedLinePerLevelAndPersistence) {
    struct Case {
        int64_t persistence;
        BXLogLevel level;
        const char* prefix;
        Type type;
    };
    const Case cases[] = {
        {3, BXLogLevelCritical, "C", Type::Fault},
        {3, BXLogLevelError, "E", Type::Error},
        {3, BXLogLevelWarning, "W", Type::Error},
        {3, BXLogLevelInfo, "I", Type::Default},
        {3, BXLogLevelVerbose, "V", Type::Info},
        {3, BXLogLevelDebug, "D", Type::Debug},
        {3, BXLogLevelTrace, "T", Type::Debug},
        {6, BXLogLevelInfo, "I", Type::Default},
        {6, BXLogLevelVerbose, "V", Type::Default},
        {6, BXLogLevelDebug, "D", Type::Default},
        {6, BXLogLevelTrace, "T", Type::Default},
        {2, BXLogLevelInfo, "I", Type::Info},
        {2, BXLogLevelVerbose, "V", Type::Info},
        {2, BXLogLevelDebug, "D", Type::Debug},
        {2, BXLogLevelTrace, "T", Type::Debug},
        {-5, BXLogLevelCritical, "C", Type::Fault},
        {-5, BXLogLevelWarning, "W", Type::Error},
        {3, static_cast<BXLogLevel>(7), "", Type::Default},
        {3, static_cast<BXLogLevel>(-1), "", Type::Default},
    };
    for (const auto& c : cases) {
        BXLog log(std::string("com.example.sub"), c.persistence, true);
        Capture capture;
        capture.attach(log);
        log.logString("the message", BXLogCategoryCheckin, c.level, "/src/deep/File.mm", 42, "-[Foo bar:]");
        auto lines = capture.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, std::string(c.prefix) + " /File.mm:42 -[Foo bar:] the message")
            << "level " << c.level << " persistence " << c.persistence;
        EXPECT_EQ(lines[0].type, t(c.type)) << "level " << c.level << " persistence " << c.persistence;
        EXPECT_EQ(lines[0].subsystem, "com.example.sub");
        EXPECT_EQ(lines[0].category, "Checkin");
        EXPECT_EQ(log.prefixForLevel(c.level), c.prefix);
        EXPECT_EQ(log.osLogTypeForLevel(c.level), c.type);
    }
}

// A line is kept when its type is one the unified log keeps, or when a custom facility takes every line.
TEST(BXLog, KeepsLinesOfLevelFollowsThePersistenceLevelAndTheFacility) {
    BXLog log(std::string("com.example.sub"), 3, true);
    EXPECT_TRUE(log.keepsLinesOfLevel(BXLogLevelError));
    EXPECT_TRUE(log.keepsLinesOfLevel(BXLogLevelInfo));
    EXPECT_TRUE(log.keepsLinesOfLevel(BXLogLevelVerbose));  // the info type
    EXPECT_FALSE(log.keepsLinesOfLevel(BXLogLevelDebug));
    EXPECT_FALSE(log.keepsLinesOfLevel(BXLogLevelTrace));
    BXLog persistent(std::string("com.example.sub"), 5, true);
    EXPECT_TRUE(persistent.keepsLinesOfLevel(BXLogLevelDebug));
    EXPECT_FALSE(persistent.keepsLinesOfLevel(BXLogLevelTrace));
    Capture capture;
    capture.attach(log);
    EXPECT_TRUE(log.keepsLinesOfLevel(BXLogLevelTrace));
}

TEST(BXLog, LevelDescriptions) {
    const std::pair<int64_t, const char*> cases[] = {{0, "critical"}, {1, "error"},   {2, "warning"},
                                                     {3, "info"},     {4, "verbose"}, {5, "debug"},
                                                     {6, "tracing"},  {7, "7"},       {-1, "-1"}};
    for (auto [level, text] : cases) EXPECT_EQ(description(static_cast<BXLogLevel>(level)), text);
}

TEST(BXLog, AbsentCategoryIsPassedOnAsAbsentAndFiledUnderDefault) {
    BXLog log(std::string("com.example.sub"), 3, false);
    Capture capture;
    capture.attach(log);
    log.logString("m", std::nullopt, BXLogLevelInfo, "f.cpp", 1, "fn");
    auto lines = capture.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].category);
    EXPECT_EQ(log.logForCategory(std::nullopt)->category(), "Default");
    EXPECT_EQ(log.logForCategory(std::nullopt), log.logForCategory("Default")) << "one cached handle per category";
    EXPECT_EQ(log.logForCategory("Checkin")->subsystem(), "com.example.sub");
}

TEST(BXLog, WithoutASubsystemTheDefaultHandleIsUsed) {
    BXLog log(std::nullopt, 3, false);
    EXPECT_EQ(log.logForCategory("Checkin"), oslog::defaultLog());
    EXPECT_EQ(log.logForCategory(std::nullopt), oslog::defaultLog());
}

BX_TEST_CHILD(LogTwoLines) {
    BXLog log(std::string("com.example.store"), 3, false);
    log.logString("stored line", BXLogCategoryDispatch, BXLogLevelWarning, "/a/b.cpp", 7, "fn");
    log.logString("debug line", BXLogCategoryDispatch, BXLogLevelDebug, "/a/b.cpp", 8, "fn");
    BXLog plain(std::nullopt, 3, false);
    plain.logUnannotatedMessage("bare %s %d", BXLogCategoryDispatch, BXLogLevelCritical, "text", 5);
    // The shared logger's debug lines, below its persistence level, are not kept either.
    writeToLog(BXLogCategoryDispatch, BXLogLevelDebug, "/a/b.cpp", 9, "fn", "shared debug line");
    BXLog persistent(std::string("com.example.store"), 5, false);
    persistent.logString("kept debug line", BXLogCategoryDispatch, BXLogLevelDebug, "/a/b.cpp", 10, "fn");
    return 0;
}

// Without a custom facility the line reaches the unified-log store of this process, unless it is written with
// the debug type, which the unified log does not keep: the persistence level decides.
TEST(BXLog, LinesReachTheUnifiedLogStore) {
    auto child = logtest::inChild("LogTwoLines");
    ASSERT_EQ(child.status, 0);
    auto records = logtest::recordsOf(child);
    // The shared logger's own start-up lines are not this test's.
    std::erase_if(records, [](const oslog::Record& r) {
        return r.message.find("line") == std::string::npos && r.message != "bare text 5";
    });
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "W /b.cpp:7 fn stored line");
    EXPECT_EQ(records[0].subsystem, "com.example.store");
    EXPECT_EQ(records[0].category, "Dispatch");
    EXPECT_EQ(records[0].type, Type::Error);
    EXPECT_EQ(records[1].message, "bare text 5");
    EXPECT_EQ(records[1].subsystem, "");
    EXPECT_EQ(records[1].category, "");
    EXPECT_EQ(records[1].type, Type::Fault);
    EXPECT_EQ(records[2].message, "D /b.cpp:10 fn kept debug line");
    EXPECT_EQ(records[2].type, Type::Default);
}

TEST(BXLog, TraceLinesMarkersAndCategories) {
    BXLog log(std::string("s"), 3, true);
    Capture capture;
    capture.attach(log);
    log.logTraceString("inside", BXLogCategoryCheckin, BXTraceFunctionMarkerInside, "/x/y/Z.cpp", 12, "f()");
    log.logTraceString("in", BXLogCategoryCheckin, BXTraceFunctionMarkerEnter, "/x/y/Z.cpp", 12, "f()");
    log.logTraceString("", BXLogCategoryCheckin, BXTraceFunctionMarkerLeave, "/x/y/Z.cpp", 12, "f()");
    log.logTraceString("no category", std::nullopt, BXTraceFunctionMarkerEnter, "Z.cpp", 1, "g");
    auto lines = capture.take();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].message, "T [**] f() /Z.cpp:12 inside");
    EXPECT_EQ(lines[1].message, "T [->] f() in");
    EXPECT_EQ(lines[2].message, "T [<-] f() ") << "an empty message keeps the trailing blank";
    EXPECT_EQ(lines[3].message, "T [->] g no category");
    EXPECT_EQ(lines[3].category, "CallTrace");
    for (const auto& l : lines) EXPECT_EQ(l.type, t(Type::Debug));

    // Category filter: exact names only; an absent category is filtered as "CallTrace".
    log.setTraceLoggingCategories(std::set<std::string>{"Checkin"});
    log.logTraceString("kept", BXLogCategoryCheckin, BXTraceFunctionMarkerEnter, "Z.cpp", 1, "g");
    log.logTraceString("dropped", BXLogCategoryDispatch, BXTraceFunctionMarkerEnter, "Z.cpp", 1, "g");
    log.logTraceString("dropped", std::nullopt, BXTraceFunctionMarkerEnter, "Z.cpp", 1, "g");
    log.setTraceLoggingCategories(std::set<std::string>{"CallTrace"});
    log.logTraceString("kept too", std::nullopt, BXTraceFunctionMarkerEnter, "Z.cpp", 1, "g");
    lines = capture.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "T [->] g kept");
    EXPECT_EQ(lines[1].message, "T [->] g kept too");

    // Trace off: nothing, whatever the categories.
    log.setTraceLoggingCategories(std::nullopt);
    log.setTraceLoggingEnabled(false);
    EXPECT_FALSE(log.shouldLogTraceCategory("Checkin"));
    EXPECT_FALSE(log.shouldLogMessagesOfType(BXLogLevelTrace));
    EXPECT_TRUE(log.shouldLogMessagesOfType(BXLogLevelDebug));
    EXPECT_TRUE(log.shouldLogMessagesOfType(static_cast<BXLogLevel>(9)));
    log.logTraceString("off", BXLogCategoryCheckin, BXTraceFunctionMarkerEnter, "Z.cpp", 1, "g");
    EXPECT_TRUE(capture.take().empty());
}

TEST(BXLog, CustomLoggerFormatsThePlatformForms) {
    std::string got;
    std::uint8_t type = 0xff;
    BXCustomLoggingFacility facility = [&](std::uint8_t ty, std::optional<std::string_view> sub,
                                           std::optional<std::string_view> cat, std::string_view m) {
        type = ty;
        got = std::string(sub.value_or("-")) + "|" + std::string(cat.value_or("-")) + "|" + std::string(m);
    };
    BXLog::logToCustomLogger(facility, "sub", "xplat", oslog::defaultLog(), Type::Error,
                             "%{public}s and %{public}@ and %ld and 100%% %@", "c-string", std::string("object"), 42L,
                             std::string("tail"));
    EXPECT_EQ(got, "sub|xplat|c-string and object and 42 and 100% tail");
    EXPECT_EQ(type, 0x10);
    BXLog::logToCustomLogger(facility, std::nullopt, std::nullopt, oslog::defaultLog(), Type::Default, "%s",
                             static_cast<const char*>(nullptr));
    EXPECT_EQ(got, "-|-|(null)");
}

TEST(BXLog, SettingsFileDecidesTheThreeSettings) {
    struct Case {
        const char* what;
        ns::Dictionary settings;
        bool trace;
        int64_t persistence;
        std::optional<std::set<std::string>> categories;
    };
    const Case cases[] = {
        {"empty file", {}, false, 3, std::nullopt},
        {"all", {{"loglevel", "all"}}, true, 3, std::nullopt},
        {"ALL is not all", {{"loglevel", "ALL"}}, false, 3, std::nullopt},
        {"loglevel of the wrong kind", {{"loglevel", 1}}, false, 3, std::nullopt},
        {"persistence text", {{"logpersistencevalue", "6"}}, false, 6, std::nullopt},
        {"persistence number", {{"logpersistencevalue", 2}}, false, 2, std::nullopt},
        {"persistence real", {{"logpersistencevalue", 5.9}}, false, 5, std::nullopt},
        {"persistence text with junk", {{"logpersistencevalue", " 4x"}}, false, 4, std::nullopt},
        {"persistence text without digits", {{"logpersistencevalue", "high"}}, false, 0, std::nullopt},
        {"persistence of the wrong kind", {{"logpersistencevalue", ns::Array{"6"}}}, false, 3, std::nullopt},
        {"categories split at commas, untrimmed",
         {{"loglevel", "all"}, {"logtracecategories", "Checkin, Dispatch,,xplat"}},
         true,
         3,
         std::set<std::string>{"Checkin", " Dispatch", "", "xplat"}},
        {"categories of the wrong kind", {{"logtracecategories", 5}}, false, 3, std::nullopt},
    };
    for (const auto& c : cases) {
        ConfiguredHome home;
        home.writeSettings(c.settings);
        BXLog log(home.configuration);
        EXPECT_EQ(log.traceLoggingEnabled(), c.trace) << c.what;
        EXPECT_EQ(log.persistenceLevel(), c.persistence) << c.what;
        auto categories = log.traceLoggingCategories();
        EXPECT_EQ(static_cast<bool>(categories), c.categories.has_value()) << c.what;
        if (categories && c.categories) {
            EXPECT_EQ(*categories, *c.categories) << c.what;
        }
    }
}

TEST(BXLog, MissingOrBrokenSettingsFileGivesTheDefaults) {
    ConfiguredHome home;
    home.writeSettings({{"loglevel", "all"}, {"logpersistencevalue", "6"}, {"logtracecategories", "A"}});
    BXLog log(home.configuration);
    ASSERT_TRUE(log.traceLoggingEnabled());
    std::ofstream(home.settingsFile(), std::ios::trunc) << "<plist><array>";
    log.configureLogLevels();
    EXPECT_FALSE(log.traceLoggingEnabled());
    EXPECT_EQ(log.persistenceLevel(), 3);
    EXPECT_FALSE(log.traceLoggingCategories());
    fs::remove(home.settingsFile());
    home.writeSettings({{"loglevel", "all"}});
    log.configureLogLevels();
    EXPECT_TRUE(log.traceLoggingEnabled());
    fs::remove(home.settingsFile());
    log.configureLogLevels();
    EXPECT_FALSE(log.traceLoggingEnabled());

    BXLog fixed(std::string("s"), 6, true);  // the custom initializer reads no file
    EXPECT_TRUE(fixed.traceLoggingEnabled());
    EXPECT_EQ(fixed.persistenceLevel(), 6);
    EXPECT_FALSE(fixed.observesConfigurationChanges());
}

TEST(BXLog, SubsystemComesFromTheConfiguration) {
    ConfiguredHome home;
    BXLog log(home.configuration);
    EXPECT_EQ(log.subsystem(), "com.brellix.agentframework.debug.qvagentd");
    EXPECT_EQ(BXLog::logConfigurationChangedNotificationName(home.configuration),
              "com.brellix.agentframework.debug.bxlog.logConfigChanged");
}

// ---- entry points and wrappers, through the shared logger ----

TEST(BXLogEntryPoints, WriteToLogFormatsTheLine) {
    auto& capture = logtest::sharedCapture();
    capture.take();
    writeToLog(BXLogCategoryUpdate, BXLogLevelDebug, "/p/Updater.mm", 9, "-[U run]", "value %@ %d", std::string("v"),
               3);
    writeStringToLog(BXLogCategoryUpdate, BXLogLevelError, "/p/Updater.mm", 10, "-[U run]", "100% %d kept");
    log("swift style", BXLogCategoryUpdate, BXLogLevelInfo, "/q/File.swift", "run()", 11);
    auto lines = capture.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "D /Updater.mm:9 -[U run] value v 3");
    EXPECT_EQ(lines[1].message, "E /Updater.mm:10 -[U run] 100% %d kept");
    EXPECT_EQ(lines[2].message, "I /File.swift:11 run() swift style");
    EXPECT_EQ(lines[2].category, "Update");
}

TEST(BXLogEntryPoints, WriteTraceToLogOnlyWhileTracing) {
    auto& capture = logtest::sharedCapture();
    BXLog& shared = bxtest::programContext().log();
    shared.setTraceLoggingCategories(std::nullopt);
    shared.setTraceLoggingEnabled(false);
    capture.take();
    writeTraceToLog(BXLogCategoryCheckin, BXTraceFunctionMarkerEnter, "/a/F.mm", 3, "fn", nullptr);
    EXPECT_TRUE(capture.take().empty());
    shared.setTraceLoggingEnabled(true);
    writeTraceToLog(BXLogCategoryCheckin, BXTraceFunctionMarkerEnter, "/a/F.mm", 3, "fn", nullptr);
    writeTraceToLog(BXLogCategoryCheckin, BXTraceFunctionMarkerInside, "/a/F.mm", 4, "fn", "n=%d", 5);
    auto lines = capture.take();
    shared.setTraceLoggingEnabled(false);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "T [->] fn ");
    EXPECT_EQ(lines[1].message, "T [**] fn /F.mm:4 n=5");
}

TEST(BXLogEntryPoints, TraceWrappersEvaluateNothingWhileOff) {
    auto& capture = logtest::sharedCapture();
    BXLog& shared = bxtest::programContext().log();
    shared.setTraceLoggingCategories(std::nullopt);
    shared.setTraceLoggingEnabled(false);
    capture.take();
    int evaluated = 0;
    auto message = [&] {
        ++evaluated;
        return std::string("costly");
    };
    traceEnter(message, BXLogCategoryCheckin);
    traceWithin(message, BXLogCategoryCheckin);
    traceExit(message, BXLogCategoryCheckin);
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.take().empty());

    shared.setTraceLoggingEnabled(true);
    traceEnter(message, BXLogCategoryCheckin, "/s/W.swift", "work()", 5);
    traceWithin(message, BXLogCategoryCheckin, "/s/W.swift", "work()", 6);
    traceExit(BXLogCategoryCheckin, "/s/W.swift", "work()", 7);
    const int line = __LINE__ + 1;
    traceWithin(message, std::nullopt);
    auto lines = capture.take();
    shared.setTraceLoggingEnabled(false);
    EXPECT_EQ(evaluated, 3);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].message, "T [->] work() costly");
    EXPECT_EQ(lines[1].message, "T [**] work() /W.swift:6 costly");
    EXPECT_EQ(lines[2].message, "T [<-] work() ");
    // Without an explicit place the caller's own is used.
    EXPECT_NE(lines[3].message.find("/BXLogTests.cpp:" + std::to_string(line) + " costly"), std::string::npos)
        << lines[3].message;
    EXPECT_EQ(lines[3].category, "CallTrace");
}

TEST(BXLogEntryPoints, ScopedTrace) {
    auto& capture = logtest::sharedCapture();
    BXLog& shared = bxtest::programContext().log();
    shared.setTraceLoggingCategories(std::nullopt);
    shared.setTraceLoggingEnabled(true);
    capture.take();
    auto failing = [] {
        throw std::runtime_error("disk full");
        return 0;
    };
    struct Case {
        const char* exit;
        bool logExceptions;
        const char* expected;
    };
    const Case cases[] = {
        {"done", true, "T [<-] f done (Throwing disk full)"},
        {"", true, "T [<-] f Throwing disk full"},
        {"done", false, "T [<-] f done"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(trace("start", c.exit, c.logExceptions, BXLogCategoryCheckin, "/a/F.mm", "f", 1, failing),
                     std::runtime_error);
        auto lines = capture.take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].message, "T [->] f start");
        EXPECT_EQ(lines[1].message, c.expected);
    }
    EXPECT_EQ(trace("start", "end", true, BXLogCategoryCheckin, "/a/F.mm", "f", 1, [] { return 42; }), 42);
    auto lines = capture.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].message, "T [<-] f end");
    EXPECT_EQ(trace("s", false, BXLogCategoryCheckin, "/a/F.mm", "f", 1, [] { return std::string("r"); }), "r");
    EXPECT_EQ(capture.take().back().message, "T [<-] f ");

    // Off at the start: no lines, even when tracing is turned on inside the body.
    shared.setTraceLoggingEnabled(false);
    trace("s", "e", true, BXLogCategoryCheckin, "/a/F.mm", "f", 1, [&] { shared.setTraceLoggingEnabled(true); });
    shared.setTraceLoggingEnabled(false);
    EXPECT_TRUE(capture.take().empty());
}

TEST(BXLogEntryPoints, ALaterContextIsCurrentOnlyWhileItLives) {
    logtest::sharedCapture();
    AgentContext* before = AgentContext::current();
    ASSERT_NE(before, nullptr);
    {
        AgentContext inner(
            {.makeLog = [](const AgentContext&) { return std::make_unique<BXLog>(std::string("late"), 3, false); }});
        EXPECT_EQ(AgentContext::current(), &inner);
        EXPECT_EQ(inner.log().subsystem(), "late");
    }
    EXPECT_EQ(AgentContext::current(), before);
    EXPECT_EQ(AgentContext::current()->log().subsystem(), "com.example.tests");
}
