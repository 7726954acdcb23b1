// A control-protocol caller for the end-to-end tests: connects to the named system service, makes one call
// ("status", "reset" or "topics") and prints "STATUS <status> <first line of the description>",
// "TOPICS <count>" or "REFUSED <error code>".
#include <iostream>
#include <string>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/IPC/AgentCtlProtocol.h"
#include "tests/support/FixedLog.h"

namespace {

// Tolerates an incomplete reply: a missing or non-integer status prints as -1, and a missing or
// non-text description as nothing. For status 0 and "\nA\nB" the result is "STATUS 0 A".
std::string controlLine(const ns::Dictionary& reply) {
    const auto status = reply.find(kAgentCtlStatusKey);
    const auto description = reply.find(kAgentCtlDescriptionKey);
    std::string text = description != reply.end() && description->second.string() ? *description->second.string() : "";
    // Without this, a description that starts with a line break would have an empty first line.
    if (!text.empty() && text.front() == '\n') text.erase(0, 1);
    return "STATUS " + std::to_string(status != reply.end() ? status->second.int64Value().value_or(-1) : -1) + " " +
           text.substr(0, text.find('\n'));
}

// Takes the service name and then the method. Fewer arguments give 64; otherwise the exit code is
// 0 even for a refused call, so the printed line carries the outcome.
int runCaller(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string method = argv[2];
    // The privileged option looks the name up among the system-wide services instead of the user's
    // own.
    auto connection = ns::NSXPCConnection::connectionWithMachServiceName(argv[1], ns::NSXPCConnectionPrivileged);
    connection->setRemoteObjectInterface(AgentCtlProtocolInterface());
    connection->resume();
    std::string answer;
    // The error handler and the reply blocks write the same text. The proxy is synchronous, so it
    // is settled before the connection is invalidated and the line printed.
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler<AgentCtlProtocol>(
        [&](const ns::ErrorPtr& error) { answer = "REFUSED " + std::to_string(error ? error->code() : 0); });
    if (method == "status") {
        proxy->getStatus([&](ns::Dictionary reply) { answer = controlLine(reply); });
    } else if (method == "reset") {
        proxy->resetKeyholdPassword([&](ns::Dictionary reply) { answer = controlLine(reply); });
    } else if (method == "topics") {
        proxy->getAgentStateTopics([&](ns::Value names, ns::ErrorPtr) {
            // A value that is not an array counts as 0 topics.
            answer = "TOPICS " + std::to_string(names.array() ? names.array()->size() : 0);
        });
    }
    connection->invalidate();
    std::cout << answer << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runCaller(argc, argv));
}
