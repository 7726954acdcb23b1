// The telemetry report as the daemon sends it (the web client through the bundle's REST service), driven
// one tab-separated command a line: "add <name> <ingestion uri>", "report <target>" (the reply's status and
// description) and "stored" (the names in the telemetry file, without removing them).
#include <string>
#include <vector>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/AgentKit/TelemetryDataManager.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Telemetry/TelemetryQueue.h"
#include "qvagentd/CtlHandlers/AgentCtlTelemetry.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"

namespace {

void runTelemetryCommand(const std::string& command, const std::vector<std::string>& args) {
    using ak::diagnostics::CAppInsightsEvent;
    if (command == "add") {
        ak::diagnostics::CTelemetryDataManager::AddEvent(
            CAppInsightsEvent(args.at(0), {}, CAppInsightsEvent::ConnectionString{args.at(1), "key"}));
        bxtest::say("ADDED");
    } else if (command == "report") {
        const std::string& target = args.empty() ? std::string() : args[0];
        const ns::Dictionary reply =
            agentctl::reportTelemetry(ns::Data(target.begin(), target.end()), agentctl::defaultTelemetrySender(),
                                      bxtest::programContext().telemetryQueue());
        const ns::Value& description = reply.at("description");
        bxtest::say("REPLY " + std::to_string(reply.at("status").int64Value().value_or(-1)) + " " +
                    (description.string() ? *description.string() : description.description()));
    } else if (command == "stored") {
        std::string line = "STORED";
        for (const auto& json : bxtest::programContext().telemetryQueue().read(false)) {
            const auto value = agentctl::telemetryJsonValue(json);
            line += " " + (value && value->stringForKey("name") ? *value->stringForKey("name") : "?");
        }
        bxtest::say(line);
    } else {
        bxtest::say("UNKNOWN " + command);
    }
}

}  // namespace

static int runProgram() {
    return bxtest::serveCommands(runTelemetryCommand, []() -> std::string { throw; });
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
