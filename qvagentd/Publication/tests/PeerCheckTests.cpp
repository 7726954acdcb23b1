// The peer checks end to end: this test program publishes the daemon's services with test serving classes
// (as root, in a domain of its own) and real peer programs, copied into the agent's folders and signed per
// case, connect and make one call. Each case expects the verdict, the log line of the deciding step and,
// when accepted, the caller type the serving object sees.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/SignatureValidation/AgentTeamIdentifier.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/XPCSecuritySigningCache.h"
#include "qvagentd/Publication/tests/PeerTestProtocol.h"
#include "qvagentd/Publication/tests/helpers/PeerPatch.h"
#include "tests/support/Child.h"
#include "tests/support/CodeSigningPki.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MakerSigning.h"
#include "tests/support/Stranger.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBundle.h"
#include "tools/codesign/CodeSigner.h"

namespace {

namespace fs = std::filesystem;
using bxtest::TestCertificate;

// Serves the test protocol and answers what its record says of the peer.
class TestServing : public PeerTestProtocol, public XPCSecurityProtocol {
public:
    // The shared pointer is copied under the lock, so the caller's record stays alive even if
    // setSecurity replaces it right afterwards.
    std::shared_ptr<const XPCSecurity> security() const override {
        std::lock_guard hold(m_lock);
        return m_security;
    }
    void setSecurity(std::shared_ptr<const XPCSecurity> security) override {
        std::lock_guard hold(m_lock);
        m_security = std::move(security);
    }
    // Needs a record set beforehand, as it is used without a null test. The record's address goes
    // out as the last field, which lets a test tell two records apart even when everything else in
    // them is equal.
    void whoIsCalling(Reply reply) override {
        const auto record = security();
        char object[32];
        std::snprintf(object, sizeof object, "%p", static_cast<const void*>(record.get()));
        reply(record->callType(), record->isAdmin(), record->endpointIdentifier(), object);
    }

private:
    mutable std::mutex m_lock;
    std::shared_ptr<const XPCSecurity> m_security;
};

// Serves the protocol without adopting the security protocol.
class NotAdopting : public PeerTestProtocol {
public:
    // Needed only to make the class concrete. The test that uses it expects a refusal, so this
    // answer should not reach a peer.
    void whoIsCalling(Reply reply) override { reply(-1, false, "", ""); }
};

// Compared with the peer's whole line, so a refusal with another code fails the test as well.
constexpr const char* kRefused = "REFUSED 4099";

// The numeric values serve as folder names in UnsignedPeerTest, so Foreign uses "1", Unsigned "2"
// and ChangedAfterSigning "3".
enum class Signature { Maker, Foreign, Unsigned, ChangedAfterSigning };

// One captured log message; the category is empty when the logger passed none.
struct Line {
    std::string category;
    std::string message;
};

// Each test gets its own service, cache and folders. The usual course is Install to put a signed
// peer in place, Verdict or Calls to run it against a service, then Logged or TakeLines to see
// which step decided.
class PeerCheckTest : public ::testing::Test {
protected:
    // The foreign leaf carries the agent's team identifier but is issued by a root of its own, so
    // a refusal cannot be put down to a missing team identifier.
    PeerCheckTest()
        : m_foreignRoot({"Foreign Root", "Other", "", ""}, nullptr, true),
          m_foreignLeaf(
              {"Maker Test Developer", "Brellix", std::string(kAgentTeamIdentifier), std::string(kAgentTeamIdentifier)},
              &m_foreignRoot, false) {}

    void SetUp() override {
        // The skip returns from SetUp at once, leaving the service and the folders unset; TearDown
        // repeats the test for that reason.
        if (::geteuid() != 0) GTEST_SKIP() << "publishing in the system domain needs root";
        m_signing.install();
        m_foreign = bxtest::writeSigningFiles(m_signing.dir.path(), "foreign", m_foreignLeaf, {&m_foreignRoot});
        bxtest::useFixedLog(std::string("test.peers"), 5, false);
        // Installed before the listeners are published, because the table order test reads the
        // lines that publishing writes. The lambda captures the fixture, so it must be taken out
        // again before the fixture goes.
        bxtest::programContext().log().setCustomLoggingFacility([this](std::uint8_t, std::optional<std::string_view>,
                                                                       std::optional<std::string_view> category,
                                                                       std::string_view message) {
            std::lock_guard hold(m_linesLock);
            m_lines.push_back({category ? std::string(*category) : "", std::string(message)});
        });

        // One folder of this test's own in each area: parallel tests share the test configuration.
        const auto& configuration = bxtest::programContext().configuration();
        // The process id keeps test programs running side by side apart. Tests within one process
        // reuse the name, which works because TearDown empties the folders in between.
        const std::string unique = "peers-" + std::to_string(::getpid());
        m_agent = *configuration.agentFolder();
        m_bin = fs::path(*configuration.binFolder()) / unique;
        m_engines = fs::path(configuration.enginesFolder()->path()) / unique;
        // The sibling's path begins with the same characters as the bin folder's, as "/a/bin2"
        // does with "/a/bin", so an area check that compared bare string prefixes would let it in.
        m_sibling = fs::path(*configuration.binFolder() + "2") / unique;
        m_outside = m_signing.dir.path() / "outside";
        for (const auto& folder : {m_bin, m_engines, m_sibling, m_outside}) fs::create_directories(folder);

        // Starts with factories that refuse and replaces four of them. EngineSDKV1_2 is left alone
        // on purpose: a later test uses it as the service whose class is missing.
        PublishedFactories factories = PublishedFactories::refusing();
        // The lambda makes a new TestServing on each call, so connections need not share an object
        // or the record stored in it.
        const auto serving = ServingFactory::of<PeerTestProtocol, TestServing>(
            PeerTestProtocolInterface, [] { return std::make_shared<TestServing>(); });
        for (ServingFactory* factory : {&factories.agentCtl, &factories.updater, &factories.engineSDKV1_0})
            *factory = serving;
        factories.engineSDKV1_1 = ServingFactory::of<PeerTestProtocol, NotAdopting>(
            PeerTestProtocolInterface, [] { return std::make_shared<NotAdopting>(); });
        // The service shares the fixture's cache, which lets a test inspect the verdicts that the
        // peer checks stored.
        m_service = std::make_unique<EngineService>(publishedServiceTable(std::move(factories)), m_cache,
                                                    XPCSecurity::Installation::of(bxtest::programContext()));
        m_service->publishXPCListeners();
    }

    void TearDown() override {
        // GoogleTest runs TearDown even after a skipped SetUp, so without this test a run without
        // root would go on to undo things that were never set up.
        if (::geteuid() != 0) return;
        // The service goes first, while the logging facility and the list it fills still exist for
        // anything logged during shutdown.
        m_service.reset();
        bxtest::programContext().log().setCustomLoggingFacility(nullptr);
        ::unsetenv("BX_CODESIGN_ANCHORS_DIR");
        // With an error code remove_all does not throw, so one folder that cannot be removed does
        // not stop the others. The outside folder is not listed because it lies in the signing
        // directory.
        std::error_code ignored;
        // Only this test's own folders: parallel tests keep theirs in the same areas.
        for (const auto& folder : {m_bin, m_engines, m_sibling}) fs::remove_all(folder, ignored);
    }

    // The peer program at `path`, with a flat Info.plist naming it (or, for a program in
    // "<bundle>/Contents/MacOS", the bundle's), signed as asked.
    fs::path Install(const fs::path& path, const std::string& identifier, Signature signature = Signature::Maker) {
        fs::create_directories(path.parent_path());
        bxtest::copyProgram(PEER_TEST_CALLER, path);
        // For "x.app/Contents/MacOS/x" the plist goes to "x.app/Contents/Info.plist"; for
        // "bin/tool" it goes to "bin/Info.plist". Two flat programs in one folder would therefore
        // overwrite each other's plist, so a second one needs a subfolder.
        const bool bundled = path.parent_path().filename() == "MacOS";
        const fs::path plist =
            bundled ? path.parent_path().parent_path() / "Info.plist" : path.parent_path() / "Info.plist";
        // The stream is a temporary, so the plist is flushed and closed by the end of this
        // statement, before any signing starts. The identifier is inserted unescaped and must not
        // contain XML special characters.
        std::ofstream(plist) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
                             << "<key>CFBundleExecutable</key><string>" << path.filename().string()
                             << "</string></dict></plist>\n";
        // A changed program is first signed properly and altered afterwards, so that it carries a
        // signature which no longer matches. Unsigned takes none of these branches and leaves the
        // copy as it is.
        if (signature == Signature::Maker || signature == Signature::ChangedAfterSigning)
            codesign::signFile(path.string(), identifier, m_signing.maker.key, m_signing.maker.chain);
        if (signature == Signature::Foreign)
            codesign::signFile(path.string(), identifier, m_foreign.key, m_foreign.chain);
        if (signature == Signature::ChangedAfterSigning) {
            // EXPECT is used because GoogleTest's ASSERT macros return without a value and cannot
            // stand in a function that returns a path.
            EXPECT_TRUE(peertest::changeAfterSigning(path)) << path;
        }
        return path;
    }

    // Looks the handler class up in the published table and builds the Mach service name from that
    // row and the configured manufacturer. An unknown class gives an empty string, which Calls
    // would pass on to the peer as it is.
    static std::string Service(const std::string& className) {
        for (const auto& spec : EngineService::publishedServices())
            if (spec.serviceHandlerClass == className)
                return EngineService::machServiceName(spec.serviceInfo,
                                                      bxtest::programContext().configuration().manufacturerID());
        return "";
    }

    // The peer's answer lines for the service of the class.
    std::vector<std::string> Calls(const fs::path& peer, const std::string& className,
                                   std::vector<std::string> extra = {}, uid_t uid = 0) {
        // The service name has to be the first argument; options such as "--connections" follow
        // it.
        std::vector<std::string> arguments{Service(className)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto launch = bxtest::Launch::program(peer.string(), arguments);
        // With uid 0 the peer runs as the test process does, which is root once SetUp has passed.
        if (uid != 0) launch.as(uid);
        const auto result = bxtest::run(launch);
        // A refused peer must exit with 0 too: the refusal is read from its output, and another
        // status counts as a failed run.
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<std::string> lines;
        std::istringstream in(result.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string Call(const fs::path& peer, const std::string& className) {
        const auto lines = Calls(peer, className);
        // A peer that printed nothing yields an empty string, which equals neither an accepted
        // line nor kRefused, so the comparison fails instead of reading past the end.
        return lines.empty() ? "" : lines.front();
    }
    // "ACCEPTED <type> <admin> <identifier>" without the object.
    std::string Verdict(const fs::path& peer, const std::string& className) {
        const std::string answer = Call(peer, className);
        // Cuts at the last space, so "ACCEPTED 1 admin com.brellix.qvagentctl 0x1234" loses only
        // the address, which differs between runs. A refusal is returned whole, since the same cut
        // would strip its code.
        return answer.rfind("ACCEPTED", 0) == 0 ? answer.substr(0, answer.rfind(' ')) : answer;
    }

    // Whether an XPCListeners line holds the text; the lines so far are then forgotten.
    bool Logged(const std::string& text) {
        // The lines are cleared whether or not the text was found, so a second call cannot look at
        // the same lines. To check several things about one call, use TakeLines.
        std::lock_guard hold(m_linesLock);
        const bool found = std::any_of(m_lines.begin(), m_lines.end(), [&](const Line& line) {
            return line.category == "XPCListeners" && line.message.find(text) != std::string::npos;
        });
        // On a miss the captured lines of all categories are printed, which shows whether the text
        // was logged under another category.
        if (!found)
            for (const auto& line : m_lines) std::cerr << "logged: [" << line.category << "] " << line.message << "\n";
        m_lines.clear();
        return found;
    }
    // Returns the XPCListeners messages in the order logged, but drops the lines of the other
    // categories as well. Calling it just for its effect clears the log before the next step.
    std::vector<std::string> TakeLines() {
        std::lock_guard hold(m_linesLock);
        std::vector<std::string> lines;
        for (const auto& line : m_lines)
            if (line.category == "XPCListeners") lines.push_back(line.message);
        m_lines.clear();
        return lines;
    }

    bxtest::MakerSigning m_signing{"peers"};
    // The root must be declared before the leaf: members are initialised in declaration order, and
    // the leaf is built from the root's address.
    TestCertificate m_foreignRoot, m_foreignLeaf;
    bxtest::SigningFiles m_foreign;
    fs::path m_agent, m_bin, m_engines, m_sibling, m_outside;
    // Created anew for each test and empty at first, with the default lifetime of 3600 seconds and
    // the wall clock.
    std::shared_ptr<XPCSecuritySigningCache> m_cache = std::make_shared<XPCSecuritySigningCache>();
    std::unique_ptr<EngineService> m_service;
    // Guards m_lines, which the logging facility fills and the test body reads and clears.
    std::mutex m_linesLock;
    std::vector<Line> m_lines;
};

TEST_F(PeerCheckTest, TheTwelveServicesArePublishedInTableOrder) {
    // These lines were captured during SetUp, so they must be taken before anything else clears
    // the log.
    const auto lines = TakeLines();
    const std::string prefix = *bxtest::programContext().configuration().manufacturerID() + ".qvagentd";
    const std::vector<std::string> suffixes = {
        ".361F9E6E-E597-42D8-9D18-778CEFD9DBFA", ".6B37D7E5-4504-47B1-9DBD-50185CC6FDBE",
        ".E0955237-0359-41AE-B377-ECC488CD7A0F", ".01C084B8-5026-4651-80A3-70F1B3C45C45",
        ".36064000-0339-489C-B712-648DCB261516", ".63A33479-0E7E-4E5C-AE28-85D790A3B12C",
        ".7FC49F2C-9130-11EB-A8B3-0242AC130003", ".E6566C94-351B-40C2-BE56-2090D2B153A8",
        ".0A7ED796-CA0E-4419-9910-7972E3EFF73C", ".FF8E0C22-A55A-4CC8-85C6-0BF2D5D7EF81",
        ".C8878D7B-2A9F-4AFC-A72B-C810DAE5870A", ".3DCF1649-8170-4FEF-B362-6A39FFA651E6"};
    std::vector<std::string> expected;
    for (const auto& suffix : suffixes) expected.push_back("Published XPC Listener: " + prefix + suffix);
    std::vector<std::string> published;
    for (const auto& line : lines)  // after the annotation "<level> /<file>:<line> <function> "
        if (const size_t at = line.find("Published XPC Listener: "); at != std::string::npos)
            published.push_back(line.substr(at));
    // Comparing whole vectors makes a missing, an extra and a swapped listener fail alike.
    EXPECT_EQ(published, expected);

    const std::vector<std::string> classes = {"XPCAgentCtl",   "XPCUpdater",    "EngineSDKV1_0", "EngineSDKV1_1",
                                              "EngineSDKV1_2", "EngineSDKV1_3", "EngineSDKV1_4", "EngineSDKV1_5",
                                              "EngineSDKV1_6", "EngineSDKV1_7", "EventRequest",  "OperationRequest"};
    std::vector<std::string> listed;
    for (const auto& spec : EngineService::publishedServices()) listed.push_back(spec.serviceHandlerClass);
    EXPECT_EQ(listed, classes);
    ASSERT_EQ(m_service->activeListeners().size(), 12u);
}

TEST_F(PeerCheckTest, TheControlToolInTheBinFolder) {
    const auto tool = Install(m_bin / "qvagentctl", "com.brellix.qvagentctl");
    EXPECT_EQ(Verdict(tool, "XPCAgentCtl"), "ACCEPTED 1 admin com.brellix.qvagentctl");
    EXPECT_EQ(Verdict(tool, "XPCUpdater"), kRefused);
    // Lying in the bin folder rather than the engines folder does not bar the tool from an engine
    // service when root runs it.
    EXPECT_EQ(Verdict(tool, "EngineSDKV1_0"), "ACCEPTED 1 admin com.brellix.qvagentctl");
}

// A plain user's signed control tool is served as that user (caller type 2) by the control service, and
// refused by the engine services on its account alone: the signature never makes another account root's.
TEST_F(PeerCheckTest, APlainUsersControlToolIsCallerTypeTwoAndNoEngine) {
    const auto tool = Install(m_bin / "qvagentctl", "com.brellix.qvagentctl");
    const auto lines = Calls(tool, "XPCAgentCtl", {}, bxtest::strangerUid());
    // Checked with ASSERT because the next line indexes the vector, which would be undefined on an
    // empty answer.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, lines[0].rfind(' ')), "ACCEPTED 2 user com.brellix.qvagentctl");
    // Drops what the accepted call logged, so that the refusal lines taken below come from the
    // engine service call alone.
    TakeLines();
    EXPECT_EQ(Calls(tool, "EngineSDKV1_0", {}, bxtest::strangerUid()), std::vector<std::string>{kRefused});
    const auto refusal = TakeLines();
    // The peer's pid is not known to the test, so the message is matched in two pieces, one on
    // each side of it. Both must be found in the same line.
    EXPECT_TRUE(std::any_of(refusal.begin(), refusal.end(), [&](const std::string& line) {
        return line.find("qvagentctl (pid: ") != std::string::npos &&
               line.find(", uid: " + std::to_string(bxtest::strangerUid()) +
                         ", bundleId: com.brellix.qvagentctl) "
                         "does not have permission to call Engine Protocol from an account other than root at " +
                         tool.string()) != std::string::npos;
    }));
    // Decided before any signature check.
    EXPECT_TRUE(std::none_of(refusal.begin(), refusal.end(), [](const std::string& line) {
        return line.find("validation failed") != std::string::npos;
    }));
    EXPECT_EQ(Calls(tool, "XPCUpdater", {}, bxtest::strangerUid()), std::vector<std::string>{kRefused});
}

TEST_F(PeerCheckTest, TheAllowListRefusalNamesTheStep) {
    const auto tool = Install(m_bin / "qvagentctl", "com.brellix.qvagentctl");
    EXPECT_EQ(Verdict(tool, "XPCUpdater"), kRefused);
    // This also clears the log, so the shorter text looked for further down can only match the
    // refusal of the second program.
    EXPECT_TRUE(Logged("bundleId: com.brellix.qvagentctl) does not have permission to call Agent Protocol from " +
                       tool.string()));
    // The comparison is exact: an identifier differing in case is not on the list.
    const auto upper = Install(m_bin / "upper" / "qvagentctl", "com.brellix.QVagentctl");
    EXPECT_EQ(Verdict(upper, "XPCAgentCtl"), kRefused);
    EXPECT_TRUE(Logged("does not have permission to call Agent Protocol"));
}

// One test per signature keeps each within its time limit on a busy machine.
class UnsignedPeerTest : public PeerCheckTest, public ::testing::WithParamInterface<Signature> {};

// The number of the signature case names a subfolder, so the unsigned tool lies at "2/qvagentctl"
// under the test's bin folder and the cases never share a file or a plist.
TEST_P(UnsignedPeerTest, AControlToolWithoutTheMakersValidSignatureIsRefused) {
    const auto tool = Install(m_bin / std::to_string(static_cast<int>(GetParam())) / "qvagentctl",
                              "com.brellix.qvagentctl", GetParam());
    for (const char* service : {"XPCAgentCtl", "EngineSDKV1_0"}) {
        EXPECT_EQ(Verdict(tool, service), kRefused);
        EXPECT_TRUE(Logged("qvagentctl (pid: ")) << service;
    }
    // The call is repeated because Logged has discarded the lines from the loop, and the message
    // that names the deciding check needs fresh ones.
    EXPECT_EQ(Verdict(tool, "XPCAgentCtl"), kRefused);
    EXPECT_TRUE(Logged("bundleId: com.brellix.qvagentctl) is not a valid agent components at " + tool.string()));
}

INSTANTIATE_TEST_SUITE_P(Signatures, UnsignedPeerTest,
                         ::testing::Values(Signature::Unsigned, Signature::Foreign, Signature::ChangedAfterSigning),
                         [](const ::testing::TestParamInfo<Signature>& info) {
                             // GoogleTest needs a unique name of letters, digits or underscores
                             // for each parameter; the enum has no printable form of its own.
                             return info.param == Signature::Unsigned  ? std::string("Unsigned")
                                    : info.param == Signature::Foreign ? std::string("ForeignAnchor")
                                                                       : std::string("ChangedAfterSigning");
                         });

TEST_F(PeerCheckTest, ProgramsOutsideTheAreasAreRefusedBeforeAnySignatureCheck) {
    for (const fs::path& folder : {m_outside, m_sibling}) {
        // Adds the folder to failure messages, which would otherwise look the same in both rounds
        // of the loop.
        SCOPED_TRACE(folder.string());
        const auto tool = Install(folder / "qvagentctl", "com.brellix.qvagentctl");
        for (const char* service : {"XPCAgentCtl", "XPCUpdater", "EngineSDKV1_0"}) {
            EXPECT_EQ(Verdict(tool, service), kRefused);
            // Takes the lines once and keeps them, as both the expected message and the absence of
            // another are checked on the same call.
            const auto lines = TakeLines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find("Blocking requests outside of sandboxed areas for pid ") != std::string::npos &&
                       line.find("bundleId com.brellix.qvagentctl: " + tool.string()) != std::string::npos;
            })) << service;
            // The agent check names "valid agent components" when it refuses, so the absence of
            // that text shows that the area check had already decided.
            EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find("valid agent components") != std::string::npos;
            }));
        }
    }
}

TEST_F(PeerCheckTest, TheUpdaterInTheEnginesFolder) {
    const auto updater = Install(m_engines / "qvagentupdater", "com.brellix.qvagentupdater");
    EXPECT_EQ(Verdict(updater, "XPCUpdater"), "ACCEPTED 1 admin com.brellix.qvagentupdater");
    EXPECT_EQ(Verdict(updater, "XPCAgentCtl"), kRefused);
    EXPECT_TRUE(Logged("does not have permission to call Agent Protocol"));
    // Engine SDK services put a program of the engines folder through the engine check: this folder is not
    // the installed engines folder, so there is no manifest key.
    EXPECT_EQ(Verdict(updater, "EngineSDKV1_0"), kRefused);
    EXPECT_TRUE(Logged("is not a valid engine (no manifest key)"));
}

TEST_F(PeerCheckTest, AgentProgramsReachEngineServicesThroughTheAgentCheck) {
    const auto keyhold = Install(m_bin /
                                     "qvagentd.app/Contents/XPCServices/com.brellix.Keyhold.xpc/Contents/MacOS/"
                                     "com.brellix.Keyhold",
                                 "com.brellix.Keyhold");
    // The engine service accepts it and the control service does not, though path, signature and
    // account are the same; the difference lies in the service called.
    EXPECT_EQ(Verdict(keyhold, "EngineSDKV1_0"), "ACCEPTED 1 admin com.brellix.Keyhold");
    EXPECT_EQ(Verdict(keyhold, "XPCAgentCtl"), kRefused);

    // Caller type 0 is the bin area's program named exactly "qvmqtt", administrator or not.
    const auto mqtt = Install(m_bin / "qvmqtt.app/Contents/MacOS/qvmqtt", "com.brellix.qvmqtt");
    // This name ends in "qvmqtt", so a check that compared only the end of the path would wrongly
    // give it caller type 0 instead of 1.
    const auto other = Install(m_bin / "xqvmqtt.app/Contents/MacOS/xqvmqtt", "com.brellix.xqvmqtt");
    EXPECT_EQ(Verdict(mqtt, "EngineSDKV1_0"), "ACCEPTED 0 admin com.brellix.qvmqtt");
    EXPECT_EQ(Verdict(other, "EngineSDKV1_0"), "ACCEPTED 1 admin com.brellix.xqvmqtt");
}

TEST_F(PeerCheckTest, APeerIsJudgedByTheImageItRunsNotByItsFileNow) {
    const auto tool = Install(m_bin / "qvagentctl", "com.brellix.qvagentctl");
    // Calls is used directly because Verdict takes no extra arguments, so the trailing object
    // address is cut off below by hand.
    const auto lines = Calls(tool, "XPCAgentCtl", {"--replace-self"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, lines[0].rfind(' ')), "ACCEPTED 1 admin com.brellix.qvagentctl");
}

TEST_F(PeerCheckTest, TwoConnectionsGetTwoObjectsEachWithItsRecord) {
    const auto tool = Install(m_bin / "qvagentctl", "com.brellix.qvagentctl");
    const auto lines = Calls(tool, "XPCAgentCtl", {"--connections", "2"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("ACCEPTED 1", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("ACCEPTED 1", 0), 0u) << lines[1];
    // Both connections come from one process, so type, account and identifier are equal and only
    // the record address can differ. That relies on both records being alive together, as a freed
    // address may be handed out again.
    EXPECT_NE(lines[0], lines[1]);  // the records differ
}

TEST_F(PeerCheckTest, AClassThatDoesNotAdoptTheSecurityProtocolOrIsMissingRefusesEveryone) {
    const auto tool = Install(m_bin / "qvagentctl", "com.brellix.qvagentctl");
    // The two services reach the same message in different ways: V1_1 has a serving class without
    // the security protocol, while V1_2 still has the factory that refusing() supplied.
    EXPECT_EQ(Verdict(tool, "EngineSDKV1_1"), kRefused);
    EXPECT_TRUE(Logged("Error: EngineSDKV1_1 does not conform to security protocol"));
    EXPECT_EQ(Verdict(tool, "EngineSDKV1_2"), kRefused);
    EXPECT_TRUE(Logged("Error: EngineSDKV1_2 does not conform to security protocol"));
}

TEST_F(PeerCheckTest, FindEndpointAnswersTheFirstListenerOfAClass) {
    const auto endpoint = m_service->findEndpoint("EngineSDKV1_0");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(m_service->findEndpoint("NoSuchClass"), nullptr);
    const auto tool = Install(m_bin / "qvagentctl", "com.brellix.qvagentctl");
    // The peer is started directly rather than through Calls, because it gets the endpoint's
    // socket path in place of a service name looked up by class.
    const auto result = bxtest::run(bxtest::Launch::program(tool.string(), {endpoint->socketPath(), "--endpoint"}));
    // Only the beginning is compared, since the line goes on with the record's address.
    EXPECT_EQ(result.out.rfind("ACCEPTED 1 admin com.brellix.qvagentctl", 0), 0u) << result.out << result.err;
    // After the removal the same lookup must give null, just as an unknown class does, and the
    // list of listeners must be empty.
    m_service->removeSDKs();
    EXPECT_EQ(m_service->findEndpoint("EngineSDKV1_0"), nullptr);
    EXPECT_TRUE(m_service->activeListeners().empty());
}

TEST_F(PeerCheckTest, ASecondConnectionOfTheSameProcessUsesTheCachedVerdict) {
    const auto tool = Install(m_bin / "qvagentctl", "com.brellix.qvagentctl");
    const auto lines = Calls(tool, "XPCAgentCtl", {"--connections", "2"});
    ASSERT_EQ(lines.size(), 2u);
    const auto entries = m_cache->validatedSignatures();
    // Both connections lead to the same type and path, hence to one key. A second entry would mean
    // that another check type had also stored a verdict for this call.
    ASSERT_EQ(entries.size(), 1u);
    // The key is the check type, a colon and the path, as keyForPath builds it, so this also pins
    // down the type under which the agent check files its verdicts.
    EXPECT_EQ(entries.begin()->first, "agentbinary:" + tool.string());
    EXPECT_TRUE(entries.begin()->second.valid);
    EXPECT_EQ(entries.begin()->second.bundleIdentifier, "com.brellix.qvagentctl");
}

}  // namespace
