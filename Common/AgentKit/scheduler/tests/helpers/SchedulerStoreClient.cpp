// Runs the scheduler's stored values against the secure store service of its bundle, one command per
// stdin line; prints the outcome, then "END".
//   save               stores a two-item state tree          load     prints "NULL" or "TREE <document>"
//   boot               "REBOOTED" or "NOT REBOOTED"          get0 <k> the common store's value of k
//   mwset <s> <e>      stores the period                    mwclear  stores no period
//   mwget              "PERIOD <raw value> <start> <end>"
#include <iostream>
#include <optional>
#include <sstream>

#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Common/AgentKit/scheduler/State.h"
#include "Common/AgentKit/scheduler/Trigger.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"

namespace {

using bxtest::say;
using namespace ak::scheduler;

std::unique_ptr<CState> Tree() {
    auto root = std::make_unique<CState>("Scheduler");
    for (const char* name : {"Checkin_agent.xml", "Policy task"}) {
        auto item = std::make_unique<CState>(name);
        item->AddItemState("taskHash", std::string(name) == "Policy task" ? "0A1B" : "");
        auto trigger = std::make_unique<CState>("");
        trigger->AddItemState("nextTrigger", "2024-01-10T11:00:00.0000000Z");
        trigger->AddItemState("enabled", "true");
        item->AddClassState("trigger", std::move(trigger));
        root->AddClassState("task", std::move(item));
    }
    return root;
}

std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n') c = '|';
    return text;
}

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(1, false);
    // The daemon's detection: one per process, on the machine's low-integrity store.
    std::optional<CRebootDetection> detection;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, a, b;
        in >> command >> a >> b;
        try {
            if (command == "save") {
                CPersistState().Save(*Tree());
            } else if (command == "load") {
                const auto root = CPersistState().Load();
                say(root ? "TREE " + OneLine(CPersistState::Write(*root)) : "NULL");
            } else if (command == "boot") {
                if (!detection)
                    detection.emplace(pk::CConfigurationStore::GetLowIntegrityStore(),
                                      ak::diagnostics::CTelemetryDataManager());
                CBootTrigger trigger("boot", pk::CUtcDateTime::MinValue(), *detection);
                trigger.CalculateInitialTriggerTime(false, 0);
                say(trigger.GetNextTriggerTime() == pk::CUtcDateTime::MaxValue() ? "NOT REBOOTED" : "REBOOTED");
            } else if (command == "get0") {
                say("VALUE " + pk::CConfigurationStore::GetLowIntegrityStore().GetValue(a, "<none>"));
            } else if (command == "mwset") {
                ak::MaintenanceWindowStore::SetStartStopPeriod(pk::CUtcDateTime::FromRoundTripString(a),
                                                               pk::CUtcDateTime::FromRoundTripString(b));
            } else if (command == "mwclear") {
                ak::MaintenanceWindowStore::SetStartStopPeriod(pk::CUtcDateTime::MaxValue(),
                                                               pk::CUtcDateTime::MinValue());
            } else if (command == "mwget") {
                const auto [start, end] = ak::MaintenanceWindowStore::GetNextMaintenanceWindow();
                say("PERIOD " +
                    pk::CConfigurationStore::GetLowIntegrityStore().GetValue("MAINTENANCEWINDOW", "<none>") + " " +
                    start.ToDotNetRoundTripString() + " " + end.ToDotNetRoundTripString());
            }
        } catch (const std::exception& e) {
            say(std::string("THROW ") + e.what());
        }
        bxtest::endAnswer();
    }
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
