#include <gtest/gtest.h>

#include <filesystem>

#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/IPC/IPCService.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Utility/LogManager.h"
#include "qvagentd/CtlHandlers/AgentCtlSettings.h"
#include "qvagentd/InstallationHistory.h"
#include "tests/support/Child.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBundle.h"
#include "tests/support/TraceLines.h"

namespace {

class AgentCtlSettingsHistory : public ::testing::Test {
protected:
    void add(const std::string& key, const std::string& version, bool installed) {
        history_.addToHistory(InstallationHistoryRecord::recordWithManifestKey(key, version, installed, key));
    }
    bxtest::TempDir folder_;
    InstallationHistory history_{folder_.path(), "agent"};
};

}  // namespace

TEST_F(AgentCtlSettingsHistory, ResetFailedRemovesOnlyFailedRecords) {
    add("ENGINE", "1.0", true);
    add("ENGINE", "1.1", false);
    add("ENGINE", "1.2", false);
    add("OTHER", "2.0", false);
    EXPECT_EQ(agentctl::updateResetFailedReply(history_, "ENGINE"), "Removed 2 records");
    const auto left = history_.fetchHistoryForEngine("ENGINE");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].installed);
    EXPECT_EQ(history_.fetchHistoryForEngine("OTHER").size(), 1u);
    EXPECT_EQ(agentctl::updateResetFailedReply(history_, "ENGINE"), "No records were removed.");
    EXPECT_EQ(agentctl::updateResetFailedReply(history_, "UNKNOWN"), "No records were removed.");
}

TEST_F(AgentCtlSettingsHistory, TestTool) {
    const ns::Dictionary invalid[] = {
        {},
        {{"Test", "Unknown"}},
        {{"Test", "installation history"}},
        {{"Test", int64_t{1}}, {"Manifest Key", "ENGINE"}},
    };
    for (const auto& request : invalid) EXPECT_EQ(agentctl::testToolReply(history_, request), "Invalid test");
    EXPECT_TRUE(history_.fetchHistoryByInstallationResult("all").empty());

    EXPECT_EQ(agentctl::testToolReply(history_, {{"Test", "Installation History"},
                                                 {"Manifest Key", "ENGINE"},
                                                 {"Version", "3.1"},
                                                 {"Description", "Engine"},
                                                 {"Installed", "NO"}}),
              "History added");
    EXPECT_EQ(agentctl::testToolReply(history_, {{"Test", "Installation History"},
                                                 {"Manifest Key", "ENGINE"},
                                                 {"Version", "3.2"},
                                                 {"Description", "Engine"},
                                                 {"Installed", "YES"}}),
              "History added");
    const auto records = history_.fetchHistoryForEngine("ENGINE");
    ASSERT_EQ(records.size(), 1u);  // the success replaced the failure
    EXPECT_EQ(records[0].version, "3.2");
    EXPECT_TRUE(records[0].installed);
    EXPECT_EQ(records[0].manifestDescription, "Engine");
}

TEST(AgentCtlSettings, LogExportCodes) {
    bxtest::TraceLines lines;
    struct Case {
        const char* text;
        int64_t style;
        int64_t filter;
    };
    const Case cases[] = {{"-", 0, 0},      {"", 0, 0},        {"default", 0, -1}, {"compact", 1, -1},
                          {"json", 2, -1},  {"ndjson", 3, -1}, {"syslog", 4, -1},  {"all", -1, 0},
                          {"agent", -1, 1}, {"engines", -1, 2}};
    for (const auto& c : cases) {
        if (c.style >= 0) {
            EXPECT_EQ(agentctl::logOutputStyleCode(c.text), c.style) << c.text;
        }
        if (c.filter >= 0) {
            EXPECT_EQ(agentctl::logComponentFilterCode(c.text), c.filter) << c.text;
        }
    }
    EXPECT_EQ(lines.CountContaining("Invalid log"), 0u);
    EXPECT_EQ(agentctl::logOutputStyleCode("xml"), 0);
    EXPECT_EQ(agentctl::logComponentFilterCode("kernel"), 0);
    EXPECT_EQ(lines.Count("Invalid log output style 'xml', will use 'default' instead."), 1u);
    EXPECT_EQ(lines.Count("Invalid log component filter 'kernel', will use 'all' instead."), 1u);
}

// Without an answer from the service the reset has failed.
TEST(AgentCtlSettings, PasswordResetWithoutTheService) {
    const ns::Dictionary failed{{"status", 1}, {"description", "Reset Keyhold password failed"}};
    EXPECT_EQ(agentctl::resetKeyholdPasswordReply([] { return std::shared_ptr<IPCService>(); }), failed);
    EXPECT_EQ(agentctl::resetKeyholdPasswordReply(
                  [] { return IPCService::init<KeyholdProtocol>("com.brellix.Missing", KeyholdProtocolInterface()); }),
              failed);
}

namespace {

// The settings handlers in a client program of a test bundle, whose secure store service keeps the common
// store in the settings file of the bundle's own installation layout.
class AgentCtlSettingsStore : public ::testing::Test {
protected:
    void start(bool secureStore) {
        bundle_ = std::make_unique<bxtest::TestBundle>(CTL_SETTINGS_CLIENT, "qvagentd", secureStore);
        const auto root = bundle_->root();
        for (const char* sub : {"notes", "prefs", "store"}) std::filesystem::create_directories(root / sub);
        ::setenv("BX_NOTIFICATION_DIR", (root / "notes").c_str(), 1);
        ::setenv("BX_PREFERENCES_DIR", (root / "prefs").c_str(), 1);
        ::setenv("BX_LOG_STORE", (root / "store").c_str(), 1);
        configuration_.agentConfigurationFromComponentLocation("/opt/dev/qvagentd", bundle_->configurationHome());
        // The service changes the keychain's password with the security tool.
        client_ = std::make_unique<bxtest::Child>(
            bundle_->launch().set("BX_TOOLS_DIR", std::filesystem::path(CTL_SECURITY_TOOL).parent_path().string()));
    }
    void TearDown() override {
        if (client_) {
            EXPECT_EQ(client_->wait(), 0);
        }
    }
    std::string run(const std::string& command) {
        client_->writeLine(command);
        std::string answer = client_->readLine();
        EXPECT_EQ(client_->readLine(), "END") << command;
        return answer;
    }
    ns::Dictionary stored() {
        return ns::dictionaryWithContentsOfFile(configuration_.settingsFilePath()->path()).value_or(ns::Dictionary{});
    }

    std::unique_ptr<bxtest::TestBundle> bundle_;
    AgentConfiguration configuration_;
    std::unique_ptr<bxtest::Child> client_;
};

ns::Dictionary storedLevel(const char* level, const char* source, const char* persistence, const char* value) {
    return ns::Dictionary{{"loglevel", level},
                          {"loglevelsource", source},
                          {"logpersistence", persistence},
                          {"logpersistencevalue", value}};
}

}  // namespace

// Each row starts from the one before.
TEST_F(AgentCtlSettingsStore, LogLevelTable) {
    start(true);
    EXPECT_EQ(run("getlevel"), "0|Log level: default/Persistence level: normal/Set by: policy/|default|normal|policy");
    struct Row {
        const char* command;
        const char* answer;
        ns::Dictionary expected;
    };
    const Row rows[] = {
        {"setlevel verbose", "0|Log level set", storedLevel("verbose", "user", "verbose", "4")},
        {"setlevel loud", "1|Invalid log level entered", storedLevel("verbose", "user", "verbose", "4")},
        {"setlevel debug all", "0|Log level set", storedLevel("debug", "user", "all", "6")},
        {"setlevel errors errors", "0|Log level set", storedLevel("errors", "user", "errors", "1")},
        // A refused persistence level leaves the level too.
        {"setlevel normal none", "1|Invalid log level entered", storedLevel("errors", "user", "errors", "1")},
        // Without a policy the policy's level is "verbose".
        {"setlevel from-policy", "0|Log level set", storedLevel("verbose", "policy", "verbose", "4")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(run(row.command), row.answer) << row.command;
        EXPECT_EQ(stored(), row.expected) << row.command;
    }
    EXPECT_EQ(run("setlevel errors"), "0|Log level set");
    EXPECT_EQ(run("getlevel"), "0|Log level: errors/Persistence level: errors/Set by: user/|errors|errors|user");
}

TEST_F(AgentCtlSettingsStore, PasswordResetWithTheService) {
    start(true);
    // The private keychain exists once something secret was stored; it must still open after the reset.
    EXPECT_EQ(run("secure kept value1"), "OK");
    EXPECT_EQ(run("reset"), "0|Reset Keyhold password succeeded");
    EXPECT_EQ(run("securevalue kept"), "value1");
}

TEST_F(AgentCtlSettingsStore, PasswordResetWithTheServiceGone) {
    start(false);
    EXPECT_EQ(run("reset"), "1|Reset Keyhold password failed");
}

TEST_F(AgentCtlSettingsStore, QaOverrideInjectThenRemove) {
    start(true);
    EXPECT_EQ(run("inject {\"checkinInterval\":60} -----BEGIN-CERTIFICATE-----"), "Finished");
    EXPECT_EQ(run("value qaoverride"), "{\"checkinInterval\":60}");
    EXPECT_EQ(run("value qacert"), "-----BEGIN-CERTIFICATE-----");
    EXPECT_EQ(run("remove"), "Finished");
    EXPECT_EQ(run("value qaoverride"), "(none)");
    EXPECT_EQ(run("value qacert"), "(none)");
    const auto left = stored();
    EXPECT_FALSE(left.contains("qaoverride"));
    EXPECT_FALSE(left.contains("qacert"));
    // Removing again is harmless.
    EXPECT_EQ(run("remove"), "Finished");
}
