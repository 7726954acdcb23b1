// Runs the configuration store from a test bundle, one command per stdin line; prints the outcome and
// every log line, then "END".
#include <iostream>
#include <mutex>
#include <sstream>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"

namespace {

using bxtest::say;

// Number 0 selects the low-integrity store and any other number the high-integrity one.
pk::CConfigurationStore& store(int number) {
    return number == 0 ? pk::CConfigurationStore::GetLowIntegrityStore()
                       : pk::CConfigurationStore::GetHighIntegrityStore();
}

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(3, false);
    std::string line;
    // Ends with the input, after which the program exits with 0, the status the fixture expects.
    // An unknown command prints no result, only the end of the answer.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, key, value;
        int number = 0;
        in >> command >> number >> key;
        try {
            if (command == "set") {
                in >> value;
                // The value is read as one word, so "set 1 k a b" stores "a".
                store(number).SetValue(key, value);
            } else if (command == "setbad") {
                // These two bytes are not valid UTF-8, so they test how a value that cannot be
                // converted is handled.
                store(number).SetValue(key, "\xff\xfe");  // no platform string for it
            } else if (command == "get") {
                say("VALUE " + store(number).GetValue(key));
            } else if (command == "getd") {
                in >> value;
                say("VALUE " + store(number).GetValue(key, value));
            } else if (command == "exists") {
                say(store(number).ValueExists(key) ? "YES" : "NO");
            } else if (command == "delete") {
                store(number).DeleteValue(key);
            }
        } catch (const pk::CInvalidOperationException& e) {
            // For a missing key k this gives "THROW Key: 'k' no longer exists in GetValue".
            say("THROW " + e.GetErrorMessage() + " in " + e.GetFunctionName());
        }
        // Also reached after a caught exception, so the reader is not left waiting for the end of
        // a failed command.
        bxtest::endAnswer();
    }
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
