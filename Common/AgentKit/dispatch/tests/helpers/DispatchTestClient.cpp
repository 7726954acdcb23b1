// Converts tasks against the policy committed in a test bundle, one command per stdin line (fields separated
// by tabs): the policy test client's commands, and "convert" with engine, operation, task data id, inline
// data (hexadecimal), caller type and local-only flag, which prints the runnable task's fields.
#include "Common/AgentKit/dispatch/DispatchTasks.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/PolicyTestCommands.h"

namespace {

using bxtest::say;

std::string hexOf(const std::vector<uint8_t>& bytes) { return pk::CConvert::ToHexString(bytes.data(), bytes.size()); }

std::vector<uint8_t> bytesOfHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// RUNNABLE, then error, operation, type, prefix, path, description, data (hexadecimal), trust any signer,
// signers (","), manifest key, local only, task id.
void convert(const std::vector<std::string>& args) {
    ak::dispatch::CTask task;
    task.engineId = pk::CGuid(args.at(0));
    task.operationId = pk::CGuid(args.at(1));
    task.taskDataId = args.at(2);
    task.taskData = bytesOfHex(args.at(3));
    task.callerType = std::stoi(args.at(4));
    task.localOnly = args.at(5) == "1";
    const ak::dispatch::CRunnableTask runnable = ak::dispatch::ConvertToRunnableTask(task);
    std::string signers;
    for (const auto& signer : runnable.signers) signers += (signers.empty() ? "" : ",") + signer;
    say("RUNNABLE\t" + runnable.error + "\t" + runnable.operationId.ToString('D') + "\t" +
        std::to_string(static_cast<int>(runnable.executionType)) + "\t" + runnable.executionPrefix + "\t" +
        runnable.executionPath + "\t" + runnable.description + "\t" + hexOf(runnable.data) + "\t" +
        (runnable.trustAnySigner ? "1" : "0") + "\t" + signers + "\t" + runnable.manifestKey + "\t" +
        (runnable.localOnly ? "1" : "0") + "\t" + runnable.taskId.ToString('D') + "\t" +
        runnable.engineId.ToString('D'));
}

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(4, false);
    return bxtest::serveCommands(
        [](const std::string& command, const std::vector<std::string>& args) {
            if (command == "convert")
                convert(args);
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
