// A binary update run (updateBinaries: the gates, the reboot prevent lock, 20 engines examined against the
// installation history, all "Skipped", the report) against its floor: the same manifest read and 20
// fetchInstalledVersion lookups. Both sides get the manifest from one source, a copy of a parsed 20-item
// manifest, so the ratio is what the run adds to the lookups it cannot avoid. Interleaved pairs, ratio the
// median of the per-pair ratios. Arguments: pairs (default 15), runs a side (default 200), and "quiet" to
// hand the log lines to a facility that drops them (the share of the run's log lines in its cost).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/Updater/EnginePackages.h"
#include "qvagentd/Updater/Updater.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/TelemetryRecorder.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEngines = 20;

int run(size_t pairs, size_t runs, bool quiet) {
    if (quiet)
        BXLog::shared().setCustomLoggingFacility(
            [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
    char folderTemplate[] = "/tmp/bench-binupdate-XXXXXX";
    if (!::mkdtemp(folderTemplate)) return 1;
    const fs::path root = folderTemplate;
    fs::create_directories(root / "Engines");

    auto history = std::make_shared<InstallationHistory>(root / "Data", "agent package");
    UpdaterPolicy policy{"Bench", 1, {}};
    std::vector<ak::manifest::CManifestItem> items;
    std::vector<std::string> keys;
    for (int i = 0; i < kEngines; ++i) {
        const std::string key = "BXBENCH" + std::to_string(i);
        keys.push_back(key);
        ak::policy::CEngine engine;
        engine.manifestKey = key;
        policy.engines.engines.push_back(engine);
        policy.engines.manifestKeys.push_back(key);
        items.emplace_back(key, key, ak::manifest::ItemType::Package, ak::manifest::FileType::Dmg,
                           "4.2." + std::to_string(i), pk::CUtcDateTime(), 10,
                           pk::CUrl("https://dist.example/" + key + ".dmg"),
                           std::vector<ak::manifest::CManifestItemDigest>{}, key);
        history->addToHistory(
            InstallationHistoryRecord::recordWithManifestKey(key, "4.2." + std::to_string(i), true, key));
        fs::create_directories(root / "Engines" / key);
    }
    const ak::manifest::CManifest manifest(pk::CUtcDateTime(), items);
    const auto source = [&manifest] { return std::optional<ak::manifest::CManifest>(manifest); };

    bxtest::MemoryConfigurationStore stores;
    bxtest::TelemetryRecorder telemetry;
    EnginePackagesParts packageParts;
    packageParts.enginesFolder = root / "Engines";
    packageParts.history = history;
    packageParts.diagnostics = &stores.Low();
    packageParts.telemetry = telemetry.Manager();
    UpdaterParts parts;
    parts.packages = std::make_shared<EnginePackages>(std::move(packageParts));
    parts.history = history;
    parts.diagnostics = &stores.Low();
    parts.telemetry = telemetry.Manager();
    parts.platformManifestKey = "AGENTMAC64";
    parts.hasPolicy = [] { return true; };
    parts.policy = [&policy] { return std::optional<UpdaterPolicy>(policy); };
    parts.downloadManifest = source;
    parts.preventReboot = [] { return std::make_shared<int>(0); };
    parts.exchange = [](const std::string&, const std::vector<ak::checkin::CEngineStatus>&, bool) {
        return ak::update::CheckInOutcome{};
    };
    std::map<std::string, ns::Date> common;
    parts.commonStore.exists = [&](const std::string& key) { return common.count(key) != 0; };
    parts.commonStore.get = [&](const std::string& key) -> std::optional<ns::Date> { return common.at(key); };
    parts.commonStore.set = [&](const std::string& key, const ns::Date& date) { common[key] = date; };
    parts.commonStore.remove = [&](const std::string& key) { common.erase(key); };
    Updater updater(std::move(parts));

    size_t failures = 0;
    const auto reference = [&] {
        for (size_t r = 0; r < runs; ++r) {
            const auto current = source();
            for (const auto& key : keys) failures += history->fetchInstalledVersion(key).empty();
            failures += !current;
        }
    };
    const auto subject = [&] {
        for (size_t r = 0; r < runs; ++r) {
            const ns::Dictionary reply = updater.updateBinaries();
            const auto details = reply.find("description");
            failures += details == reply.end() || !details->second.dictionary() ||
                        details->second.dictionary()->size() != static_cast<size_t>(kEngines);
        }
    };
    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto result = benchpairs::runPairs(pairs, 1, reference, subject);
    benchpairs::printPairs(std::to_string(runs) + " runs, " + std::to_string(kEngines) +
                               " engines skipped: manifest + lookups vs updateBinaries",
                           pairs, result);
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    std::error_code ec;
    fs::remove_all(root, ec);
    if (failures != 0) {
        std::fprintf(stderr, "%zu runs did not skip every engine\n", failures);
        return 1;
    }
    return 0;
}

int runProgram(int argc, char** argv) {
    const size_t pairs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 15;
    const size_t runs = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
    const bool quiet = argc > 3 && std::string(argv[3]) == "quiet";
    return run(pairs == 0 ? 15 : pairs, runs == 0 ? 200 : runs, quiet);
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
