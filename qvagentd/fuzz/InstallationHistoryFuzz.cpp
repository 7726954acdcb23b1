// The input as the installation history file and as the old file it is converted from: read by both
// readers, then by a whole history over a folder holding it, which queries it and adds a record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/InstallationHistory.h"
#include "tests/support/FixedLog.h"

namespace {
std::filesystem::path g_folder;

void put(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bxtest::useFixedLog(std::string("com.example.historyfuzz"), 3, false);
    bxtest::programContext().log().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
    char pattern[] = "/tmp/installation-history-fuzz.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    g_folder = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = g_folder / InstallationHistory::kFileName;
    const auto old = g_folder / InstallationHistory::kV1FileName;
    put(file, data, size);
    put(old, data, size);
    const auto read = InstallationHistory::readHistory(file);
    const auto converted = InstallationHistory::upgradeFromV1(old, "agent");

    InstallationHistory history(g_folder, "agent");
    const auto all = history.fetchHistoryByInstallationResult("all");
    // A file that decoded is the history; otherwise the old file's conversion is, and it was saved. (Attempt
    // dates that did not parse are the conversion's "now", so they are not compared.)
    auto same = [](const InstallationHistory::Records& a, const InstallationHistory::Records& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].manifestKey != b[i].manifestKey || a[i].version != b[i].version ||
                a[i].installed != b[i].installed || a[i].manifestDescription != b[i].manifestDescription)
                return false;
        return true;
    };
    if (read ? all != *read : !same(all, converted)) std::abort();
    if (!read) {
        const auto saved = InstallationHistory::readHistory(file);
        if (!saved || !same(*saved, converted)) std::abort();
    }
    for (const auto& record : all) {
        (void)record.description();
        (void)history.nextInstallAttempt(record.manifestKey, record.version, 5, 259200);
        (void)history.fetchInstalledVersion(record.manifestKey);
    }
    history.addToHistory(InstallationHistoryRecord::recordWithManifestKey("ENGINE", "1.0.0", true, "Engine"));
    if (history.fetchInstalledVersion("ENGINE") != "1.0.0") std::abort();
    return 0;
}
