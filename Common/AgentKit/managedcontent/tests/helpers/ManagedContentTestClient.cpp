// Reads the managed content settings of the policy committed in a test bundle, one command per stdin line
// (fields separated by tabs): the policy test client's commands, and
//   settings          → "SETTINGS <policy id or -> <version> <max MiB> <percent>" or "NONE"
//   source <id>       → "SOURCE <type text> <uri> <time to live> <time to delete> <header count>" or "NONE"
//   details <name>    → "DETAILS <time to delete> <time to live>" or "NONE"
#include "Common/AgentKit/managedcontent/ManagedContentSettings.h"
#include "Frameworks/Program/Program.h"
#include "tests/support/LineClient.h"
#include "tests/support/PolicyTestCommands.h"

namespace {

using bxtest::say;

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
    program.exit(runProgram());
}
