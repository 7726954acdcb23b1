// The updater protocol's serving class: its handlers called with made-up peer records, and the same calls
// over XPC from a signed updater tool, as an administrator and as another user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Mac/Common/IPC/UpdaterProtocol.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/SignatureValidation/AgentTeamIdentifier.h"
#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "qvagentd/Maintenance/XPCUpdater.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/XPCSecuritySigningCache.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/Child.h"
#include "tests/support/CodeSigningPki.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MaintenanceDoubles.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/Stranger.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBundle.h"
#include "tools/codesign/CodeSigner.h"

namespace {

namespace fs = std::filesystem;

// Runs the real XPCUpdater without a connection. The doubles note each call in m_state, and the
// uid given to Make decides whether the caller is an administrator.
class XPCUpdaterHandlerTest : public ::testing::Test {
protected:
    // Tests pass 0 for an administrator and strangerUid() for a plain user. All objects made in
    // one test record into the same m_state.
    std::unique_ptr<XPCUpdater> Make(uid_t uid) {
        auto updater = std::make_unique<XPCUpdater>(std::make_shared<bxtest::RecordingUpdater>(m_state),
                                                    std::make_shared<bxtest::RecordingUninstall>(m_state),
                                                    std::make_shared<bxtest::RecordingAgentDownload>(m_state));
        // Without this record the object would treat even uid 0 as no administrator.
        updater->setSecurity(std::make_shared<const XPCSecurity>(
            XPCSecurity::Peer{::getpid(), uid, "/made/up/qvagentupdater", -1}, "XPCUpdater",
            std::string(kUpdaterServiceNameSuffix), false, XPCSecurity::Installation::of(bxtest::programContext())));
        return updater;
    }
    // The one reply of a call.
    static ns::Dictionary Reply(const std::function<void(UpdaterProtocol::Reply)>& call) {
        // Counting catches a handler that never replies, and one that sends a refusal and then
        // carries on to a second reply.
        int replies = 0;
        ns::Value answer;
        // Capturing locals by reference works because the handlers reply before they return.
        call([&](ns::Value value) {
            ++replies;
            answer = std::move(value);
        });
        EXPECT_EQ(replies, 1);
        // An answer that is no dictionary becomes an empty one, so the comparison in the test
        // fails instead of a null pointer being dereferenced.
        return answer.dictionary() ? *answer.dictionary() : ns::Dictionary{};
    }
    // Also clears the record, which is why each round of a loop can expect its own call alone.
    std::vector<std::string> TakeCalls() { return m_state->take(); }

    std::shared_ptr<bxtest::MaintenanceCalls> m_state = std::make_shared<bxtest::MaintenanceCalls>();
};

// An administrator's calls reach the components; a plain user's check-in and uninstall request do too (the
// uninstaller refuses it), its updates are refused before any component is asked.
TEST_F(XPCUpdaterHandlerTest, TheFirstFiveMethodsPassTheComponentsRepliesUnchanged) {
    struct Case {
        const char* name;
        std::function<void(XPCUpdater&, UpdaterProtocol::Reply)> call;
        // The call as the double records it. It serves twice: as the expected record and as the
        // source of the expected reply.
        const char* adminCall;
        const char* userCall;  // null: refused
    };
    const Case cases[] = {
        {"checkin", [](XPCUpdater& u, UpdaterProtocol::Reply r) { u.checkin(r); }, "checkIn:NO", "checkIn:NO"},
        {"checkinAndUpdateAll", [](XPCUpdater& u, UpdaterProtocol::Reply r) { u.checkinAndUpdateAll(r); },
         "checkIn:YES", nullptr},
        {"updateDataForPackage", [](XPCUpdater& u, UpdaterProtocol::Reply r) { u.updateDataForPackage("ENG_", r); },
         "updateContent:ENG_", nullptr},
        {"updateBinaries", [](XPCUpdater& u, UpdaterProtocol::Reply r) { u.updateBinaries(r); }, "updateBinaries",
         nullptr},
        {"uninstall", [](XPCUpdater& u, UpdaterProtocol::Reply r) { u.uninstall(r); }, "xpcUninstall:YES",
         "xpcUninstall:NO"},
    };
    for (const auto& c : cases)
        for (const bool admin : {true, false}) {
            // A fresh object for each round, so no peer record carries over from the round before.
            auto updater = Make(admin ? 0 : bxtest::strangerUid());
            if (!admin && !c.userCall) {
                EXPECT_EQ(Reply([&](auto r) { c.call(*updater, r); }),
                          (ns::Dictionary{{"status", int64_t{1}}, {"description", XPCUpdater::kUpdateNotAdmin}}))
                    << c.name;
                // The refusal alone would not show that the component was left alone; the empty
                // record does.
                EXPECT_TRUE(TakeCalls().empty()) << c.name;
                continue;
            }
            const std::string expected = admin ? c.adminCall : c.userCall;
            // The double's reply is derived from the recorded call, so a handler that asked the
            // wrong component or built a reply of its own would not match.
            EXPECT_EQ(Reply([&](auto r) { c.call(*updater, r); }), bxtest::maintenanceReply(expected)) << c.name;
            EXPECT_EQ(TakeCalls(), std::vector<std::string>{expected}) << c.name;
        }
}

TEST_F(XPCUpdaterHandlerTest, AnUpdaterThatThrowsIsAnsweredWithItsText) {
    // Makes the updater double throw with this text. The text has to come through componentReply
    // unaltered, with status 1 beside it.
    m_state->updaterFailure = "check-in exchange broke";
    auto updater = Make(0);
    EXPECT_EQ(Reply([&](auto r) { updater->checkin(r); }),
              (ns::Dictionary{{"status", int64_t{1}}, {"description", "check-in exchange broke"}}));
}

TEST_F(XPCUpdaterHandlerTest, AnUninstallWithoutAnAnswerIsAFailure) {
    // Makes the uninstall double return no answer at all, which the handler has to turn into an
    // explicit failure.
    m_state->uninstallAnswers = false;
    auto updater = Make(0);
    const auto reply = Reply([&](auto r) { updater->uninstall(r); });
    EXPECT_EQ(reply.at("status"), ns::Value(int64_t{1}));
    EXPECT_EQ(reply.at("description"), ns::Value("Uninstall failed: unexpected result."));
}

TEST_F(XPCUpdaterHandlerTest, OnlyAnAdministratorSweepsTheCache) {
    auto user = Make(bxtest::strangerUid());
    EXPECT_EQ(
        Reply([&](auto r) { user->cleanDownloadCache(r); }),
        (ns::Dictionary{{"status", int64_t{1}},
                        {"description", "Cache cleaning failed: calling application does not have admin privileges"}}));
    // The check comes before the sweep, so a refused caller leaves no recorded call.
    EXPECT_TRUE(TakeCalls().empty());

    auto admin = Make(0);
    EXPECT_EQ(Reply([&](auto r) { admin->cleanDownloadCache(r); }),
              (ns::Dictionary{{"status", int64_t{0}}, {"description", "Cache sweep done."}}));
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"CleanExpiredCacheFiles"});

    // The sweep now throws for an administrator as well. The exception comes back as an error
    // whose description is the reply, in place of the "done" text.
    m_state->sweepFailure = "peer cache unreachable";
    EXPECT_EQ(Reply([&](auto r) { admin->cleanDownloadCache(r); }),
              (ns::Dictionary{{"status", int64_t{1}}, {"description", "peer cache unreachable"}}));
}

TEST_F(XPCUpdaterHandlerTest, ARecordlessObjectIsNoAdministrator) {
    // Built directly instead of through Make, so setSecurity is never called and the record stays
    // null.
    XPCUpdater updater(std::make_shared<bxtest::RecordingUpdater>(m_state),
                       std::make_shared<bxtest::RecordingUninstall>(m_state),
                       std::make_shared<bxtest::RecordingAgentDownload>(m_state));
    EXPECT_EQ(Reply([&](auto r) { updater.cleanDownloadCache(r); }).at("status"), ns::Value(int64_t{1}));
    // Uninstalling still reaches the component without a record, but with the flag set to NO.
    EXPECT_EQ(Reply([&](auto r) { updater.uninstall(r); }), bxtest::maintenanceReply("xpcUninstall:NO"));
}

TEST_F(XPCUpdaterHandlerTest, BothProtocolsCheckInThroughTheSameUpdaterCall) {
    // The store, the doubles and the daemon are declared before ctl, which holds a pointer to the
    // daemon, so they are destroyed after it.
    bxtest::MemoryConfigurationStore store;
    bxtest::CoreServiceDoubles doubles;
    auto services = doubles.services();
    services.stores = store.Stores();
    // The daemon's updater records into the same m_state as the one Make builds, so both check-ins
    // end up in one list.
    services.makeUpdater = qvagentd::given(std::make_shared<bxtest::RecordingUpdater>(m_state));
    qvagentd::qvagentd daemon(std::move(services));
    const auto ctl = XPCAgentCtl::withPeer(XPCSecurity::madeUpPeer(true), &daemon);
    ns::Dictionary control;
    ctl->checkin([&](ns::Dictionary reply) { control = std::move(reply); });
    auto updater = Make(0);
    EXPECT_EQ(Reply([&](auto r) { updater->checkin(r); }), control);
    // One entry for each protocol. Both pass NO, so neither check-in starts an update.
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"checkIn:NO", "checkIn:NO"}));
}

// Over XPC: the daemon's updater service with the doubles, and the updater tool signed by the maker.
class XPCUpdaterServiceTest : public ::testing::Test {
protected:
    // The root has no issuer and the leaf is issued by it. This relies on m_root being declared
    // before m_leaf, since members are initialised in the order of their declaration.
    XPCUpdaterServiceTest()
        : m_root({"Maker Test Root", "Brellix", "", ""}, nullptr, true),
          m_leaf(
              {"Maker Test Developer", "Brellix", std::string(kAgentTeamIdentifier), std::string(kAgentTeamIdentifier)},
              &m_root, false) {}

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "publishing in the system domain needs root";
        // Comes before the service is published, so that the listener opens in this test's own
        // domain.
        m_domain = std::make_unique<bxtest::TemporaryDomain>();
        // Makes the test's root the anchor for signature checks. The folder has to be filled and
        // named in the environment before a tool connects.
        bxtest::writeAnchors(m_dir.path() / "anchors", {&m_root});
        ::setenv("BX_CODESIGN_ANCHORS_DIR", (m_dir.path() / "anchors").c_str(), 1);
        m_signing = bxtest::writeSigningFiles(m_dir.path(), "maker", m_leaf, {&m_root});
        // A folder of this test's own: parallel tests share the test configuration's areas.
        m_engines = fs::path(bxtest::programContext().configuration().enginesFolder()->path()) /
                    ("updater-" + std::to_string(::getpid()));
        fs::create_directories(m_engines);

        // The serving objects record into this test's calls.
        PublishedFactories factories = PublishedFactories::refusing();
        // The factory makes serving objects when connections need them. It holds its own share of
        // the state instead of a pointer to the fixture, so the record lives as long as any object
        // that writes to it.
        factories.updater =
            ServingFactory::of<UpdaterProtocol, XPCUpdater>(UpdaterProtocolInterface, [state = m_state] {
                return std::make_shared<XPCUpdater>(std::make_shared<bxtest::RecordingUpdater>(state),
                                                    std::make_shared<bxtest::RecordingUninstall>(state),
                                                    std::make_shared<bxtest::RecordingAgentDownload>(state));
            });
        // Of the whole service table only the updater's entry is published; the rest is dropped.
        std::vector<EngineServiceSpec> published;
        for (auto& spec : publishedServiceTable(std::move(factories)))
            if (spec.serviceHandlerClass == "XPCUpdater") {
                // The name is worked out before the entry is moved into the list on the next
                // statement.
                m_service = EngineService::machServiceName(spec.serviceInfo,
                                                           bxtest::programContext().configuration().manufacturerID());
                published.push_back(std::move(spec));
            }
        m_publication = std::make_unique<EngineService>(published, std::make_shared<XPCSecuritySigningCache>(),
                                                        XPCSecurity::Installation::of(bxtest::programContext()));
        m_publication->publishXPCListeners();
    }

    void TearDown() override {
        // Matches the skip in SetUp: without root nothing was set up, and m_engines is still an
        // empty path.
        if (::geteuid() != 0) return;
        // The listener stops first, while the anchors and the installed tools it may still be
        // checking are in place.
        m_publication.reset();
        ::unsetenv("BX_CODESIGN_ANCHORS_DIR");
        // With an error code remove_all reports failure without throwing, so leftovers do not fail
        // the test.
        std::error_code ignored;
        fs::remove_all(m_engines, ignored);
    }

    // The identifier is used three times: as the folder's name, in the Info.plist and in the
    // signature. A test can therefore install the same program under another identity by changing
    // this one argument.
    fs::path Install(const std::string& identifier) {
        const fs::path program = m_engines / identifier / "qvagentupdater";
        fs::create_directories(program.parent_path());
        bxtest::copyProgram(UPDATER_TEST_CALLER, program);
        std::ofstream(program.parent_path() / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
            << "<key>CFBundleExecutable</key><string>qvagentupdater</string></dict></plist>\n";
        // Signing comes last, once the program is in its final place, because copying over it
        // would replace the signed file.
        codesign::signFile(program.string(), identifier, m_signing.key, m_signing.chain);
        return program;
    }

    std::string Call(const fs::path& tool, std::vector<std::string> call, uid_t uid = 0) {
        // The tool expects the service name before the method, so {"checkin"} becomes {m_service,
        // "checkin"}. The list is taken by value, which keeps the caller's table as it was for its
        // failure messages.
        call.insert(call.begin(), m_service);
        auto launch = bxtest::Launch::program(tool.string(), call);
        // Uid 0 needs no switch, as the test itself runs as root.
        if (uid != 0) launch.as(uid);
        const auto result = bxtest::run(launch);
        // Holds for refused connections too: the tool reports them in its output, not through its
        // exit status.
        EXPECT_EQ(result.status, 0) << result.err;
        std::string line;
        std::getline(std::istringstream(result.out) >> std::ws, line);
        return line;
    }
    std::vector<std::string> TakeCalls() { return m_state->take(); }

    // The order matters: m_leaf is signed by m_root in the constructor.
    bxtest::TestCertificate m_root, m_leaf;
    bxtest::TempDir m_dir{"updaterservice", 0755};
    std::unique_ptr<bxtest::TemporaryDomain> m_domain;
    bxtest::SigningFiles m_signing;
    fs::path m_engines;
    std::string m_service;
    std::unique_ptr<EngineService> m_publication;
    // Shared with the serving objects, which may be released later than the test's last call.
    std::shared_ptr<bxtest::MaintenanceCalls> m_state = std::make_shared<bxtest::MaintenanceCalls>();
};

TEST_F(XPCUpdaterServiceTest, TheSignedUpdaterToolReachesEveryMethod) {
    const auto tool = Install("com.brellix.qvagentupdater");
    struct Case {
        std::vector<std::string> call;
        const char* recorded;
    };
    // Runs as root, so every request gets past the administrator check and reaches its component.
    const Case cases[] = {
        {{"checkin"}, "checkIn:NO"},
        {{"checkinAndUpdateAll"}, "checkIn:YES"},
        {{"updateDataForPackage", "all"}, "updateContent:all"},
        {{"updateBinaries"}, "updateBinaries"},
        {{"uninstall"}, "xpcUninstall:YES"},
    };
    for (const auto& c : cases) {
        // The double answers with status 7, a text and a further entry. Status 7 is none that
        // XPCUpdater sets itself, and the further entry shows that the whole dictionary crosses
        // the connection, not just the two usual fields.
        EXPECT_EQ(Call(tool, c.call), "REPLY 7|answer of " + std::string(c.recorded) + "|extra") << c.call[0];
        EXPECT_EQ(TakeCalls(), std::vector<std::string>{c.recorded}) << c.call[0];
    }
    // The sweep's reply is put together by XPCUpdater from two fields, so nothing follows the last
    // bar.
    EXPECT_EQ(Call(tool, {"cleanDownloadCache"}), "REPLY 0|Cache sweep done.|");
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"CleanExpiredCacheFiles"});
}

// The signed updater tool started by a plain user is that user's program: it may check in, nothing more.
TEST_F(XPCUpdaterServiceTest, AnotherUsersUpdaterToolMayNotUpdateSweepOrUninstall) {
    // Identifier and signature are those of the accepted tool, so the user id is the only
    // difference. The connection is therefore served, and the refusals arrive as replies.
    const auto tool = Install("com.brellix.qvagentupdater");
    const uid_t user = bxtest::strangerUid();
    EXPECT_EQ(Call(tool, {"cleanDownloadCache"}, user),
              "REPLY 1|Cache cleaning failed: calling application does not have admin privileges|");
    for (const std::vector<std::string>& call :
         {std::vector<std::string>{"checkinAndUpdateAll"}, {"updateDataForPackage", "all"}, {"updateBinaries"}})
        EXPECT_EQ(Call(tool, call, user), "REPLY 1|" + std::string(XPCUpdater::kUpdateNotAdmin) + "|") << call[0];
    // Status 7 shows that the component answered; NO shows that the caller's lack of privileges
    // was passed on to it.
    EXPECT_EQ(Call(tool, {"uninstall"}, user), "REPLY 7|answer of xpcUninstall:NO|extra");
    EXPECT_EQ(Call(tool, {"checkin"}, user), "REPLY 7|answer of checkIn:NO|extra");
    // The sweep and the three update requests left no entry, so they were stopped before any
    // component was called.
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"xpcUninstall:NO", "checkIn:NO"}));
}

TEST_F(XPCUpdaterServiceTest, OnlyTheUpdatersIdentifierIsServed) {
    // The same program, signed with the same certificate and run as root; only the identifier
    // differs.
    const auto tool = Install("com.brellix.qvagentctl");
    // The refusal concerns the connection itself, so no method runs and the tool prints no REPLY
    // line.
    EXPECT_EQ(Call(tool, {"checkin"}), "REFUSED 4099");
    EXPECT_TRUE(TakeCalls().empty());
}

}  // namespace
