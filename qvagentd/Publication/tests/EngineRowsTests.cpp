// The peer table in an installed agent: a daemon program (peer_test_daemon) runs as root inside the
// installed agent's namespace (the built app, its Config.plist and anchor, private accounts with an
// administrator and a plain user) in a test bundle with the secure store double; it publishes the services
// with test serving classes, puts peer programs into the installation, signs them per case and runs them
// as the row's user. Without a policy, the signer information comes from temporary entries: "knownkey"
// trusts the maker's common name, "otherkey" a name no certificate carries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "Mac/Common/SignatureValidation/AgentTeamIdentifier.h"
#include "tests/support/Child.h"
#include "tests/support/CodeSigningPki.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Required.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBundle.h"

// Named so that the file compiles with the other files of its test program in one unit.
namespace engine_rows_tests {

namespace {

namespace fs = std::filesystem;
using bxtest::TestCertificate;

constexpr const char* kManufacturer = "com.brellix.peertest";
constexpr const char* kMaker = "Maker Test Developer";
const std::string kAgent = std::string("/usr/local/") + kManufacturer + "/BrellixAgent";
const std::string kBin = kAgent + "/bin";
const std::string kEngines = kAgent + "/Engines";
constexpr const char* kRowRefused = "REFUSED 4099";

enum class Who { Root, Admin, User };
enum class Signer { Maker, Other, Foreign, Unsigned, Changed };

class EngineRowsTest : public ::testing::Test {
protected:
    EngineRowsTest()
        : m_root({"Maker Test Root", "Brellix", "", ""}, nullptr, true),
          m_leaf({kMaker, "Brellix", std::string(kAgentTeamIdentifier), std::string(kAgentTeamIdentifier)}, &m_root,
                 false),
          m_other({"Other Developer", "Brellix", std::string(kAgentTeamIdentifier), std::string(kAgentTeamIdentifier)},
                  &m_root, false),
          m_foreignRoot({"Foreign Root", "Other", "", ""}, nullptr, true),
          m_foreignLeaf({kMaker, "Brellix", std::string(kAgentTeamIdentifier), std::string(kAgentTeamIdentifier)},
                        &m_foreignRoot, false) {}

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon side publishes in the system domain as root";
        m_agent = std::make_unique<bxtest::InstalledAgent>(kManufacturer);
        BX_REQUIRE(*m_agent);
        m_bundle = std::make_unique<bxtest::TestBundle>(PEER_TEST_DAEMON, "qvagentd");
        const fs::path root = m_bundle->root();
        ::chmod(root.c_str(), 0755);
        bxtest::writeAnchors(root / "anchors", {&m_root});
        m_maker = bxtest::writeSigningFiles(root, "maker", m_leaf, {&m_root});
        m_otherFiles = bxtest::writeSigningFiles(root, "other", m_other, {&m_root});
        m_foreign = bxtest::writeSigningFiles(root, "foreign", m_foreignLeaf, {&m_foreignRoot});
        auto launch = m_bundle->launch({kManufacturer, kMaker});
        launch.set("BX_CODESIGN_ANCHORS_DIR", (root / "anchors").string())
            .set("BX_PREFERENCES_DIR", (root / "prefs").string());
        m_daemon = std::make_unique<bxtest::Child>(m_agent->inside(launch));
    }

    void TearDown() override {
        if (!m_daemon) return;
        m_daemon->closeInput();
        EXPECT_EQ(m_daemon->wait(), 0);
    }

    uid_t Uid(Who who) const {
        return who == Who::Root ? 0 : who == Who::Admin ? m_agent->adminUid() : m_agent->userUid();
    }

    void Install(const std::string& path, Signer signer, const std::string& identifier = "com.brellix.engine") {
        const auto& files = signer == Signer::Other ? m_otherFiles : signer == Signer::Foreign ? m_foreign : m_maker;
        const char* mode = signer == Signer::Unsigned ? "unsigned" : signer == Signer::Changed ? "changed" : "signed";
        const auto answer = m_daemon->command("install\t" + path + "\t" + identifier + "\t" + mode + "\t" + files.key +
                                              "\t" + files.chain);
        ASSERT_TRUE(answer.empty()) << answer.front();
    }

    // The peer's answer first (an accepted one without the empty field of a program that is no engine),
    // then the peer-check log lines.
    std::vector<std::string> Call(const std::string& path, const std::string& className, Who who = Who::User) {
        auto lines = m_daemon->command("call\t" + path + "\t" + className + "\t" + std::to_string(Uid(who)));
        if (!lines.empty())
            while (!lines.front().empty() && lines.front().back() == ' ') lines.front().pop_back();
        return lines;
    }
    static std::string Join(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += "\n  " + line;
        return text;
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    TestCertificate m_root, m_leaf, m_other, m_foreignRoot, m_foreignLeaf;
    std::unique_ptr<bxtest::InstalledAgent> m_agent;
    std::unique_ptr<bxtest::TestBundle> m_bundle;
    bxtest::SigningFiles m_maker, m_otherFiles, m_foreign;
    std::unique_ptr<bxtest::Child> m_daemon;
};

TEST_F(EngineRowsTest, TheInstalledAgentHoldsTheBuiltAppItsConfigurationAndAnchor) {
    const fs::path bin = m_agent->outside(kBin);
    EXPECT_TRUE(fs::is_regular_file(bin / "qvagentd.app/Contents/MacOS/qvagentd"));
    EXPECT_TRUE(fs::is_regular_file(
        bin / "qvagentd.app/Contents/XPCServices/com.brellix.Keyhold.xpc/Contents/MacOS/com.brellix.Keyhold"));
    EXPECT_TRUE(fs::is_regular_file(
        bin / "qvagentd.app/Contents/XPCServices/com.brellix.Fetchling.xpc/Contents/MacOS/com.brellix.Fetchling"));
    EXPECT_TRUE(fs::is_regular_file(m_agent->outside(kAgent + "/Config.plist")));
    EXPECT_TRUE(fs::is_regular_file(m_agent->outside("/Library/Keychains/CodeSigningAnchors/anchor.pem")));
    // The namespace's own /usr/local and process table: the machine's are not seen.
    EXPECT_FALSE(fs::exists(m_agent->outside("/usr/local/bin")));
    EXPECT_FALSE(fs::exists("/usr/local/" + std::string(kManufacturer)));
    const auto inside = bxtest::run(
        m_agent->inside(bxtest::Launch::program("/bin/sh", {"-c", "echo $$; id -un"}), m_agent->adminUid()));
    EXPECT_EQ(inside.status, 0) << inside.err;
    EXPECT_EQ(inside.out.substr(inside.out.find('\n') + 1), "bxadmin\n");
    EXPECT_LT(std::stoi(inside.out), 100);  // a fresh PID namespace numbers from 1
}

// The maker's control tool for an administrator and a plain user: served by the control service as that
// account, refused by the engine services for not being root and by the updater's for not being on its list.
// One test per caller keeps each within its time limit on a busy machine.
struct ControlToolRow {
    const char* name;
    Who who;
    std::string accepted;
};

class ControlToolTest : public EngineRowsTest, public ::testing::WithParamInterface<ControlToolRow> {};

TEST_P(ControlToolTest, ReachesTheControlServiceButNeitherTheEngineServicesNorTheUpdaters) {
    const std::string tool = kBin + "/qvagentctl";
    Install(tool, Signer::Maker, "com.brellix.qvagentctl");
    const auto lines = Call(tool, "XPCAgentCtl", GetParam().who);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), GetParam().accepted) << Join(lines);
    const auto engine = Call(tool, "EngineSDKV1_0", GetParam().who);
    ASSERT_FALSE(engine.empty());
    EXPECT_EQ(engine.front(), kRowRefused) << Join(engine);
    EXPECT_TRUE(Has(engine, ", uid: " + std::to_string(Uid(GetParam().who)) +
                                ", bundleId: com.brellix.qvagentctl) does not have permission to call Engine Protocol "
                                "from an account other than root at " +
                                tool))
        << Join(engine);
    const auto refused = Call(tool, "XPCUpdater", GetParam().who);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.front(), kRowRefused) << Join(refused);
    EXPECT_TRUE(
        Has(refused, "bundleId: com.brellix.qvagentctl) does not have permission to call Agent Protocol from " + tool));
}

INSTANTIATE_TEST_SUITE_P(
    Callers, ControlToolTest,
    ::testing::Values(ControlToolRow{"Administrator", Who::Admin, "ACCEPTED 1 admin com.brellix.qvagentctl"},
                      ControlToolRow{"PlainUser", Who::User, "ACCEPTED 2 user com.brellix.qvagentctl"}),
    [](const ::testing::TestParamInfo<ControlToolRow>& info) { return std::string(info.param.name); });

// An administrator's control tool without the maker's valid signature: refused by every service, the
// agent-program check naming it. One test per signature keeps each within its time limit on a busy machine.
class UnsignedControlToolTest : public EngineRowsTest, public ::testing::WithParamInterface<Signer> {};

TEST_P(UnsignedControlToolTest, IsRefusedByEveryService) {
    const std::string tool = kBin + "/" + std::to_string(static_cast<int>(GetParam())) + "/qvagentctl";
    Install(tool, GetParam(), "com.brellix.qvagentctl");
    for (const char* service : {"XPCAgentCtl", "XPCUpdater", "EngineSDKV1_0"}) {
        const auto lines = Call(tool, service, Who::Admin);
        ASSERT_FALSE(lines.empty()) << service;
        EXPECT_EQ(lines.front(), kRowRefused) << Join(lines) << service;
        if (std::string(service) == "XPCAgentCtl") {
            EXPECT_TRUE(Has(lines, "bundleId: com.brellix.qvagentctl) is not a valid agent components at " + tool))
                << Join(lines);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Signatures, UnsignedControlToolTest,
                         ::testing::Values(Signer::Unsigned, Signer::Foreign, Signer::Changed),
                         [](const ::testing::TestParamInfo<Signer>& info) {
                             return info.param == Signer::Unsigned  ? std::string("Unsigned")
                                    : info.param == Signer::Foreign ? std::string("ForeignAnchor")
                                                                    : std::string("ChangedAfterSigning");
                         });

TEST_F(EngineRowsTest, RootsUpdaterInAnEnginesFolder) {
    const std::string updater = kEngines + "/knownkey/qvagentupdater";
    Install(updater, Signer::Maker, "com.brellix.qvagentupdater");
    auto lines = Call(updater, "XPCUpdater", Who::Root);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "ACCEPTED 1 admin com.brellix.qvagentupdater knownkey") << Join(lines);
    lines = Call(updater, "XPCAgentCtl", Who::Root);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), kRowRefused) << Join(lines);
    EXPECT_TRUE(Has(lines, "does not have permission to call Agent Protocol from " + updater));
    // The engine check decides for engine services: the key's signer is trusted.
    lines = Call(updater, "EngineSDKV1_0", Who::Root);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "ACCEPTED 1 admin com.brellix.qvagentupdater knownkey") << Join(lines);
}

// A maker-signed control tool outside the agent's areas: in a folder of no installation, and in a sibling
// of the bin folder.
struct OutsideRow {
    const char* name;
    std::string path;  // empty: in the test bundle, outside the installation
};

class OutsideTheAreasTest : public EngineRowsTest, public ::testing::WithParamInterface<OutsideRow> {};

TEST_P(OutsideTheAreasTest, IsRefusedByEveryServiceBeforeItsSignatureIsChecked) {
    const std::string tool =
        GetParam().path.empty() ? (m_bundle->root() / "outside/qvagentctl").string() : GetParam().path;
    Install(tool, Signer::Maker, "com.brellix.qvagentctl");
    for (const char* service : {"XPCAgentCtl", "XPCUpdater", "EngineSDKV1_0"}) {
        const auto lines = Call(tool, service, Who::Root);
        ASSERT_FALSE(lines.empty()) << service;
        EXPECT_EQ(lines.front(), kRowRefused) << Join(lines) << service;
        EXPECT_TRUE(Has(lines, "Blocking requests outside of sandboxed areas for pid ")) << service;
        EXPECT_FALSE(Has(lines, "valid agent components")) << service;
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, OutsideTheAreasTest,
                         ::testing::Values(OutsideRow{"NoInstallation", ""},
                                           OutsideRow{"BesideTheBinFolder", kAgent + "/bin2/qvagentctl"}),
                         [](const ::testing::TestParamInfo<OutsideRow>& info) { return std::string(info.param.name); });

// Root's agent programs in the bin area: the app's own service, and the messaging client, caller type 0
// only under its exact name. Each reaches the engine services only.
struct AgentProgramRow {
    const char* name;
    std::string path;  // under the bin folder
    std::string identifier;
    std::string accepted;
};

class AgentProgramTest : public EngineRowsTest, public ::testing::WithParamInterface<AgentProgramRow> {};

TEST_P(AgentProgramTest, ReachesOnlyTheEngineServices) {
    const std::string path = kBin + GetParam().path;
    Install(path, Signer::Maker, GetParam().identifier);
    auto lines = Call(path, "EngineSDKV1_0", Who::Root);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), GetParam().accepted) << Join(lines);
    for (const char* service : {"XPCAgentCtl", "XPCUpdater"}) {
        lines = Call(path, service, Who::Root);
        ASSERT_FALSE(lines.empty()) << service;
        EXPECT_EQ(lines.front(), kRowRefused) << Join(lines) << service;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AgentProgramTest,
    ::testing::Values(
        AgentProgramRow{"Keyhold",
                        "/qvagentd.app/Contents/XPCServices/com.brellix.Keyhold.xpc/Contents/MacOS/com.brellix.Keyhold",
                        "com.brellix.Keyhold", "ACCEPTED 1 admin com.brellix.Keyhold"},
        AgentProgramRow{"qvmqtt", "/qvmqtt.app/Contents/MacOS/qvmqtt", "com.brellix.qvmqtt",
                        "ACCEPTED 0 admin com.brellix.qvmqtt"},
        AgentProgramRow{"xqvmqtt", "/xqvmqtt.app/Contents/MacOS/xqvmqtt", "com.brellix.xqvmqtt",
                        "ACCEPTED 1 admin com.brellix.xqvmqtt"}),
    [](const ::testing::TestParamInfo<AgentProgramRow>& info) { return std::string(info.param.name); });

// Root's engine of a known key with a trusted signer; the same signed engine run by a plain user or an
// administrator is refused by the engine services on its account, before its signature is looked at.
TEST_F(EngineRowsTest, AnEngineOfAKnownKeyWithATrustedSignerReachesOnlyTheEngineServices) {
    const std::string engine = kEngines + "/knownkey/bin/engine";
    Install(engine, Signer::Maker);
    const auto accepted = Call(engine, "EngineSDKV1_0", Who::Root);
    ASSERT_FALSE(accepted.empty());
    EXPECT_EQ(accepted.front(), "ACCEPTED 1 admin com.brellix.engine knownkey") << Join(accepted);
    for (const Who who : {Who::User, Who::Admin}) {
        const auto refused = Call(engine, "EngineSDKV1_0", who);
        ASSERT_FALSE(refused.empty());
        EXPECT_EQ(refused.front(), kRowRefused) << Join(refused);
        EXPECT_TRUE(Has(refused, "does not have permission to call Engine Protocol from an account other than root"))
            << Join(refused);
        EXPECT_FALSE(Has(refused, "signature validation")) << Join(refused);
    }
    for (const char* service : {"XPCAgentCtl", "XPCUpdater"}) {
        const auto refused = Call(engine, service);
        ASSERT_FALSE(refused.empty());
        EXPECT_EQ(refused.front(), kRowRefused) << Join(refused) << service;
        EXPECT_TRUE(Has(refused, "(pid: ")) << service;
        EXPECT_TRUE(Has(refused,
                        "bundleId: com.brellix.engine) does not have permission to call Agent Protocol from " + engine))
            << service;
    }
}

// Engines the engine check refuses, each logging the step that decided.
struct EngineRefusalRow {
    const char* name;
    std::string path;
    Signer signer;
    std::string line;
};

class EngineRefusalTest : public EngineRowsTest, public ::testing::WithParamInterface<EngineRefusalRow> {};

TEST_P(EngineRefusalTest, LogsItsStep) {
    const auto& row = GetParam();
    Install(row.path, row.signer);
    const auto lines = Call(row.path, "EngineSDKV1_0", Who::Root);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), kRowRefused) << Join(lines);
    EXPECT_TRUE(Has(lines, row.line)) << Join(lines);
    EXPECT_TRUE(Has(lines, "bundleId: com.brellix.engine) is not a valid engine at " + row.path)) << Join(lines);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, EngineRefusalTest,
    ::testing::Values(
        EngineRefusalRow{"UntrustedSigner", kEngines + "/otherkey/engine", Signer::Maker,
                         "engine [com.brellix.engine/otherkey] signature validation failed for engine at " + kEngines +
                             "/otherkey/engine"},
        EngineRefusalRow{"OtherSigner", kEngines + "/knownkey/other", Signer::Other,
                         "other [com.brellix.engine/knownkey] signature validation failed for engine at " + kEngines +
                             "/knownkey/other"},
        EngineRefusalRow{
            "UnknownKey", kEngines + "/unknownkey/engine", Signer::Maker,
            "engine [com.brellix.engine/unknownkey] is not a known engine at " + kEngines + "/unknownkey/engine"},
        EngineRefusalRow{
            "NoManifestKey", kEngines + "/engine", Signer::Maker,
            "engine [com.brellix.engine] is not a valid engine (no manifest key) at " + kEngines + "/engine"}),
    [](const ::testing::TestParamInfo<EngineRefusalRow>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace engine_rows_tests
