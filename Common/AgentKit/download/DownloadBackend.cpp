/*
 * Runs one batch against one source. StartDownload checks its input, lets the source rewrite the
 * requests and hands them to the backend's own operation; GetFiles wraps that in a wait. Results
 * travel only through the completion callback, which may run inside StartDownload, as with the
 * file backend, or later on another thread. An operation that returns normally must therefore call
 * it, or GetFiles waits forever.
 */
#include "Common/AgentKit/download/DownloadBackend.h"

#include <atomic>
#include <memory>

#include "Common/AgentKit/download/MissingCredentialException.h"
#include "Common/PlatformKit/core/BinarySemaphore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/String.h"

namespace ak::download {

namespace {

// GetFiles' result vector and semaphore end when it returns, so nothing may reach them after the first
// call; the peer service's reply path can call twice.
DownloadCompletionCallback CompletingOnce(std::string requestId, DownloadCompletionCallback completion) {
    // On the heap and shared because a std::function can be copied and all copies must see one
    // flag; an atomic member could not be copied at all.
    auto called = std::make_shared<std::atomic<bool>>(false);
    return [called, requestId = std::move(requestId),
            completion = std::move(completion)](const std::vector<pk::CDownloadResult>& results) {
        // Reads and sets in one step, so of two threads that call at the same moment just one sees
        // false and goes on.
        if (called->exchange(true)) {
            writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                       "The download %s completed more than once; the later results are dropped", requestId.c_str());
            return;
        }
        completion(results);
    };
}

}  // namespace

std::string CDownloadBackend::StartDownload(const std::vector<pk::CDownloadRequest>& requests,
                                            const CDownloadSource& source, bool useDownloadCache,
                                            DownloadCompletionCallback completion) {
    const std::string requestId = pk::CGuid::Generate().ToString('D');
    traceEnter([&] { return requestId; }, BXLogCategoryDownload);
    // Both checks come before the operation, so bad input throws without the completion being
    // called.
    if (!completion) {
        throw pk::CArgumentException("completionCallback", "no completion callback", __func__, __FILE__, __LINE__);
    }
    if (!IsDownloadSourceSupported(source)) {
        throw pk::CArgumentException("source", pk::CString::Format("unsupported download source: %s", source.GetName()),
                                     __func__, __FILE__, __LINE__);
    }
    // The caller's completion is moved from here on; every later path, the catch block included,
    // has to use once.
    DownloadCompletionCallback once = CompletingOnce(requestId, std::move(completion));
    try {
        // The rewrite stands inside the try because it is what throws when a credential is
        // missing, before the operation has begun. once is passed as a copy, so the catch block
        // can still call it.
        StartDownloadOperation(requestId, source.TransformRequests(requests), source, useDownloadCache, once);
    } catch (const CMissingCredentialException& e) {
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Download source '%s' is invalid - specified credentials could not be loaded: %s",
                   source.GetName().c_str(), e.GetErrorMessage().c_str());
        // Built from the original requests, as the rewrite may not have finished. Turning this
        // failure into results lets CAgentDownload::GetFiles go on to the next source, while
        // another exception would end its whole batch.
        std::vector<pk::CDownloadResult> results;
        results.reserve(requests.size());
        for (const pk::CDownloadRequest& request : requests)
            results.emplace_back(request.filename, request.downloadUrl, "", downloadresult::InvalidSource, 0);
        once(results);
        traceWithin(
            [] {
                return pk::CString::Format("%s %s Error starting download", std::string(BXTraceFunctionMarkerInside),
                                           "StartDownload");
            },
            BXLogCategoryDownload);
        return "";
    }
    traceExit([&] { return requestId; }, BXLogCategoryDownload);
    return requestId;
}

std::vector<pk::CDownloadResult> CDownloadBackend::GetFiles(const std::vector<pk::CDownloadRequest>& requests,
                                                            const CDownloadSource& source, bool useDownloadCache) {
    // Shared with the completion: an operation that threw after handing its completion on may still call it
    // once this call has ended.
    struct Completion {
        // Starts at 0, so the wait below blocks until the completion releases it. If the
        // completion already ran inside StartDownload, the release is kept and the wait ends at
        // once.
        qvstd::binary_semaphore done{0};
        std::vector<pk::CDownloadResult> results;
    };
    auto completion = std::make_shared<Completion>();
    StartDownload(requests, source, useDownloadCache, [completion](const std::vector<pk::CDownloadResult>& results) {
        // Stored before the release, which makes the results visible to the waiting thread.
        completion->results = results;
        completion->done.release();
    });
    // Reached only when StartDownload did not throw; an exception leaves this method without any
    // wait.
    completion->done.acquire();
    // Moving is sound because CompletingOnce lets no second call write the results.
    return std::move(completion->results);
}

CFileDownloadBackend::CFileDownloadBackend(pk::CFileDownloaders downloaders) : m_downloaders(std::move(downloaders)) {}

// CAgentDownload::GetFiles asks this first and skips the source on false; StartDownload throws on
// it.
bool CFileDownloadBackend::IsDownloadSourceSupported(const CDownloadSource& source) const {
    switch (source.GetType()) {
        case DownloadSourceType::Vendor:
        case DownloadSourceType::FlatDistributionServer:
        case DownloadSourceType::HierarchicalDistributionServer:
            return true;
        case DownloadSourceType::Peer:
            break;
    }
    return false;
}

// The operation runs in the calling thread, so it is already over when StartDownload returns its
// id.
bool CFileDownloadBackend::CancelDownload(const std::string&) {
    writeToLog(BXLogCategoryDownload, BXLogLevelVerbose, __FILE__, __LINE__, __func__,
               "CFileDownloadBackend doesn't support cancelling downloads.");
    return false;
}

std::string CFileDownloadBackend::GetName() const { return "FileDownloadBackend"; }

// The source and the cache flag are ignored: the rewritten requests already carry the source's
// URLs and credentials. The completion runs in this thread before the method returns.
void CFileDownloadBackend::StartDownloadOperation(const std::string& requestId,
                                                  const std::vector<pk::CDownloadRequest>& requests,
                                                  const CDownloadSource&, bool, DownloadCompletionCallback completion) {
    traceEnter([&] { return requestId; }, BXLogCategoryDownload);
    const std::vector<pk::CDownloadResult> results = pk::CFileDownload::GetFiles(requests, m_downloaders);
    traceWithin(
        [&] {
            return pk::CString::Format("%s %s calling completion for %s", std::string(BXTraceFunctionMarkerInside),
                                       "StartDownloadOperation", requestId);
        },
        BXLogCategoryDownload);
    completion(results);
    traceExit([&] { return requestId; }, BXLogCategoryDownload);
}

}  // namespace ak::download
