// Holds a complete installed agent (InstalledAgent.h) for scripts/run:
//   installed_agent_host [--cloud-uri <uri>] [--trust <certificate file>]... [--host <name>=<address>]...
//                        [--log-store <folder>] [--engine <package folder>]... -- <supervisor> [arguments]
// answers "READY <pid of the namespace's first process>" and "AGENT <installation folder>" once the layout
// is made and the supervisor listens, and holds the namespace until SIGINT or SIGTERM; then the supervisor
// stops its jobs in order and the namespace ends with it. Exit status 0 after such an end, 77 when the
// namespace is refused, 64 for a wrong call, 1 when the layout fails.
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "tests/support/InstalledAgent.h"

namespace {

int installedAgentHostUsage() {
    std::cerr << "usage: installed_agent_host [--cloud-uri <uri>] [--trust <certificate file>]... [--host "
                 "<name>=<address>]... [--log-store <folder>] [--engine <package folder>]... -- <supervisor> "
                 "[arguments]"
              << std::endl;
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    bxtest::InstalledAgent::Installation installation;
    bxtest::InstalledAgent::Supervisor supervisor;
    std::vector<std::string> hosts;
    int i = 1;
    for (; i < argc && std::string(argv[i]) != "--"; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) program.exit(installedAgentHostUsage());
        if (option == "--cloud-uri")
            installation.defaultCloudURI = argv[++i];
        else if (option == "--trust")
            installation.trustedCertificates.emplace_back(argv[++i]);
        else if (option == "--host")
            hosts.emplace_back(argv[++i]);
        else if (option == "--log-store")
            installation.logStore = argv[++i];
        else if (option == "--engine")
            installation.engines.emplace_back(argv[++i]);
        else
            program.exit(installedAgentHostUsage());
    }
    if (i + 1 >= argc || argv[i + 1][0] != '/') program.exit(installedAgentHostUsage());
    // One line of the namespace's /etc/hosts each: no blank inside.
    for (const std::string& host : hosts) {
        const size_t equals = host.find('=');
        if (equals == 0 || equals == std::string::npos || equals + 1 == host.size() ||
            host.find_first_of(" \t\r\n#") != std::string::npos)
            program.exit(installedAgentHostUsage());
        installation.hosts.emplace_back(host.substr(0, equals), host.substr(equals + 1));
    }
    supervisor.program = argv[i + 1];
    supervisor.arguments.assign(argv + i + 2, argv + argc);

    std::unique_ptr<bxtest::InstalledAgent> agent;
    int status = program.run([&] {
        try {
            agent = std::make_unique<bxtest::InstalledAgent>("com.brellix", supervisor, installation);
        } catch (const std::exception& e) {
            std::cerr << "installed_agent_host: " << e.what() << std::endl;
            program.requestShutdown(1);
            return;
        }
        if (!agent->available()) {
            std::cerr << "installed_agent_host: " << agent->whyNot() << std::endl;
            program.requestShutdown(agent->lacking() ? bxtest::kCannotIsolate : 1);
            return;
        }
        std::cout << "READY " << agent->firstProcess() << "\nAGENT " << agent->agentFolder().string() << std::endl;
    });
    // The end the caller asked for is a success; the supervisor and its jobs stop here, in order.
    if (status == 128 + SIGINT || status == 128 + SIGTERM) status = 0;
    agent.reset();
    return status;
}
