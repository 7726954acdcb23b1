// Collects the agent-state document in a test bundle with the secure store service, beside the policy test
// client's commands: "state [<topic> ...]" (the JSON text on one line after "JSON ") and
// "window <start> <end>" (a maintenance window period stored as the scheduler stores it; round-trip times).
#include <nlohmann/json.hpp>

#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Frameworks/Program/Program.h"
#include "tests/support/LineClient.h"
#include "tests/support/PolicyTestCommands.h"

namespace {

using bxtest::say;

void run(const std::string& command, const std::vector<std::string>& args) {
    if (command == "state") {
        say("JSON " + nlohmann::json::parse(ak::AgentState::GetAgentStateAsJson(args, nullptr)).dump());
    } else if (command == "window") {
        ak::MaintenanceWindowStore::SetStartStopPeriod(pk::CUtcDateTime::FromRoundTripString(args.at(0)),
                                                       pk::CUtcDateTime::FromRoundTripString(args.at(1)));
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
