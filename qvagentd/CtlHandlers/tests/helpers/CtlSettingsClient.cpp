// Runs the settings handlers from a test bundle (the secure store service beside it, or not), one command
// per stdin line; prints one answer line, then "END". Commands: setlevel <level> [<persistence>], getlevel,
// reset, inject <json> <certificate>, remove, value <key>, secure <key> <value>, securevalue <key>.
#include <iostream>
#include <sstream>

#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/IPC/KeyValueIPCManager.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/Utility/LogManager.h"
#include "qvagentd/CtlHandlers/AgentCtlSettings.h"
#include "tests/support/FixedLog.h"

namespace {

std::string answer(const ns::Dictionary& reply) {
    const ns::Value value(reply);
    std::string out = std::to_string(value.int64ForKey("status").value_or(-1)) + "|" +
                      value.stringForKey("description").value_or("(none)");
    for (const char* key : {"LogLevel", "LogPersistenceLevel", "LogLevelOrigin"})
        if (auto extra = value.stringForKey(key)) out += "|" + *extra;
    for (auto& c : out)
        if (c == '\n') c = '/';
    return out;
}

}  // namespace

static int runProgram() {
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command, a, b;
        words >> command >> a;
        const bool hasB = static_cast<bool>(words >> b);
        if (command == "setlevel") {
            std::cout << answer(agentctl::setLogLevelReply(bxtest::programContext().logManager(), a,
                                                           hasB ? std::optional<std::string>(b) : std::nullopt))
                      << "\n";
        } else if (command == "getlevel") {
            std::cout << answer(agentctl::getLogLevelReply(bxtest::programContext().logManager())) << "\n";
        } else if (command == "reset") {
            std::cout << answer(agentctl::resetKeyholdPasswordReply(connectToKeyhold)) << "\n";
        } else if (command == "inject") {
            std::cout << agentctl::injectQAOverrideReply(a, b) << "\n";
        } else if (command == "remove") {
            std::cout << agentctl::removeQAOverrideReply() << "\n";
        } else if (command == "value") {
            std::cout << KeyValueIPCManager::valueForKey(a, 0).value_or("(none)") << "\n";
        } else if (command == "secure") {
            KeyValueIPCManager::setValue(b, a, 1);
            std::cout << "OK\n";
        } else if (command == "securevalue") {
            std::cout << KeyValueIPCManager::valueForKey(a, 1).value_or("(none)") << "\n";
        } else {
            std::cout << "UNKNOWN\n";
        }
        std::cout << "END" << std::endl;
    }
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
