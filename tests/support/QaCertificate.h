#pragma once
// The build's QA certificate, for tests that set QA overrides through their real gate: installing it puts
// "qacert" into the low-integrity store the test uses (an in-memory store or the secure store service, the
// platform's store unless given).

#include <cstdint>
#include <string>
#include <vector>

#include "Common/PlatformKit/config/ConfigurationStore.h"

namespace bxtest {

// The DER bytes of the certificate the build made; throws std::runtime_error when there is none.
std::vector<uint8_t> QaCertificateDer();

// Stores "qacert" (Base64 of the DER bytes).
void InstallQaCertificate(pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());
// Stores "qaoverride": the JSON text of one object, e.g. R"({"RecertificationWindow": 60})".
void SetQaOverrides(const std::string& json,
                    pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());
// Removes both entries.
void RemoveQaOverrides(pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());

}  // namespace bxtest
