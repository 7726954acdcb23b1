// The schedule loaders against a committed policy and the registration mode, and the scheduler's state
// across a killed process, in a client program of a bundle with the real secure store service.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "tests/support/PolicyTestBundle.h"
#include "tests/support/TestBundle.h"
#include "tests/support/TestPki.h"
#include "tools/bxpackage/SigningIdentity.h"

namespace {

namespace fs = std::filesystem;
using SchedBytes = std::vector<uint8_t>;
using SchedParts = std::map<std::string, SchedBytes>;
using SchedLines = std::vector<std::string>;

// Drives a client program as a child process and checks which schedules its scheduler ends up
// holding. A test launches the client, usually commits a signed policy container to it, then sends
// tab-separated commands and compares the lines that come back. The log lines mixed into the
// answers are filtered out by Answer and searched by Logged. Clients launched within one test
// share the bundle and its data directory, which is what lets the last test look for state left by
// a killed process. The policy has to be committed before the command that loads it.
SchedBytes SchedBytesOf(const std::string& text) { return SchedBytes(text.begin(), text.end()); }

// A schedule task document with one time trigger and one task.
std::string SchedTaskXml(const std::string& start, const std::string& dataId) {
    // Both arguments go into the text unescaped, so they must not contain markup characters or
    // quotes.
    return "<Task><Triggers><TimeTrigger><StartBoundary>" + start +
           "</StartBoundary></TimeTrigger></Triggers><Actions><QVDispatcher engineID=\"" +
           ak::ids::AgentUpdaterEngine.ToString('D') + "\" engineOperationID=\"" +
           ak::ids::CheckInOperation.ToString('D') + "\" engineArgumentID=\"" + dataId + "\"/></Actions></Task>";
}

// Gives each test its own bundle and a console signer. Containers are signed with console_, whose
// certificate the client must be told about before it is handed a policy.
class SchedulesSystemTest : public ::testing::Test {
protected:
    static constexpr const char* kConsoleId = "6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

    SchedulesSystemTest() {
        bundle_.addSecureStoreService();
        root_ = bundle_.root();
        // Launch names this directory to the client as its data directory, so it has to exist
        // before the first launch.
        fs::create_directories(root_ / "Data");
        fs::create_directories(root_ / "anchors");
        // Containers carry their own root; the machine's anchors are not needed.
        ::setenv("BX_SYSTEM_ANCHORS_DIR", (root_ / "anchors").c_str(), 1);
        ::setenv("BX_ADMIN_TRUST_DIR", (root_ / "anchors").c_str(), 1);
        // Made in the body because it needs root_, which is set only a few lines above.
        console_ = policytest::MakeSigner(root_, kConsoleId, 71, {0x51});
    }

    // The data directory is written to the low store first and the reset follows, the same order
    // the agent id uses later. A second launch in one test names the same directory, so it works
    // on what the first one left.
    std::unique_ptr<bxtest::Child> Launch() {
        auto child = std::make_unique<bxtest::Child>(bundle_.launch());
        Answer(*child, "setlow\tdataDirectory\t" + (root_ / "Data").string());
        Answer(*child, "reset");
        return child;
    }

    // The answer's lines, log lines left out.
    static SchedLines Answer(bxtest::Child& child, const std::string& command) {
        SchedLines lines;
        for (auto& line : child.command(command))
            if (line.rfind("LOG ", 0) != 0) lines.push_back(line);
        return lines;
    }
    // This runs the command, with its effects, and drops the lines that are not log lines. A
    // command whose answer also matters must go through Answer instead, since asking twice would
    // run it twice.
    static bool Logged(bxtest::Child& child, const std::string& command, const std::string& text) {
        for (auto& line : child.command(command))
            if (line.rfind("LOG ", 0) == 0 && line.find(text) != std::string::npos) return true;
        return false;
    }

    // The three parts every policy has, with the agent settings' attributes, and the given others.
    std::string Container(SchedParts parts, const std::string& settings = "") {
        // The parts were taken by value, so the caller's map stays unchanged. A caller's entry
        // under one of these three names is overwritten.
        parts["policyInformation.xml"] =
            SchedBytesOf("<policy id=\"00000000-0000-0000-0000-0000000000A1\" ver=\"1\" name=\"Base\"/>");
        parts["agentSettings.xml"] = SchedBytesOf("<agentSettings " + settings + "/>");
        parts["engines.xml"] = SchedBytesOf("<?xml version=\"1.0\"?><engines></engines>");
        // The counter gives policy-1.zip, policy-2.zip and so on, so a second container in one
        // test does not replace the first.
        return policytest::WriteContainer(root_ / ("policy-" + std::to_string(++containers_) + ".zip"), parts,
                                          console_);
    }

    // The console certificate goes first, because the container is signed by that console. A
    // failed ASSERT leaves only this helper and the calling test carries on, so later failures may
    // just follow from this one.
    void Commit(bxtest::Child& child, const SchedParts& parts, const std::string& settings = "") {
        ASSERT_EQ(Answer(child, "setconsole\t" + policytest::Base64Of(console_.certificate)), SchedLines{});
        ASSERT_EQ(Answer(child, "setpolicy\t" + Container(parts, settings)), SchedLines{"YES"});
    }

    // The expected hash of an item: SHA-256 over the bytes of the document as they were put in the
    // container, in hex.
    static std::string Hash(const std::string& text) {
        const auto digest = bxpackage::Sha256(SchedBytesOf(text));
        return pk::CConvert::ToHexString(digest.data(), digest.size());
    }

    bxtest::TestBundle bundle_{SCHEDULES_CLIENT, "client", /*secureStore=*/false};
    fs::path root_;
    policytest::Signer console_;
    int containers_ = 0;
};

// The legacy schedule is in the container but must not appear, as schedules.v2 has documents of
// its own. The on-demand section has no v2 form here, so its older folder is read: the choice is
// made for each section separately.
TEST_F(SchedulesSystemTest, V2PartsWinTheirHashIsThePartDigestAndTheWindowAndTelemetryFollowThePolicy) {
    const std::string a = SchedTaskXml("2030-01-01T10:00:00Z", "tasks/a.txt");
    const std::string b = SchedTaskXml("2030-01-02T10:00:00Z", "tasks/b.txt");
    const std::string onDemand = SchedTaskXml("2030-01-03T10:00:00Z", "tasks/c.txt");
    const std::string window =
        "<maintenanceWindow><maintenanceWindowPeriods><maintenanceWindowPeriod length=\"PT2H\"><trigger>"
        "<TimeTrigger><StartBoundary>2030-06-01T01:00:00Z</StartBoundary></TimeTrigger></trigger>"
        "</maintenanceWindowPeriod></maintenanceWindowPeriods></maintenanceWindow>";
    auto client = Launch();
    Commit(*client,
           {{"schedules.v2/a.xml", SchedBytesOf(a)},
            {"schedules.v2/b.xml", SchedBytesOf(b)},
            {"schedules/legacy.xml", SchedBytesOf(SchedTaskXml("2030-01-04T10:00:00Z", "tasks/l.txt"))},
            {"onDemandSchedules/od.xml", SchedBytesOf(onDemand)},
            {"maintenanceWindow.xml", SchedBytesOf(window)}},
           "telemetryDestination=\"Console\"");
    EXPECT_TRUE(Logged(*client, "policy", "Creating maintenance window in scheduler."));
    const SchedLines items = Answer(*client, "items");
    // Two v2 schedules, one on-demand schedule, four built-in items and the telemetry report make
    // eight, in that order.
    ASSERT_EQ(items.size(), 8u) << ::testing::PrintToString(items);
    // rfind with position 0 tests for a prefix, so the fields after it are left open. The empty
    // field after Time is the trigger's name, which items read from documents lack.
    EXPECT_EQ(items[0].rfind("ITEM\ta.xml\t" + Hash(a) + "\tTime\t\t", 0), 0u) << items[0];
    EXPECT_EQ(items[1].rfind("ITEM\tb.xml\t" + Hash(b) + "\tTime\t\t", 0), 0u) << items[1];
    EXPECT_EQ(items[2].rfind("ITEM\tod.xml\t" + Hash(onDemand) + "\tTime\t\t", 0), 0u) << items[2];
    // A built-in item comes from no document and has an empty hash.
    EXPECT_EQ(items[3].rfind("ITEM\tPollFWUpdate\t\t", 0), 0u) << items[3];
    EXPECT_EQ(items[7].rfind("ITEM\tTelemetryReport_agent.xml\t\tTime\tTelemetryReport_agent.xml\t", 0), 0u);
    EXPECT_NE(items[7].find(ak::ids::SendTelemetryToConsoleParametersName), std::string::npos) << items[7];
    // The number selects items by state: scheduled ones are listed under 1, on-demand ones that
    // are not armed under 4.
    EXPECT_EQ(Answer(*client, "names\t1"), SchedLines{"NAMES\ta.xml\tb.xml\tTelemetryReport_agent.xml"});
    EXPECT_EQ(Answer(*client, "names\t4").at(0),
              "NAMES\tod.xml\tPollFWUpdate\tPostBootFWUpdate\tMaintenanceUpdate"
              "\tPostBootMaintenanceUpdate");
    // The window starts with its trigger at 01:00 and ends PT2H later, at 03:00.
    EXPECT_EQ(Answer(*client, "window"),
              SchedLines{"WINDOW 2030-06-01T01:00:00.0000000Z 2030-06-01T03:00:00.0000000Z"});
    EXPECT_EQ(client->wait(), 0);
}

// A part in a subfolder does not count as a v2 schedule, so schedules.v2 is treated as empty and
// the legacy schedule is used. With DontSend no telemetry item appears.
TEST_F(SchedulesSystemTest, AnEmptyV2SectionNoWindowDontSendAndABuiltInNameTwice) {
    const std::string legacy = SchedTaskXml("2030-01-04T10:00:00Z", "tasks/l.txt");
    auto client = Launch();
    Commit(*client,
           {{"schedules.v2/nested/x.xml", SchedBytesOf(SchedTaskXml("2030-01-01T10:00:00Z", "tasks/x.txt"))},
            {"schedules/legacy.xml", SchedBytesOf(legacy)},
            {"onDemandSchedules.v2/PollFWUpdate", SchedBytesOf(SchedTaskXml("2030-01-03T10:00:00Z", "tasks/p.txt"))}},
           "telemetryDestination=\"DontSend\"");
    EXPECT_TRUE(Logged(*client, "policy", "No maintenance window found in policy."));
    EXPECT_EQ(Answer(*client, "names\t1"), SchedLines{"NAMES\tlegacy.xml"});
    // An item takes its part's name, here the same as a built-in one. Neither replaces the other:
    // both stay, the policy's first.
    EXPECT_EQ(Answer(*client, "names\t4").at(0),
              "NAMES\tPollFWUpdate\tPollFWUpdate\tPostBootFWUpdate\tMaintenanceUpdate\tPostBootMaintenanceUpdate");
    const SchedLines window = Answer(*client, "window");
    ASSERT_EQ(window.size(), 1u);
    // Without a window the start is the latest time and the end the earliest, so no moment lies
    // between them.
    EXPECT_EQ(window[0], "WINDOW " + pk::CUtcDateTime::MaxValue().ToDotNetRoundTripString() + " " +
                             pk::CUtcDateTime::MinValue().ToDotNetRoundTripString());
    EXPECT_EQ(client->wait(), 0);
}

// Loading is not undone on failure. The first item stays, and neither the third document nor the
// built-in items are added, which is why exactly one item is expected.
TEST_F(SchedulesSystemTest, ABrokenSecondDocumentKeepsTheFirstLeavesTheThirdUnreadAndPassesTheFailure) {
    const std::string broken =
        "<Task><Triggers><TimeTrigger><StartBoundary>2030-01-01T10:00:00Z</StartBoundary>"
        "</TimeTrigger></Triggers></Task>";
    auto client = Launch();
    Commit(*client, {{"schedules.v2/1.xml", SchedBytesOf(SchedTaskXml("2030-01-01T10:00:00Z", "tasks/1.txt"))},
                     {"schedules.v2/2.xml", SchedBytesOf(broken)},
                     {"schedules.v2/3.xml", SchedBytesOf(SchedTaskXml("2030-01-03T10:00:00Z", "tasks/3.txt"))}});
    EXPECT_EQ(Answer(*client, "policy"), SchedLines{"THROW Missing Actions node"});
    const SchedLines items = Answer(*client, "items");
    ASSERT_EQ(items.size(), 1u) << ::testing::PrintToString(items);
    EXPECT_EQ(items[0].rfind("ITEM\t1.xml\t", 0), 0u);
    EXPECT_EQ(client->wait(), 0);
}

// Both certificates carry the same agent id and differ in serial and issuer; the one issued by the
// test root counts as registered. Provisional agents get 300 for the first run and the repetition,
// registered ones 600 and 86400, a day.
TEST_F(SchedulesSystemTest, TheStaticCheckinFollowsTheRegistrationMode) {
    // A self-issued agent certificate: provisionally registered.
    auto selfSpec = testpki::specFor("7A6B5C4D-3E2F-4011-8223-344556677889");
    selfSpec.serial = {0x61};
    const testpki::Cert selfIssued = testpki::makeCert(selfSpec, testpki::rsaKey(1024, 72));
    auto issuedSpec = testpki::specFor("7A6B5C4D-3E2F-4011-8223-344556677889");
    issuedSpec.serial = {0x62};
    const testpki::Cert issued = testpki::makeCert(issuedSpec, testpki::rsaKey(1024, 72), &policytest::TestRoot());
    struct Case {
        const char* what;
        const testpki::Cert* agent;
        std::string first;
        std::string repetition;
    };
    const Case cases[] = {{"provisional", &selfIssued, "300", "300"}, {"registered", &issued, "600", "86400"}};
    for (const auto& c : cases) {
        auto client = Launch();
        // The id is set before the reset and matches the one in both certificates.
        Answer(*client, "setlow\tagentId\t7A6B5C4D-3E2F-4011-8223-344556677889");
        Answer(*client, "reset");
        ASSERT_EQ(Answer(*client, "setagent\t" + policytest::Base64Of(*c.agent)), SchedLines{});
        Answer(*client, "static");
        const SchedLines items = Answer(*client, "items");
        ASSERT_FALSE(items.empty()) << c.what;
        // The check-in is the first static item. Its trigger carries the item's own name, unlike
        // triggers read from documents.
        EXPECT_EQ(items[0], "ITEM\tCheckin_agent.xml\t\tTime\tCheckin_agent.xml\t" + c.first + "\t" + c.repetition +
                                "\t0\t" + ak::ids::CheckInParameter)
            << c.what;
        EXPECT_EQ(client->wait(), 0);
    }
}

// Arms an on-demand item, kills the client and expects a new one to find it armed for the same
// time.
TEST_F(SchedulesSystemTest, AnArmedOnDemandItemSurvivesAKill) {
    std::string armed;
    {
        auto first = Launch();
        Answer(*first, "static");
        Answer(*first, "enable\tPollFWUpdate");
        const SchedLines next = Answer(*first, "next\tPollFWUpdate");
        ASSERT_EQ(next.size(), 1u);
        armed = next[0];
        EXPECT_EQ(armed.rfind("NEXT 2 ", 0), 0u) << armed;
        // SIGKILL cannot be caught, so the client gets no chance to save anything on exit; what
        // survives was stored while it ran. The negative signal number from wait confirms that it
        // died this way.
        first->signal(SIGKILL);
        EXPECT_EQ(first->wait(), -SIGKILL);
    }
    auto second = Launch();
    // The static items have to be created again before the stored state can show on them. No
    // enable command is sent this time, so state 2 can come only from the store.
    Answer(*second, "static");
    EXPECT_EQ(Answer(*second, "names\t2"), SchedLines{"NAMES\tPollFWUpdate"});
    // The whole line is compared, so the time must be the stored one and not one worked out afresh
    // after the restart.
    EXPECT_EQ(Answer(*second, "next\tPollFWUpdate"), SchedLines{armed});
    EXPECT_EQ(second->wait(), 0);
}

}  // namespace
