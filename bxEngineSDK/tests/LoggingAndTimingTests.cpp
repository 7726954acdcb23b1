// Call timing, the "API Telemetry" report, trace lines without secrets, and the trace switch an engine
// takes from the daemon once for its life (in engine programs of their own).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Frameworks/Log/Log.h"
#include "Mac/Common/EngineSDK/EngineSDKConstants.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Utility/LogManager.h"
#include "bxEngineSDK/EngineEnvironment.h"
#include "bxEngineSDK/NativeLogging.h"
#include "bxEngineSDK/Telemetry.h"
#include "bxEngineSDK/TraceText.h"
#include "bxEngineSDK/tests/SdkTestSupport.h"
#include "tests/support/Child.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/StoreRecords.h"

namespace {

using bxEngineSDK::TelemetryCollector;
using bxEngineSDK::TrackingInformation;

// A value that is not a string comes back in angle brackets, so a comparison with "3" passes for
// the text 3 and fails for a number 3.
std::string text(const ns::Value& value) { return value.string() ? *value.string() : "<" + value.description() + ">"; }

}  // namespace

// Uses a collector of its own, so calls timed elsewhere in the process cannot change the counts.
TEST(TelemetryCollector, AggregatesCountShortestLongestAndTotalPerFunction) {
    TelemetryCollector collector;
    // The longest time is in the middle and the last is neither extreme, so a collector that
    // merely kept the first or latest time would be caught.
    for (double t : {0.1, 0.3, 0.2}) collector.addLog("uint32_t F(void)", t);
    collector.addLog("uint32_t G(void)", 0.004512);
    collector.addLog("", 9);  // ignored
    const auto count = collector.apiCount();
    ASSERT_EQ(count.size(), 2u);
    // Refers into the copied map, so count has to outlive f.
    const TrackingInformation& f = count.at("uint32_t F(void)");
    EXPECT_EQ(f.callCounter, 3);
    EXPECT_DOUBLE_EQ(f.minCallTime, 0.1);
    EXPECT_DOUBLE_EQ(f.maxCallTime, 0.3);
    // Compared with a tolerance of a few units in the last place, because adding 0.1, 0.3 and 0.2
    // as doubles need not give exactly 0.6.
    EXPECT_DOUBLE_EQ(f.totalCallTime, 0.6);

    // The average is the total over the count, 0.6 / 3 = 0.2. All values of the event are strings,
    // the numbers too.
    const ns::Dictionary three = TelemetryCollector::eventData(f, "acme", "scan");
    EXPECT_EQ(ns::Value(three), ns::Value(ns::Dictionary{{"Function", "uint32_t F(void)"},
                                                         {"Count", "3"},
                                                         {"Max Call Time", "0.3"},
                                                         {"Min Call Time", "0.1"},
                                                         {"Average Call Time", "0.2"},
                                                         {"ManufacturerId", "acme"},
                                                         {"Engine Name", "scan"}}));
    // With one call the shortest, longest and average times are the same number, and the text
    // keeps all six decimals of 0.004512.
    const ns::Dictionary once = TelemetryCollector::eventData(count.at("uint32_t G(void)"), "acme", "scan");
    EXPECT_EQ(text(once.at("Count")), "1");
    for (const char* key : {"Max Call Time", "Min Call Time", "Average Call Time"})
        EXPECT_EQ(text(once.at(key)), "0.004512") << key;
    // A whole number is written without a decimal point or trailing zeros.
    EXPECT_EQ(TelemetryCollector::numberText(1), "1");
    // The description prints times with six fixed decimals, 0.300000, where the event's text has
    // 0.3.
    EXPECT_EQ(f.description(),
              "{ function: uint32_t F(void), maxCallTime: 0.300000, minCallTime: 0.100000, totalCallTime: 0.600000, "
              "callCounter: 3 }");
}

// The record reports to its collector when it is destroyed, so the inner block must close before
// apiCount is read.
TEST(TelemetryCollector, ARecordTimesTheScopeItLivesIn) {
    TelemetryCollector collector;
    {
        bxEngineSDK::TelemetryRecord record("+[OCX y:]", collector);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto count = collector.apiCount();
    ASSERT_EQ(count.count("+[OCX y:]"), 1u);
    // Times are in seconds: the 50 ms sleep gives at least 0.05, and the limit of 5 leaves room
    // for a busy machine. With one call the minimum is that call's time.
    EXPECT_GE(count.at("+[OCX y:]").minCallTime, 0.05);
    EXPECT_LT(count.at("+[OCX y:]").minCallTime, 5.0);
}

// The process's collector, reported over one connection to a recording version 1.2.
TEST(TelemetryCollector, TheReportSendsOneApiTelemetryEventPerFunctionOverOneConnection) {
    auto telemetry = std::make_shared<sdktest::RecordingTelemetry>();
    sdktest::Served<EngineSDKProtocolv1_2> served(telemetry, EngineSDKProtocolv1_2Interface());
    sdktest::PublishedServices services({{"EngineSDKProtocolv1_2", served.delegate()}});
    // This is the collector shared by the whole process, so it may already hold functions timed by
    // earlier tests; the checks below count from what is there.
    TelemetryCollector& collector = TelemetryCollector::shared();
    const size_t before = collector.apiCount().size();

    // When nothing was timed yet (a process of its own) nothing is sent, and the service may hear of the
    // connection only after the report.
    collector.logReport();
    EXPECT_EQ(telemetry->events().size(), before);
    EXPECT_TRUE(sdktest::eventually([&] { return services.acceptedFor("EngineSDKProtocolv1_2") >= 1; }));
    // Waiting for at least one connection and then requiring exactly one catches a report that
    // connects once per event.
    EXPECT_EQ(services.acceptedFor("EngineSDKProtocolv1_2"), 1u);

    for (double t : {0.1, 0.3, 0.2}) collector.addLog("uint32_t Reported(void)", t);
    collector.logReport();
    EXPECT_EQ(services.acceptedFor("EngineSDKProtocolv1_2"), 2u);
    const auto events = telemetry->events();
    // A report does not empty the collector: the second sends the earlier functions again plus the
    // new one. With 4 timed before, that is 4 + 5 = 9 events in all.
    ASSERT_EQ(events.size(), before + collector.apiCount().size());
    std::vector<std::string> functions;
    for (const auto& event : events) {
        EXPECT_EQ(event.key, enginesdk::defaultKeyMarker());
        EXPECT_EQ(event.name, "API Telemetry");
        // Fatal, because the lines below dereference what find returns.
        ASSERT_TRUE(event.data.dictionary());
        EXPECT_EQ(text(*event.data.find("ManufacturerId")), "com.brellix.agent.mock");
        EXPECT_EQ(text(*event.data.find("Engine Name")), "bx_enginesdk_tests");
        functions.push_back(text(*event.data.find("Function")));
        if (functions.back() == "uint32_t Reported(void)") {
            EXPECT_EQ(text(*event.data.find("Count")), "3");
            EXPECT_EQ(text(*event.data.find("Average Call Time")), "0.2");
        }
    }
    // Reported was added after the first report, so it appears in the second only, as one event
    // for its three calls.
    EXPECT_EQ(std::count(functions.begin(), functions.end(), "uint32_t Reported(void)"), 1);
}

// The report with nothing timed: a fresh process, so that no call has been timed yet.
BX_TEST_CHILD(ReportWithNothingTimed) {
    auto telemetry = std::make_shared<sdktest::RecordingTelemetry>();
    sdktest::Served<EngineSDKProtocolv1_2> served(telemetry, EngineSDKProtocolv1_2Interface());
    sdktest::PublishedServices services({{"EngineSDKProtocolv1_2", served.delegate()}});
    // Guards the precondition: had anything been timed already, the test would prove nothing. The
    // separate status 3 tells the parent so.
    if (!TelemetryCollector::shared().apiCount().empty()) return 3;
    TelemetryCollector::shared().logReport();
    // The connection is made and closed with nothing sent: the service accepts it after the report (the
    // client's end waits for that).
    sdktest::eventually([&] { return services.acceptedFor("EngineSDKProtocolv1_2") >= 1; });
    // The connections accepted and the events received, in the order the parent compares.
    std::printf("%zu %zu\n", services.acceptedFor("EngineSDKProtocolv1_2"), telemetry->events().size());
    return 0;
}

TEST(TelemetryCollector, AReportWithNothingTimedOpensOneConnectionAndSendsNothing) {
    // Runs this same test program again as a new process that executes only the named child, whose
    // shared collector starts empty.
    const bxtest::Result result = bxtest::run(bxtest::Launch::self("ReportWithNothingTimed"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "1 0\n");
}

// Covers both halves of the rule: secret values are reduced to type and length, while ordinary
// ones stay readable.
TEST(TraceText, SecretsShowAsTheirKindAndLengthOnly) {
    // The values have different lengths, 5, 3, 7 and 8, so a length printed under the wrong key
    // would show.
    const ns::Dictionary credential{{RDK_Error, 0},
                                    {RDK_Description, "Success"},
                                    {RDK_ProtectedUserNameData, ns::Data(5, 1)},
                                    {RDK_ProtectedUserNameContext, ns::Data(3, 2)},
                                    {RDK_ProtectedPasswordData, ns::Data(7, 3)},
                                    {RDK_ProtectedPasswordContext, "ctx-text"}};
    const std::string line = bxEngineSDK::traceReply(credential);
    for (const char* shown :
         {"Error = 0;", "Error Description = Success;", "Protected User name Data = <NSData: 5 bytes>;",
          "Protected Password Data = <NSData: 7 bytes>;", "Protected Password Context = <NSString: 8 bytes>;"})
        EXPECT_NE(line.find(shown), std::string::npos) << shown << " in " << line;
    // Looks for the secret through the whole line, not just under its own key.
    EXPECT_EQ(line.find("ctx-text"), std::string::npos) << line;

    // The same key can hold a secret or a plain text, and the reply itself does not say which: the
    // caller does, with StringValue::secret. The token's 20 + 1 + 6 characters show as 27 bytes.
    const ns::Dictionary token{{RDK_Error, 0}, {RDK_StringValue, "eyJhbGciOiJSUzI1NiJ9.secret"}};
    EXPECT_EQ(bxEngineSDK::traceReply(token, bxEngineSDK::StringValue::secret),
              "{ Error = 0; String Value = <NSString: 27 bytes>; }");
    // Without that argument the string value is printed in full, as suits a folder path.
    const ns::Dictionary folder{{RDK_Error, 0}, {RDK_StringValue, "/usr/local/acme/BrellixAgent/Data"}};
    EXPECT_EQ(bxEngineSDK::traceReply(folder), "{ Error = 0; String Value = /usr/local/acme/BrellixAgent/Data; }");
    // Here the key decides, not the type: a text under the data key is hidden like bytes would be.
    // Empty data still shows, as 0 bytes.
    const ns::Dictionary bytes{{RDK_DataValue, "a text under the bytes key"}, {RDK_EncContext, ns::Data{}}};
    EXPECT_EQ(bxEngineSDK::traceReply(bytes),
              "{ Data Value = <NSString: 26 bytes>; Encryption Context = <NSData: 0 bytes>; }");

    // Arguments: bytes anywhere inside show as their kind.
    EXPECT_EQ(bxEngineSDK::traceArgument(ns::Value("scan")), "scan");
    // The second argument marks a text as secret, so only its 7 bytes are named, whereas "scan"
    // above is printed as it is.
    EXPECT_EQ(bxEngineSDK::traceArgument(ns::Value("hunter2"), true), "<NSString: 7 bytes>");
    EXPECT_EQ(bxEngineSDK::traceArgument(ns::Value(ns::Data(16, 0))), "<NSData: 16 bytes>");
    // One data element hides the whole array, the harmless "a" included, and not even the number
    // of elements is shown.
    EXPECT_EQ(bxEngineSDK::traceArgument(ns::Value(ns::Array{"a", ns::Data{9}})), "<NSArray>");
    EXPECT_EQ(bxEngineSDK::traceArgument(ns::Value()), "(null)");
}

// Walks the agent logger's own table of levels, so a level added there is checked here without a
// change to the test.
TEST(NativeLogging, TraceLinesAreKeptExactlyWhenTheAgentsPersistenceKeepsDebugLines) {
    // The same rule as the agent's logger: persistent when the persistence level's value reaches debug.
    for (const auto& [name, value] : LogManager::logLevelValues())
        EXPECT_EQ(bxEngineSDK::NativeLogging::persistenceKeepsDebugLines(name), value >= BXLogLevelDebug) << name;
    // Names that match no level keep nothing, and matching is exact: "Debug" with a capital is not
    // "debug".
    EXPECT_FALSE(bxEngineSDK::NativeLogging::persistenceKeepsDebugLines(""));
    EXPECT_FALSE(bxEngineSDK::NativeLogging::persistenceKeepsDebugLines("Debug"));
}

// The manufacturer id is the subsystem, with a suffix for each of the two SDK layers, and the last
// component of the program's path is the category.
TEST(NativeLogging, TheLogsAreTheManufacturersPerLayerWithTheProgramsNameAsCategory) {
    // Publishes nothing, so the question about the log level goes unanswered.
    sdktest::PublishedServices none({});
    const bxEngineSDK::NativeLogging logging("/usr/local/acme/BrellixAgent/Engines/scan/scanner", "acme");
    EXPECT_EQ(logging.standardLog()->subsystem(), "acme");
    EXPECT_EQ(logging.nativeSDKLog()->subsystem(), "acme.nativeSDK");
    EXPECT_EQ(logging.cSDKLog()->subsystem(), "acme.cSDK");
    for (const auto* log : {&logging.standardLog(), &logging.nativeSDKLog(), &logging.cSDKLog()})
        EXPECT_EQ((*log)->category(), "scanner");
    // No daemon: no level, no tracing.
    EXPECT_FALSE(logging.traceLoggingEnabled());
    // The level stays unset instead of falling back to a default, so no answer can be told from
    // any level the daemon names.
    EXPECT_EQ(logging.logLevel(), std::nullopt);
}

// An engine of its own takes the switch from the daemon's answer at its first call and keeps it.
TEST(NativeLogging, AnEngineTracesForItsLifeExactlyWhenTheLevelWasAllAtItsStart) {
    enginesdktest::EngineSDKTestDaemon daemon;
    // Two separate decisions: tracing is on only for the level "all", and the line type is Default
    // when persistence keeps debug lines and Debug otherwise. Hence "debug" with "debug" gives
    // trace 0 but still Default.
    const struct {
        std::optional<std::string> level, persistence;
        const char* decided;
        size_t keptLines;  // in the log store: "[**]" once and "[->]" and "[<-]" for each of two calls
    } cases[] = {
        {"all", "debug", "trace 1 Default\n", 5},
        {"all", "all", "trace 1 Default\n", 5},
        {"all", "normal", "trace 1 Debug\n", 0},  // written as debug lines, which the log does not keep
        {"debug", "debug", "trace 0 Default\n", 0},
        {"verbose", "all", "trace 0 Default\n", 0},
        {std::nullopt, std::nullopt, "trace 0 Debug\n", 0},
    };
    for (const auto& c : cases) {
        // A new level service for each case, so its connection count starts at zero.
        auto levels = std::make_shared<sdktest::LogLevels>(c.level, c.persistence);
        sdktest::Served<EngineSDKProtocolv1_4> served(levels, EngineSDKProtocolv1_4Interface());
        // The engine, a child, finds them in this process's domain.
        sdktest::PublishedServices services({{"EngineSDKProtocolv1_4", served.delegate()},
                                             {"EngineSDKProtocolv1_0", daemon.delegate("EngineSDKV1_0")}});
        // The switch is taken once per process, so each case needs a new engine process to take it
        // again.
        const bxtest::Result result = bxtest::run(bxtest::Launch::program(BX_FOREIGN_ENGINE, {"levels"}));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.decided) << c.level.value_or("nil");
        EXPECT_EQ(served.accepted(), 1) << "asked once for the engine's life";
        // The engine's two calls each made a connection, which shows that the single level request
        // above is not due to the engine having done only one thing.
        EXPECT_EQ(services.acceptedFor("EngineSDKProtocolv1_0"), 2u);

        // Both generations of the store: another test program may rotate it meanwhile.
        const auto kept = bxtest::storeRecords([&](const oslog::Record& record) {
            // Keeps this child's lines only: its process id, a subsystem that starts with the
            // manufacturer, which takes in the layers' suffixes, and one of the three trace
            // markers. rfind with position 0 tests for a prefix.
            return record.pid == result.pid && record.subsystem.rfind("com.brellix.agent.mock", 0) == 0 &&
                   (record.message.rfind("[->] ", 0) == 0 || record.message.rfind("[<-] ", 0) == 0 ||
                    record.message.rfind("[**] ", 0) == 0);
        });
        for (const auto& record : kept) {
            EXPECT_EQ(record.type, oslog::Type::Default);
            EXPECT_EQ(record.category, "bx_enginesdk_foreign_engine");
        }
        // Zero is expected for two different reasons: tracing was off, or the lines were written
        // as debug lines that the store drops.
        EXPECT_EQ(kept.size(), c.keptLines) << c.level.value_or("nil") << " " << c.persistence.value_or("nil");
    }
}

// The reboot lock functions' exit lines name what the engine got back: the code, or why nothing was asked.
TEST(NativeLogging, RebootLockExitLinesCarryTheResultCodeOrTheReasonOfAnEarlyReturn) {
    // The combination that turns tracing on and writes the lines as a type the store keeps;
    // otherwise there would be no exit lines to read.
    auto levels = std::make_shared<sdktest::LogLevels>("all", "debug");
    sdktest::Served<EngineSDKProtocolv1_4> served(levels, EngineSDKProtocolv1_4Interface());
    // Only version 1.4 is published: the engine can learn its trace switch, but a lock request
    // that gets as far as the daemon finds no one.
    sdktest::PublishedServices services({{"EngineSDKProtocolv1_4", served.delegate()}});
    const bxtest::Result result = bxtest::run(bxtest::Launch::program(BX_FOREIGN_ENGINE, {"reboot-traces"}));
    ASSERT_EQ(result.status, 0) << result.err;
    // No daemon behind version 1.5: the no-answer code, 0xFFFFE787.
    EXPECT_EQ(result.out, "6\n6\n87\n87\n4294961031\n");

    std::vector<std::string> exits;
    // Selects the exit lines of the C layer. The size test comes first because size() - 5 would
    // wrap around for a shorter subsystem and make compare throw.
    for (const auto& record : bxtest::storeRecords([&](const oslog::Record& record) {
             return record.pid == result.pid && record.subsystem.size() > 5 &&
                    record.subsystem.compare(record.subsystem.size() - 5, 5, ".cSDK") == 0 &&
                    record.message.rfind("[<-] ", 0) == 0;
         }))
        exits.push_back(record.message);
    // One line per call, in the order of the codes printed above. The third and fourth calls both
    // returned 87, but the fourth stopped at its NULL request and names that instead. The last
    // number is -6265 as an unsigned 32-bit value: 4294967296 - 6265 = 4294961031.
    const std::vector<std::string> expected = {
        "[<-] uint32_t ReleaseRebootLock(QVRebootLockHandle) NULL lock handle",
        "[<-] uint32_t GetRebootLockExpirationTime(QVRebootLockHandle, uint64_t *) NULL lock handle",
        "[<-] uint32_t AcquireRebootPreventLock(uint32_t, QVRebootLockHandle *) 87",
        "[<-] uint32_t AcquireRebootControlLock(const QVAcquireRebootControlRequest *) NULL request",
        "[<-] uint32_t AcquireRebootPreventLock(uint32_t, QVRebootLockHandle *) 4294961031",
    };
    // Comparing whole vectors also checks the order and that no call left a second exit line.
    EXPECT_EQ(exits, expected);
}

// Exiting from a thread of the library must neither hang nor crash the process, and the status
// must be the one the engine chose.
TEST(LibraryLifetime, AnEngineExitingOnALibraryThreadEndsWithItsStatus) {
    // A steady clock, so that a change of the system time cannot distort the measured duration.
    const auto start = std::chrono::steady_clock::now();
    const bxtest::Result result =
        bxtest::run(bxtest::Launch::program(BX_FOREIGN_ENGINE, {"exit-on-queue"}), {}, std::chrono::seconds(30));
    EXPECT_EQ(result.status, 7) << result.err;
    // Stricter than the 30 seconds given to run, so an exit that is merely stuck until that limit
    // fails here too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Sanitizer reports such as AddressSanitizer's contain this word, so a memory error during the
    // exit shows even if the status is right.
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
}
