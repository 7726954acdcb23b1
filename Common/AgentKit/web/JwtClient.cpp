#include "Common/AgentKit/web/JwtClient.h"

#include <mutex>
#include <vector>

#include "Common/AgentKit/credentials/AgentCredential.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/web/WebClient.h"

#define JWT_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace ak::web {

namespace tokencache {

namespace {

pk::CUtcDateTime::Ticks Seconds(int64_t seconds) {
    return pk::CUtcDateTime::Ticks(seconds * pk::CUtcDateTime::TicksPerSecond);
}

}  // namespace

std::string EntryName(const std::string& urlText, const std::string& scope) {
    return pk::CString::Format("%s|%s", urlText, scope);
}

pk::CJsonObject Parse(const std::string& text) {
    try {
        return pk::CJsonObject(text);
    } catch (const pk::CJsonException& e) {
        JWT_TRACE(Error, 'E', "Token cache is not a JSON object and is treated as empty. Error: '%s'",
                  e.GetErrorMessage());
        return pk::CJsonObject();
    }
}

Decision Decide(const pk::CJsonObject& cache, const std::string& name, const pk::CUtcDateTime& now) {
    const auto [found, entry] = cache.find(name);
    if (!found) return {};
    const auto failedSince = entry.find("failed_since");
    if (failedSince.first) {
        try {
            const auto since = pk::CUtcDateTime::FromRoundTripString(failedSince.second.as_string());
            const auto delay = entry.find("retry_delay");
            const int32_t seconds = delay.first ? delay.second.as_int32() : kDefaultRetryDelay;
            if (since + Seconds(seconds) < now) return {};
            return {Outcome::Defer, {}};
        } catch (const pk::CException& e) {
            JWT_TRACE(Error, 'E', "Failed to parse failed_since field in token cache. Error: '%s'",
                      e.GetErrorMessage());
            return {};
        }
    }
    const auto expireAt = entry.find("expire_at");
    const auto response = entry.find("response");
    if (!expireAt.first || !response.first) return {};
    try {
        if (pk::CUtcDateTime::FromRoundTripString(expireAt.second.as_string()) < now) return {};
        const auto token = response.second.find("access_token");
        if (!token.first) return {};
        return {Outcome::UseCached, token.second.as_string()};
    } catch (const pk::CException& e) {
        JWT_TRACE(Error, 'E', "Cannot check expiration of cached token. Error: '%s'", e.GetErrorMessage());
        return {};
    }
}

pk::CJsonObject TokenEntry(const pk::CJsonObject& answer, const pk::CUtcDateTime& now) {
    pk::CUtcDateTime expireAt = now - Seconds(kExpiryMarginSeconds);
    const auto expiresIn = answer.find("expires_in");
    if (expiresIn.first) expireAt += Seconds(expiresIn.second.as_int32());
    pk::CJsonObject entry;
    entry.Add("expire_at", expireAt.ToDotNetRoundTripString());
    entry.Add("response", answer);
    return entry;
}

pk::CJsonObject FailureRecord(const pk::CJsonObject& cache, const std::string& name, int32_t retryAfter,
                              const pk::CUtcDateTime& now) {
    std::string failedSince;
    qvstd::optional<int32_t> priorDelay;
    const auto [found, entry] = cache.find(name);
    if (found) {
        const auto since = entry.find("failed_since");
        if (since.first && since.second.type() == pk::CJsonValue::ValueType::String)
            failedSince = since.second.as_string();
        const auto delay = entry.find("retry_delay");
        if (delay.first && delay.second.type() == pk::CJsonValue::ValueType::Number)
            priorDelay = delay.second.as_int32();
    }
    if (failedSince.empty()) failedSince = now.ToDotNetRoundTripString();

    int64_t delay = kDefaultRetryDelay;
    if (retryAfter > 0) {
        delay = retryAfter;
    } else if (priorDelay) {
        try {
            const auto deadline = pk::CUtcDateTime::FromRoundTripString(failedSince) + Seconds(*priorDelay);
            delay = deadline < now ? int64_t(*priorDelay) * 2 : *priorDelay;
        } catch (const pk::CException& e) {
            JWT_TRACE(Error, 'E', "Failed processing prior token request failure record. Error: '%s'",
                      e.GetErrorMessage());
            delay = kDefaultRetryDelay;
        }
    }
    if (delay > CJwtClient::s_maxRetryDelay) delay = CJwtClient::s_maxRetryDelay;
    // Only a damaged record holds a delay below 1 s; doubled, it would never defer again.
    if (delay < kDefaultRetryDelay) delay = kDefaultRetryDelay;

    pk::CJsonObject record;
    record.Add("failed_since", failedSince);
    record.Add("retry_delay", static_cast<int32_t>(delay));
    return record;
}

}  // namespace tokencache

namespace {

// Serialises each load-change-store cycle of the cache within the process, so that two callers updating
// different entries do not drop each other's change. Never held across a request.
std::mutex s_cacheLock;

// One read: the platform's store is a call to the secure-store service, and every upload asks for its token.
pk::CJsonObject LoadCache(const pk::CConfigurationStore& store) {
    const std::string text = store.GetValue(CJwtClient::s_cacheKey, std::string());
    if (text.empty()) return pk::CJsonObject();
    return tokencache::Parse(text);
}

void StoreEntry(pk::CConfigurationStore& store, const std::string& name, const pk::CJsonObject& entry) {
    std::lock_guard<std::mutex> lock(s_cacheLock);
    pk::CJsonObject cache = LoadCache(store);
    cache.Add(name, entry);
    store.SetValue(CJwtClient::s_cacheKey, cache.Serialize());
}

void RecordFailure(pk::CConfigurationStore& store, const std::string& name, int32_t retryAfter) {
    std::lock_guard<std::mutex> lock(s_cacheLock);
    pk::CJsonObject cache = LoadCache(store);
    cache.Add(name, tokencache::FailureRecord(cache, name, retryAfter, pk::CUtcDateTime::Now()));
    store.SetValue(CJwtClient::s_cacheKey, cache.Serialize());
}

std::string BasicAuthorization(const ak::CAgentCredential& credential) {
    std::vector<uint8_t> secret(credential.clientSecret.begin(), credential.clientSecret.end());
    pk::CZeroMemoryGuard<std::vector<uint8_t>> wipeSecret(secret);
    std::string secretText = pk::CConvert::ToBase64String(secret);
    pk::CZeroMemoryGuard<std::string> wipeSecretText(secretText);
    std::string encodedSecret = pk::CUrl::UrlEncode(secretText);
    pk::CZeroMemoryGuard<std::string> wipeEncodedSecret(encodedSecret);
    std::string clientId(credential.clientId.begin(), credential.clientId.end());
    pk::CZeroMemoryGuard<std::string> wipeClientId(clientId);
    std::string pair = pk::CUrl::UrlEncode(clientId) + ":" + encodedSecret;
    pk::CZeroMemoryGuard<std::string> wipePair(pair);
    std::vector<uint8_t> pairBytes(pair.begin(), pair.end());
    pk::CZeroMemoryGuard<std::vector<uint8_t>> wipePairBytes(pairBytes);
    return "Basic " + pk::CConvert::ToBase64String(pairBytes);
}

}  // namespace

std::string CJwtClient::RequestToken(const pk::CUrl& url, const std::string& scope, pk::CConfigurationStore& store) {
    const std::string urlText = url.ToString();
    const std::string name = tokencache::EntryName(urlText, scope);
    tokencache::Decision decision;
    {
        std::lock_guard<std::mutex> lock(s_cacheLock);
        decision = tokencache::Decide(LoadCache(store), name, pk::CUtcDateTime::Now());
    }
    if (decision.outcome == tokencache::Outcome::UseCached) return decision.token;
    if (decision.outcome == tokencache::Outcome::Defer) {
        const std::string text = pk::CString::Format(
            "Error obtaining token from '%s': request deferred, retry delay period has not yet expired", urlText);
        JWT_TRACE(Error, 'E', "%s", text);
        throw pk::CInvalidOperationException(text, __func__, __FILE__, __LINE__);
    }

    // Failures of the credential (no agent certificate, signing refused) leave as they are.
    std::string authorization;
    {
        const auto credential = ak::CAgentCredential::Create();
        authorization = BasicAuthorization(credential);
    }
    pk::CZeroMemoryGuard<std::string> wipeAuthorization(authorization);
    std::string body = "grant_type=client_credentials";
    if (!scope.empty()) body += "&scope=" + pk::CUrl::UrlEncode(scope);

    try {
        pk::web::CWebRequest request(pk::web::HTTPVerb::POST, url);
        request.SetBodyFromString(body);
        request.SetHeaders(
            {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}, {"Authorization", authorization}});
        pk::web::CWebClient client;
        const pk::CJsonObject answer = client.SendRequest(request).GetResponseBodyAsJson();
        const auto token = answer.find("access_token");
        if (!token.first) return std::string();
        // Read before anything is cached, so an answer of the wrong type leaves the cache alone.
        std::string accessToken = token.second.as_string();
        StoreEntry(store, name, tokencache::TokenEntry(answer, pk::CUtcDateTime::Now()));
        return accessToken;
    } catch (const pk::CRestHttpTooManyRequestsException& e) {
        JWT_TRACE(Error, 'E', "Error obtaining token from '%s', too many requests: %s", urlText,
                  e.GetExceptionMessage());
        RecordFailure(store, name, e.GetRetryAfterSeconds());
        throw;
    } catch (const pk::CRestHttpException& e) {
        JWT_TRACE(Error, 'E', "Error obtaining token from '%s': %s", urlText, e.GetExceptionMessage());
        RecordFailure(store, name, 0);
        throw;
    } catch (const pk::CException& e) {
        JWT_TRACE(Error, 'E', "Error obtaining token from '%s': %s", urlText, e.GetExceptionMessage());
        throw;
    } catch (const std::exception& e) {
        JWT_TRACE(Error, 'E', "Error obtaining token from '%s': %s", urlText, e.what());
        throw;
    }
}

void CJwtClient::ClearTokenCache(pk::CConfigurationStore& store) {
    std::lock_guard<std::mutex> lock(s_cacheLock);
    store.DeleteValue(s_cacheKey);
}

}  // namespace ak::web
