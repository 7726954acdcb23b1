/*
 * Answers download requests without fetching anything. Both methods return results with the same
 * fixed status code, so callers get an ordinary result to inspect; only a manifest key that does
 * not exist throws.
 */
#include "Common/AgentKit/download/AgentDownload.h"

#include "Common/PlatformKit/core/Exception.h"

namespace ak::download {

namespace {

constexpr uint32_t kNoDownloadSource = 0x8000ffff;

}  // namespace

// Gives one result per request in the same order, so an empty list yields an empty list.
std::vector<pk::CDownloadResult> NoAgentDownload::GetFiles(const std::vector<pk::CDownloadRequest>& requests) {
    std::vector<pk::CDownloadResult> results;
    results.reserve(requests.size());
    for (const auto& request : requests)
        results.emplace_back(request.filename, request.downloadUrl, std::string(), kNoDownloadSource, 0);
    return results;
}

pk::CDownloadResult NoAgentDownload::DownloadAgentManagedFile(const std::string& manifestKey,
                                                              const manifest::CManifest& manifest, int32_t,
                                                              const std::string& targetFolder,
                                                              const std::string& targetFileName) {
    // The key is looked up although nothing will be downloaded, since the result needs the item's
    // address and perhaps its name.
    auto item = manifest.GetItem(manifestKey);
    if (!item)
        throw pk::CArgumentException("manifestKey", "The key '" + manifestKey + "' does not exist in the manifest",
                                     __func__, __FILE__, __LINE__);
    const std::string name = targetFileName.empty() ? item->name : targetFileName;
    return pk::CDownloadResult(name, item->downloadUri, targetFolder, kNoDownloadSource, 0);
}

}  // namespace ak::download
