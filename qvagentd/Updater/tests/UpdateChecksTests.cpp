/*
 * Checks what the updater decides for an offered version, given the installs and failures already
 * on record. The tests put records into an InstallationHistory kept in a temporary directory, call
 * Updater::checkVersionForUpdate, and then look at the verdict and its side effects: log lines,
 * diagnostic values in the low configuration store, and telemetry events. GoogleTest builds the
 * fixture anew for each test, but within one test its members accumulate, so the loops clear the
 * key's history before each case. The last two tests cover the UTC time format and the check for
 * outdated manifests.
 */
#include <gtest/gtest.h>

#include <string>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/DiagnosticEvents.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/Updater/Updater.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LogLines.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TelemetryRecorder.h"
#include "tests/support/TempDir.h"

namespace {

constexpr const char* kKey = "BXSAMPLE";
constexpr double kHour = 3600.0;

std::string property(const ak::diagnostics::CAppInsightsEvent& event, const std::string& key) {
    for (const auto& [name, value] : event.GetProperties())
        if (name == key) return value;
    // A marker rather than an empty string, so a failed comparison shows whether the property was
    // absent or merely empty.
    return "<none>";
}

class UpdateChecksTest : public ::testing::Test {
protected:
    // Counts secondsAgo back from now: a larger number gives an older record, and 0 stamps it with
    // the present moment.
    void record(const std::string& key, const std::string& version, bool installed, double secondsAgo = 0) {
        history_.addToHistory(InstallationHistoryRecord::recordWithManifestKey(
            key, version, ns::Date::now().dateByAddingTimeInterval(-secondsAgo), installed, key + " package"));
    }
    // Writes the failures oldest first, one hour apart. With count 5 and lastSecondsAgo 3600, i
    // runs from 4 to 0 and the records are 5, 4, 3, 2 and 1 hours old.
    void failures(const std::string& version, int count, double lastSecondsAgo) {
        for (int i = count - 1; i >= 0; --i) record(kKey, version, false, lastSecondsAgo + i * kHour);
    }
    Updater::VersionCheck check(const std::string& version, bool isFramework = false, const std::string& key = kKey) {
        return Updater::checkVersionForUpdate(version, key, isFramework, history_, stores_.Low(), telemetry_.Manager());
    }
    // Reads the same low store that check() hands to the updater. The key is searched for as a
    // substring of the value, so keys used together in a test must not contain one another.
    bool outOfSync(const std::string& key) {
        for (const auto& [name, code, value] : ak::diagnostics::AgentStatus::GetDiagnosticValues(stores_.Low()))
            if (name == "DIA_MANIFEST_OUT_OF_SYNC" && value.find(key) != std::string::npos) return true;
        return false;
    }

    // Must stay declared before history_, whose initializer uses its path. Members are destroyed
    // in reverse order, so the directory object also outlives the history.
    bxtest::TempDir data_{"updatechecks"};
    InstallationHistory history_{data_.path(), "agent package"};
    bxtest::MemoryConfigurationStore stores_;
    bxtest::TelemetryRecorder telemetry_;
    bxtest::LogLines log_;
};

TEST_F(UpdateChecksTest, TheInstalledVersionDecidesBetweenSkippingUpdatingAndInstalling) {
    EXPECT_EQ(check("1.0"), Updater::kVersionInstall);
    record(kKey, "2.1", true);
    // A trailing zero group does not count, so 2.1.0 equals the recorded 2.1 and there is nothing
    // to install.
    EXPECT_EQ(check("2.1.0"), Updater::kVersionCurrent);
    EXPECT_EQ(log_.count("Package status: newVersion (2.1.0) installedVersion (2.1)"), 1u);
    EXPECT_EQ(log_.count("Skipping installation of BXSAMPLE because the installed version 2.1 is the same as or newer "
                         "than the update version 2.1.0."),
              1u);
    EXPECT_FALSE(outOfSync(kKey));  // the same version is no manifest out of sync
    // Groups compare as whole numbers: 10 is above 1, so 2.10 is an update to 2.1, although the
    // two are equal as decimals.
    EXPECT_EQ(check("2.10"), Updater::kVersionUpdate);
    EXPECT_TRUE(telemetry_.Events().empty());
}

// Both keys get the same offer, 2.9 against an installed 3.0, and the same verdict. Only the check
// made with isFramework false leaves the out-of-sync diagnostic behind.
TEST_F(UpdateChecksTest, AnOlderOfferIsOutOfSyncForAnEngineButNotForTheAgent) {
    record(kKey, "3.0", true);
    record("AGENT", "3.0", true);
    EXPECT_EQ(check("2.9", true, "AGENT"), Updater::kVersionCurrent);
    EXPECT_FALSE(outOfSync("AGENT"));
    EXPECT_EQ(check("2.9"), Updater::kVersionCurrent);
    EXPECT_TRUE(outOfSync(kKey));
}

// A successful record whose version is zero counts as no installation, so the verdict is install
// and not update.
TEST_F(UpdateChecksTest, NothingInstalledInAnyZeroSpellingInstalls) {
    for (const std::string recorded : {"0.0.0", "0", "0.0"}) {
        SCOPED_TRACE(recorded);
        history_.removeFromHistory(kKey, false);
        record(kKey, recorded, true);
        EXPECT_EQ(check("1.0"), Updater::kVersionInstall);
    }
}

// The hold needs both conditions: at least five failures of the offered version, and a newest
// failure younger than the backoff. An installed older version does not lift it; it only turns the
// later verdict from install into update.
TEST_F(UpdateChecksTest, FiveRecentFailuresHoldTheVersionBackUntilTheBackoffHasPassed) {
    struct Case {
        const char* name;
        int failures;
        double lastSecondsAgo;
        bool installed;
        Updater::VersionCheck expected;
    };
    // Adding 1 to the backoff puts the newest failure one second past it; the other four are one
    // to four hours older still.
    const Case cases[] = {
        {"four failures", 4, kHour, false, Updater::kVersionInstall},
        {"five failures, the last an hour ago", 5, kHour, false, Updater::kVersionRetryLimit},
        {"five failures, over an installed version", 5, kHour, true, Updater::kVersionRetryLimit},
        {"five failures, the last 72 h and 1 s ago", 5, Updater::kRetryBackoffSeconds + 1, false,
         Updater::kVersionInstall},
        {"the same over an installed version", 5, Updater::kRetryBackoffSeconds + 1, true, Updater::kVersionUpdate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        history_.removeFromHistory(kKey, false);
        // Ten days back is earlier than the oldest failure of any case, about 76 hours, so the
        // success precedes them all.
        if (c.installed) record(kKey, "1.0", true, 10 * 24 * kHour);
        failures("2.0", c.failures, c.lastSecondsAgo);
        EXPECT_EQ(check("2.0"), c.expected);
    }
    // The log collects lines over the whole loop: two of the five cases hit the limit, hence 2.
    // The text stops before the time, which differs from run to run.
    EXPECT_EQ(log_.count("Skipping 'BXSAMPLE' version 2.0 because its installation has been attempted too many times "
                         "in a single period. Next install attempt after "),
              2u);
}

TEST_F(UpdateChecksTest, TheRetryLimitNamesTheNextAttemptInUtcAndSendsAnEvent) {
    failures("2.0", 5, kHour);
    // Asks the history for the expected time with the limit and backoff that apply to the check,
    // so the test needs no clock reading of its own.
    const ns::Date next = history_.nextInstallAttempt(kKey, "2.0", 5, Updater::kRetryBackoffSeconds);
    EXPECT_EQ(check("2.0"), Updater::kVersionRetryLimit);
    EXPECT_EQ(log_.count("Next install attempt after " + Updater::iso8601(next) + "."), 1u);
    record("AGENT", "1.0", true, 10 * 24 * kHour);
    // These failures lie one second apart and go in newest first, the reverse of failures(); the
    // limit is reached all the same.
    for (int i = 0; i < 5; ++i) record("AGENT", "2.0", false, kHour + i);
    EXPECT_EQ(check("2.0", true, "AGENT"), Updater::kVersionRetryLimit);

    const auto events = telemetry_.Events();
    // Has to be an ASSERT: it ends the test before events[0] and events[1] could be read past the
    // end.
    ASSERT_EQ(events.size(), 2u);
    const auto message = [](const ak::diagnostics::CAppInsightsEvent& event) {
        return property(event, ak::diagnostics::messagePropertyKey);
    };
    EXPECT_EQ(message(events[0]), "Upgrade of engine package skipped because retry limit exceeded");
    EXPECT_EQ(property(events[0], ak::diagnostics::packageNamePropertyKey), kKey);
    EXPECT_EQ(property(events[0], ak::diagnostics::versionPropertyKey), "2.0");
    EXPECT_EQ(message(events[1]), "Upgrade of agent framework skipped because retry limit exceeded");
    EXPECT_EQ(property(events[1], ak::diagnostics::packageNamePropertyKey), "AGENT");
}

// 1700000000 is 19675 whole days plus 80000 seconds, and 80000 seconds are 22 h 13 min 20 s. A
// formatter using local time would fail wherever the zone is offset from UTC.
TEST_F(UpdateChecksTest, Iso8601IsUtc) {
    EXPECT_EQ(Updater::iso8601(ns::Date::dateWithTimeIntervalSince1970(1700000000)), "2023-11-14T22:13:20Z");
    EXPECT_EQ(Updater::iso8601(ns::Date::dateWithTimeIntervalSince1970(0)), "1970-01-01T00:00:00Z");
}

// Only a strictly newer installed version makes a manifest outdated. Against an installed 5.2, the
// offer 5.1.9 is older, 5.2.0 is equal and 5.10 is newer.
TEST_F(UpdateChecksTest, AManifestIsOutdatedWhenTheInstalledAgentIsNewer) {
    const auto key = bxtest::programContext().configuration().platformManifestKey();
    // Stops the test before the optional is dereferenced below.
    ASSERT_TRUE(key && !key->empty());
    EXPECT_FALSE(Updater::isOutdatedManifest("1.0", *key, history_));  // nothing installed
    record(*key, "5.2", true);
    EXPECT_TRUE(Updater::isOutdatedManifest("5.1.9", *key, history_));
    EXPECT_FALSE(Updater::isOutdatedManifest("5.2.0", *key, history_));
    EXPECT_FALSE(Updater::isOutdatedManifest("5.10", *key, history_));
}

}  // namespace
