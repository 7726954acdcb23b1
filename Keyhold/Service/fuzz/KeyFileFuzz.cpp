// The input as the key file of a keychain whose seed is fixed, read back as the password; as a key that
// a peer sends, lower-cased; and as the installed-system-certificates record, read back. Only crashes, hangs and runaway memory are faults: a key file that does not
// decrypt is an expected failure.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Keyhold/Service/CertificateStoreService.h"
#include "Keyhold/Service/KeyValueManager.h"
#include "Keyhold/Service/KeychainManagerCore.h"
#include "Keyhold/Service/Keyhold.h"

namespace {

const std::filesystem::path& folder() {
    static const std::filesystem::path path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "keyhold-fuzz.XXXXXX").string();
        return std::filesystem::path(::mkdtemp(pattern.data()));
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)lowercasedKey(bytes);

    KeychainManagerCore::Environment environment;
    environment.keychainPath = (folder() / "agent.keychain").string();
    environment.settingsFile = ns::URL::fileURLWithPath((folder() / "agent.settings.plist").string());
    static const bool seeded = KeyValueManager(environment.settingsFile).setValue(ns::Value("FUZZSEED"), "keyholdid") ==
                               KeyValueManager::kSuccess;
    if (!seeded) abort();
    std::ofstream(folder() / "agent.KeyFile", std::ios::binary | std::ios::trunc) << bytes;
    KeychainManagerCore core(environment);
    const auto password = core.fetchPassword();
    if (!password && core.underlyingErrors().size() != 1) abort();  // every failure says why, once

    KeyValueManager(environment.settingsFile)
        .setValue(ns::Value(bytes), std::string(CertificateStoreService::kInstalledSystemCertificatesKey));
    for (const auto& entry : CertificateStoreService(environment).helperFetchAgentInstalledSystemCertsList())
        if (entry.fingerprints.empty()) abort();  // an entry names at least one certificate
    return 0;
}
