/*
 * Drives a log manager in a separate client process and checks where its level changes end up. The
 * fixture starts the client from a test bundle, sends it one command per line and reads the
 * answer, while the test process inspects the settings file, the log store and a BXLog observer of
 * its own. A change travels from the client to the settings file and then, by notification, to the
 * observer. The environment and the secure store service must be ready before the client starts.
 * The tests cover that path, the stored values after each request, and the choice between user and
 * policy after a restart.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Log/Show.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/TestBundle.h"
#include "tests/support/Wait.h"

namespace fs = std::filesystem;

namespace {

// The log manager runs in a client program of a test bundle whose secure store service keeps the common
// store in the settings file of this test's own installation layout; notifications, preferences, the
// unified-log store and the XPC folders are this test's own too.
class LogManagerLevels : public ::testing::Test {
protected:
    // The variables are set first because child processes inherit the environment as it is when
    // they are launched. The observer in this process uses the same folders, which is how it can
    // see the client's notifications.
    void SetUp() override {
        const fs::path root = bundle_.root();
        for (const char* sub : {"notes", "prefs", "store", "home"}) fs::create_directories(root / sub);
        ::setenv("BX_NOTIFICATION_DIR", (root / "notes").c_str(), 1);
        ::setenv("BX_PREFERENCES_DIR", (root / "prefs").c_str(), 1);
        ::setenv("BX_LOG_STORE", (root / "store").c_str(), 1);
        ::setenv("LOGMANAGER_TEST_HOME", (root / "home").c_str(), 1);
        configuration_.agentConfigurationFromComponentLocation("/opt/dev/qvagentd", root / "home");
        // The service keeps the common store in that same installation layout (the bundle's home).
        bundle_.addSecureStoreService();
        settings_ = configuration_.settingsFilePath()->path();
        start();
    }
    // The client must have exited with 0, so a crash after its last answer still fails the test.
    // The pointer is null if SetUp() stopped before start().
    void TearDown() override {
        if (client_) {
            EXPECT_EQ(client_->wait(), 0);
        }
    }
    // Waits for the old client to end before launching the next, so two never work on the same
    // settings file. The new process knows nothing but what was stored, which is what the restart
    // test relies on.
    void start() {
        if (client_) client_->wait();
        client_ = std::make_unique<bxtest::Child>(bundle_.launch());
    }
    // Each command is answered by one line and then "END". Reading the end mark here keeps the
    // next command from taking a leftover line as its answer.
    std::string run(const std::string& command) {
        client_->writeLine(command);
        std::string answer = client_->readLine();
        EXPECT_EQ(client_->readLine(), "END") << command;
        return answer;
    }
    // A missing or unreadable file counts as an empty dictionary, so it appears as a mismatch in
    // the comparison.
    ns::Dictionary stored() { return ns::dictionaryWithContentsOfFile(settings_).value_or(ns::Dictionary{}); }
    // The messages the client logged in the category, in order.
    std::vector<std::string> logged(const std::string& category) {
        std::vector<std::string> out;
        oslog::visitStoreRecords(bundle_.root() / "store", [&](const oslog::Record& r) {
            // The store is shared with other processes. Matching the process id keeps their
            // records out, and also those of a client that ran before a restart.
            if (r.pid == client_->pid() && r.category == category) out.push_back(r.message);
            return true;
        });
        return out;
    }

    bxtest::TestBundle bundle_{LOGMANAGER_CLIENT, "qvagentd", false};
    AgentConfiguration configuration_;
    fs::path settings_;
    std::unique_ptr<bxtest::Child> client_;
};

// A null argument leaves its key out altogether. The tests compare whole dictionaries, so this
// also proves that a key such as "logtracecategories" was removed and not just left stale.
ns::Dictionary settings(const char* level, const char* source, const char* persistence, const char* value,
                        const char* categories = nullptr) {
    ns::Dictionary d{{"loglevel", level}, {"loglevelsource", source}};
    if (persistence) d["logpersistence"] = persistence;
    if (value) d["logpersistencevalue"] = value;
    if (categories) d["logtracecategories"] = categories;
    return d;
}

}  // namespace

// Each change reaches the logger of another process through the settings file and the notification.
TEST_F(LogManagerLevels, ChangesReachAnotherProcesssLogger) {
    // The callback may run on a different thread from the test, so the counter is read and changed
    // under this lock.
    std::mutex mutex;
    int notifications = 0;
    BXLog observer(configuration_);
    observer.setCustomLoggingFacility(
        [&](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view message) {
            std::lock_guard lock(mutex);
            if (message.find("received log config change notification") != std::string_view::npos) ++notifications;
        });
    auto seen = [&] {
        std::lock_guard lock(mutex);
        return notifications;
    };

    // Sets the level that the "from-policy" steps below resolve to.
    ASSERT_EQ(run("policy Normal"), "OK");
    struct Step {
        const char* command;
        const char* answer;
        bool trace;
        int64_t persistence;
        std::optional<std::set<std::string>> categories;
    };
    // A level given alone also sets the persistence level: verbose gives 4, normal 3, and "all"
    // gives 5, the value of debug. "NONE" still gives 1, the value of errors. A second word
    // overrides this, so "debug all" gives 6. Tracing is on for "all" and "trace[...]" but not for
    // "debug all", and categories last until the next change.
    const Step steps[] = {
        {"update verbose", "YES", false, 4, std::nullopt},
        {"update all", "YES", true, 5, std::nullopt},
        {"update trace[Checkin]", "YES", true, 5, std::set<std::string>{"Checkin"}},
        {"update errors normal", "YES", false, 3, std::nullopt},
        {"update NONE", "YES", false, 1, std::nullopt},
        {"update debug all", "YES", false, 6, std::nullopt},
        {"update normal", "YES", false, 3, std::nullopt},
        {"update from-policy all", "YES", false, 6, std::nullopt},
        {"update from-policy", "YES", false, 3, std::nullopt},
    };
    for (const auto& step : steps) {
        // Counted before the command is sent, because the notification may arrive before the
        // client's answer has been read.
        const int before = seen();
        EXPECT_EQ(run(step.command), step.answer) << step.command;
        ASSERT_TRUE(bxtest::waitUntil([&] { return seen() > before; })) << step.command;
        // The logger says it received the notification before it re-reads the file.
        auto categoriesNow = [&] {
            auto c = observer.traceLoggingCategories();
            return c ? std::optional<std::set<std::string>>(*c) : std::nullopt;
        };
        // The result is ignored on purpose: after a timeout the separate checks below show which
        // of the three values is wrong.
        bxtest::waitUntil([&] {
            return observer.traceLoggingEnabled() == step.trace && observer.persistenceLevel() == step.persistence &&
                   categoriesNow() == step.categories;
        });
        EXPECT_EQ(observer.traceLoggingEnabled(), step.trace) << step.command;
        EXPECT_EQ(observer.persistenceLevel(), step.persistence) << step.command;
        auto categories = observer.traceLoggingCategories();
        EXPECT_EQ(categories ? std::optional<std::set<std::string>>(*categories) : std::nullopt, step.categories)
            << step.command;
    }
    EXPECT_EQ(stored(), settings("normal", "policy", "normal", "3"));

    // A refused level, or a level with a refused persistence level, changes nothing and announces nothing.
    const int before = seen();
    EXPECT_EQ(run("update loud"), "NO");
    // "none" is a level but not a persistence level, so the whole request is refused.
    EXPECT_EQ(run("update none none"), "NO");
    // The absence of a notification can't be waited for, so the test allows a short time in which
    // a wrong one could arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(seen(), before);
    EXPECT_EQ(stored(), settings("normal", "policy", "normal", "3"));
    // The callback refers to local variables of this test, so it is removed before they go out of
    // scope.
    observer.setCustomLoggingFacility(nullptr);
}

// What each request leaves in the store, in order (each row starts from the one before).
TEST_F(LogManagerLevels, PersistenceTable) {
    struct Row {
        const char* command;
        const char* answer;
        ns::Dictionary expected;
        const char* state;  // logLevel, persistenceLevel, logLevelSource
    };
    // A changed policy has no effect until "init" or "from-policy" reads it, and "init" leaves a
    // level alone whose source is the user. "update none" stores persistence "errors", while a
    // policy of None stores "none", both with value 1. Trace categories are stored beside level
    // "all" and their key disappears with the next plain level. A damaged or absent policy yields
    // "verbose".
    const Row rows[] = {
        {"reset", "CHANGED", settings("verbose", "policy", "verbose", "4"), "verbose verbose policy"},
        {"reset", "SAME", settings("verbose", "policy", "verbose", "4"), "verbose verbose policy"},
        {"update VERBOSE", "YES", settings("verbose", "user", "verbose", "4"), "verbose verbose user"},
        {"update none", "YES", settings("none", "user", "errors", "1"), "none errors user"},
        {"update none none", "NO", settings("none", "user", "errors", "1"), "none errors user"},
        {"update all", "YES", settings("all", "user", "debug", "5"), "all debug user"},
        {"update Trace[Checkin,Dispatch]", "YES", settings("all", "user", "debug", "5", "Checkin,Dispatch"),
         "all debug user"},
        {"update trace[] verbose", "YES", settings("all", "user", "verbose", "4", ""), "all verbose user"},
        {"update errors", "YES", settings("errors", "user", "errors", "1"), "errors errors user"},
        // A refused persistence level leaves the level as it was too.
        {"update normal bogus", "NO", settings("errors", "user", "errors", "1"), "errors errors user"},
        {"update loud", "NO", settings("errors", "user", "errors", "1"), "errors errors user"},
        {"update trace[x", "NO", settings("errors", "user", "errors", "1"), "errors errors user"},
        {"update debug ALL", "YES", settings("debug", "user", "all", "6"), "debug all user"},
        {"policy Errors", "OK", settings("debug", "user", "all", "6"), "debug all user"},
        {"init", "OK", settings("debug", "user", "all", "6"), "debug all user"},
        {"update from-policy all", "YES", settings("errors", "policy", "all", "6"), "errors all policy"},
        {"update from-policy", "YES", settings("errors", "policy", "errors", "1"), "errors errors policy"},
        {"policy None", "OK", settings("errors", "policy", "errors", "1"), "errors errors policy"},
        {"init", "OK", settings("none", "policy", "none", "1"), "none none policy"},
        {"policy Verbose", "OK", settings("none", "policy", "none", "1"), "none none policy"},
        {"init", "OK", settings("verbose", "policy", "verbose", "4"), "verbose verbose policy"},
        {"policy broken", "OK", settings("verbose", "policy", "verbose", "4"), "verbose verbose policy"},
        {"frompolicy", "verbose", settings("verbose", "policy", "verbose", "4"), "verbose verbose policy"},
        {"policy absent", "OK", settings("verbose", "policy", "verbose", "4"), "verbose verbose policy"},
        {"frompolicy", "verbose", settings("verbose", "policy", "verbose", "4"), "verbose verbose policy"},
    };
    // The file and the client's own state are both compared after each command, so a request that
    // updates one without the other is caught at its row.
    for (const auto& row : rows) {
        EXPECT_EQ(run(row.command), row.answer) << row.command;
        EXPECT_EQ(stored(), row.expected) << row.command;
        EXPECT_EQ(run("state"), row.state) << row.command;
    }
    auto lines = logged("Default");
    // Both texts must occur in the same line, so a message and its cause can't be matched from two
    // unrelated records.
    auto has = [&](const std::string& text, const std::string& also = "") {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos && l.find(also) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("Setting log level to verbose (from policy)"));
    EXPECT_TRUE(has("Setting log level to trace (categories: Checkin,Dispatch)"));
    EXPECT_TRUE(has("Unsupported persistence level 'none'"));
    EXPECT_TRUE(has("Unsupported persistence level 'bogus'"));
    EXPECT_TRUE(has("Unsupported log level 'trace[x'"));
    EXPECT_TRUE(has("Error reading log level from policy: ", "Policy container is damaged"));
}

// After a restart an administrator's level stays whatever the policy says; a stored level without its
// source is the policy's again.
TEST_F(LogManagerLevels, RestartKeepsTheAdministratorsChoice) {
    EXPECT_EQ(run("update Debug"), "YES");
    // The restart discards the level held in memory; the user's "debug" remains in the settings
    // file alone.
    start();
    EXPECT_EQ(run("policy Errors"), "OK");
    // Before "init" no current level is set, but the persistence level and the source are already
    // answered from the stored settings.
    EXPECT_EQ(run("state"), "(none) debug user");
    EXPECT_EQ(run("init"), "OK");
    EXPECT_EQ(run("state"), "debug debug user");
    EXPECT_EQ(stored(), settings("debug", "user", "debug", "5"));

    auto d = stored();
    // Leaves a level without a source. It must not count as the user's choice, so after the next
    // start the policy's "Errors" replaces the stored "debug".
    d.erase("loglevelsource");
    // The file is written directly, not through the client, so the running client does not know of
    // the change; the restart that follows makes a new one read it.
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(d), settings_));
    start();
    EXPECT_EQ(run("policy Errors"), "OK");
    EXPECT_EQ(run("init"), "OK");
    EXPECT_EQ(run("state"), "errors errors policy");
    EXPECT_EQ(stored(), settings("errors", "policy", "errors", "1"));
}
