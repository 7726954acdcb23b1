// The built control tool, signed by the maker, against the daemon's control service published in a domain
// of the test's own: the peer check admits it by its identifier, and the administrator gate answers
// another user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Frameworks/Log/Log.h"
#include "Mac/Common/IPC/AgentCtlProtocol.h"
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

class AgentCtlServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "publishing in the system domain needs root";
        signing_.install();
        // A folder of this test's own: parallel tests share the test configuration's areas.
        engines_ = fs::path(bxtest::programContext().configuration().enginesFolder()->path()) /
                   ("agentctl-" + std::to_string(::getpid()));
        fs::create_directories(engines_);
        // The control service alone, on a daemon core with the default services.
        const auto interface = AgentCtlProtocolInterface();
        PublishedFactories factories = PublishedFactories::refusing();
        factories.agentCtl = ServingFactory::of<AgentCtlProtocol, XPCAgentCtl>(
            [interface] { return interface; }, [core = core_] { return std::make_shared<XPCAgentCtl>(core); });
        std::vector<EngineServiceSpec> published;
        for (auto& spec : publishedServiceTable(std::move(factories)))
            if (spec.serviceHandlerClass == "XPCAgentCtl") published.push_back(std::move(spec));
        publication_ = std::make_unique<EngineService>(published, std::make_shared<XPCSecuritySigningCache>(),
                                                       XPCSecurity::Installation::of(bxtest::programContext()));
        publication_->publishXPCListeners();
    }

    void TearDown() override {
        if (::geteuid() != 0) return;
        publication_.reset();
        ::unsetenv("BX_CODESIGN_ANCHORS_DIR");
        std::error_code ignored;
        fs::remove_all(engines_, ignored);
    }

    // The built tool, copied and signed with `identifier`.
    fs::path install(const std::string& identifier) {
        const fs::path program = engines_ / identifier / "qvagentctl";
        fs::create_directories(program.parent_path());
        bxtest::copyProgram(QVAGENTCTL_PROGRAM, program);
        std::ofstream(program.parent_path() / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
            << "<key>CFBundleExecutable</key><string>qvagentctl</string></dict></plist>\n";
        codesign::signFile(program.string(), identifier, signing_.maker.key, signing_.maker.chain);
        return program;
    }

    static bxtest::Result run(const fs::path& tool, std::vector<std::string> arguments, uid_t uid,
                              const std::string& input = {}) {
        auto launch = bxtest::Launch::program(tool.string(), std::move(arguments));
        launch.captureErrors = true;
        if (uid != 0) launch.as(uid);
        return bxtest::run(launch, input);
    }

    bxtest::MakerSigning signing_{"agentctlservice"};
    fs::path engines_;
    std::shared_ptr<qvagentd::qvagentd> core_ = std::make_shared<qvagentd::qvagentd>(bxtest::withDownloadDoubles());
    std::unique_ptr<EngineService> publication_;
};

}  // namespace

TEST_F(AgentCtlServiceTest, AnotherUserGetsTheAdministratorRefusals) {
    const auto tool = install("com.brellix.qvagentctl");
    const uid_t user = bxtest::strangerUid();
    const std::string secret = "cookie-" + std::to_string(::getpid()) + "-secret";
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {{"uninstall"}, "Uninstall failed: Calling application does not have admin privileges\n"},
        {{"reset-password"}, "Operation not permitted. Password reset requires Admin privileges.\n"},
        {{"register", "--baseurl", "https://console.example", "--cookie", "-"},
         "Operation not permitted. Agent registration requires Admin privileges.\n"},
    };
    for (const auto& c : cases) {
        // The cookie comes from standard input.
        const auto result = run(tool, c.arguments, user, secret + "\n");
        EXPECT_EQ(result.out, c.out) << c.arguments.front() << ": " << result.err;
        EXPECT_EQ(result.status, 1) << c.arguments.front();
    }
    // The secret reached no log record (the daemon's side logs here too).
    const fs::path store = oslog::Store::shared().folder();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(store, ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
    }
}

TEST_F(AgentCtlServiceTest, AProgramWithAnotherIdentifierIsRefusedAndExitsOne) {
    const auto tool = install("com.brellix.qvagentupdater");
    const auto result = run(tool, {"uninstall"}, bxtest::strangerUid());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Error Domain=NSCocoaErrorDomain Code=4099"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}
