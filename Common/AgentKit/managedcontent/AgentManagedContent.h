// The managed content manager: the files the policy names by content id, kept in the content cache and
// fetched through the platform's transport. A request answers a valid cached copy, a copy the source
// confirmed, a new download, a stale copy when the source cannot be reached, or an error result; it never
// throws a managed content failure at its caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Common/AgentKit/managedcontent/DataCache.h"
#include "Common/AgentKit/managedcontent/ManagedContentDownload.h"
#include "Common/AgentKit/managedcontent/ManagedContentSettings.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/web/WebRequest.h"

namespace ak::ManagedContent {

enum class ManagedContentState : int32_t { Current = 0, Stale = 1, Missing = 2 };

struct CManagedContentResult {
    struct ErrorDetails {
        static constexpr uint32_t ContentNotFound = 1;
        static constexpr uint32_t UnsupportedProtocol = 2;
        static constexpr uint32_t DownloadFailed = 3;
        static constexpr uint32_t Other = 1000;

        uint32_t errorKind = Other;
        uint32_t platformErrorCode = 0;
        std::string message;
    };

    pk::CGuid contentId;
    ManagedContentState state = ManagedContentState::Missing;
    std::string contentFilePath;
    // The data file of a cache item (the cache owns it); false for a file made for one request and for errors.
    bool managedFile = false;
    std::optional<pk::CUtcDateTime> contentDateTime;
    std::optional<pk::CUtcDateTime> expirationDateTime;
    std::optional<ErrorDetails> errorDetails;  // exactly when the state is Missing

    // The only error results: Missing, no path, no dates.
    static CManagedContentResult ContentNotFoundResult(const pk::CGuid& contentId);
    static CManagedContentResult UnsupportedProtocolResult(const pk::CGuid& contentId, const std::string& text);
    static CManagedContentResult DownloadFailedResult(const pk::CGuid& contentId, uint32_t code,
                                                      const std::string& text);
    static CManagedContentResult OtherErrorResult(const pk::CGuid& contentId, uint32_t code, const std::string& text);
};

class IAgentManagedContent {
public:
    virtual ~IAgentManagedContent() = default;
    // Re-reads the managed-content settings of the current policy; may throw.
    virtual void UpdateAvailableContentFromPolicy() = 0;
    // Blocking: call it from a concurrent queue. Every managed content failure is an error result.
    virtual CManagedContentResult DownloadContentFile(const pk::CGuid& contentId) = 0;
};

class CAgentManagedContent final : public IAgentManagedContent {
public:
    using TokenSource = std::function<std::string()>;

    // Empty arguments take their defaults: the platform's transport, the policy store's settings and the
    // token service's bearer token. The cache lies in the transport's custom folder or in
    // <data>/ManagedContent; failures to make it pass on. `clock` is "now" for the cache and the requests.
    CAgentManagedContent(std::unique_ptr<CManagedContentDownloadImpl> transport = {},
                         std::unique_ptr<ConfigProvider> configProvider = {}, TokenSource tokenSource = {},
                         Clock clock = SystemClock());
    ~CAgentManagedContent() override;
    CAgentManagedContent(const CAgentManagedContent&) = delete;
    CAgentManagedContent& operator=(const CAgentManagedContent&) = delete;

    // New limits for the cache; a sweep of at most 30 s when the policy's id or version changed.
    void UpdateAvailableContentFromPolicy() override;
    CManagedContentResult DownloadContentFile(const pk::CGuid& contentId) override;
    // 0: no time limit. A standard failure is traced, not passed on.
    void RunCacheSweep(unsigned int seconds);

    CDataCache::CachePolicy GetCachePolicy() const { return m_dataCache->GetCachePolicy(); }
    const std::string& GetCacheFolder() const { return m_cacheFolder; }

private:
    CManagedContentResult DownloadContentFromSource(const ak::policy::CManagedContentSource& source);
    CGlobalCachePolicy CurrentPolicy() const;
    CDataCache::CachePolicy CachePolicyFor(const CGlobalCachePolicy& policy, const std::string& folder) const;

    std::unique_ptr<CManagedContentDownloadImpl> m_transport;
    std::unique_ptr<ConfigProvider> m_configProvider;
    TokenSource m_tokenSource;
    Clock m_clock;
    std::string m_cacheFolder;
    std::unique_ptr<CDataCache> m_dataCache;
    CGlobalCachePolicy m_globalCachePolicy;
    mutable std::mutex m_policyMutex;  // guards m_globalCachePolicy only, never held over I/O
    std::shared_ptr<IItemCachePolicyProvider> m_itemCachePolicyProvider;
};

// The request headers with the bearer token, or without any "Authorization" when the policy gave exactly
// "none".
void AddOrReplaceAuthorizationHeader(pk::web::HttpHeaders& headers, const std::string& token);
// Whether the policy's headers opt the source out of the bearer token.
bool OptsOutOfBearerToken(const pk::web::HttpHeaders& headers);
// The first token of the policy's file transfer relying parties (scope "agent_support"). Throws
// CManagedContentException: code 2 "no policy", 0xC0000022 "No auth token".
std::string GetAuthToken();

}  // namespace ak::ManagedContent
