// Runs the agent environment and the policy store from a test bundle, one command per stdin line
// (arguments separated by tabs); prints the outcome and every log line ("LOG <category> <line>"), then "END".
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/PolicyTestCommands.h"

static int runProgram() {
    bxtest::forwardLogLines(4, false);
    return bxtest::serveCommands(
        [](const std::string& command, const std::vector<std::string>& args) {
            if (!policytest::RunPolicyCommand(command, args)) bxtest::say("UNKNOWN " + command);
        },
        policytest::PolicyCommandFailure);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
