// The daemon's engine package code run by hand inside an installed agent's namespace, as root, over the
// agent's own configuration, policy, history, launchd jobs and downloads:
//   engine_package_driver install <manifest key>   downloads the policy's manifest and the key's item, installs it
//   engine_package_driver remove <manifest key>    removes the key's package
//   engine_package_driver label <program path>     the job label of a service engine's program
// Prints what it saw as name=value lines: "inform=<key>:<mode> mounted=<0|1>" each time the engine's updater
// would be told, then "installed=" or "removed=", the key's history records as "history=<version> <0|1>", the
// diagnostics as "diagnostic=<text>" and the files left in the download folder as "downloads=<count>".
// Exit status 0 when it ran, 64 for a wrong call, 1 when the policy or the manifest is missing.
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/download/AgentDownloads.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/LaunchCtl/AgentLaunchCtl.h"
#include "qvagentd/Updater/EnginePackages.h"
#include "tests/support/FixedLog.h"

namespace {

namespace fs = std::filesystem;

// The program's installation as the daemon's jobs see it.
AgentLaunchCtl ProgramsLaunchCtl() {
    const auto& context = bxtest::programContext();
    return AgentLaunchCtl(AgentLaunchCtl::Installation::of(context.configuration(), context.programPath()));
}

// The daemon's launchd jobs: launchctl through AgentLaunchCtl.
class LaunchctlJobs final : public ak::update::ILaunchdJobs {
public:
    bool bootstrapAgent() override { return jobs_.bootstrapAgent(); }
    void bootoutService(const ns::URL& executable) override { jobs_.bootoutService(executable); }
    void reconcileServices(const ns::URL& folder, bool bootout) override { jobs_.reconcileServices(folder, bootout); }

private:
    const AgentLaunchCtl jobs_ = ProgramsLaunchCtl();
};

bool IsMountPoint(const fs::path& folder) {
    struct stat point {};
    struct stat parent {};
    return ::lstat(folder.c_str(), &point) == 0 && ::stat(folder.parent_path().c_str(), &parent) == 0 &&
           point.st_dev != parent.st_dev;
}

void PrintState(const EnginePackages& packages, const InstallationHistory& history, const std::string& key) {
    for (const auto& record : history.fetchHistoryForEngine(key))
        std::cout << "history=" << record.version << " " << record.installed << "\n";
    for (const auto& value : ak::diagnostics::AgentStatus::GetFormattedDiagnosticValues())
        std::cout << "diagnostic=" << value << "\n";
    size_t left = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(packages.downloadFolder(), ec)) {
        (void)entry;
        ++left;
    }
    std::cout << "downloads=" << left << std::endl;
}

int Run(const std::string& command, const std::string& argument) {
    if (command == "label") {
        std::cout << "label=" << ProgramsLaunchCtl().helperFormServiceName(argument) << std::endl;
        return 0;
    }
    const auto& configuration = bxtest::programContext().configuration();
    auto history = std::make_shared<InstallationHistory>(configuration.dataFolder().value_or(""),
                                                         configuration.platformDescription().value_or(""));
    auto download = std::make_shared<ak::download::AgentDownloadService>();
    EnginePackagesParts parts = EnginePackagesParts::platform();
    if (configuration.enginesFolder()) parts.enginesFolder = configuration.enginesFolder()->path();
    parts.history = history;
    parts.agentDownload = download;
    parts.launchdJobs = std::make_shared<LaunchctlJobs>();
    EnginePackages* self = nullptr;
    parts.informSingleEngine = [&self](const std::string& key, int32_t mode) {
        std::cout << "inform=" << key << ":" << mode << " mounted=" << IsMountPoint(self->mountPoint()) << std::endl;
    };
    EnginePackages packages(std::move(parts));
    self = &packages;

    if (command == "remove") {
        const std::string removed = packages.removeEnginePackage(argument);
        std::cout << "removed=" << removed << "\n";
        PrintState(packages, *history, argument);
        return 0;
    }
    if (command != "install") return 64;
    if (!ak::policy::CPolicyStore::HasPolicy()) {
        std::cerr << "no policy" << std::endl;
        return 1;
    }
    const auto policy = ak::policy::CPolicyStore::GetPolicy();
    const ak::policy::CEngine* engine = nullptr;
    for (const auto& candidate : policy->engines.engines)
        if (candidate.manifestKey == argument && !engine) engine = &candidate;
    // The console's current manifest, not a kept one: each run installs what was published last.
    const auto manifest = ak::download::CAgentDownload::DownloadManifest();
    if (!engine || !manifest) {
        std::cerr << (engine ? "no manifest" : "no engine of that key in the policy") << std::endl;
        return 1;
    }
    const bool installed = packages.downloadAndInstallEnginePackage(*engine, argument, *manifest);
    std::cout << "installed=" << installed << "\n";
    PrintState(packages, *history, argument);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    if (argc != 3) program.exit(64);
    int status = 1;
    try {
        status = Run(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "failed: " << e.what() << std::endl;
    }
    program.exit(status);
}
