// Reads any bytes as a package manifest and looks every item up: every failure must be one of the
// platform's exceptions.

#include <cstdint>
#include <vector>

#include "Common/AgentKit/manifest/Manifest.h"
#include "Common/PlatformKit/core/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    try {
        const auto manifest = ak::manifest::CManifest::Create(bytes);
        for (const auto& item : manifest.items) (void)manifest.GetItem(item.key);
    } catch (const pk::CException&) {
    }
    return 0;
}
