// Collects the agent-state document in a test bundle with the secure store service, beside the policy test
// client's commands: "state [<topic> ...]" (the JSON text on one line after "JSON "), "stateparts [<topic>
// ...]" (the same with a platform part that has none of the core's parts) and
// "window <start> <end>" (a maintenance window period stored as the scheduler stores it; round-trip times).
#include <nlohmann/json.hpp>

#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/PolicyTestCommands.h"

namespace {

using bxtest::say;

// The daemon's platform part without a core object: the records of a core without the parts.
class WithoutParts final : public ak::AgentState::Impl {
public:
    void AddAgentStatePlatformValues(const std::string&, ak::AgentState::AgentState&) override {}
    ak::AgentState::RebootControlState GetRebootControlState() const override {
        return ak::AgentState::RebootControlWithoutLocks();
    }
    ak::AgentState::ResultQueues GetResultQueues() const override { return ak::AgentState::NoResultQueues(); }
    ak::AgentState::SchedulerState GetSchedulerState() const override { return {}; }
    ak::AgentState::RebootControlState GetRebootControlStateFrom(const PolicySource& policy) const override {
        return ak::AgentState::RebootControlWithoutLocks(ak::AgentState::RebootSettingsOf(policy));
    }
};

void run(const std::string& command, const std::vector<std::string>& args) {
    if (command == "state" || command == "stateparts") {
        WithoutParts parts;
        say("JSON " +
            nlohmann::json::parse(ak::AgentState::GetAgentStateAsJson(args, command == "state" ? nullptr : &parts))
                .dump());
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
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
