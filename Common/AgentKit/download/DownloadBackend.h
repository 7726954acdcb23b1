// Download backends: one batch of requests for one source, performed in this process (the file backend) or
// by the outside download service (the peer backend). Backends hold no state of a batch.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Common/AgentKit/download/DownloadSource.h"
#include "Common/PlatformKit/net/DownloadRequest.h"
#include "Common/PlatformKit/net/FileDownload.h"

namespace ak::download {

using DownloadCompletionCallback = std::function<void(const std::vector<pk::CDownloadResult>&)>;

class CDownloadBackend {
public:
    virtual ~CDownloadBackend() = default;

    virtual bool IsDownloadSourceSupported(const CDownloadSource& source) const = 0;
    // True when the started operation of that id was cancelled.
    virtual bool CancelDownload(const std::string& requestId) = 0;
    // For log texts.
    virtual std::string GetName() const = 0;
    // Performs requests the source already rewrote and calls the completion once, with one result per
    // request in request order, before or after it returns.
    virtual void StartDownloadOperation(const std::string& requestId, const std::vector<pk::CDownloadRequest>& requests,
                                        const CDownloadSource& source, bool useDownloadCache,
                                        DownloadCompletionCallback completion) = 0;

    // Rewrites the requests through the source and starts them; returns the request id (a hyphenated GUID),
    // or "" when the source's credential is missing: then every request failed with 0xA00025C3 through the
    // completion. An empty completion or a source this backend does not serve throws
    // pk::CArgumentException; any other failure of the operation passes on. The completion passes its first
    // call only: a second is logged and dropped.
    std::string StartDownload(const std::vector<pk::CDownloadRequest>& requests, const CDownloadSource& source,
                              bool useDownloadCache, DownloadCompletionCallback completion);
    // StartDownload, waiting without a time limit for its completion (the operation's end or its
    // connection's failure ends it).
    std::vector<pk::CDownloadResult> GetFiles(const std::vector<pk::CDownloadRequest>& requests,
                                              const CDownloadSource& source, bool useDownloadCache);
};

// Downloads in the calling thread through pk::CFileDownload; serves every source but the peers.
class CFileDownloadBackend final : public CDownloadBackend {
public:
    // The platform's downloaders.
    CFileDownloadBackend();
    explicit CFileDownloadBackend(pk::CFileDownloaders downloaders);

    bool IsDownloadSourceSupported(const CDownloadSource& source) const override;
    bool CancelDownload(const std::string& requestId) override;
    std::string GetName() const override;
    void StartDownloadOperation(const std::string& requestId, const std::vector<pk::CDownloadRequest>& requests,
                                const CDownloadSource& source, bool useDownloadCache,
                                DownloadCompletionCallback completion) override;

private:
    pk::CFileDownloaders m_downloaders;
};

namespace downloadresult {
// The source could not be used (its credential is missing), or no source served the file yet.
inline constexpr uint32_t InvalidSource = 0xA00025C3u;
}  // namespace downloadresult

}  // namespace ak::download
