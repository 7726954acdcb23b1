// The daemon side of the peer checks in an installed agent (bxtest::InstalledAgent), run there as root in a
// test bundle (for the secure store the policy store reads): it plays the daemon of the installation of the
// manufacturer id in argv[1], registers the test serving classes and the temporary signer entries
// ("knownkey" trusts the common name in argv[2]), publishes the services and then, per stdin line
// (tab-separated):
//   install <path> <identifier> <signed|unsigned|changed> <key file> <chain file>
//                                          copies the peer program there (with an Info.plist) and signs it
//   call <path> <class name> <uid>         runs the peer as that user
// and answers the peer's output and every peer-check log line ("LOG <line>"), then "END".
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "Common/AgentKit/policy/EngineSignerInfo.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/tests/PeerTestProtocol.h"
#include "qvagentd/Publication/tests/helpers/PeerPatch.h"
#include "tests/support/Child.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TestBundle.h"
#include "tools/codesign/CodeSigner.h"

namespace {

namespace fs = std::filesystem;

class TestServing : public PeerTestProtocol, public XPCSecurityProtocol {
public:
    std::shared_ptr<const XPCSecurity> security() const override {
        std::lock_guard hold(m_lock);
        return m_security;
    }
    void setSecurity(std::shared_ptr<const XPCSecurity> security) override {
        std::lock_guard hold(m_lock);
        m_security = std::move(security);
    }
    void whoIsCalling(Reply reply) override {
        const auto record = security();
        reply(record->callType(), record->isAdmin(), record->endpointIdentifier(),
              record->engineManifestKey().value_or(""));
    }

private:
    mutable std::mutex m_lock;
    std::shared_ptr<const XPCSecurity> m_security;
};

std::mutex s_linesLock;
std::vector<std::string> s_lines;

void writePlist(const fs::path& file, const std::string& identifier, const std::string& executable) {
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
                        << "<key>CFBundleExecutable</key><string>" << executable << "</string></dict></plist>\n";
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(text);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

int runDaemon(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string manufacturer = argv[1];
    const fs::path agent = "/usr/local/" + manufacturer + "/BrellixAgent";
    if (!fs::exists(agent / "Config.plist")) return 66;  // the installed agent writes it
    // The program this one plays: its context, made first, lives until the process ends.
    static AgentContext played({.programPath = (agent / "bin/qvagentd.app/Contents/MacOS/qvagentd").string()});
    bxtest::programContext().log().setCustomLoggingFacility([](std::uint8_t, std::optional<std::string_view>,
                                                               std::optional<std::string_view> category,
                                                               std::string_view message) {
        if (!category || *category != "XPCListeners") return;
        std::lock_guard hold(s_linesLock);
        s_lines.emplace_back(message);
    });

    ak::policy::CSignerInfo known;
    known.trustAnySigner = false;
    known.subjects = {argv[2]};
    ak::policy::CSignerInfo nobody;
    nobody.trustAnySigner = false;
    nobody.subjects = {"Nobody We Know"};
    ak::policy::EngineSignerInfo::RegisterTemporarySignerInfos({{"knownkey", known}, {"otherkey", nobody}});
    // The first look-up starts the secure store the policy store asks: done before serving, so that no
    // peer's check waits for a service to start.
    if (!ak::policy::EngineSignerInfo::GetSignerInfoForEngine("knownkey")) return 70;
    PublishedFactories factories = PublishedFactories::refusing();
    for (ServingFactory* factory : {&factories.agentCtl, &factories.updater, &factories.engineSDKV1_0})
        *factory = ServingFactory::of<PeerTestProtocol, TestServing>(PeerTestProtocolInterface,
                                                                     [] { return std::make_shared<TestServing>(); });
    EngineService publication(publishedServiceTable(std::move(factories)), std::make_shared<XPCSecuritySigningCache>(),
                              XPCSecurity::Installation::of(bxtest::programContext()));
    publication.publishXPCListeners();

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto fields = split(line);
        if (fields.size() == 6 && fields[0] == "install") {
            const fs::path path = fields[1];
            fs::create_directories(path.parent_path());
            bxtest::copyProgram(PEER_TEST_CALLER, path);
            // A program in "<bundle>/Contents/MacOS" takes its identity from the bundle's Info.plist.
            const bool bundled = path.parent_path().filename() == "MacOS";
            writePlist((bundled ? path.parent_path().parent_path() : path.parent_path()) / "Info.plist", fields[2],
                       path.filename().string());
            if (fields[3] != "unsigned") codesign::signFile(path.string(), fields[2], fields[4], fields[5]);
            if (fields[3] == "changed" && !peertest::changeAfterSigning(path))
                std::cout << "cannot change " << path.string() << "\n";
        } else if (fields.size() == 4 && fields[0] == "call") {
            std::string service;
            for (const auto& spec : EngineService::publishedServices())
                if (spec.serviceHandlerClass == fields[2])
                    service = EngineService::machServiceName(spec.serviceInfo,
                                                             bxtest::programContext().configuration().manufacturerID());
            {
                std::lock_guard hold(s_linesLock);
                s_lines.clear();
            }
            auto launch = bxtest::Launch::program(fields[1], {service});
            if (const uid_t uid = static_cast<uid_t>(std::stoul(fields[3])); uid != 0) launch.as(uid);
            const auto result = bxtest::run(launch);
            std::cout << result.out;
            std::lock_guard hold(s_linesLock);
            for (const auto& logged : s_lines) std::cout << "LOG " << logged << "\n";
        }
        std::cout << "END" << std::endl;
    }
    publication.removeSDKs();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runDaemon(argc, argv));
}
