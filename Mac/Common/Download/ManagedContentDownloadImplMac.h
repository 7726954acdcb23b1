// The platform's managed content transport: every file through the REST download service (one connection
// per call), the blob source's signature request through the web client. No state: one object serves any
// number of callers at once.
#pragma once

#include "Common/AgentKit/managedcontent/ManagedContentDownload.h"

namespace ak::ManagedContent {

class CManagedContentDownloadImplMac final : public CManagedContentDownloadImpl {
public:
    ~CManagedContentDownloadImplMac() override {}

    HttpContentDownloadResult DownloadContentFileFromHTTPServer(const pk::CUrl& url,
                                                                const pk::web::HttpHeaders& headers,
                                                                const std::string& targetPath) override;
    AzureBlobContentDownloadResult DownloadContentFileFromAzureBlobStorage(const pk::CUrl& sourceUrl,
                                                                           const pk::web::HttpHeaders& headers,
                                                                           const qvstd::optional<std::string>& eTag,
                                                                           const std::string& targetPath) override;
    // Both read the user defaults of the manufacturer's suite at every call.
    bool ShouldTraceCacheAccess() const override;
    int64_t GetCacheRequestTimeout() const override;
};

}  // namespace ak::ManagedContent
