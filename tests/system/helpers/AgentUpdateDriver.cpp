// The daemon's agent self-update run by hand inside an installed agent's namespace, as root, over the
// agent's own configuration and tools: prepares the rollback copy and runs the update script the updater
// builds for the given daemon pid, image (in Engines/Cache/Download) and version, and waits for the script.
//   agent_update_driver <image> <version> <daemon pid>
// Prints "script <steady clock in ns>" when the script starts (a benchmark times the update from there),
// then "answer=<the update's failure text>" (the script ended: as seen from a process that the script does
// not end, every run "fails") and exits 0; 64 for a wrong call.
#include <sys/types.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentd/Updater/AgentSelfUpdate.h"
#include "tests/support/FixedLog.h"

namespace {

// The bash runner, with the moment the script starts on the output, after the preparation.
class StampedRunner final : public AgentScriptRunner {
public:
    Outcome run(const std::string& script) override {
        std::cout << "script " << std::chrono::steady_clock::now().time_since_epoch().count() << std::endl;
        return bash_.run(script);
    }
    void abandon() override { bash_.abandon(); }

private:
    BashScriptRunner bash_;
};

int run(const AgentContext& context, int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: agent_update_driver <image> <version> <daemon pid>\n";
        return 64;
    }
    AgentSelfUpdateParts parts =
        AgentSelfUpdateParts::platform(AgentUpdateInstallation::forAgent(context.configuration()), nullptr);
    parts.hasPolicy = [] { return true; };
    parts.policy = [] { return std::shared_ptr<const ak::policy::CPolicy>(); };
    // The daemon's job is the one launchd runs; this process only stands in for it.
    parts.runsAsLaunchdJob = [] { return true; };
    parts.pid = static_cast<pid_t>(std::stol(argv[3]));
    parts.runner = std::make_shared<StampedRunner>();
    AgentSelfUpdate update(std::move(parts));
    EngineUpdatePackageDetails details;
    details.manifestKey = ns::Value(context.configuration().platformManifestKey().value_or(""));
    details.packageURL = ns::Value(ns::URL::fileURLWithPath(argv[1]));
    details.version = ns::Value(std::string(argv[2]));
    const auto answer = update.installAgentUpdate(details);
    std::cout << "answer=" << answer.value_or("<none>") << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(run(context, argc, argv));
}
