#include <unistd.h>

#include <iostream>

#include "Frameworks/Log/Log.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentctl/AgentCtl.h"

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    // The tool's terminal output is its results only; its log records still reach the log store.
    oslog::setTerminalEcho(false);
    AgentContext context;
    AgentCtl tool(std::vector<std::string>(argv, argv + argc),
                  AgentCtlStreams{std::cout, std::cerr, std::cin, ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1,
                                  ::isatty(STDOUT_FILENO) == 1},
                  AgentCtlInstallation::from(context.configuration()), AgentXPCConnection::privilegedConnection);
    tool.sleepFor = [](unsigned seconds) { ::sleep(seconds); };
    program.exit(tool.macParse(context.commandLine()));
}
