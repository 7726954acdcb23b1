// Engine updaters on an installed agent: the sample package (whose updater the package's Info.plist names)
// and a package without an updater, both in the installation history; the check-ins the console records
// carry the sample updater's status, and content updates run through the updater tool.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Convert.h"
#include "tests/support/Child.h"
#include "tests/support/FileText.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Goes to the console as a registration cookie and later to registerAgent, so both sides of the
// registration work from the same value.
const char* const kEnrolmentKey = "enrol-Engine-Updaters-7Hq2Wd5Lx9";

std::string fromBase64(const std::string& text) {
    const std::vector<uint8_t> bytes = pk::CConvert::FromBase64String(text);
    return std::string(bytes.begin(), bytes.end());
}

// Both packages installed by the history's account (the installation itself is not this suite's).
std::string installationHistory() {
    std::string records;
    // The first element spells out its type because the list's element type is deduced from it;
    // the second pair of braces then converts to that type. Keys and versions go into the XML
    // unescaped, so a value with '&' or '<' would make the plist malformed.
    for (const auto& [key, version] : {std::pair<std::string, std::string>{"BXSAMPLE", "1.0.0"}, {"NOUPDATER", "2.0"}})
        records += "<dict><key>Manifest Key</key><string>" + key + "</string><key>Version</key><string>" + version +
                   "</string><key>Attempt Date</key><date>2026-01-02T03:04:05Z</date><key>Installed</key><true/>"
                   "<key>Description</key><string>" +
                   key + "</string></dict>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><array>" +
           records + "</array></plist>\n";
}

// Built once for the suite and reached through state_. The two updater results are kept here
// because they can only be had before registration, while the test that checks them runs after it.
struct UpdaterSuiteState {
    systest::ConsoleAgent suite{"engine-updaters-console"};
    bxtest::TempDir packages{"engine-updaters-packages", 0755};
    std::string failure;
    // What the updater tool gave before the agent was registered (no policy yet).
    bxtest::Result unregisteredCheckIn;
    bxtest::Result unregisteredContent;
};

class EngineUpdaterSystemTest : public systest::SuiteTest<UpdaterSuiteState> {
protected:
    // state_ is assigned first because the helpers below reach the agent through it. Both packages
    // are handed over before startAndRegister starts the suite. A failed step is kept as text in
    // failure instead of being asserted here.
    static void SetUpTestSuite() {
        state_ = new UpdaterSuiteState;
        const fs::path none = state_->packages.path() / "NOUPDATER";
        fs::create_directories(none);
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before the folder is added as a package.
        std::ofstream(none / "readme.txt") << "an engine without updater\n";
        state_->suite.addEnginePackage(BX_SAMPLE_PACKAGE);
        state_->suite.addEnginePackage(none);
        state_->failure = startAndRegister();
    }

    // Returns the first failing step's message, or an empty string. The order matters: history
    // before the daemon starts, the two early updater runs before registration, and the console's
    // settings and policy before the agent registers.
    static std::string startAndRegister() {
        // A skipped suite also ends here with an empty string, so an empty result alone does not
        // mean that the agent was registered.
        if (auto error = state_->suite.start(); !error.empty() || !state_->suite.skip().empty()) return error;
        const fs::path data = agent().outside(agent().agentFolder() / "Data");
        fs::create_directories(data);
        const fs::path history = data / "Installation History(v2).plist";
        std::ofstream(history) << installationHistory();
        fs::permissions(history, fs::perms(0600));
        if (auto error = state_->suite.startDaemon(); !error.empty()) return error;
        // These outcomes are stored unchecked: both runs are expected to report Status=1, which
        // must not stop the setup.
        state_->unregisteredCheckIn = updater({"-checkin"});
        state_->unregisteredContent = updater({"-updatedata", "all"});

        // The nested braces build an object whose "cookies" member is an array holding the one
        // key, not a plain string.
        const auto offered =
            state_->suite.consoleControl("POST", "/registration", nlohmann::json{{"cookies", {kEnrolmentKey}}}.dump());
        if (offered.status != 200) return "the console refused its settings: " + offered.error + offered.body;
        const auto assigned =
            state_->suite.consoleControl("POST", "/agentsupport/policy", bxtest::fileText(BX_SAMPLE_POLICY));
        if (assigned.status != 200) return "the console refused the sample policy: " + assigned.error + assigned.body;
        if (auto error = state_->suite.registerAgent(kEnrolmentKey); !error.empty()) return error;
        if (const auto checkedIn = ctl({"update", "--checkin"}); checkedIn.status != 0)
            return "the check-in failed: " + checkedIn.out + checkedIn.err;
        // A check-in that exits with 0 is not taken as proof that the policy is in use; the
        // sample's task appearing in the list is. On a timeout the list is fetched once more to
        // show in the message.
        if (!bxtest::waitUntilPaced(
                [] { return ctl({"available-tasks"}).out.find("Sample Report") != std::string::npos; }, 120s))
            return "the agent never took the sample policy: " + ctl({"available-tasks"}).out;
        return {};
    }

    static bxtest::Result ctl(std::vector<std::string> arguments) {
        return state_->suite.control(std::move(arguments));
    }
    // Runs the tool from the platform package's own engine folder, with a limit of 300 s. The exit
    // status is not looked at here; the tests judge the printed text.
    static bxtest::Result updater(std::vector<std::string> arguments) {
        return bxtest::run(
            agent().inside(bxtest::Launch::program(
                (agent().agentFolder() / "Engines" / bxtest::InstalledAgent::kPlatformManifestKey / "qvagentupdater")
                    .string(),
                std::move(arguments))),
            {}, 300s);
    }

    // The engine status reports of the synchronize requests the console answered since it last forgot them.
    static std::vector<std::string> engineStatusReports() {
        // With exceptions turned off, an unreadable answer parses to a discarded value, which is
        // no array: the caller gets an empty list instead of an exception.
        const auto records =
            nlohmann::json::parse(state_->suite.consoleControl("GET", "/requests").body, nullptr, false);
        std::vector<std::string> reports;
        if (!records.is_array()) return reports;
        for (const auto& record : records) {
            if (record.value("path", "").find("/synchronize") == std::string::npos) continue;
            // A body that is not JSON is passed over in the same way, as is one whose engineStatus
            // is absent or not a string.
            const auto body = nlohmann::json::parse(record.value("body", ""), nullptr, false);
            if (body.is_object() && body.contains("engineStatus") && body["engineStatus"].is_string())
                reports.push_back(fromBase64(body["engineStatus"].get<std::string>()));
        }
        return reports;
    }
};

TEST_F(EngineUpdaterSystemTest, WithoutRegistrationOrPolicyTheUpdaterToolSaysWhy) {
    const auto& checkIn = state_->unregisteredCheckIn;
    // rfind from position 0 can match only at the very start, so this is a prefix check. The error
    // text between this prefix and the closing phrase below is left open.
    EXPECT_EQ(checkIn.out.rfind("Status=1\nCheck in failed with error '", 0), 0u) << checkIn.out << checkIn.err;
    EXPECT_NE(checkIn.out.find("'. Has the agent been registered?\n"), std::string::npos) << checkIn.out;
    EXPECT_EQ(state_->unregisteredContent.out, "Status=1\nUnable to update, policy is missing or corrupted.\n\n")
        << state_->unregisteredContent.err;
}

TEST_F(EngineUpdaterSystemTest, TheCheckInReportsTheSampleUpdatersStatusAndLeavesOutTheEngineWithout) {
    // Drops what the console recorded during the setup, including that check-in's synchronize, so
    // the reports read below come from this point on.
    state_->suite.consoleControl("DELETE", "/requests");
    const auto result = updater({"-checkin"});
    ASSERT_EQ(result.out.rfind("Status=0\n", 0), 0u) << result.out << result.err;
    // The check-in's own synchronize reports; so may the binary update run it is followed by and, on a slow
    // machine, another of the agent's check-ins that ends in this window. Every report is the same.
    const auto reports = engineStatusReports();
    // Without this, an empty list would let the loop pass having checked nothing.
    ASSERT_GE(reports.size(), 1u);
    for (const std::string& report : reports) {
        const auto element = report.find("<BXSAMPLE ");
        ASSERT_NE(element, std::string::npos) << report;
        // Cuts the element's opening tag up to its '>', so the attributes are looked for in this
        // engine's tag and not in another's. The leading space in each search keeps a longer
        // attribute name that merely ends the same way from matching.
        const std::string sample = report.substr(element, report.find('>', element) - element);
        EXPECT_NE(sample.find(" version=\"1.0.0\""), std::string::npos) << sample;
        EXPECT_NE(sample.find(" state=\"ready\""), std::string::npos) << sample;
        EXPECT_NE(sample.find(" sample=\"BXSAMPLE\""), std::string::npos) << sample;
        EXPECT_EQ(report.find("NOUPDATER"), std::string::npos) << report;
    }
}

TEST_F(EngineUpdaterSystemTest, ContentUpdatesThroughTheUpdaterTool) {
    // Case counts for the keyword but not for package keys: "ALL" is taken as a name and matches
    // nothing, while "bx" finds BXSAMPLE and "NoUp" finds NOUPDATER from part of the key.
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {{"-updatedata", "ALL"}, "Status=1\nUnable to match 'ALL' to an installed engine.\n"},
        {{"-updatedata", "bx"}, "Status=0\nUpdate Content: {\n    BXSAMPLE = Updated;\n}\n"},
        {{"-updatedata", "--package", "NoUp"},
         "Status=0\nUpdate Content: {\n    NOUPDATER = \"No updater found\";\n}\n"},
        // The agent's own package is installed too; its folder holds the agent's tools, no updater.
        {{"-updatedata", "all"},
         "Status=0\nUpdate Content: {\n    " + std::string(bxtest::InstalledAgent::kPlatformManifestKey) +
             " = \"No updater found\";\n    BXSAMPLE = Updated;\n    NOUPDATER = \"No "
             "updater found\";\n}\n"},
    };
    // The order of the cases is free, but "bx" and "all" must both stay: they are the two that
    // reach the sample updater, and the log check after the loop waits for two catalog updates.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const auto result = updater(c.arguments);
        EXPECT_EQ(result.out, c.out) << result.err;
    }
    // The sample updater ran its catalog update twice, each time unloaded (it ended with 0).
    EXPECT_TRUE(bxtest::waitUntil([] { return agent().countLogLines("updateCatalogData\n") >= 2; }, 60s));
}

}  // namespace
