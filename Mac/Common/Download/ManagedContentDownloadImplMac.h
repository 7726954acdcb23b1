// The platform's managed content transport: every file through the REST download service (one connection
// per call), the blob source's signature request through the web client. No state: one object serves any
// number of callers at once.
#pragma once

#include <optional>
#include <string>

#include "Common/AgentKit/managedcontent/ManagedContentDownload.h"

namespace ak::ManagedContent {

class CManagedContentDownloadImplMac final : public CManagedContentDownloadImpl {
public:
    // The manufacturer's id names the suite of user defaults the two switches below are read from.
    explicit CManagedContentDownloadImplMac(std::optional<std::string> manufacturerID)
        : manufacturerID_(std::move(manufacturerID)) {}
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

private:
    std::optional<std::string> manufacturerID_;
};

}  // namespace ak::ManagedContent
