// Adds and reads telemetry events through the data manager in a test bundle, on the agent's own telemetry
// file, one command per stdin line (fields separated by tabs), beside the policy test client's commands:
// "add <name>", "read" (the names read, destructively) and "stored" (the lines of the file, or "none").
#include <fstream>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/AgentKit/TelemetryDataManager.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Telemetry/TelemetryQueue.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/PolicyTestCommands.h"

namespace {

using bxtest::say;

void run(const std::string& command, const std::vector<std::string>& args) {
    if (command == "add") {
        ak::diagnostics::CTelemetryDataManager::AddEvent(ak::diagnostics::CAppInsightsEvent(args.at(0)));
    } else if (command == "read") {
        std::string line = "EVENTS";
        for (const auto& event : ak::diagnostics::CTelemetryDataManager::DestructiveReadEvents())
            line += "\t" + event.GetName();
        say(line);
    } else if (command == "stored") {
        bxtest::programContext().telemetryQueue().flushWithTimeout(30);
        std::ifstream file(bxtest::programContext().telemetryQueue().path());
        size_t lines = 0;
        for (std::string text; std::getline(file, text);) ++lines;
        say(file.is_open() ? "STORED " + std::to_string(lines) : std::string("STORED none"));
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
