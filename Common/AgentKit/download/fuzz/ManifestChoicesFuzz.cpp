// Reads any bytes as a downloaded manifest and as a signer's subject text: the digest chosen for every item
// is one the item lists, of its algorithm's length, and the signer's name never grows beyond the text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/AgentKit/download/AgentDownloads.h"
#include "Common/PlatformKit/core/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (ak::download::CAgentDownload::SignerName(text).size() > text.size()) std::abort();
    try {
        const auto manifest = ak::manifest::CManifest::Create(std::vector<uint8_t>(data, data + size));
        for (const auto& item : manifest.items) {
            try {
                const auto digest = ak::download::CAgentDownload::SelectHighestDigest(item.digests);
                const size_t length = digest.algorithm == pk::crypto::SHA512   ? 64
                                      : digest.algorithm == pk::crypto::SHA384 ? 48
                                                                               : 32;
                if (digest.value.size() != length) std::abort();
            } catch (const pk::CNotFoundException&) {
            }
        }
    } catch (const pk::CException&) {
    }
    return 0;
}
