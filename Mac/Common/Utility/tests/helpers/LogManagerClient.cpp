// Runs the log manager from a test bundle (its secure store double beside it), one command per stdin line;
// prints the answer, then "END". Commands: policy <level name>|absent|broken, init, reset, frompolicy,
// update <level> [<persistence>], state.
#include <iostream>
#include <sstream>

#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Utility/LogManager.h"

namespace {

// The policy as the test sets it.
class PolicyDouble : public LogManagerPolicySource {
public:
    bool HasPolicy() override { return mode_ != "absent"; }
    std::string GetLoggingLevelName() override {
        if (mode_ == "broken")
            throw pk::CInvalidOperationException("Policy container is damaged", __func__, __FILE__, __LINE__);
        return mode_;
    }
    void set(std::string mode) { mode_ = std::move(mode); }

private:
    std::string mode_ = "absent";
};

}  // namespace

static int runProgram() {
    // The test's installation layout lives under the folder it names.
    const char* home = std::getenv("LOGMANAGER_TEST_HOME");
    if (!home) return 2;
    static AgentConfiguration configuration;
    configuration.agentConfigurationFromComponentLocation("/opt/dev/qvagentd", home);
    // The process logs with the settings of that layout; the context outlives the program's threads.
    static AgentContext context(
        {.makeLog = [&](const AgentContext&) { return std::make_unique<BXLog>(configuration); }});

    auto policy = std::make_shared<PolicyDouble>();
    LogManager manager(configuration, context.log(), policy);
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command, a, b;
        words >> command >> a;
        bool hasB = static_cast<bool>(words >> b);
        if (command == "policy") {
            policy->set(a);
            std::cout << "OK\n";
        } else if (command == "init") {
            manager.initializeLevel();
            std::cout << "OK\n";
        } else if (command == "reset") {
            std::cout << (manager.resetFromPolicy() ? "CHANGED" : "SAME") << "\n";
        } else if (command == "frompolicy") {
            std::cout << manager.logLevelFromPolicy() << "\n";
        } else if (command == "update") {
            bool ok = manager.updateLevel(a, hasB ? std::optional<std::string>(b) : std::nullopt);
            std::cout << (ok ? "YES" : "NO") << "\n";
        } else if (command == "state") {
            std::cout << manager.logLevel().value_or("(none)") << " " << manager.persistenceLevel() << " "
                      << manager.logLevelSource() << "\n";
        } else {
            std::cout << "UNKNOWN\n";
        }
        std::cout << "END" << std::endl;
    }
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram());
}
