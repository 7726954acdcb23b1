// The engine SDK's dispatch calls against the policy committed in a test bundle, one command per stdin line
// (fields separated by tabs): the policy test client's commands, and "dispatch" with the peer ("mqtt",
// "admin" or "other"), the call ("id": dispatchJobById: without a task data id, "data": dispatchJob: with
// inline data), engine and operation, made through the real serving class with that made-up peer; it
// prints "DISPATCHED", the reply's code and the error of the task the dispatcher was handed ("" when its
// conversion succeeded).
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/environment/ConfigurationNames.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentd/EngineSDK/EngineSDKV1_0.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/PolicyTestCommands.h"

namespace {

using bxtest::say;

class Daemon {
public:
    void dispatch(const std::vector<std::string>& args) {
        if (!daemon_) makeDaemon();
        const std::string& who = args.at(0);
        const auto peer = XPCSecurity::madeUpPeer(who == "admin", who == "mqtt");
        const size_t before = recorder_.Jobs().size();
        std::optional<ns::Dictionary> reply;
        const auto service = EngineSDKV1_0::withPeer(peer, daemon_, EngineSDKV1_0::Parts::of(daemon_->services()),
                                                     EngineAgentServices::platform(*daemon_->services().context));
        const auto answer = [&](ns::Dictionary dictionary) { reply = std::move(dictionary); };
        if (args.at(1) == "data")
            service->dispatchJob(args.at(2), args.at(3), ns::Data{'-', 'x'}, false, answer);
        else
            service->dispatchJobById(args.at(2), args.at(3), "", false, answer);
        const ns::Value* code = reply && reply->count("Error") ? &reply->at("Error") : nullptr;
        const auto jobs = recorder_.Jobs();
        const std::string error =
            jobs.size() > before && !jobs.back().tasks.empty() ? jobs.back().tasks[0].error : "(no job)";
        say("DISPATCHED\t" + (code ? code->description() : std::string("?")) + "\t" + error);
    }

    ~Daemon() { daemon_.reset(); }

private:
    // The core stores the installation's folders in the store it is given and reads its environment from
    // them; this client's test named folders of its own there, so they are put back once the core is made.
    void makeDaemon() {
        auto& store = pk::CConfigurationStore::GetLowIntegrityStore();
        std::vector<std::pair<std::string, std::optional<std::string>>> kept;
        for (const char* name : {ak::ConfigurationNames::apiBasePath, ak::ConfigurationNames::dataDirectory,
                                 ak::ConfigurationNames::enginesDirectory})
            kept.emplace_back(name, store.ValueExists(name) ? std::optional(store.GetValue(name)) : std::nullopt);
        daemon_ = std::make_shared<qvagentd::qvagentd>(recorder_.Bind(doubles_.services()));
        for (const auto& [name, value] : kept) value ? store.SetValue(name, *value) : store.DeleteValue(name);
        ak::CAgentEnvironment::ResetDefault(nullptr);
    }

    bxtest::DispatchRecorder recorder_;
    bxtest::CoreServiceDoubles doubles_;
    std::shared_ptr<qvagentd::qvagentd> daemon_;
};

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(4, false);
    Daemon daemon;
    return bxtest::serveCommands(
        [&](const std::string& command, const std::vector<std::string>& args) {
            if (command == "dispatch")
                daemon.dispatch(args);
            else if (!policytest::RunPolicyCommand(command, args))
                say("UNKNOWN " + command);
        },
        policytest::PolicyCommandFailure);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
