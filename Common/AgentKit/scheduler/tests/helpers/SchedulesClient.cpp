// Runs the scheduler and its schedule loaders against the secure store service of its bundle, one command
// per stdin line (arguments separated by tabs); prints the outcome, then "END". Jobs go to a recording
// dispatcher bridge.
//   setlow <k> <v>     common store value          reset            rebuilds the agent environment
//   setconsole <b64>   console certificate         setagent <b64>   agent certificate
//   setpolicy <path>   commits a container         static | policy  the agent core's two loads (and Start)
//   items              "ITEM" lines                enable <name>    next <name>: "NEXT <type> <time>"
//   names <type>       "NAMES" and the names        window           "WINDOW <start> <end>" of the scheduler
#include <iostream>
#include <memory>

#include "Common/AgentKit/AgentSchedules.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/scheduler/Scheduler.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/certstore/CertificateStoreServices.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/io/File.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/StoreCommands.h"

namespace {

using ak::Agent::Schedules;
using bxtest::say;

struct Client {
    bxtest::DispatchRecorder recorder;
    std::unique_ptr<ak::scheduler::CScheduler> scheduler;
    pk::CUtcDateTime loadedAt;  // when the last load began

    ak::scheduler::CScheduler& Scheduler() {
        if (!scheduler) scheduler = std::make_unique<ak::scheduler::CScheduler>(recorder);
        return *scheduler;
    }
};

Client* s_client = nullptr;

std::string Seconds(const pk::CUtcDateTime& time, const pk::CUtcDateTime& since) {
    return std::to_string((time.GetTicks() - since.GetTicks()) / pk::CUtcDateTime::TicksPerSecond);
}

void SetSlot(const std::string& certificate, const char* usageType) {
    std::optional<pk::crypto::CCertificateStoreError> error;
    if (!pk::crypto::CCertificateStoreServicesFactory::Create()->SetCertificate(certificate, usageType, &error))
        say("NO " + (error ? error->description : std::string("no answer")));
}

void Run(const std::string& command, const std::vector<std::string>& args) {
    Client& client = *s_client;
    const auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (bxtest::serveStoreCommand(command, args)) {
    } else if (command == "setconsole") {
        SetSlot(arg(0), pk::crypto::kUsageTypeConsole);
    } else if (command == "setagent") {
        SetSlot(arg(0), pk::crypto::kUsageTypeAgent);
    } else if (command == "setpolicy") {
        say(ak::policy::CPolicyStore::SetPolicyData(pk::io::CFile::Read(arg(0))) ? "YES" : "NO");
        ak::policy::CPolicyStore::ClearPolicyCache();
    } else if (command == "static") {
        auto& scheduler = client.Scheduler();
        client.loadedAt = pk::CUtcDateTime::Now();
        scheduler.Stop();
        scheduler.ClearSchedule();
        scheduler.SetMaintenanceWindow(ak::scheduler::CMaintenanceWindow());
        Schedules::AddStaticCheckinSchedule(scheduler);
        Schedules::AddDefaultOnDemandSchedules(scheduler);
        Schedules::AddDefaultTelemetrySchedule(scheduler);
        scheduler.Start();
    } else if (command == "policy") {
        auto& scheduler = client.Scheduler();
        client.loadedAt = pk::CUtcDateTime::Now();
        scheduler.Stop();
        scheduler.ClearSchedule();
        Schedules::AddSchedulesFromPolicy(scheduler);
        Schedules::AddDefaultOnDemandSchedules(scheduler);
        Schedules::AddDefaultTelemetrySchedule(scheduler);
        scheduler.Start();
    } else if (command == "items") {
        // name, one-time, trigger type and name, start boundary (seconds after the load), repetition,
        // delay, task hash, first task's data id
        for (const auto& item : client.Scheduler().GetAgentStateDetails().items) {
            std::string line = "ITEM\t" + item.name + "\t" + item.hash;
            if (item.trigger)
                line += "\t" + item.trigger->type + "\t" + item.trigger->name + "\t" +
                        Seconds(item.trigger->startBoundary, client.loadedAt) + "\t" +
                        std::to_string(item.trigger->repetitionIntervalSeconds) + "\t" +
                        std::to_string(item.trigger->delaySeconds);
            if (!item.tasks.empty()) line += "\t" + item.tasks.front().dataId;
            say(line);
        }
    } else if (command == "enable") {
        client.Scheduler().Enable(arg(0).c_str());
    } else if (command == "next") {
        const auto next = client.Scheduler().GetScheduleNextTrigger(arg(0).c_str());
        say("NEXT " + std::to_string(static_cast<unsigned>(next.type)) + " " + next.time.ToDotNetRoundTripString());
    } else if (command == "names") {
        std::string line = "NAMES";
        for (const auto& name : client.Scheduler().GetScheduleNames(static_cast<unsigned>(std::stoul(arg(0)))))
            line += "\t" + name;
        say(line);
    } else if (command == "window") {
        const auto state = client.Scheduler().GetAgentStateDetails();
        say("WINDOW " + state.maintenanceWindow.start.ToDotNetRoundTripString() + " " +
            state.maintenanceWindow.end.ToDotNetRoundTripString());
    } else {
        say("UNKNOWN " + command);
    }
}

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(4, false);
    Client client;
    s_client = &client;
    const int status = bxtest::serveCommands(Run, bxtest::platformExceptionMessage);
    client.scheduler.reset();
    s_client = nullptr;
    return status;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
