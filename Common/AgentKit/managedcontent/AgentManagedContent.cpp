/*
 * Answers a request for a content id with the path of a local file, taken from the cache when a
 * valid copy is there and otherwise downloaded over HTTPS. DownloadContentFile looks up the source
 * in the configuration, passes it to DownloadContentFromSource and turns what is thrown there into
 * error results. DownloadContentFromSource sweeps the cache, finds or creates the item, downloads
 * into a temporary file and then settles on the new file, a confirmed copy or an older one. The
 * cache limits come from a policy snapshot guarded by a mutex; UpdateAvailableContentFromPolicy
 * must run before changed settings reach the cache.
 */
#include "Common/AgentKit/managedcontent/AgentManagedContent.h"

#include <exception>
#include <utility>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/managedcontent/ErrorText.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/web/JwtClient.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/io/File.h"
#include "Common/PlatformKit/io/Path.h"
#include "Frameworks/Foundation/URLLoading.h"

// Expands to a bare `if`, so an `else` written right after a use would bind to it; keep uses
// inside braces. The arguments are evaluated only when the level is on, so they must not have side
// effects the code relies on.
#define MANAGED_CONTENT_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace ak::ManagedContent {

namespace {

constexpr uint32_t kErrorFailed = 0x80004005;
constexpr uint32_t kErrorUnexpected = 0x8000FFFF;
constexpr uint32_t kErrorAccessDenied = 0xC0000022;
// Stored when a server names no version of its content; never sent back.
constexpr const char* kUnknownEntityTag = "W/\"##unknown##\"";
constexpr const char* kTokenScope = "agent_support";

// The four factories below all build their result here, which keeps the Missing state and the
// error details together. Path, managedFile and dates stay at their defaults, so an error never
// names a file.
CManagedContentResult ManagedContentError(const pk::CGuid& contentId, uint32_t kind, uint32_t code,
                                          std::string message) {
    CManagedContentResult result;
    result.contentId = contentId;
    result.state = ManagedContentState::Missing;
    result.errorDetails = CManagedContentResult::ErrorDetails{kind, code, std::move(message)};
    return result;
}

// Unpacks the item's date and wraps it again as the std::optional the result declares. An item
// without an expiration date gives nullopt, not some default date.
std::optional<pk::CUtcDateTime> Expiration(const CDataCacheItem& item) {
    const auto date = item.GetExpirationDate();
    if (!date) return std::nullopt;
    return *date;
}

// Undoes the signed cast made at the throw: kErrorFailed, 0x80004005, travels in the exception as
// -2147467259 and comes out here as 0x80004005 again.
uint32_t CodeOf(const pk::CException& error) { return static_cast<uint32_t>(error.GetErrorCode()); }

// A URL in a line never shows its query values (a content URL may carry a signature).
std::string UrlForLine(const pk::CUrl& url) { return ns::redactedURLText(url.ToString()); }

// A standard exception from the delete is traced and dropped. One caller is a catch block about to
// rethrow the download's own error, which a second exception would replace; the others still have
// a usable cached copy to return. `when` only labels the trace line.
void DeleteTemporaryFile(const std::string& path, const char* when) {
    if (path.empty()) return;
    try {
        pk::io::CFile::Delete(path, false);
    } catch (const std::exception& e) {
        MANAGED_CONTENT_TRACE(Warning, 'W', "%s: could not delete temp file %s: %s", when, path, detail::ErrorText(e));
    }
}

}  // namespace

// ---- results ----

CManagedContentResult CManagedContentResult::ContentNotFoundResult(const pk::CGuid& contentId) {
    return ManagedContentError(contentId, ErrorDetails::ContentNotFound, 2, "content item not found");
}

CManagedContentResult CManagedContentResult::UnsupportedProtocolResult(const pk::CGuid& contentId,
                                                                       const std::string& text) {
    // The code is the exception class's constant, not a parameter, so each result of this kind
    // carries the same code and only the text tells the causes apart.
    return ManagedContentError(contentId, ErrorDetails::UnsupportedProtocol,
                               CUnsupportedContentProtocolException::kErrorCode, "invalid protocol: " + text);
}

CManagedContentResult CManagedContentResult::DownloadFailedResult(const pk::CGuid& contentId, uint32_t code,
                                                                  const std::string& text) {
    return ManagedContentError(contentId, ErrorDetails::DownloadFailed, code, text);
}

CManagedContentResult CManagedContentResult::OtherErrorResult(const pk::CGuid& contentId, uint32_t code,
                                                              const std::string& text) {
    return ManagedContentError(contentId, ErrorDetails::Other, code, text);
}

// ---- tokens and headers ----

std::string GetAuthToken() {
    // Checked first because the policy is dereferenced below. The exception keeps "no policy"
    // distinct from a policy whose parties gave no token.
    if (!ak::policy::CPolicyStore::HasPolicy())
        throw CManagedContentException(2, "no policy", __func__, __FILE__, __LINE__);
    const auto policy = ak::policy::CPolicyStore::GetPolicy();
    // The order of the relying parties is their priority: the first non-empty token wins and later
    // parties are not asked. A party that throws is traced and skipped, so one unreachable service
    // does not end the search. An empty list goes straight to the "No auth token" exception.
    for (const auto& party : policy->agentSettings.fileTransferSettings.relyingParties) {
        try {
            std::string token = ak::web::CJwtClient::RequestToken(party.stsUri, kTokenScope);
            // An answer without a token is no token: the next party may have one.
            if (!token.empty()) return token;
            MANAGED_CONTENT_TRACE(Error, 'E', "Unable to get token from '%s': %s", UrlForLine(party.stsUri),
                                  "the answer has no token");
        } catch (const std::exception& e) {
            MANAGED_CONTENT_TRACE(Error, 'E', "Unable to get token from '%s': %s", UrlForLine(party.stsUri), e.what());
        }
    }
    throw CManagedContentException(static_cast<int32_t>(kErrorAccessDenied), "No auth token", __func__, __FILE__,
                                   __LINE__);
}

bool OptsOutOfBearerToken(const pk::web::HttpHeaders& headers) {
    // The match is exact: "none" opts out, while "None", an empty value or a missing header does
    // not and ends up with a bearer token.
    return headers.GetHeaderValue("Authorization").value_or("") == "none";
}

void AddOrReplaceAuthorizationHeader(pk::web::HttpHeaders& headers, const std::string& token) {
    // "none" is a marker for this code and not a credential, so the header is removed and not
    // sent. In the other case the bearer token replaces whatever value the policy gave for
    // "Authorization". An empty token is harmless only on the opt-out path, where it is not used.
    if (OptsOutOfBearerToken(headers)) {
        headers.RemoveHeaderValue("Authorization");
        MANAGED_CONTENT_TRACE(Verbose, 'V', "Authorization header removed.");
        return;
    }
    headers.AddOrReplaceHeader("Authorization", "Bearer " + token);
    MANAGED_CONTENT_TRACE(Verbose, 'V', "Authorization header added.");
}

// ---- the manager ----

CAgentManagedContent::CAgentManagedContent(std::unique_ptr<CManagedContentDownloadImpl> transport,
                                           std::unique_ptr<ConfigProvider> configProvider, TokenSource tokenSource,
                                           Clock clock)
    : m_transport(transport ? std::move(transport) : CManagedContentDownloadImpl::CreateDefault()),
      m_configProvider(configProvider ? std::move(configProvider) : std::make_unique<StandardConfigProvider>()),
      m_tokenSource(tokenSource ? std::move(tokenSource) : TokenSource(&GetAuthToken)),
      m_clock(clock ? std::move(clock) : SystemClock()) {
    // Holds a raw pointer to the configuration provider, so m_configProvider must outlive it and
    // must not be replaced while the cache is in use. It is made before the cache, which takes it
    // as an argument.
    m_itemCachePolicyProvider = std::make_shared<CItemCachePolicyProvider>(m_configProvider.get());
    const auto custom = m_transport->GetCustomCacheFolderPath();
    m_cacheFolder =
        custom ? *custom : pk::io::CPath::Combine(ak::CAgentEnvironment::GetDefault()->dataDirectory, "ManagedContent");
    // No settings have been read yet, so this is the default policy. It only gives the cache valid
    // limits to start with; the call at the end of the constructor brings the configured ones.
    const CGlobalCachePolicy initial = CurrentPolicy();
    m_dataCache =
        std::make_unique<CDataCache>(m_cacheFolder, CachePolicyFor(initial, m_cacheFolder), m_itemCachePolicyProvider,
                                     m_transport->ShouldTraceCacheAccess(), m_clock);
    // Must come after the cache is made, since it passes the limits to m_dataCache. If the
    // settings differ from the defaults in id or version, construction also includes a sweep of up
    // to 30 seconds.
    UpdateAvailableContentFromPolicy();
}

CAgentManagedContent::~CAgentManagedContent() {
    // The cache's items refer to the provider, which refers to the configuration provider: the cache goes first.
    m_itemCachePolicyProvider.reset();
    m_dataCache.reset();
}

CGlobalCachePolicy CAgentManagedContent::CurrentPolicy() const {
    // Returns a copy, so callers work on a consistent snapshot and the lock is released before
    // they touch the cache or the disk.
    std::lock_guard lock(m_policyMutex);
    return m_globalCachePolicy;
}

// Turns the policy's limits into the byte values that the sweep compares with file sizes and free
// space. The folder is passed along because the free-space minimum is asked for that place.
CDataCache::CachePolicy CAgentManagedContent::CachePolicyFor(const CGlobalCachePolicy& policy,
                                                             const std::string& folder) const {
    return {CDataCache::MaxCacheSizeFromMegabytes(policy.maxCacheSizeMB), policy.GetMinFreeDiskSpace(folder)};
}

void CAgentManagedContent::UpdateAvailableContentFromPolicy() {
    // Read before the lock is taken, so the mutex is not held while the provider works. If this
    // throws, the stored policy and the cache limits stay as they were. Missing settings count as
    // the default policy, which resets earlier limits.
    const CGlobalCachePolicy next = m_configProvider->GetSettings().value_or(CGlobalCachePolicy());
    CGlobalCachePolicy previous;
    {
        std::lock_guard lock(m_policyMutex);
        previous = std::exchange(m_globalCachePolicy, next);
    }
    const auto previousId = previous.GetPolicyId();
    const CGlobalCachePolicy current = CurrentPolicy();
    const auto currentId = current.GetPolicyId();

    // The limits are handed over on each call, even when id and version are the same, because they
    // may have changed alone.
    m_dataCache->UpdateCachePolicy(CachePolicyFor(current, m_cacheFolder));

    bool changed;
    // An id that appears or disappears is a change, as is a different id. Only with equal ids, or
    // none on both sides, does the version decide: the same id going from version 3 to 4 triggers
    // the sweep, a new size limit under the same version does not.
    if (previousId.has_value() != currentId.has_value())
        changed = true;
    else if (previousId && *previousId != *currentId)
        changed = true;
    else
        changed = previous.policyVersion != current.policyVersion;
    // A change of the limits alone waits for the next request's sweep.
    if (changed) RunCacheSweep(30);
}

void CAgentManagedContent::RunCacheSweep(unsigned int seconds) {
    // Zero maps to the latest possible date, which the sweep treats as no timeout. Otherwise the
    // seconds are widened to 64 bits before the multiplication, so a large count is not cut to 32
    // bits on its way to ticks.
    const pk::CUtcDateTime limit =
        seconds == 0 ? pk::CUtcDateTime::MaxValue()
                     : m_clock() + pk::CUtcDateTime::Ticks(int64_t{seconds} * pk::CUtcDateTime::TicksPerSecond);
    try {
        // A request of 0 bytes lets the sweep work out from the cache policy how much has to go.
        const uint64_t freed = m_dataCache->SweepCache(limit, 0);
        MANAGED_CONTENT_TRACE(Info, 'I', "Cache sweep freed %llu bytes.", static_cast<unsigned long long>(freed));
    } catch (const std::exception& e) {
        MANAGED_CONTENT_TRACE(Error, 'E', "Error running cache sweep: %s", e.what());
    }
}

// The boundary where exceptions become results. Handlers are tried from top to bottom, so the
// specific kinds must stay above the general ones, and std::exception last; otherwise a failed
// download would be reported as Other. The trace gets the full exception message, the result the
// plain error message where the type offers one.
CManagedContentResult CAgentManagedContent::DownloadContentFile(const pk::CGuid& contentId) {
    const std::string id = contentId.ToString('D');
    try {
        const auto source = m_configProvider->ReadContentSource(contentId);
        if (!source) {
            MANAGED_CONTENT_TRACE(Error, 'E', "Unknown content %s.", id);
            return CManagedContentResult::ContentNotFoundResult(contentId);
        }
        return DownloadContentFromSource(*source);
    } catch (const CContentDownloadFailedException& e) {
        MANAGED_CONTENT_TRACE(Error, 'E', "Error downloading %s: %s", id, e.GetExceptionMessage());
        return CManagedContentResult::DownloadFailedResult(contentId, CodeOf(e), e.GetErrorMessage());
    } catch (const CUnknownManagedContentException&) {
        MANAGED_CONTENT_TRACE(Error, 'E', "Unknown content %s.", id);
        return CManagedContentResult::ContentNotFoundResult(contentId);
    } catch (const CUnsupportedContentProtocolException& e) {
        MANAGED_CONTENT_TRACE(Error, 'E', "Unsupported content protocol for content '%s'.", id);
        return CManagedContentResult::UnsupportedProtocolResult(contentId, e.GetErrorMessage());
    } catch (const CManagedContentException& e) {
        MANAGED_CONTENT_TRACE(Error, 'E', "Error downloading %s: %s", id, e.GetExceptionMessage());
        return CManagedContentResult::OtherErrorResult(contentId, CodeOf(e), e.GetErrorMessage());
    } catch (const std::exception& e) {
        const std::string message = pk::CString::Format(
            "Error caching or copying downloading managed content item %s: %s", id.c_str(), e.what());
        MANAGED_CONTENT_TRACE(Error, 'E', "%s", message);
        return CManagedContentResult::OtherErrorResult(contentId, kErrorFailed, message);
    }
}

// Two local values carry the outcome of the download to the code after it. A set newTag means new
// content lies in the temporary file; an empty one without downloadFailed means the server
// answered 304; downloadFailed means an older copy must do. Whatever escapes is mapped by
// DownloadContentFile.
CManagedContentResult CAgentManagedContent::DownloadContentFromSource(const ak::policy::CManagedContentSource& source) {
    using DataState = CDataCacheItem::DataState;
    const std::string identifier = source.contentId.ToString('D');
    std::string temporaryPath;

    // Runs before the item is looked up, so an expired copy of this very content may be removed
    // here and then has to be fetched again. The 5 seconds limit how long a request is held up by
    // cleaning.
    RunCacheSweep(5);

    qvstd::optional<CLockedCacheItem> item;
    // A source that is not to be kept gets no cache item at all: `item` stays empty, no tag is
    // sent, and the temporary file itself becomes the answer.
    if (source.timeToDelete <= 0) {
        temporaryPath = m_dataCache->CreateTemporaryFile(identifier);
    } else {
        const std::string origin = ak::policy::ToString(source.type);
        // The transport gives its timeout as a length in ticks; the cache wants a point in time,
        // so it is added to the current time.
        const pk::CUtcDateTime deadline = m_clock() + pk::CUtcDateTime::Ticks(m_transport->GetCacheRequestTimeout());
        item.emplace(m_dataCache->FindOrCreate(identifier, origin, deadline));
        // A valid state alone is not enough: the copy must also come from the same type of source.
        // If the policy moved the content from Http to AzureBlob, the old copy is not returned
        // here and the source is asked.
        if (item->GetState() == DataState::Valid && item->GetMetadata().origin == origin) {
            if (pk::io::CFile::Exists(item->GetDataFilePath())) {
                MANAGED_CONTENT_TRACE(Verbose, 'V', "Returning cached copy of item %s, which is still valid.",
                                      identifier);
                CManagedContentResult result;
                result.contentId = source.contentId;
                result.state = ManagedContentState::Current;
                result.contentFilePath = item->GetDataFilePath();
                result.managedFile = true;
                result.contentDateTime = item->GetMetadata().modified;
                result.expirationDateTime = Expiration(*item);
                return result;
            }
            MANAGED_CONTENT_TRACE(Warning, 'W',
                                  "Inconsistent state for cache item %s: state is valid, but no data file. Will "
                                  "continue to downloading the data.",
                                  identifier);
        }
        temporaryPath = m_dataCache->CreateTemporaryDataFilePath(*item);
    }

    qvstd::optional<std::string> tagToSend;
    // The placeholder tag was made up here, so no server would recognise it. Without a real tag
    // the request carries no condition from the cache, and a full download is expected.
    if (item && !item->GetMetadata().version.empty() && item->GetMetadata().version != kUnknownEntityTag)
        tagToSend = item->GetMetadata().version;

    try {
        qvstd::optional<std::string> newTag;
        bool downloadFailed = false;
        try {
            // The scheme is checked before any token is asked for: a refused source never costs one.
            const bool knownType = source.type == ak::policy::ManagedContentSourceType::Http ||
                                   source.type == ak::policy::ManagedContentSourceType::AzureBlob;
            if (!knownType) {
                MANAGED_CONTENT_TRACE(Error, 'E', "Invalid content item type %d for content item %s.",
                                      static_cast<int>(source.type), identifier);
                throw CUnsupportedContentProtocolException(
                    pk::CString::Format("Unsupported source type %d", static_cast<int>(source.type)), __func__,
                    __FILE__, __LINE__);
            }
            const std::string scheme = source.uri.GetScheme();
            // The comparison ignores case, so "HTTPS" passes while "http" is refused.
            if (pk::CString::RawCaseInsensitiveCompare(scheme.c_str(), "https") != 0)
                throw CUnsupportedContentProtocolException(
                    pk::CString::Format("Invalid URL scheme '%s'", scheme.c_str()), __func__, __FILE__, __LINE__);

            pk::web::HttpHeaders headers;
            // The policy's headers go in first, because the authorization step below reads them to
            // find the opt-out and then replaces or removes that header.
            for (const auto& [name, value] : source.headers) headers.AddHeader(name, value);
            // A source that opts out of the bearer token needs none, so none is asked for.
            AddOrReplaceAuthorizationHeader(headers, OptsOutOfBearerToken(headers) ? std::string() : m_tokenSource());

            if (source.type == ak::policy::ManagedContentSourceType::Http) {
                // Replaces any value the policy set for this header, so that a 304 refers to the
                // version held in the cache.
                if (tagToSend) headers.AddOrReplaceHeader("If-None-Match", *tagToSend);
                headers.AddHeader("Cache-Control", "no-cache");
                headers.AddHeader("Cache-Control", "no-store");
                auto answer = m_transport->DownloadContentFileFromHTTPServer(source.uri, headers, temporaryPath);
                // The transport reports its failures in `error`, so this is checked before
                // `result` is dereferenced. Throwing here joins these failures with the bad HTTP
                // statuses in the one handler below.
                if (answer.error) {
                    MANAGED_CONTENT_TRACE(Error, 'E', "Download from HTTPS failed with error code %d and message '%s'.",
                                          static_cast<int32_t>(answer.error->code), answer.error->message);
                    throw CContentDownloadFailedException(static_cast<int32_t>(answer.error->code),
                                                          answer.error->message, __func__, __FILE__, __LINE__);
                }
                const uint16_t status = answer.result->GetResponseCode();
                // Only 200 counts as new content and only 304 as a confirmation, which leaves
                // newTag empty. Everything else fails: a 404 becomes "Http status 404" with
                // kErrorFailed.
                if (status == 200) {
                    pk::web::HttpHeaders received;
                    for (auto& [name, value] : answer.result->GetResponseHeaders()) received.AddHeader(name, value);
                    newTag = received.GetHeaderValue("ETag");
                    if (!newTag) {
                        MANAGED_CONTENT_TRACE(Warning, 'W', "No 'Etag' header returned for content download from %s.",
                                              UrlForLine(source.uri));
                        // newTag has to be set, since an empty one would be read below as "not
                        // modified" and the fresh file would be deleted.
                        newTag = std::string(kUnknownEntityTag);
                    }
                } else if (status != 304) {
                    throw CContentDownloadFailedException(static_cast<int32_t>(kErrorFailed),
                                                          pk::CString::Format("Http status %hu", status), __func__,
                                                          __FILE__, __LINE__);
                }
            } else {
                // Here the tag is a separate argument and not a header.
                auto answer =
                    m_transport->DownloadContentFileFromAzureBlobStorage(source.uri, headers, tagToSend, temporaryPath);
                if (answer.error) {
                    MANAGED_CONTENT_TRACE(Error, 'E',
                                          "Download from AzureBlob download failed with error code %d and message "
                                          "'%s'.",
                                          static_cast<int32_t>(answer.error->code), answer.error->message);
                    throw CContentDownloadFailedException(static_cast<int32_t>(answer.error->code),
                                                          answer.error->message, __func__, __FILE__, __LINE__);
                }
                if (answer.result->statusCode != 304) {
                    // A new blob is new content even when it names no version.
                    newTag = answer.result->eTag;
                    if (!newTag) newTag = std::string(kUnknownEntityTag);
                }
            }
        } catch (const CUnsupportedContentProtocolException&) {
            // Passed on even when an older copy exists: a refused type or scheme is an error in
            // the source's settings, not an outage that a cached copy may bridge.
            throw;
        } catch (const std::exception& e) {
            MANAGED_CONTENT_TRACE(Warning, 'W', "Failed to download managed content '%s': %s", identifier, e.what());
            if (item) {
                const DataState state = item->GetState();
                // In these states there is no earlier copy to fall back on, so the error goes to
                // the caller. In other states the failure, a missing token included, is only noted
                // and the cached copy is used. Without an item the code goes on and fails in the
                // branch below.
                if (state == DataState::Unknown || state == DataState::InProgress) throw;
            }
            downloadFailed = true;
            newTag.reset();
        }

        const pk::CUtcDateTime now = m_clock();
        CManagedContentResult result;
        result.contentId = source.contentId;
        if (!item) {
            // With no cache item nothing can stand in for the download. After a failure the caller
            // sees "no file downloaded" with kErrorUnexpected; the first cause is only in the
            // trace. A 304 also ends here, although no cached tag was sent.
            if (!newTag || downloadFailed) {
                MANAGED_CONTENT_TRACE(Error, 'E', "internal error: no download, but also no cached version.");
                throw CContentDownloadFailedException(static_cast<int32_t>(kErrorUnexpected), "no file downloaded",
                                                      __func__, __FILE__, __LINE__);
            }
            MANAGED_CONTENT_TRACE(Verbose, 'V', "Downloaded un-cached version of managed content item %s: %s.",
                                  identifier, *newTag);
            result.state = ManagedContentState::Current;
            result.contentFilePath = temporaryPath;
            // The file is outside the cache's care and is not deleted here after success. Both
            // dates are set to now, so the result counts as expired at once and should not be
            // reused for later requests.
            result.managedFile = false;
            result.contentDateTime = now;
            result.expirationDateTime = now;
            return result;
        }

        ManagedContentState state = ManagedContentState::Current;
        if (newTag && !downloadFailed) {
            MANAGED_CONTENT_TRACE(Verbose, 'V', "Downloaded new version of managed content item %s: %s.", identifier,
                                  *newTag);
            // If this throws, the outer handler still removes the temporary file.
            m_dataCache->UpdateCacheItem(*item, newTag, temporaryPath, true, now);
        } else if (!downloadFailed) {
            MANAGED_CONTENT_TRACE(Verbose, 'V',
                                  "Server did not provide new version of managed content item %s -> updating "
                                  "meta-data and returning cached copy",
                                  identifier);
            // The 304 confirms the stored data, so only the metadata is renewed, with the current
            // time. The temporary file holds no new content and is dropped.
            m_dataCache->UpdateMetadata(*item, {}, false, now);
            DeleteTemporaryFile(temporaryPath, "After failed update");
        } else {
            MANAGED_CONTENT_TRACE(Verbose, 'V',
                                  "Error downloading new version of managed content item %s -> returning cached copy",
                                  identifier);
            // Stale tells the caller that the source could not confirm this copy. Unknown and
            // InProgress items do not get here, as their errors were rethrown above.
            if (item->GetState() != DataState::Valid) state = ManagedContentState::Stale;
            DeleteTemporaryFile(temporaryPath, "After failed update");
        }
        result.state = state;
        // Path and dates are read only now, so they reflect the update made in the branches above.
        result.contentFilePath = item->GetDataFilePath();
        result.managedFile = true;
        result.contentDateTime = item->GetMetadata().modified;
        result.expirationDateTime = Expiration(*item);
        return result;
    } catch (const std::exception&) {
        // Covers each way out by a standard exception once the temporary file has been created,
        // including failures while updating the cache, so failed requests do not pile up files.
        DeleteTemporaryFile(temporaryPath, "After download error");
        throw;
    }
}

}  // namespace ak::ManagedContent

#undef MANAGED_CONTENT_TRACE
