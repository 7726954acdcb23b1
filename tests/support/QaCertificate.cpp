/*
 * Reads the build's certificate file and keeps it, and an override text, as string entries of
 * whichever configuration store the caller passes.
 */
#include "tests/support/QaCertificate.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"

namespace bxtest {

std::vector<uint8_t> QaCertificateDer() {
    std::ifstream in(BX_QA_CERT_FILE, std::ios::binary);
    // A file that cannot be opened yields no bytes, so the check below catches a missing file and
    // an empty one alike.
    std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (der.empty()) throw std::runtime_error("no QA certificate at " BX_QA_CERT_FILE);
    return der;
}

void InstallQaCertificate(pk::CConfigurationStore& store) {
    store.SetValue("qacert", pk::CConvert::ToBase64String(QaCertificateDer()));
}

void SetQaOverrides(const std::string& json, pk::CConfigurationStore& store) { store.SetValue("qaoverride", json); }

void RemoveQaOverrides(pk::CConfigurationStore& store) {
    store.DeleteValue("qaoverride");
    store.DeleteValue("qacert");
}

}  // namespace bxtest
