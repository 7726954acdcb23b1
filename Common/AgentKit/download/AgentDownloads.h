// The agent's own downloads: the ordered sources of the policy, a batch of files across them, the package
// manifest kept in the data folder, and one manifest item by key. Every operation is static and reads the
// current policy when it runs; nothing is kept between calls but the kept manifest file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/download/AgentDownload.h"
#include "Common/AgentKit/download/DownloadSource.h"
#include "Common/AgentKit/manifest/Manifest.h"
#include "Common/AgentKit/policy/AgentCommunications.h"
#include "Common/PlatformKit/crypto/Digest.h"
#include "Common/PlatformKit/net/DownloadRequest.h"

namespace pk {
class CEnvironment;
}

namespace ak::download {

enum class DownloadStrategy : uint32_t {
    AlwaysDownload = 0,
    // A target already in place that matches the manifest's digest is returned as it is.
    ReuseExistingFile = 1,
};

using DownloadSources = std::vector<std::unique_ptr<CDownloadSource>>;

class CAgentDownload {
public:
    CAgentDownload() = delete;

    // Without a policy: pk::CInvalidOperationException "The agent does not have a policy".
    static policy::CAgentCommunications GetCommunicationSettings();

    // Peer (when the policy and the switches allow it), the servers of the first IP range holding this
    // machine, the ordered servers, then the vendor. An address that does not parse throws.
    static DownloadSources GetDownloadSources();
    // The same with this machine's addresses from the given environment.
    static DownloadSources GetDownloadSources(const pk::CEnvironment& environment);

    // One result per request, in request order; each file from the first source that delivers it. No
    // source: pk::CArgumentException "No download sources.".
    static std::vector<pk::CDownloadResult> GetFiles(const std::vector<pk::CDownloadRequest>& requests,
                                                     const DownloadSources& sources, bool useDownloadCache);
    static std::vector<pk::CDownloadResult> GetFiles(const std::vector<pk::CDownloadRequest>& requests);

    static void CleanExpiredCacheFiles();

    // Downloads, validates and keeps the manifest; none when no source delivered an acceptable one.
    // Calls of this process are serialised.
    static std::optional<manifest::CManifest> DownloadManifest();
    // The kept manifest while it is less than 30 minutes old, else a new download. A caller that waited for
    // another's download reads the file it kept.
    static std::optional<manifest::CManifest> UpdateAndGetManifest();

    // Throws pk::CArgumentException for a key the manifest lacks or a file name that is not a plain name,
    // pk::CNotFoundException when the item has no usable digest; both before any source is asked.
    static pk::CDownloadResult DownloadAgentManagedFile(const std::string& manifestKey,
                                                        const manifest::CManifest& manifest, DownloadStrategy strategy,
                                                        const std::string& targetFolder,
                                                        const std::string& targetFileName);
    static pk::CDownloadResult DownloadAgentManagedFile(const std::string& manifestKey,
                                                        const manifest::CManifest& manifest, DownloadStrategy strategy,
                                                        const std::string& targetFolder, const DownloadSources& sources,
                                                        const std::string& targetFileName);

    // The strongest of SHA-256, SHA-384 and SHA-512 (the later of equals); digests of another algorithm or
    // whose value is not that algorithm's length are skipped. An item without a digest left throws
    // pk::CNotFoundException "No valid digest algorithm found in manifest".
    static pk::crypto::CDigest SelectHighestDigest(const std::vector<manifest::CManifestItemDigest>& digests);
    // The name a manifest trust rule's subject is compared with: for a text that begins with "CN=", the
    // value up to the first "," outside double quotes (quotes dropped); any other text whole.
    static std::string SignerName(const std::string& subjectText);
};

// The daemon's agent download over CAgentDownload and the peer backend's settings.
class AgentDownloadService final : public IAgentDownload {
public:
    std::vector<DownloadSource> GetDownloadSources() override;
    std::vector<pk::CDownloadResult> GetFiles(const std::vector<pk::CDownloadRequest>& requests) override;
    std::optional<manifest::CManifest> UpdateAndGetManifest() override;
    std::optional<manifest::CManifest> DownloadManifest() override;
    pk::CDownloadResult DownloadAgentManagedFile(const std::string& manifestKey, const manifest::CManifest& manifest,
                                                 int32_t strategy, const std::string& targetFolder,
                                                 const std::string& targetFileName) override;
    void CleanExpiredCacheFiles() override;
    std::optional<zqdownload::CZQPeerServiceSettings> GetPeerDownloadServiceSettings() override;
};

}  // namespace ak::download
