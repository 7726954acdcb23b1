#pragma once
// ak::results::CResultImportClientAzureBlob: delivers a queued file of a custom AzureBlob route in two
// steps: a shared access signature (SAS) from the route's service, asked with a bearer token of the first
// relying party whose token service gives one, then a block-blob PUT of the file to the signed URL through
// the curl uploader. No signature is a passing failure; the upload is final unless a retry can mend it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/AgentKit/policy/AgentSettings.h"
#include "Common/AgentKit/policy/CustomResultRoutes.h"
#include "Common/AgentKit/results/ResultImportClient.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/web/WebClient.h"

namespace ak::results {

class CResultImportClientAzureBlob : public IResultImportClient {
public:
    // A bearer token for a token service.
    using TokenProvider = std::function<std::string(const pk::CUrl&)>;

    // The largest SAS answer read; a longer one counts as no answer.
    static constexpr size_t kMaxSasAnswer = 64 * 1024;

    CResultImportClientAzureBlob(std::vector<policy::CRelyingParty> relyingParties, policy::RouteHeaders headers,
                                 TokenProvider tokenProvider = DefaultTokenProvider);

    // Throws CResultImportTransientError without a SAS or after an upload failure a retry may mend
    // (no HTTP answer, 408, 429, 5xx); CResultImportError after any other upload failure.
    void SendResult(const std::string& filePath, const std::string& instanceId) override;

    // The token and the relying party that gave it, from the first party in list order with a non-empty one.
    std::optional<std::pair<std::string, policy::CRelyingParty>> GetToken();
    // The SAS answer as ReadSasAnswer takes it; empty when none was had.
    pk::CJsonObject GetSas();
    void AzureBlobUpload(const std::string& blobUrl, const std::string& filePath);

    // The token client's token of scope "agent_support".
    static std::string DefaultTokenProvider(const pk::CUrl& url);

    // A SAS answer's body: the object when it is at most kMaxSasAnswer bytes of a JSON object whose "blobUri"
    // is an https URL text and whose "credentials", when present, is a text; otherwise an empty object, and
    // `why` (when given) says what was refused. Never throws.
    static pk::CJsonObject ReadSasAnswer(const std::string& body, std::string* why = nullptr);
    // The blob URL with the credentials appended as its query ("?" added unless they start with one).
    static std::string SignedUrl(const std::string& blobUri, const std::string& credentials);
    // "2026-12-16T08:30:00.1234567Z": UTC, 100-nanosecond resolution.
    static std::string UploadDate(std::chrono::system_clock::time_point when);

private:
    std::vector<policy::CRelyingParty> m_relyingParties;
    policy::RouteHeaders m_headers;
    TokenProvider m_tokenProvider;
    pk::web::CWebClient m_webClient;
};

}  // namespace ak::results
