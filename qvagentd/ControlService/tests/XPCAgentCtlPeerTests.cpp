// The control protocol end to end: this test program publishes the daemon's services with the real serving
// class (as root, in a domain of its own), and a signed caller in the agent's bin folder calls it as root
// (an administrator) and as another user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/SignatureValidation/AgentTeamIdentifier.h"
#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/XPCSecuritySigningCache.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/Child.h"
#include "tests/support/CodeSigningPki.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MakerSigning.h"
#include "tests/support/Stranger.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBundle.h"
#include "tools/codesign/CodeSigner.h"

namespace {

namespace fs = std::filesystem;

class AgentCtlPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "publishing in the system domain needs root";
        signing_.install();
        // A folder of this test's own: parallel tests share the test configuration's bin folder.
        bin_ = fs::path(*bxtest::programContext().configuration().binFolder()) /
               ("agentctl-" + std::to_string(::getpid()));
        fs::create_directories(bin_);
        fs::permissions(bin_, fs::perms(0755));
        // The control service on a daemon core with the default services, the others refusing.
        PublishedFactories factories = PublishedFactories::refusing();
        const auto interface = AgentCtlProtocolInterface();
        factories.agentCtl = ServingFactory::of<AgentCtlProtocol, XPCAgentCtl>(
            [interface] { return interface; }, [core = core_] { return std::make_shared<XPCAgentCtl>(core); });
        publication_ = std::make_unique<EngineService>(publishedServiceTable(std::move(factories)),
                                                       std::make_shared<XPCSecuritySigningCache>(),
                                                       XPCSecurity::Installation::of(bxtest::programContext()));
        publication_->publishXPCListeners();
    }

    void TearDown() override {
        if (::geteuid() != 0) return;
        publication_.reset();
        ::unsetenv("BX_CODESIGN_ANCHORS_DIR");
        std::error_code ignored;
        fs::remove_all(bin_, ignored);
    }

    // The caller as the program of a bundle with that identifier, signed by the maker.
    fs::path Install(const std::string& name, const std::string& identifier) {
        const fs::path program = bin_ / (name + ".app") / "Contents" / "MacOS" / name;
        fs::create_directories(program.parent_path());
        bxtest::copyProgram(AGENTCTL_TEST_CALLER, program);
        std::ofstream(program.parent_path().parent_path() / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
            << "<key>CFBundleExecutable</key><string>" << name << "</string></dict></plist>\n";
        codesign::signFile(program.string(), identifier, signing_.maker.key, signing_.maker.chain);
        for (fs::path p = program; p != bin_.parent_path(); p = p.parent_path())
            fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        return program;
    }

    static std::string Service() {
        for (const auto& spec : EngineService::publishedServices())
            if (spec.serviceHandlerClass == "XPCAgentCtl")
                return EngineService::machServiceName(spec.serviceInfo,
                                                      bxtest::programContext().configuration().manufacturerID());
        return "";
    }

    std::string Call(const fs::path& caller, const std::string& method, uid_t uid = 0) {
        auto launch = bxtest::Launch::program(caller.string(), {Service(), method});
        if (uid != 0) launch.as(uid);
        const auto result = bxtest::run(launch);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out.substr(0, result.out.find('\n'));
    }

    bxtest::MakerSigning signing_{"agentctl-peers"};
    fs::path bin_;
    std::shared_ptr<qvagentd::qvagentd> core_ = std::make_shared<qvagentd::qvagentd>(bxtest::withDownloadDoubles());
    std::unique_ptr<EngineService> publication_;
};

TEST_F(AgentCtlPeerTest, TheControlToolIsServedAndGatedByWhoRunsIt) {
    const fs::path tool = Install("qvagentctl", "com.brellix.qvagentctl");
    EXPECT_EQ(Call(tool, "status").rfind("STATUS 0 ", 0), 0u);
    EXPECT_EQ(Call(tool, "topics"), "TOPICS 9");
    // Root is an administrator: the gate lets it through to the handler.
    EXPECT_NE(Call(tool, "reset"), "STATUS 1 Operation not permitted. Password reset requires Admin privileges.");
    if (!bxtest::canDropToStranger()) return;
    EXPECT_EQ(Call(tool, "reset", bxtest::strangerUid()),
              "STATUS 1 Operation not permitted. Password reset requires Admin privileges.");
    EXPECT_EQ(Call(tool, "topics", bxtest::strangerUid()), "TOPICS 9");
}

TEST_F(AgentCtlPeerTest, AMakerProgramOffTheAllowListCannotConnect) {
    const fs::path updater = Install("qvagentupdater", "com.brellix.qvagentupdater");
    EXPECT_EQ(Call(updater, "status"), "REFUSED 4099");
}

}  // namespace
