// Who may call what: the administrator gate of the control protocol.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qvagentd/ControlService/tests/AgentCtlTestSupport.h"
#include "qvagentd/CoreServices.h"

namespace {

// The security table's rows of the control protocol (docs/design/security.md), one per method in declaration
// order: what a plain user's call gets. A refused row is called here as a plain user and must answer its
// refusal (status 1 and the text, or for a (value, error) reply the error -34020 with the text); an answered
// row names the test that shows a plain user answered.
struct SecurityRow {
    // Must match the `selector` of the method's entry in `kAgentCtlProtocolMethods` character for
    // character, since the table is compared with that list as plain text.
    const char* selector;
    const char* refusal;  // null: answered, see `answeredIn`
    // A refused row fills one of the two callbacks, depending on the reply its method takes:
    // `call` for a dictionary reply, `textCall` for a (value, error) reply. The rows are
    // positional aggregates, so a text row such as `cancelJob` writes `{}` here to leave `call`
    // empty, and the refusal test picks its branch by checking `call` first.
    std::function<void(XPCAgentCtl&, AgentCtlProtocol::DictionaryReply)> call;
    std::function<void(XPCAgentCtl&, AgentCtlProtocol::TextReply)> textCall;
    // Defaults to null so that refused rows can leave it out. The name is kept as text and only
    // checked for being non-empty, so renaming a test does not fail here and the row has to be
    // updated by hand.
    const char* answeredIn = nullptr;
};

std::vector<SecurityRow> ControlSecurityTable() {
    // Shared by the five rows for certificates, the policy list and the two registrations. The
    // refusal test compares the whole text, so a changed wording in the handler has to be changed
    // here too, down to the full stop.
    const char* registration = "Operation not permitted. Agent registration requires Admin privileges.";
    const char* updating = "Operation not permitted. Updating requires Admin privileges.";
    const char* dispatching = "Operation not permitted. Dispatching tasks requires Admin privileges.";
    const char* qa = "Operation not permitted. QA override requires Admin privileges.";
    using D = AgentCtlProtocol::DictionaryReply;
    using T = AgentCtlProtocol::TextReply;
    // Builds a row with a null refusal and both callbacks empty, which makes the refusal test
    // check the test name and then move on without calling the handler.
    auto answered = [](const char* selector, const char* test) { return SecurityRow{selector, nullptr, {}, {}, test}; };
    return {
        answered("availableTasks:reply:", "TasksDaemonTest.AnUnregisteredAgentOffersOnlyUninstallAndStartsIt"),
        {"cancelJob:withReply:",
         "Operation not permitted. Cancelling jobs requires Admin privileges.",
         {},
         [](XPCAgentCtl& c, T r) { c.cancelJob(ns::UUID::random(), r); }},
        {"addCertificate:withReply:", registration,
         [](XPCAgentCtl& c, D r) {
             c.addCertificate(ns::Data{0x30, 0}, r);
         }},
        {"removeCertificate:withReply:", registration, [](XPCAgentCtl& c, D r) { c.removeCertificate("01AB", r); }},
        answered("configuration:", "XPCAgentCtlDownloads.ConfigurationAndPackagesWithoutPolicy"),
        answered("getManifestKeys:", "XPCAgentCtlDownloads.ConfigurationAndPackagesWithoutPolicy"),
        {"getPolicyList:passphrase:withReply:", registration,
         [](XPCAgentCtl& c, D r) { c.getPolicyList("https://127.0.0.1:1/", "secret", r); }},
        answered("getStatus:", "XPCAgentCtlStatus.TheHandlerAnswersTheTextOfThisMachine"),
        answered("getAgentState:reply:", "XPCAgentCtlStatus.AgentStateAnswersTheTopicsAsked"),
        answered("getAgentStateTopics:", "XPCAgentCtlStatus.TopicsAreSorted"),
        {"registerAgentWithCookie:baseurl:withReply:", registration,
         [](XPCAgentCtl& c, D r) { c.registerAgentWithCookie("cookie", "https://console.example", r); }},
        {"registerAgentForPolicy:baseurl:passphrase:withReply:", registration,
         [](XPCAgentCtl& c, D r) { c.registerAgentForPolicy("policy", "https://console.example", "secret", r); }},
        answered("taskHistory:count:collapse:detail:predicate:withReply:",
                 "XPCAgentCtlMaintenanceTest.OnlyAnAdministratorSetsTheKeptHistoryLimit"),
        answered("installationHistory:format:withReply:",
                 "XPCAgentCtlMaintenanceTest.TheInstallationHistoryIgnoresTheFormat"),
        {"dispatch:operationId:taskData:localOnly:withReply:", dispatching,
         [](XPCAgentCtl& c, D r) {
             // The arguments are well-formed identifiers and an empty JSON object, while the
             // shorter `dispatch` below gets the index text "0". Both overloads carry the same
             // refusal, but each has its own row because they are separate selectors in the
             // protocol.
             c.dispatch("11111111-2222-4333-8444-555555555555", "AAAAAAAA-2222-4333-8444-555555555555", "{}", false, r);
         }},
        {"dispatch:localOnly:withReply:", dispatching, [](XPCAgentCtl& c, D r) { c.dispatch("0", false, r); }},
        answered("getJobStatus:withReply:", "TasksDaemonTest.IdentifiedTasksAreDispatchedAndUnknownJobsHaveNoStatus"),
        {"downloadByManifestKey:destination:withReply:", "Operation not permitted. Downloads require Admin privileges.",
         [](XPCAgentCtl& c, D r) { c.downloadByManifestKey("engine/file", ns::Value("/tmp/anywhere"), r); }},
        {"resetKeyholdPassword:", "Operation not permitted. Password reset requires Admin privileges.",
         [](XPCAgentCtl& c, D r) { c.resetKeyholdPassword(r); }},
        answered("setLogLevel:persistenceLevel:withReply:", "XPCAgentCtlSettings.UnknownLogLevelIsRefused"),
        answered("getLogLevel:", "XPCAgentCtlAccess.APlainUserReadsTheLogLevel"),
        {"logShow:process:category:loglast:logstart:logend:logLevel:outputStyle:componentFilter:withReply:",
         "Operation not permitted. Log export requires Admin privileges.",
         [](XPCAgentCtl& c, D r) { c.logShow("file", "-", "-", "1h", "-", "-", "-", "-", "-", r); }},
        answered("checkin:", "XPCAgentCtlMaintenanceTest.CheckInAndUpdatesPassTheUpdatersRepliesOnToTheirCallers"),
        {"checkinAndUpdateAll:", updating, [](XPCAgentCtl& c, D r) { c.checkinAndUpdateAll(r); }},
        {"updateDataForPackage:withReply:", updating, [](XPCAgentCtl& c, D r) { c.updateDataForPackage("all", r); }},
        {"updateBinaries:", updating, [](XPCAgentCtl& c, D r) { c.updateBinaries(r); }},
        {"UpdateResetFailed:withReply:",
         "Operation not permitted. Update reset requires Admin privileges.",
         {},
         [](XPCAgentCtl& c, T r) { c.UpdateResetFailed("ENGINE", r); }},
        {"uninstall:", "Uninstall failed: Calling application does not have admin privileges",
         [](XPCAgentCtl& c, D r) { c.uninstall(r); }},
        {"loadServiceEngine:withReply:", "Operation not permitted. Loading service engines requires Admin privileges.",
         [](XPCAgentCtl& c, D r) { c.loadServiceEngine("/tmp/engine", r); }},
        {"unloadServiceEngine:withReply:",
         "Operation not permitted. Unloading service engines requires Admin privileges.",
         [](XPCAgentCtl& c, D r) { c.unloadServiceEngine("/tmp/engine", r); }},
        answered("writeTelemetry:withReply:",
                 "XPCAgentCtlTelemetryTest.AWrittenEventIsShownAnonymisedAndStaysUntilReported"),
        answered("reportTelemetry:withReply:", "XPCAgentCtlTelemetryTest.AReportWithNothingStoredSendsNothing"),
        answered("fetchTelemetry:", "XPCAgentCtlTelemetryTest.AWrittenEventIsShownAnonymisedAndStaysUntilReported"),
        answered("listenerRequest:fromListener:withReply:", "XPCAgentCtlRelay.AnswersTheProcesssHandlersOrTheFallback"),
        {"testTool:withReply:",
         "Operation not permitted. Test tool requires Admin privileges.",
         {},
         [](XPCAgentCtl& c, T r) { c.testTool(ns::Value(ns::Dictionary{}), r); }},
        {"injectQAOverride:certificate:withReply:",
         qa,
         {},
         [](XPCAgentCtl& c, T r) { c.injectQAOverride("{}", "", r); }},
        {"removeQAOverride:", qa, {}, [](XPCAgentCtl& c, T r) { c.removeQAOverride(r); }},
        answered("getPeerDownloadServiceSettings:", "XPCAgentCtlDownloads.PeerSettingsOfTheBackend"),
    };
}

// Works on a tuple-like table whose entries may each have a different type, as `std::apply` hands
// them over as separate arguments. An entry only needs a `selector` that a string can be built
// from.
template <class Table>
std::vector<std::string> SelectorsOf(const Table& table) {
    std::vector<std::string> selectors;
    // The fold over the comma operator runs left to right, so the selectors come out in the
    // table's own order; the row comparison depends on that.
    std::apply([&](const auto&... method) { (selectors.emplace_back(method.selector), ...); }, table);
    return selectors;
}

// Every method of the protocol has its row, in declaration order: a method added later without a decision
// fails here.
TEST(XPCAgentCtlAccess, TheSecurityTableHasARowForEveryMethod) {
    std::vector<std::string> rows;
    for (const auto& row : ControlSecurityTable()) rows.emplace_back(row.selector);
    // Comparing whole vectors catches a missing row, a surplus one, a duplicate and a swapped pair
    // alike. Two methods exchanged in the protocol's list therefore need their rows exchanged as
    // well.
    EXPECT_EQ(rows, SelectorsOf(kAgentCtlProtocolMethods));
}

// Walks the whole table with one control object made for a plain user. Answered rows are only
// checked for naming a test; refused rows are called, and the reply is compared in full.
// `callAgentCtl` adds its own failure when a handler does not reply, or has replied more than once
// by the time the first reply is read.
TEST(XPCAgentCtlAccess, APlainUserIsRefusedOrAnsweredAsTheSecurityTableSays) {
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser);
    for (const auto& row : ControlSecurityTable()) {
        // Puts the selector into each failure message raised in this iteration, including those
        // from inside `callAgentCtl`, which does not know which method it is calling.
        SCOPED_TRACE(row.selector);
        if (!row.refusal) {
            EXPECT_TRUE(row.answeredIn && *row.answeredIn) << "an answered row names the test that shows it";
            continue;
        }
        if (row.call) {
            const ns::Dictionary reply =
                bxtest::callAgentCtlDictionary([&](AgentCtlProtocol::DictionaryReply r) { row.call(*ctl, r); });
            EXPECT_EQ(bxtest::agentCtlStatus(reply), 1);
            EXPECT_EQ(bxtest::agentCtlDescription(reply), std::string(row.refusal));
            // Status and description are the two entries checked above, so a size of 2 means that
            // a refusal carries nothing else back to the caller.
            EXPECT_EQ(reply.size(), 2u);
        } else {
            // Calling an empty `std::function` throws `std::bad_function_call`, so a refused row
            // without either callback is stopped here with the selector in the message. As an
            // ASSERT it ends the test, and the rows after it are not checked.
            ASSERT_TRUE(row.textCall);
            const auto [text, error] = bxtest::callAgentCtl<std::optional<std::string>, ns::ErrorPtr>(
                [&](AgentCtlProtocol::TextReply r) { row.textCall(*ctl, r); });
            EXPECT_FALSE(text);
            // Has to stop the test, because the lines below dereference the error. A refusal on
            // this reply form is a missing text together with an error, and the refusal wording
            // sits in the error's localized description.
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain(), "com.brellix.security");
            EXPECT_EQ(error->code(), -34020);
            EXPECT_EQ(error->localizedDescription(), row.refusal);
        }
    }
}

// The one answered row no other test calls as a plain user.
TEST(XPCAgentCtlAccess, APlainUserReadsTheLogLevel) {
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser);
    const ns::Dictionary reply =
        bxtest::callAgentCtlDictionary([&](AgentCtlProtocol::DictionaryReply r) { ctl->getLogLevel(r); });
    EXPECT_EQ(bxtest::agentCtlStatus(reply), 0);
    // Checks only that the level is present, not which one it is. On failure the whole reply is
    // printed.
    EXPECT_TRUE(reply.count("LogLevel")) << ns::Value(reply).description();
}

// Calls the gate itself instead of a handler, so no download is started. Passing means two things
// at once: `allowAdministrator` returns true and leaves the reply block alone, since the handler
// that asked still has to use that block for its own answer.
TEST(XPCAgentCtlAccess, AdministratorsAndTheMqttServicePassTheGate) {
    for (const auto peer : {bxtest::AgentCtlPeer::Administrator, bxtest::AgentCtlPeer::MqttService}) {
        const auto ctl = bxtest::makeAgentCtl(peer);
        EXPECT_TRUE(ctl->allowAdministrator(XPCAgentCtl::AdminOnly::Download, [](ns::Dictionary) {
            ADD_FAILURE() << "an administrator was answered with a refusal";
        }));
    }
}

// Built without `withPeer`, so the object has no peer record at all. The gate has to treat that as
// a plain user and refuse; letting an unknown peer through would open the administrator methods to
// it.
TEST(XPCAgentCtlAccess, APeerWithoutARecordIsNoAdministrator) {
    const auto ctl = std::make_shared<XPCAgentCtl>();
    const ns::Dictionary reply =
        bxtest::callAgentCtlDictionary([&](AgentCtlProtocol::DictionaryReply r) { ctl->resetKeyholdPassword(r); });
    EXPECT_EQ(bxtest::agentCtlStatus(reply), 1);
    EXPECT_EQ(bxtest::agentCtlDescription(reply),
              std::string("Operation not permitted. Password reset requires Admin privileges."));
}

// The first argument marks an administrator, the second the MQTT service, and the second wins:
// (true, true) gives 0, not 1. `makeAgentCtl` passes exactly that pair for `MqttService`, and
// (false, false) for `OtherUser`, which gives 2.
TEST(XPCAgentCtlAccess, MadeUpPeersCarryTheirCallerTypes) {
    EXPECT_EQ(XPCSecurity::madeUpPeer(true, true)->callType(), 0);
    EXPECT_EQ(XPCSecurity::madeUpPeer(true)->callType(), 1);
    EXPECT_EQ(XPCSecurity::madeUpPeer(false)->callType(), 2);
}

TEST(XPCAgentCtlAccess, PeerBackendSettingsConvertWithEmptyTextsAsNil) {
    // The IPv6 address, the VPN keywords and `shareWithPeers` are left at their defaults on
    // purpose. The two texts must come out as missing values rather than as empty strings, and the
    // flag as false, while the fields set here keep their values.
    ak::download::zqdownload::CZQPeerServiceSettings backend;
    backend.multicastAddressIPv4 = "239.255.0.1";
    backend.cacheDirectory = "/var/cache/peer";
    backend.multicastPort = 5000;
    backend.downloadFromPeers = true;
    backend.verboseLogging = true;
    const PeerDownloadServiceSettings converted = *PeerDownloadServiceSettings::initWithXplatSettings(backend);
    EXPECT_EQ(converted.multicastAddressIPv4, std::optional<std::string>("239.255.0.1"));
    EXPECT_EQ(converted.multicastAddressIPv6, std::nullopt);
    EXPECT_EQ(converted.cacheDirectory, std::optional<std::string>("/var/cache/peer"));
    EXPECT_EQ(converted.detectVpnKeywords, std::nullopt);
    EXPECT_EQ(converted.multicastPort, 5000);
    EXPECT_FALSE(converted.shareWithPeers);
    EXPECT_TRUE(converted.downloadFromPeers);
    EXPECT_TRUE(converted.verboseLogging);
}

}  // namespace
