// Runs the daemon object with recording service doubles against the secure store service of its bundle,
// one command per stdin line (arguments separated by tabs); prints the outcome, then "END". Jobs go to a
// recording task dispatcher.
//   setlow <k> <v>       common store value           reset           rebuilds the agent environment
//   setconsole <b64>     console certificate          setpolicy <p>   commits a container file
//   reload               frameWorkUpdated             items           "ITEMS" and the scheduler's item names
//   counts               "COUNTS" with the doubles' counts and the jobs dispatched
//   race <n> <flips>     n threads reload while the committed policy file is taken away and put back
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/certstore/CertificateStoreServices.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/io/File.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentd/Agent.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/StoreCommands.h"

namespace {

namespace fs = std::filesystem;
using bxtest::say;

struct ReloadClient {
    bxtest::DispatchRecorder recorder;
    bxtest::CoreServiceDoubles doubles;
    std::unique_ptr<qvagentd::qvagentd> daemon =
        std::make_unique<qvagentd::qvagentd>(recorder.Bind(doubles.services()));
};

ReloadClient* s_reloadClient = nullptr;

std::string ItemsLine(qvagentd::qvagentd& daemon) {
    std::string line = "ITEMS";
    for (const auto& item : daemon.qvAgent()->m_scheduler.GetAgentStateDetails().items) line += "\t" + item.name;
    return line;
}

// The committed policy file goes away and comes back, each time whole (written beside and renamed over).
void FlipPolicy(int flips) {
    const fs::path policy = ak::CAgentEnvironment::GetDefault()->GetAgentPolicyPath();
    const fs::path kept = policy.string() + ".kept";
    fs::copy_file(policy, kept, fs::copy_options::overwrite_existing);
    for (int i = 0; i < flips; ++i) {
        fs::remove(policy);
        const fs::path staged = policy.string() + ".staged";
        fs::copy_file(kept, staged, fs::copy_options::overwrite_existing);
        fs::rename(staged, policy);
    }
}

void RunReloadCommand(const std::string& command, const std::vector<std::string>& args) {
    ReloadClient& client = *s_reloadClient;
    const auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (bxtest::serveStoreCommand(command, args)) {
    } else if (command == "setconsole") {
        std::optional<pk::crypto::CCertificateStoreError> error;
        if (!pk::crypto::CCertificateStoreServicesFactory::Create()->SetCertificate(
                arg(0), pk::crypto::kUsageTypeConsole, &error))
            say("NO " + (error ? error->description : std::string("no answer")));
    } else if (command == "setpolicy") {
        say(ak::policy::CPolicyStore::SetPolicyData(pk::io::CFile::Read(arg(0))) ? "YES" : "NO");
    } else if (command == "reload") {
        client.daemon->frameWorkUpdated();
        say("OK");
    } else if (command == "items") {
        say(ItemsLine(*client.daemon));
    } else if (command == "counts") {
        const auto counts = client.doubles.counts();
        say("COUNTS handlers=" + std::to_string(counts.handlersMade) +
            " clients=" + std::to_string(counts.mqttClientsMade) + " starts=" + std::to_string(counts.starts) +
            " stops=" + std::to_string(counts.stops) + " level=" + std::to_string(counts.logLevelLoads) + " mqtt=" +
            std::to_string(counts.mqttConfigurations) + " peer=" + std::to_string(counts.peerConfigurations) +
            " jobs=" + std::to_string(client.recorder.Jobs().size()));
    } else if (command == "race") {
        const int reloaders = std::stoi(arg(0));
        std::vector<std::thread> threads;
        threads.emplace_back([flips = std::stoi(arg(1))] { FlipPolicy(flips); });
        for (int i = 0; i < reloaders; ++i)
            threads.emplace_back([&client] {
                // A reload that finds the file half-gone may throw; what counts is the scheduler's end state.
                try {
                    client.daemon->frameWorkUpdated();
                } catch (const std::exception&) {
                }
            });
        for (auto& thread : threads) thread.join();
        say("OK");
    } else {
        say("UNKNOWN " + command);
    }
}

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(4, false);
    auto client = std::make_unique<ReloadClient>();
    s_reloadClient = client.get();
    const int status = bxtest::serveCommands(RunReloadCommand, bxtest::platformExceptionMessage);
    client->daemon.reset();
    s_reloadClient = nullptr;
    return status;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
