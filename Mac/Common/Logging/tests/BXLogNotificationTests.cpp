#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Logging/tests/TestSupport.h"
#include "tests/support/FixedLog.h"
#include "tests/support/Wait.h"

namespace fs = std::filesystem;

namespace {

// ctest runs every test of this program as its own process, in parallel. They all use the test
// configuration's manufacturer id, hence one notification name: each process gets a folder of its own, or
// one test's post would make another test's logger re-read at the wrong moment. Children inherit it.
struct PrivateNotificationFolder {
    PrivateNotificationFolder() {
        try {
            const char* base = std::getenv("BX_NOTIFICATION_DIR");
            const fs::path parent = base ? fs::path(base) : fs::temp_directory_path();
            fs::create_directories(parent);
            folder.emplace("bxlog", 0700, parent);
            ::setenv("BX_NOTIFICATION_DIR", folder->path().c_str(), 1);
        } catch (const std::exception&) {
            // A child running as another user cannot write there: it keeps the folder it inherited.
        }
    }
    std::optional<bxtest::TempDir> folder;
};
const PrivateNotificationFolder kPrivateNotificationFolder;

// Runs the posting program as a separate process; true when it posted.
bool postFromAnotherProcess(const std::string& name) {
    return bxtest::run(bxtest::Launch::program(BX_POST_NOTIFICATION_PROGRAM, {name})).status == 0;
}

}  // namespace

// Another process announces a change: the logger re-reads its settings file and says so at the debug level.
TEST(BXLogNotification, ReReadsTheSettingsWhenAnotherProcessPosts) {
    logtest::TempDir home;
    AgentConfiguration configuration;
    configuration.agentConfigurationFromComponentLocation("/opt/dev/qvagentd", home.path());
    const fs::path settings = configuration.settingsFilePath()->path();
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(ns::Dictionary{{"loglevel", "off"}}), settings));

    logtest::Capture capture;  // outlives the logger, whose handler may still deliver to it
    BXLog log(configuration);
    ASSERT_TRUE(log.observesConfigurationChanges());
    capture.attach(log);
    ASSERT_FALSE(log.traceLoggingEnabled());
    ASSERT_EQ(log.persistenceLevel(), 3);

    ASSERT_TRUE(ns::writePropertyListToFile(
        ns::Value(ns::Dictionary{{"loglevel", "all"}, {"logpersistencevalue", "6"}, {"logtracecategories", "A,B"}}),
        settings));
    EXPECT_FALSE(log.traceLoggingEnabled()) << "the file alone changes nothing";
    ASSERT_TRUE(postFromAnotherProcess(BXLog::logConfigurationChangedNotificationName(configuration)));
    ASSERT_TRUE(bxtest::waitUntil([&] { return log.traceLoggingEnabled(); }));
    EXPECT_EQ(log.persistenceLevel(), 6);
    ASSERT_TRUE(log.traceLoggingCategories());
    EXPECT_EQ(*log.traceLoggingCategories(), (std::set<std::string>{"A", "B"}));

    auto lines = capture.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].message.find(" received log config change notification"), std::string::npos);
    EXPECT_EQ(lines[0].message.rfind("D /", 0), 0u) << lines[0].message;
    EXPECT_EQ(lines[0].category, "Default");

    // Back again; another notification name leaves the logger alone.
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(ns::Dictionary{}), settings));
    ASSERT_TRUE(postFromAnotherProcess("com.example.unrelated.bxlog.logConfigChanged"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(log.traceLoggingEnabled());
    ASSERT_TRUE(postFromAnotherProcess(BXLog::logConfigurationChangedNotificationName(configuration)));
    ASSERT_TRUE(bxtest::waitUntil([&] { return !log.traceLoggingEnabled(); }));
    EXPECT_EQ(log.persistenceLevel(), 3);
    EXPECT_FALSE(log.traceLoggingCategories());
}

// A logger that is gone stops following the notification; the others go on.
TEST(BXLogNotification, DestroyedLoggerStopsFollowing) {
    logtest::TempDir home;
    AgentConfiguration configuration;
    configuration.agentConfigurationFromComponentLocation("/opt/dev/tool", home.path());
    const fs::path settings = configuration.settingsFilePath()->path();
    auto survivor = std::make_unique<BXLog>(configuration);
    { BXLog gone(configuration); }
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(ns::Dictionary{{"loglevel", "all"}}), settings));
    ASSERT_TRUE(postFromAnotherProcess(BXLog::logConfigurationChangedNotificationName(configuration)));
    EXPECT_TRUE(bxtest::waitUntil([&] { return survivor->traceLoggingEnabled(); }));
}

// The program's path: the context of an installed program, its plain logger, and
// logConfigurationDidChange re-reading at once and again when its own notification comes back. The program
// is this test binary started afresh (role below) in a private mount namespace with an installed layout.
constexpr const char* kRoleVariable = "BX_LOGGING_TEST_ROLE";

TEST(BXLogNotification, ConfigurationDidChangeInAnInstalledProgram) {
    logtest::TempDir tmp;
    const fs::path output = tmp.path() / "output.txt";
    auto launch =
        bxtest::Launch::program(bxtest::testProgram(), {"--gtest_filter=BXLogNotificationRole.InstalledProgram"});
    launch.set(kRoleVariable, output.string());
    launch.installedAgent = true;
    auto child = logtest::inChild(launch);
    if (child.status == logtest::kCannotIsolate) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(logtest::readText(output),
              "com.acme.test.bxlog.logConfigChanged\ncom.acme.test.qvagentd\nobserving\ntrace on\nD /said\nreceived\n");
}

TEST(BXLogNotificationRole, InstalledProgram) {
    const char* output = std::getenv(kRoleVariable);
    if (!output) GTEST_SKIP() << "runs only as the program of ConfigurationDidChangeInAnInstalledProgram";
    std::string out;
    const fs::path agent = "/usr/local/acme/BrellixAgent";
    fs::create_directories(agent / "Data");
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(ns::Dictionary{{"manufacturerID", "com.acme.test"}}),
                                            agent / "Config.plist"));
    AgentContext context({.programPath = (agent / "bin/qvagentd").string()});
    BXLog& log = context.log();
    out += BXLog::logConfigurationChangedNotificationName(context.configuration()) + "\n";
    out += log.subsystem().value_or("(null)") + "\n";
    out += std::string(log.observesConfigurationChanges() ? "observing" : "deaf") + "\n";
    logtest::Capture capture;
    capture.attach(log);
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(ns::Dictionary{{"loglevel", "all"}}),
                                            agent / "Data/agent.settings.plist"));
    log.logConfigurationDidChange();
    out += std::string(log.traceLoggingEnabled() ? "trace on" : "trace off") + "\n";
    bool received = bxtest::waitUntil([&] {
        for (const auto& l : capture.take()) {
            if (l.message.find("received log config change notification") != std::string::npos) return true;
            if (l.message.find("logConfigurationDidChange") != std::string::npos)
                out += l.message.substr(0, 3) + "said\n";
        }
        return false;
    });
    out += received ? "received\n" : "not received\n";
    log.setCustomLoggingFacility(nullptr);
    std::ofstream(output) << out;
}
