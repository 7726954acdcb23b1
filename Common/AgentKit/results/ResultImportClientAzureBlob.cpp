/*
 * Turns a queued file into a blob through a chain of small steps: a bearer token buys a signed
 * address from the same party's service, the reply is checked, and the file is put to that
 * address. Failures before the upload travel as empty values, a missing optional or an empty JSON
 * object, and are traced where they happen; SendResult alone turns them into an exception.
 * Failures of the upload itself are thrown by AzureBlobUpload, which chooses between keeping and
 * dropping the file. The object keeps neither token nor signature, so each file runs the whole
 * chain again.
 */
#include "Common/AgentKit/results/ResultImportClientAzureBlob.h"

#include <ctime>
#include <exception>

#include "Common/AgentKit/web/JwtClient.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/net/CurlFileUploader.h"
#include "Common/PlatformKit/web/WebRequest.h"
#include "Frameworks/Foundation/URLLoading.h"

#define AZURE_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace ak::results {

namespace {

constexpr const char* kSasTokenScope = "agent_support";
constexpr const char* kBlobUri = "blobUri";
constexpr const char* kCredentials = "credentials";

// The upload URL carries the signature in its query: every query value is redacted in our lines.
std::string RedactedUrl(const std::string& url) { return ns::redactedURLText(url); }

bool IsHttpsBlobUrl(const std::string& text) {
    static const std::string scheme = "https://";
    return text.size() > scheme.size() &&
           pk::CString::RawCaseInsensitiveCompare(text.substr(0, scheme.size()).c_str(), scheme.c_str()) == 0;
}

// A retry can mend a transfer that got no answer, a time-out, throttling and the server's own failures;
// a refused signature, a missing container or a blob too large will be refused again.
bool IsPassingStatus(long status) {
    // For example 503 gives true, while 403 and 404 give false.
    return status == 0 || status == 408 || status == 429 || (status >= 500 && status <= 599);
}

}  // namespace

CResultImportClientAzureBlob::CResultImportClientAzureBlob(std::vector<policy::CRelyingParty> relyingParties,
                                                           policy::RouteHeaders headers, TokenProvider tokenProvider)
    : m_relyingParties(std::move(relyingParties)),
      m_headers(std::move(headers)),
      m_tokenProvider(std::move(tokenProvider)) {}

std::string CResultImportClientAzureBlob::DefaultTokenProvider(const pk::CUrl& url) {
    return web::CJwtClient::RequestToken(url, kSasTokenScope);
}

std::optional<std::pair<std::string, policy::CRelyingParty>> CResultImportClientAzureBlob::GetToken() {
    for (const auto& party : m_relyingParties) {
        // The try sits inside the loop so that a token service that throws costs only its own
        // turn; the next party is still asked.
        try {
            std::string token = m_tokenProvider(party.stsUri);
            if (!token.empty()) return std::make_pair(std::move(token), party);
            AZURE_TRACE(Warning, 'W', "Ignoring empty token for '%s'", RedactedUrl(party.rpUri.ToString()));
        } catch (const std::exception& e) {
            AZURE_TRACE(Warning, 'W', "Failed to retrieve a token for '%s': %s", RedactedUrl(party.rpUri.ToString()),
                        e.what());
        }
    }
    return std::nullopt;
}

// On success `why` is left as it was, so a caller that judges by it must pass an empty string, as
// GetSas does.
pk::CJsonObject CResultImportClientAzureBlob::ReadSasAnswer(const std::string& body, std::string* why) {
    const auto refuse = [why](const char* reason) {
        if (why) *why = reason;
        return pk::CJsonObject();
    };
    // Measured before parsing, so an oversized body is never parsed; exactly 65536 bytes still
    // pass.
    if (body.size() > kMaxSasAnswer) return refuse("the answer is longer than 64 KiB");
    try {
        pk::CJsonObject answer(body);
        const auto blobUri = answer.find(kBlobUri);
        if (!blobUri.first) return refuse("the answer has no blobUri");
        if (blobUri.second.type() != pk::CJsonValue::ValueType::String) return refuse("blobUri is no text");
        if (!IsHttpsBlobUrl(blobUri.second.as_string())) return refuse("blobUri is no https URL");
        // Missing credentials are accepted: SendResult then uses blobUri unchanged.
        const auto credentials = answer.find(kCredentials);
        if (credentials.first && credentials.second.type() != pk::CJsonValue::ValueType::String)
            return refuse("credentials is no text");
        return answer;
    } catch (const std::exception&) {
        return refuse("the answer is no JSON object");
    }
}

std::string CResultImportClientAzureBlob::SignedUrl(const std::string& blobUri, const std::string& credentials) {
    // Returning here also keeps front() from being called on an empty string, which is undefined.
    if (credentials.empty()) return blobUri;
    // A blob address B with credentials "sv=1" or "?sv=1" gives B?sv=1 either way.
    return blobUri + (credentials.front() == '?' ? "" : "?") + credentials;
}

std::string CResultImportClientAzureBlob::UploadDate(std::chrono::system_clock::time_point when) {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    // Rounding down, not towards zero, keeps the fraction between 0 and 9999999 even for a time
    // before 1970.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const int64_t fraction = std::chrono::duration_cast<Ticks>(when - seconds).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%FT%T", &tm);
    // The padding keeps each digit in its place: 5 ms is 50000 ticks and prints as .0050000, where
    // a plain number would give .50000.
    return pk::CString::Format("%s.%07lldZ", text, static_cast<long long>(fraction));
}

pk::CJsonObject CResultImportClientAzureBlob::GetSas() {
    // Only the party that gave the token is asked below; if its service fails, the call ends
    // without a signature rather than trying the next party.
    auto token = GetToken();
    if (!token) {
        AZURE_TRACE(Error, 'E', "Failed to retrieve a token from any server.");
        return {};
    }
    // This refers into `token`, which therefore has to live until the function returns.
    const policy::CRelyingParty& party = token->second;
    const std::string service = RedactedUrl(party.rpUri.ToString());
    try {
        AZURE_TRACE(Verbose, 'V', "Requesting SAS token from server '%s'.", service);
        pk::web::CWebRequest request(pk::web::HTTPVerb::POST, party.rpUri);
        pk::web::HeaderList headers;
        headers.emplace_back("Authorization", pk::CString::Format("Bearer %s", token->first));
        for (const auto& [name, value] : m_headers) headers.emplace_back(name, value);
        request.SetHeaders(headers);
        const pk::web::CWebResponse response = m_webClient.SendRequest(request);
        // Only 200 counts: another 2xx status, such as 204, ends here too.
        if (response.GetResponseCode() != 200) {
            AZURE_TRACE(Error, 'E', "Failed to retrieve SAS token from server '%s': status %u", service,
                        static_cast<unsigned>(response.GetResponseCode()));
            return {};
        }
        std::string why;
        pk::CJsonObject answer = ReadSasAnswer(response.GetResponseBodyAsString(), &why);
        if (!why.empty()) AZURE_TRACE(Error, 'E', "Failed to retrieve SAS token from server '%s': %s", service, why);
        // A refused answer is already an empty object, so it looks to SendResult like every other
        // failure here.
        return answer;
    } catch (const std::exception& e) {
        AZURE_TRACE(Error, 'E', "Failed to retrieve SAS token from server '%s': %s", service, e.what());
        return {};
    }
}

void CResultImportClientAzureBlob::AzureBlobUpload(const std::string& blobUrl, const std::string& filePath) {
    pk::curl::Headers headers(m_headers.begin(), m_headers.end());
    headers.emplace_back("x-ms-version", "2022-11-02");
    // Put Blob requires the blob type; BlockBlob lets a single request create the blob with its
    // content.
    headers.emplace_back("x-ms-blob-type", "BlockBlob");
    headers.emplace_back("x-ms-date", UploadDate(std::chrono::system_clock::now()));
    try {
        AZURE_TRACE(Verbose, 'V', "Uploading result to '%s'.", RedactedUrl(blobUrl));
        pk::curl::CCurlFileUploader::UploadFile(blobUrl, headers, filePath);
    } catch (const pk::curl::CUploadFailedException& e) {
        AZURE_TRACE(Error, 'E', "Failed to upload azure blob result: %s", e.GetErrorMessage());
        const std::string message = pk::CString::Format("Failed to upload azure blob result: %s", e.GetErrorMessage());
        // This handler alone has an HTTP status to judge by; the two below have none, so their
        // failures are final.
        if (IsPassingStatus(e.GetHttpStatus()))
            throw CResultImportTransientError(message, "AzureBlobUpload", __FILE__, __LINE__);
        throw CResultImportError(message, "AzureBlobUpload", __FILE__, __LINE__);
    } catch (const pk::CException& e) {
        AZURE_TRACE(Error, 'E', "Failed to upload azure blob result: %s", e.GetErrorMessage());
        throw CResultImportError(pk::CString::Format("Failed to upload azure blob result: %s", e.GetErrorMessage()),
                                 "AzureBlobUpload", __FILE__, __LINE__);
    } catch (const std::exception& e) {
        AZURE_TRACE(Error, 'E', "Failed to upload azure blob result: %s", e.what());
        throw CResultImportError(pk::CString::Format("Failed to upload result: %s", e.what()), "AzureBlobUpload",
                                 __FILE__, __LINE__);
    }
    AZURE_TRACE(Verbose, 'V', "Result uploaded to '%s'.", RedactedUrl(blobUrl));
}

void CResultImportClientAzureBlob::SendResult(const std::string& filePath, const std::string&) {
    const pk::CJsonObject sas = GetSas();
    const auto blobUri = sas.find(kBlobUri);
    // An empty object is how GetSas reports any failure, a refused answer included, so all of them
    // keep the file for later.
    if (!blobUri.first)
        throw CResultImportTransientError("Failed to retrieve SaS - cannot upload file.", "SendResult", __FILE__,
                                          __LINE__);
    const auto credentials = sas.find(kCredentials);
    AzureBlobUpload(SignedUrl(blobUri.second.as_string(), credentials.first ? credentials.second.as_string() : ""),
                    filePath);
}

}  // namespace ak::results
