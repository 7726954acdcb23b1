// The cached model: when there is a policy, how long a model is kept, one build under many callers; and
// what reads the cached model: the manifest path and the log manager's level.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/support/PolicyContainerTest.h"
#include "tools/bxpackage/OpcWriter.h"
#include "tools/bxpackage/SigningIdentity.h"
#include "tools/bxpackage/ZipWriter.h"

namespace {

using namespace policytest;

constexpr const char* kEngine = "11111111-2222-3333-4444-555555555555";

class PolicyCacheTest : public PolicyContainerTest {
protected:
    // A policy told apart by its name.
    static Parts Named(const std::string& name, const std::string& engines = "") {
        Parts parts = MandatoryParts(engines);
        parts["policyInformation.xml"] = BytesOf("<policy ver=\"1\" name=\"" + name + "\"/>");
        return parts;
    }
    // The policy's name in the model's lines.
    static std::string NameOf(const std::vector<std::string>& results) {
        for (const auto& line : results) {
            const auto fields = Fields(line);
            if (fields.size() > 3 && fields[0] == "INFO") return fields[3];
        }
        return "<none>";
    }
};

TEST_F(PolicyCacheTest, WithoutAConsoleCertificateThereIsNoPolicy) {
    Commit(Named("First"));
    ASSERT_EQ(Result("haspolicy"), "YES");
    Run("delete\tCertificate-Console");
    const auto lines = Run("haspolicy");
    EXPECT_EQ(Results("haspolicy"), std::vector<std::string>{"NO"});
    EXPECT_TRUE(Logged(lines, "Error accessing certificate in CPolicyStore::HasPolicy()"));
}

TEST_F(PolicyCacheTest, WithoutACommittedContainerThereIsNoPolicy) {
    const auto lines = Run("haspolicy");
    EXPECT_EQ(Results("haspolicy"), std::vector<std::string>{"NO"});
    EXPECT_TRUE(Logged(lines, "static bool ak::policy::CPolicyStore::HasPolicy(): No policy path"));
    EXPECT_EQ(Result("policy").rfind("THROW InvalidOperation Container '", 0), 0u);
}

// HasPolicy reads the console certificate once and judges the committed container, in either format, by
// that one: a container the current console did not sign is no policy, though its model stays cached.
TEST_F(PolicyCacheTest, HasPolicyJudgesTheContainerByTheConsoleCertificateItRead) {
    const Signer other = MakeSigner(m_root, "Other", 51, {0x43});
    const auto legacy = [&](const Parts& parts) {
        const bxpackage::SigningIdentity identity(m_console.keyPath, m_console.chainPath);
        const std::string path = (m_root / ("legacy-" + std::to_string(++m_containers) + ".zip")).string();
        bxpackage::WriteZip(path, bxpackage::BuildOpcEntries(parts, identity, bxpackage::OpcWriteOptions{}));
        return path;
    };
    struct Case {
        const char* name;
        bool legacy;
    };
    for (const Case& c : {Case{"signed versioned container", false}, Case{"legacy OPC package", true}}) {
        ASSERT_EQ(Result("setconsole\t" + Base64Of(m_console.certificate)), "") << c.name;
        ASSERT_EQ(Result("setpolicy\t" + (c.legacy ? legacy(Named("First")) : Container(Named("First")))), "YES")
            << c.name;
        Run("clearcache");
        EXPECT_EQ(Result("haspolicy"), "YES") << c.name;

        ASSERT_EQ(Result("setconsole\t" + Base64Of(other.certificate)), "") << c.name;
        const auto lines = Run("haspolicy");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "NO"), lines.end()) << c.name;
        EXPECT_TRUE(Logged(lines, "Invalid container: ")) << c.name;
        EXPECT_EQ(NameOf(Results("policy")), "First") << c.name;

        // The console's own certificate back: the same file is a policy again.
        ASSERT_EQ(Result("setconsole\t" + Base64Of(m_console.certificate)), "") << c.name;
        EXPECT_EQ(Result("haspolicy"), "YES") << c.name;
    }
}

TEST_F(PolicyCacheTest, TheContainerIsValidatedAtEveryCallWhileTheModelStaysCached) {
    Commit(Named("First"));
    ASSERT_EQ(Result("haspolicy"), "YES");
    // The committed file replaced behind the store's back: no longer a policy, though the model is cached.
    std::filesystem::remove(m_data / "Policy.zip");
    std::ofstream(m_data / "Policy.zip") << "not a container";
    const auto lines = Run("haspolicy");
    EXPECT_EQ(Results("haspolicy"), std::vector<std::string>{"NO"});
    EXPECT_TRUE(Logged(lines, "Invalid container: "));
    EXPECT_EQ(NameOf(Results("policy")), "First");
}

TEST_F(PolicyCacheTest, TheModelIsKeptUntilTheCacheIsClearedAndAHolderKeepsItsOwn) {
    Commit(Named("First"));
    Run("holdpolicy");
    ASSERT_EQ(Result("setpolicy\t" + Container(Named("Second"))), "YES");
    EXPECT_EQ(NameOf(Results("policy")), "First");
    EXPECT_EQ(Result("haspolicy"), "YES");
    EXPECT_EQ(NameOf(Results("policy")), "First");
    EXPECT_EQ(Result("isheld"), "YES");

    Run("clearcache");
    EXPECT_EQ(NameOf(Results("policy")), "Second");
    EXPECT_EQ(Result("isheld"), "NO");
    EXPECT_EQ(NameOf(Results("heldpolicy")), "First");
}

TEST_F(PolicyCacheTest, ManyCallersOnAnEmptyCacheGetOneModelBuiltOnce) {
    // Every read of "engines.xml" warns once for an engine without a signer rule: one line, one build.
    Commit(Named("First", EngineXml(kEngine, "inventory")));
    const auto lines = Run("race\t16");
    EXPECT_EQ(Results("race\t16"), std::vector<std::string>{"SAME"});
    EXPECT_EQ(CountLogged(lines, "has no signer rule"), 1u);
    // Cached: further callers build nothing.
    EXPECT_EQ(CountLogged(Run("race\t16"), "has no signer rule"), 0u);
}

// Check-in rebuilds the model of the same policy again and again: the warning comes when a policy brings an
// engine without a signer rule, not at every build (the daemon's log would repeat it every check-in).
TEST_F(PolicyCacheTest, AnEngineWithoutSignerRuleIsWarnedOfOncePerPolicyThatBringsIt) {
    constexpr const char* kOther = "66666666-7777-8888-9999-000000000000";
    const std::string warningA =
        std::string("Engine ") + kEngine + " ('inventory') has no signer rule: programs of any signer are trusted.";
    const std::string warningB =
        std::string("Engine ") + kOther + " ('patch') has no signer rule: programs of any signer are trusted.";
    const auto countAfter = [&](const std::string& warning, const std::vector<std::string>& commands) {
        std::size_t count = 0;
        for (const auto& command : commands) count += CountLogged(Run(command), warning);
        return count;
    };
    Commit(Named("First", EngineXml(kEngine, "inventory")));
    EXPECT_EQ(countAfter(warningA, {"haspolicy"}), 1u);
    // The same policy, rebuilt and committed anew as a check-in does.
    EXPECT_EQ(countAfter(warningA, {"clearcache", "haspolicy", "clearcache", "haspolicy"}), 0u);
    ASSERT_EQ(Result("setpolicy\t" + Container(Named("First", EngineXml(kEngine, "inventory")))), "YES");
    EXPECT_EQ(countAfter(warningA, {"clearcache", "haspolicy"}), 0u);
    // A policy that adds another such engine: that one is told.
    ASSERT_EQ(Result("setpolicy\t" +
                     Container(Named("Second", EngineXml(kEngine, "inventory") + EngineXml(kOther, "patch")))),
              "YES");
    Run("clearcache");
    const auto built = Run("haspolicy");
    EXPECT_EQ(CountLogged(built, warningB), 1u);
    EXPECT_EQ(CountLogged(built, warningA), 0u);
    // One without it, then the first again: it is brought anew and told again.
    ASSERT_EQ(Result("setpolicy\t" + Container(Named("Third"))), "YES");
    EXPECT_EQ(countAfter(warningA, {"clearcache", "haspolicy"}), 0u);
    ASSERT_EQ(Result("setpolicy\t" + Container(Named("First", EngineXml(kEngine, "inventory")))), "YES");
    EXPECT_EQ(countAfter(warningA, {"clearcache", "haspolicy"}), 1u);
}

TEST_F(PolicyCacheTest, ConcurrentCallersOfABrokenPolicyAllFailAndNothingIsCached) {
    Parts parts = Named("Broken");
    parts["engines.xml"] = BytesOf("<engines><engine></engines>");
    Commit(parts);
    const auto results = Results("race\t8");
    ASSERT_EQ(results.size(), 9u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(results[i].rfind("FAILED ", 0), 0u) << results[i];
    EXPECT_EQ(results.back(), "DIFFERENT");
    ASSERT_EQ(Result("setpolicy\t" + Container(Named("Fixed"))), "YES");
    EXPECT_EQ(NameOf(Results("policy")), "Fixed");
}

TEST_F(PolicyCacheTest, TheManifestPathFollowsThePolicysManifestUrl) {
    EXPECT_EQ(Result("manifestpath"), "PATH " + (m_data / "protect.manifest.zip").string());
    struct Case {
        const char* communications;
        const char* file;
    };
    for (const Case& c :
         {Case{"<agentCommunications manifestUri=\"https://dl.example.com/a/manifest.svc\">"
               "<manifestSettings uri=\"https://dl.example.com/content/pkg.manifest.cab\"/></agentCommunications>",
               "pkg.manifest.zip"},
          Case{"<agentCommunications manifestUri=\"https://dl.example.com/a/manifest.svc\"/>", "manifest.zip"},
          Case{"<agentCommunications manifestUri=\"https://dl.example.com/a/b/..%2F..%2Fescape.svc?x=1\"/>",
               "escape.zip"}}) {
        Commit(MandatoryParts("", "", c.communications));
        EXPECT_EQ(Result("manifestpath"), "PATH " + (m_data / c.file).string()) << c.communications;
    }
    std::filesystem::remove(m_data / "Policy.zip");
    EXPECT_EQ(Result("manifestpath"), "PATH " + (m_data / "protect.manifest.zip").string());
}

TEST_F(PolicyCacheTest, TheLogManagerFollowsThePolicysLevel) {
    EXPECT_EQ(Result("loglevel"), "LEVEL verbose verbose policy");
    Commit(MandatoryParts("", "loggingLevel=\"Errors\""));
    EXPECT_EQ(Result("loglevel"), "LEVEL errors errors policy");
    std::filesystem::remove(m_data / "Policy.zip");
    EXPECT_EQ(Result("loglevel"), "LEVEL verbose verbose policy");
    Commit(MandatoryParts("", "loggingLevel=\"Verbose\""));
    EXPECT_EQ(Result("loglevel"), "LEVEL verbose verbose policy");
    Commit(MandatoryParts("", "loggingLevel=\"Normal\""));
    EXPECT_EQ(Result("loglevel"), "LEVEL normal normal policy");
}

}  // namespace
