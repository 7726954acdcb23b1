// The control protocol's check-in, update, uninstall, history, cancel and service-engine handlers, called
// with made-up peers over a daemon object whose updater, uninstall and launchd-jobs seams record.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvagentd/ControlService/tests/AgentCtlTestSupport.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/MaintenanceDoubles.h"
#include "tests/support/MemoryConfigurationStore.h"

namespace {

using bxtest::AgentCtlPeer;
using MaintenanceCall = std::function<void(XPCAgentCtl&, AgentCtlProtocol::DictionaryReply)>;

// Runs the handlers against a real daemon object whose updater, uninstall and launchd jobs are
// recording doubles. They all write to the one `m_calls`, so a test can check both the reply and
// which work was asked for, in order.
class XPCAgentCtlMaintenanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto services = m_doubles.services();
        services.stores = m_store.Stores();
        services.makeUpdater = qvagentd::given(std::make_shared<bxtest::RecordingUpdater>(m_calls));
        services.makeUninstall = qvagentd::given(std::make_shared<bxtest::RecordingUninstall>(m_calls));
        services.makeLaunchdJobs = qvagentd::given(std::make_shared<bxtest::RecordingLaunchdJobs>(m_calls));
        // Comes last because the services are moved into the daemon here; a double assigned to
        // `services` after this line would not reach it.
        m_daemon = std::make_unique<qvagentd::qvagentd>(std::move(services));
    }

    // The control object is new for each call while the daemon, store and call record carry over,
    // so one test can compare a refused call with an allowed one. It serves dictionary replies
    // only; `cancelJob` has a text reply and is called directly.
    ns::Dictionary Call(AgentCtlPeer peer, const MaintenanceCall& call) {
        const auto ctl = bxtest::makeAgentCtl(peer, m_daemon.get());
        return bxtest::callAgentCtlDictionary([&](AgentCtlProtocol::DictionaryReply r) { call(*ctl, r); });
    }

    bxtest::MemoryConfigurationStore m_store;
    bxtest::CoreServiceDoubles m_doubles;
    std::shared_ptr<bxtest::MaintenanceCalls> m_calls = std::make_shared<bxtest::MaintenanceCalls>();
    // Declared last so that it is destroyed first, while the store, the doubles and the call
    // record it was built with still exist.
    std::unique_ptr<qvagentd::qvagentd> m_daemon;
};

// A check-in is anyone's; updates are an administrator's, and a plain user's request reaches no updater.
TEST_F(XPCAgentCtlMaintenanceTest, CheckInAndUpdatesPassTheUpdatersRepliesOnToTheirCallers) {
    struct Case {
        const char* name;
        MaintenanceCall call;
        // Used twice: as the entry the updater must have recorded, and through `maintenanceReply`
        // as the reply the handler must pass on unchanged.
        const char* recorded;
        bool anyone;
    };
    // The first two rows reach the same updater method and differ in its flag: `checkin` records
    // "checkIn:NO", `checkinAndUpdateAll` records "checkIn:YES". That flag is what separates the
    // call open to anyone from the one kept for administrators.
    const Case cases[] = {
        {"checkin", [](XPCAgentCtl& c, auto r) { c.checkin(r); }, "checkIn:NO", true},
        {"checkinAndUpdateAll", [](XPCAgentCtl& c, auto r) { c.checkinAndUpdateAll(r); }, "checkIn:YES", false},
        {"updateDataForPackage", [](XPCAgentCtl& c, auto r) { c.updateDataForPackage("all", r); }, "updateContent:all",
         false},
        {"updateBinaries", [](XPCAgentCtl& c, auto r) { c.updateBinaries(r); }, "updateBinaries", false},
    };
    // Four methods times two peers makes eight calls. Five reach the updater, four from the
    // administrator and the plain user's `checkin`; the other three must be refused.
    for (const auto& c : cases)
        for (const auto peer : {AgentCtlPeer::Administrator, AgentCtlPeer::OtherUser}) {
            if (peer == AgentCtlPeer::Administrator || c.anyone) {
                EXPECT_EQ(Call(peer, c.call), bxtest::maintenanceReply(c.recorded)) << c.name;
                // `take` hands over the entries and empties the record, so each round starts from
                // nothing. Comparing with a one-element list also rules out a second updater call.
                EXPECT_EQ(m_calls->take(), std::vector<std::string>{c.recorded}) << c.name;
            } else {
                EXPECT_EQ(Call(peer, c.call),
                          XPCAgentCtl::controlReply(
                              1, ns::Value("Operation not permitted. Updating requires Admin privileges.")))
                    << c.name;
                EXPECT_TRUE(m_calls->take().empty()) << c.name;
            }
        }
}

TEST_F(XPCAgentCtlMaintenanceTest, AnUpdaterThatThrowsIsAnsweredWithItsText) {
    // Makes the recording updater throw with this text. The handler has to catch it and still
    // reply, with status 1 and the text as description; otherwise the caller would be left without
    // an answer.
    m_calls->updaterFailure = "check-in exchange broke";
    EXPECT_EQ(Call(AgentCtlPeer::Administrator, [](XPCAgentCtl& c, auto r) { c.updateBinaries(r); }),
              XPCAgentCtl::controlReply(1, ns::Value("check-in exchange broke")));
}

TEST_F(XPCAgentCtlMaintenanceTest, UninstallIsForAdministratorsAndNeverAnswersNothing) {
    const MaintenanceCall uninstall = [](XPCAgentCtl& c, auto r) { c.uninstall(r); };
    const auto refused = Call(AgentCtlPeer::OtherUser, uninstall);
    EXPECT_EQ(bxtest::agentCtlStatus(refused), 1);
    EXPECT_EQ(bxtest::agentCtlDescription(refused),
              "Uninstall failed: Calling application does not have admin privileges");
    EXPECT_TRUE(m_calls->take().empty());

    EXPECT_EQ(Call(AgentCtlPeer::Administrator, uninstall), bxtest::maintenanceReply("xpcUninstall:YES"));
    // Drops the entry of the successful uninstall, which was already checked through its reply.
    m_calls->take();
    // The uninstall double now gives no result. The handler must fall back to its "unexpected
    // result" reply, because a caller waiting on the block would otherwise hear nothing; here that
    // would show as a failure after the 60 s wait.
    m_calls->uninstallAnswers = false;
    const auto unexpected = Call(AgentCtlPeer::Administrator, uninstall);
    EXPECT_EQ(bxtest::agentCtlStatus(unexpected), 1);
    EXPECT_EQ(bxtest::agentCtlDescription(unexpected), "Uninstall failed: unexpected result.");
}

TEST_F(XPCAgentCtlMaintenanceTest, ServiceEnginesAreLoadedAndUnloadedOnlyForAdministrators) {
    const MaintenanceCall load = [](XPCAgentCtl& c, auto r) { c.loadServiceEngine("/Engines/KEY_1", r); };
    const MaintenanceCall unload = [](XPCAgentCtl& c, auto r) { c.unloadServiceEngine("/Engines/KEY_1", r); };
    EXPECT_EQ(Call(AgentCtlPeer::OtherUser, load),
              XPCAgentCtl::controlReply(
                  1, ns::Value("Operation not permitted. Loading service engines requires Admin privileges.")));
    EXPECT_EQ(Call(AgentCtlPeer::OtherUser, unload),
              XPCAgentCtl::controlReply(
                  1, ns::Value("Operation not permitted. Unloading service engines requires Admin privileges.")));
    EXPECT_TRUE(m_calls->take().empty());

    // Loading and unloading share one fixed answer that says nothing about the outcome and points
    // to the logs, so the record below is what tells the two apart.
    const auto checkLogs = XPCAgentCtl::controlReply(0, ns::Value("Please check logs for results"));
    EXPECT_EQ(Call(AgentCtlPeer::Administrator, load), checkLogs);
    EXPECT_EQ(Call(AgentCtlPeer::Administrator, unload), checkLogs);
    // Loading maps to launchd's bootstrap and unloading to bootout, each with the path exactly as
    // passed. The order is that of the two calls above.
    EXPECT_EQ(m_calls->take(), (std::vector<std::string>{"bootstrap:/Engines/KEY_1", "bootout:/Engines/KEY_1"}));
}

TEST_F(XPCAgentCtlMaintenanceTest, OnlyAnAdministratorSetsTheKeptHistoryLimit) {
    // `taskHistory` doubles as a setter: with "maxhistories" as its first argument, the count is
    // the new limit instead of a number of entries. The gate therefore depends on that argument
    // and not on the method alone.
    const MaintenanceCall setLimit = [](XPCAgentCtl& c, auto r) {
        c.taskHistory("maxhistories", 50, false, false, "", r);
    };
    // Starts from a known value other than 50, so a refused call that wrote anyway would be seen.
    // The store keeps text, hence "100" and later "50" for the number passed.
    m_store.SetValue("maxHistories", "100", 0);
    EXPECT_EQ(Call(AgentCtlPeer::OtherUser, setLimit),
              XPCAgentCtl::controlReply(1, ns::Value("Operation not permitted. Setting max histories requires Admin "
                                                     "privileges.")));
    EXPECT_EQ(m_store.GetValue("maxHistories", 0), std::optional<std::string>("100"));

    EXPECT_EQ(Call(AgentCtlPeer::Administrator, setLimit),
              XPCAgentCtl::controlReply(0, ns::Value("Max histories set")));
    EXPECT_EQ(m_store.GetValue("maxHistories", 0), std::optional<std::string>("50"));

    // Reading stays open to everyone.
    const auto search = Call(AgentCtlPeer::OtherUser, [](XPCAgentCtl& c, auto r) {
        c.taskHistory("default", 10, false, false, "startTime>=soon", r);
    });
    // Also status 1, but from reading the predicate: "soon" is no date. That the text names the
    // date shows that the plain user got past the gate.
    EXPECT_EQ(search, XPCAgentCtl::controlReply(1, ns::Value("Invalid date(soon)")));
    EXPECT_EQ(
        bxtest::agentCtlStatus(Call(AgentCtlPeer::OtherUser,
                                    [](XPCAgentCtl& c, auto r) { c.taskHistory("all", 0, false, false, "", r); })),
        0);
}

TEST_F(XPCAgentCtlMaintenanceTest, TheInstallationHistoryIgnoresTheFormat) {
    const auto text =
        Call(AgentCtlPeer::OtherUser, [](XPCAgentCtl& c, auto r) { c.installationHistory("all", "text", r); });
    EXPECT_EQ(bxtest::agentCtlStatus(text), 0);
    EXPECT_NE(bxtest::agentCtlDescription(text).value_or("").find("Package"), std::string::npos);
    // Compares each whole reply with the "text" one, so neither a known format, an unsupported one
    // nor an empty one may change the result or cause an error.
    for (const char* format : {"json", "xml", ""})
        EXPECT_EQ(
            Call(AgentCtlPeer::OtherUser, [&](XPCAgentCtl& c, auto r) { c.installationHistory("all", format, r); }),
            text)
            << format;
}

TEST_F(XPCAgentCtlMaintenanceTest, CancellingAnUnknownJobIsError159) {
    // An administrator is needed to get past the gate, so that the error comes from the job
    // lookup. A random id matches no job, and the error's domain and code differ from those of a
    // refusal.
    const auto ctl = bxtest::makeAgentCtl(AgentCtlPeer::Administrator, m_daemon.get());
    const auto [text, error] = bxtest::callAgentCtl<std::optional<std::string>, ns::ErrorPtr>(
        [&](AgentCtlProtocol::TextReply r) { ctl->cancelJob(ns::UUID::random(), r); });
    EXPECT_FALSE(text);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "com.brellix.agent");
    EXPECT_EQ(error->code(), 159);
    EXPECT_EQ(error->localizedDescription(), "Unknown Job Id");
}

}  // namespace
