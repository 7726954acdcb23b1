// Installs an engine package's tree into an installed agent through the agent's own package installer:
// assembled in a private folder, made root's and moved into place under the engines folder, the attempt
// recorded in the agent's installation history. For the tests whose agent must hold a package as an
// installation leaves it, run inside the agent's namespace as root before the daemon starts.
// Arguments: <package folder> <engines folder> <data folder> <manifest key> <version>. Exit 0 when installed.
#include <iostream>
#include <memory>
#include <string>

#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/Updater/EnginePackages.h"
#include "tests/support/FixedLog.h"

static int run(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: engine_package_install <package folder> <engines folder> <data folder> <key> <version>\n";
        return 64;
    }
    const std::string key = argv[4];
    auto history = std::make_shared<InstallationHistory>(argv[3], std::string());
    EnginePackagesParts parts = EnginePackagesParts::platform();
    parts.enginesFolder = argv[2];
    parts.history = history;
    EnginePackages packages(std::move(parts));
    const bool installed = packages.installFromFolder(argv[1], key, key);
    history->addToHistory(InstallationHistoryRecord::recordWithManifestKey(key, argv[5], installed, key));
    std::cout << (installed ? "installed" : "not installed") << std::endl;
    return installed ? 0 : 1;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(run(argc, argv));
}
