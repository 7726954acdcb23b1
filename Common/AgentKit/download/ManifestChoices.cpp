// The two choices the manifest makes that need no policy and no backend: the digest an item is checked
// against and the name a trust rule's subject is compared with.
#include "Common/AgentKit/download/AgentDownloads.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"

namespace ak::download {

pk::crypto::CDigest CAgentDownload::SelectHighestDigest(const std::vector<manifest::CManifestItemDigest>& digests) {
    std::optional<pk::crypto::CDigest> chosen;
    pk::crypto::SignatureHashAlgorithm bound = pk::crypto::SHA256;
    for (const auto& digest : digests) {
        pk::crypto::SignatureHashAlgorithm algorithm;
        try {
            algorithm = pk::crypto::SignatureHashAlgorithmExt::ParseW3CName(digest.algorithm);
        } catch (const pk::CArgumentOutOfRangeException&) {
            writeToLog(BXLogCategoryDownload, BXLogLevelVerbose, __FILE__, __LINE__, __func__,
                       "Ignoring unknown hash algorithm %s", digest.algorithm);
            continue;
        }
        // A value of another length (empty when its Base64 did not decode) would never match, or, empty,
        // would skip the check altogether.
        const size_t length = algorithm == pk::crypto::SHA512 ? 64 : algorithm == pk::crypto::SHA384 ? 48 : 32;
        if (digest.value.size() != length) {
            writeToLog(BXLogCategoryDownload, BXLogLevelVerbose, __FILE__, __LINE__, __func__,
                       "Ignoring %s digest of %zu bytes", digest.algorithm, digest.value.size());
            continue;
        }
        if (algorithm >= bound) {
            chosen = pk::crypto::CDigest(algorithm, digest.value);
            bound = algorithm;
        }
    }
    // Without a digest nothing would check what peers and servers deliver.
    if (!chosen)
        throw pk::CNotFoundException("No valid digest algorithm found in manifest", __func__, __FILE__, __LINE__);
    return *chosen;
}

std::string CAgentDownload::SignerName(const std::string& subjectText) {
    // Only a text that is a distinguished name is taken apart: "x CN=Agent Signing" stays whole, so a
    // certificate of the rule's root with such a name never passes for "Agent Signing".
    if (subjectText.rfind("CN=", 0) != 0) return subjectText;
    std::string name;
    bool quoted = false;
    for (size_t i = 3; i < subjectText.size(); ++i) {
        const char c = subjectText[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            break;
        } else {
            name += c;
        }
    }
    return name;
}

}  // namespace ak::download
