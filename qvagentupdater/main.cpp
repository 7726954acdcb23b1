#include <iostream>

#include "Frameworks/Log/Log.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentupdater/QVAgentUpdater.h"

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    // The tool's terminal output is its results only; its log records still reach the log store.
    oslog::setTerminalEcho(false);
    AgentContext context;
    QVAgentUpdater updater(std::cout, std::cerr, AgentXPCConnection::privilegedConnection);
    program.exit(updater.run(std::vector<std::string>(argv, argv + argc)));
}
