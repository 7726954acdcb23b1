// A binary update run (updateBinaries: the gates, the reboot prevent lock, 20 engines examined against the
// installation history, all "Skipped", the report) against its floor: the same manifest read and 20
// fetchInstalledVersion lookups. Both sides get the manifest from one source, so the ratio is what the run
// adds to the lookups it cannot avoid. Interleaved pairs, ratio the median of the per-pair ratios.
// Arguments: pairs (default 15), runs a side (default 200), then any of
//   quiet           hand the log lines to a facility that drops them (the share of the log lines in the cost)
//   signed[=bytes]  the manifest as the agent reads it: UpdateAndGetManifest on a kept manifest signed by a
//                   signer the committed policy's trust rule names, the 20 items padded with others to about
//                   `bytes` (the program runs itself as the client of a test bundle); without it a copy of
//                   a parsed 20-item manifest (the run's own cost over bare lookups).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/download/AgentDownloads.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/Updater/EnginePackages.h"
#include "qvagentd/Updater/Updater.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/PolicyBenchBundle.h"
#include "tests/support/TelemetryRecorder.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEngines = 20;
constexpr const char* kInBundle = "BENCH_BINARY_UPDATE_ROOT";

std::string EngineVersion(int i) { return "4.2." + std::to_string(i); }

// The manifest part: the 20 engines' items, then other packages' items up to about `bytes`.
std::string ManifestXml(size_t bytes) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<protectManifest "
        "timestamp=\"2026-01-01T00:00:00.0000000Z\"><files>";
    const std::string digest = pk::CConvert::ToBase64String(std::vector<uint8_t>(64, 0x5A));
    const auto item = [&](const std::string& key, const std::string& version) {
        xml += "<file key=\"" + key + "\" name=\"" + key + ".dmg\" version=\"" + version +
               "\" type=\"Binary\" downloadUri=\"https://dl.example.com/packages/" + key +
               ".dmg\"><digest algorithm=\"http://www.w3.org/2001/04/xmlenc#sha512\" value=\"" + digest + "\"/></file>";
    };
    for (int i = 0; i < kEngines; ++i) item("BXBENCH" + std::to_string(i), EngineVersion(i));
    for (size_t n = 0; xml.size() < bytes; ++n) item("PKG_" + std::to_string(100000 + n), "10.2.1");
    return xml + "</files></protectManifest>\n";
}

// Inside the test bundle: a committed policy whose trust rule names the manifest's signer, and the kept
// manifest signed by it; false when either is not in place.
bool KeepSignedManifest(const fs::path& root, size_t bytes) {
    const std::string xml = ManifestXml(bytes);
    const std::string kept =
        benchbundle::KeepSignedManifest(root, xml, "Bench", "5EED0001-0001-4001-8000-000000000002");
    if (kept.empty()) return false;
    std::printf("kept manifest: %ju bytes, its part %zu bytes\n", static_cast<uintmax_t>(fs::file_size(kept)),
                xml.size());
    return true;
}

// `signedBytes` 0: a copy of a parsed manifest; else the kept signed manifest of about that size (in a bundle).
int run(size_t pairs, size_t runs, bool quiet, size_t signedBytes, const char* bundleRoot) {
    if (quiet)
        bxtest::programContext().log().setCustomLoggingFacility(
            [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
    char folderTemplate[] = "/tmp/bench-binupdate-XXXXXX";
    if (!bundleRoot && !::mkdtemp(folderTemplate)) return 1;
    const fs::path root = bundleRoot ? fs::path(bundleRoot) / "bench" : fs::path(folderTemplate);
    fs::create_directories(root / "Engines");
    fs::create_directories(root / "Data");  // the history's folder: without it every record it adds fails
    if (signedBytes != 0 && !KeepSignedManifest(bundleRoot, signedBytes)) {
        std::fprintf(stderr, "the policy or the kept manifest is not in place\n");
        return 1;
    }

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
    const std::function<std::optional<ak::manifest::CManifest>()> source =
        signedBytes != 0 ? std::function<std::optional<ak::manifest::CManifest>()>(
                               [] { return ak::download::CAgentDownload::UpdateAndGetManifest(); })
                         : [&manifest] { return std::optional<ak::manifest::CManifest>(manifest); };

    bxtest::MemoryConfigurationStore stores;
    bxtest::TelemetryRecorder telemetry;
    EnginePackagesParts packageParts;
    packageParts.enginesFolder = root / "Engines";
    packageParts.history = history;
    packageParts.diagnostics = &stores.Low();
    packageParts.telemetry = telemetry.Manager();
    UpdaterParts parts = UpdaterParts::platform();
    parts.packages = std::make_shared<EnginePackages>(std::move(packageParts));
    parts.installPackage = UpdaterParts::installThrough(parts.packages);
    parts.history = history;
    parts.installedEngines = UpdaterParts::installedIn(history);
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
    benchpairs::printPairs(std::to_string(runs) + " runs, " + std::to_string(kEngines) + " engines skipped" +
                               (signedBytes != 0 ? ", kept signed manifest" : ", parsed manifest copy") +
                               ": manifest + lookups vs updateBinaries",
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
    bool quiet = false;
    size_t signedBytes = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "quiet") quiet = true;
        if (option == "signed") signedBytes = 1;
        if (option.rfind("signed=", 0) == 0) signedBytes = std::max<size_t>(1, std::strtoul(argv[i] + 7, nullptr, 10));
    }
    if (signedBytes == 0) return run(pairs == 0 ? 15 : pairs, runs == 0 ? 200 : runs, quiet, 0, nullptr);
    if (const char* root = benchbundle::BundleRoot(kInBundle))
        return run(pairs == 0 ? 15 : pairs, runs == 0 ? 200 : runs, quiet, signedBytes, root);
    return benchbundle::RunAsBundleClient(argc, argv, kInBundle);
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
