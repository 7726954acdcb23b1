// The engine rows of the peer checks, in an installed layout: a daemon program (peer_test_daemon) runs as
// root in a test bundle with the secure store double and a private /usr/local, plays the installation of
// a test manufacturer, and judges engine programs in its engines folder run as another user. Without a
// policy, the signer information comes from temporary entries: "knownkey" trusts the maker's common name,
// "otherkey" a name no certificate carries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "Mac/Common/SignatureValidation/AgentTeamIdentifier.h"
#include "tests/support/Child.h"
#include "tests/support/CodeSigningPki.h"
#include "tests/support/Stranger.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBundle.h"

namespace {

namespace fs = std::filesystem;
using bxtest::TestCertificate;

constexpr const char* kManufacturer = "com.brellix.peertest";
constexpr const char* kMaker = "Maker Test Developer";
// The first folder below this path is the engine's manifest key: Engines/knownkey/bin/engine has
// the key knownkey, while Engines/engine has none.
const std::string kEngines = std::string("/usr/local/") + kManufacturer + "/BrellixAgent/Engines";

class EngineRowsTest : public ::testing::Test {
protected:
    // Both developer certificates come from the same root and carry the same team identifier. They
    // differ in the common name alone, so a refusal of m_other can only come from the name check.
    EngineRowsTest()
        : m_root({"Maker Test Root", "Brellix", "", ""}, nullptr, true),
          m_leaf({kMaker, "Brellix", std::string(kAgentTeamIdentifier), std::string(kAgentTeamIdentifier)}, &m_root,
                 false),
          m_other({"Other Developer", "Brellix", std::string(kAgentTeamIdentifier), std::string(kAgentTeamIdentifier)},
                  &m_root, false) {}

    void SetUp() override {
        // A skip here still runs TearDown, with m_daemon null.
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon side publishes in the system domain as root";
        m_bundle = std::make_unique<bxtest::TestBundle>(PEER_TEST_DAEMON, "qvagentd");
        // Mode 0755 on the bundle root lets the other user who runs the engines reach files below
        // it.
        const fs::path root = m_bundle->root();
        ::chmod(root.c_str(), 0755);
        bxtest::writeAnchors(root / "anchors", {&m_root});
        m_maker = bxtest::writeSigningFiles(root, "maker", m_leaf, {&m_root});
        m_otherFiles = bxtest::writeSigningFiles(root, "other", m_other, {&m_root});
        // The maker's common name is passed to the daemon, which needs it for the name that
        // knownkey trusts. The anchors and preferences folders must be set before the Child is
        // built from this launch.
        auto launch = m_bundle->launch({kManufacturer, kMaker});
        launch.installedAgent = true;
        launch.set("BX_CODESIGN_ANCHORS_DIR", (root / "anchors").string())
            .set("BX_PREFERENCES_DIR", (root / "prefs").string());
        m_daemon = std::make_unique<bxtest::Child>(launch);
    }

    // Closing the input has to come before the wait. The exit code is checked as well, so a daemon
    // that dies late fails the test even if its answers were right.
    void TearDown() override {
        if (!m_daemon) return;
        m_daemon->closeInput();
        EXPECT_EQ(m_daemon->wait(), 0);
    }

    // The command is one line of tab-separated fields, so no path may contain a tab. An empty
    // answer means success. A failed assertion leaves only this helper, and the calling test goes
    // on.
    void Install(const std::string& path, const bxtest::SigningFiles& signer,
                 const std::string& identifier = "com.brellix.engine") {
        const auto answer =
            m_daemon->command("install\t" + path + "\t" + identifier + "\t" + signer.key + "\t" + signer.chain);
        ASSERT_TRUE(answer.empty()) << answer.front();
    }

    // The peer's answer (without its last field for a refusal's code) and whether a log line holds `text`.
    std::vector<std::string> Call(const std::string& path, const std::string& className) {
        // The last field is the user id the engine program runs under, different from the daemon's
        // root.
        return m_daemon->command("call\t" + path + "\t" + className + "\t" + std::to_string(bxtest::strangerUid()));
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    // The root is declared first because the other two certificates are built with its address.
    TestCertificate m_root, m_leaf, m_other;
    std::unique_ptr<bxtest::TestBundle> m_bundle;
    bxtest::SigningFiles m_maker, m_otherFiles;
    std::unique_ptr<bxtest::Child> m_daemon;
};

TEST_F(EngineRowsTest, AnEngineOfAKnownKeyWithATrustedSignerReachesOnlyTheEngineServices) {
    const std::string engine = kEngines + "/knownkey/bin/engine";
    Install(engine, m_maker);
    const auto accepted = Call(engine, "EngineSDKV1_0");
    ASSERT_FALSE(accepted.empty());
    // The binary lies one level deeper, in bin, yet the key reported is knownkey, the folder
    // directly below Engines.
    EXPECT_EQ(accepted.front(), "ACCEPTED 2 user com.brellix.engine knownkey");
    for (const char* service : {"XPCAgentCtl", "XPCUpdater"}) {
        const auto refused = Call(engine, service);
        ASSERT_FALSE(refused.empty());
        EXPECT_EQ(refused.front(), "REFUSED 4099") << service;
        EXPECT_TRUE(Has(refused, "(pid: ")) << service;
        // The same engine and signer were accepted just above, so this refusal depends on the
        // service called and not on the signature.
        EXPECT_TRUE(Has(refused,
                        "bundleId: com.brellix.engine) does not have permission to call Agent Protocol from " + engine))
            << service;
    }
}

// Each case breaks one condition and expects two log lines: one naming the failed step and a
// general one with the bundle id and path.
TEST_F(EngineRowsTest, EachEngineRefusalLogsItsStep) {
    struct Case {
        std::string path;
        bool otherSigner;
        std::string line;
    };
    // The first case has the right maker but a key that trusts another name; the second has the
    // right key but the other signer. The third folder has no entry at all. The fourth lies
    // directly in Engines, so its label lacks the part after the slash. Each line starts with the
    // program's file name, hence "other" in the second.
    const Case cases[] = {
        {kEngines + "/otherkey/engine", false,
         "engine [com.brellix.engine/otherkey] signature validation failed for engine at " + kEngines +
             "/otherkey/engine"},
        {kEngines + "/knownkey/other", true,
         "other [com.brellix.engine/knownkey] signature validation failed for engine at " + kEngines +
             "/knownkey/other"},
        {kEngines + "/unknownkey/engine", false,
         "engine [com.brellix.engine/unknownkey] is not a known engine at " + kEngines + "/unknownkey/engine"},
        {kEngines + "/engine", false,
         "engine [com.brellix.engine] is not a valid engine (no manifest key) at " + kEngines + "/engine"},
    };
    // All cases run against the same daemon, each at its own path, and the trace names the path
    // that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Install(c.path, c.otherSigner ? m_otherFiles : m_maker);
        const auto lines = Call(c.path, "EngineSDKV1_0");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "REFUSED 4099");
        EXPECT_TRUE(Has(lines, c.line));
        EXPECT_TRUE(Has(lines, "bundleId: com.brellix.engine) is not a valid engine at " + c.path));
    }
}

}  // namespace
