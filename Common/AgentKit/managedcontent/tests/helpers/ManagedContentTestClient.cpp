// Reads the managed content settings of the policy committed in a test bundle, one command per stdin line
// (fields separated by tabs): the policy test client's commands, and
//   settings          → "SETTINGS <policy id or -> <version> <max MiB> <percent>" or "NONE"
//   source <id>       → "SOURCE <type text> <uri> <time to live> <time to delete> <header count>" or "NONE"
//   details <name>    → "DETAILS <time to delete> <time to live>" or "NONE"
//   authtoken         → "TOKEN <length>" or "THROW <code as 8 hex digits> <message>"
//   request <cache folder> <id>   the manager with the policy's settings and tokens, over a transport that
//                     fails every download ("no transport here"): "RESULT <state> <managed|unmanaged>" or
//                     "ERROR <kind> <code as 8 hex digits> <message>"
#include <cstdio>

#include "Common/AgentKit/managedcontent/AgentManagedContent.h"
#include "Common/AgentKit/managedcontent/ManagedContentSettings.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/PolicyTestCommands.h"

namespace {

using bxtest::say;

std::string Hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", code);
    return text;
}

class NoTransport final : public ak::ManagedContent::CManagedContentDownloadImpl {
public:
    explicit NoTransport(std::string folder) : m_folder(std::move(folder)) {}
    ak::ManagedContent::HttpContentDownloadResult DownloadContentFileFromHTTPServer(const pk::CUrl&,
                                                                                    const pk::web::HttpHeaders&,
                                                                                    const std::string&) override {
        return ak::ManagedContent::HttpContentDownloadResult::FromError(0x80004005, "no transport here");
    }
    ak::ManagedContent::AzureBlobContentDownloadResult DownloadContentFileFromAzureBlobStorage(
        const pk::CUrl&, const pk::web::HttpHeaders&, const qvstd::optional<std::string>&,
        const std::string&) override {
        return ak::ManagedContent::AzureBlobContentDownloadResult::FromError(0x80004005, "no transport here");
    }
    bool ShouldTraceCacheAccess() const override { return false; }
    int64_t GetCacheRequestTimeout() const override { return 10 * pk::CUtcDateTime::TicksPerSecond; }
    qvstd::optional<std::string> GetCustomCacheFolderPath() const override { return m_folder; }

private:
    std::string m_folder;
};

void run(const std::string& command, const std::vector<std::string>& args) {
    const ak::ManagedContent::StandardConfigProvider config;
    if (command == "settings") {
        const auto settings = config.GetSettings();
        if (!settings) return say("NONE");
        const auto id = settings->GetPolicyId();
        say("SETTINGS " + (id ? id->ToString('D') : std::string("-")) + " " + std::to_string(settings->policyVersion) +
            " " + std::to_string(settings->maxCacheSizeMB) + " " + std::to_string(settings->minimumPercentDiskFree));
    } else if (command == "source") {
        const auto source = config.ReadContentSource(pk::CGuid(args.at(0)));
        if (!source) return say("NONE");
        say(std::string("SOURCE ") + ak::policy::ToString(source->type) + " " + source->uri.ToString() + " " +
            std::to_string(source->timeToLive) + " " + std::to_string(source->timeToDelete) + " " +
            std::to_string(source->headers.size()));
    } else if (command == "details") {
        const ak::ManagedContent::CItemCachePolicyProvider provider(&config);
        const auto details = provider.GetDetailsForItem(args.at(0));
        if (!details) return say("NONE");
        say("DETAILS " + std::to_string(details->timeToDelete) + " " + std::to_string(details->timeToLive));
    } else if (command == "authtoken") {
        try {
            say("TOKEN " + std::to_string(ak::ManagedContent::GetAuthToken().size()));
        } catch (const pk::CException& e) {
            say("THROW " + Hex(static_cast<uint32_t>(e.GetErrorCode())) + " " + e.GetErrorMessage());
        }
    } else if (command == "request") {
        ak::ManagedContent::CAgentManagedContent manager(std::make_unique<NoTransport>(args.at(0)));
        const auto r = manager.DownloadContentFile(pk::CGuid(args.at(1)));
        if (r.errorDetails)
            return say("ERROR " + std::to_string(r.errorDetails->errorKind) + " " +
                       Hex(r.errorDetails->platformErrorCode) + " " + r.errorDetails->message);
        say("RESULT " + std::to_string(static_cast<int>(r.state)) + " " + (r.managedFile ? "managed" : "unmanaged"));
    } else if (!policytest::RunPolicyCommand(command, args)) {
        say("UNKNOWN " + command);
    }
}

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(4, false);
    return bxtest::serveCommands(run, policytest::PolicyCommandFailure);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
