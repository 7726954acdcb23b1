#pragma once
// ak::web::CJwtClient: bearer tokens from the console's token service (OAuth2 client credentials, the
// agent credential as client). Tokens and failed requests are remembered per token service and scope in
// one value of the high-integrity configuration store ("QV_Jwt_Cache"), so a token outlives restarts and
// a failing service is asked again only after a growing delay.

#include <cstdint>
#include <string>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::web {

class CJwtClient {
public:
    static constexpr const char* s_cacheKey = "QV_Jwt_Cache";
    static constexpr int32_t s_maxRetryDelay = 3600;

    // The access token: from the cache while it is valid, else from the service. Empty when the service's
    // answer has none. Throws CInvalidOperationException while a failure's retry delay runs, and the web
    // client's failures (logged; HTTP failures start or extend the delay).
    // The cache is kept in the given high-integrity store.
    static std::string RequestToken(const pk::CUrl& url, const std::string& scope,
                                    pk::CConfigurationStore& store = pk::CConfigurationStore::GetHighIntegrityStore());
    // Drops every cached token and failure record.
    static void ClearTokenCache(pk::CConfigurationStore& store = pk::CConfigurationStore::GetHighIntegrityStore());
};

// The cache's rules apart from the store and the network, for tests and fuzzing.
namespace tokencache {

inline constexpr int64_t kExpiryMarginSeconds = 300;
inline constexpr int32_t kDefaultRetryDelay = 1;

std::string EntryName(const std::string& urlText, const std::string& scope);

// The cache from its stored text. Text that is not a JSON object gives an empty cache and an error line:
// kept, it would fail every later request before it is sent, and nothing would ever replace it.
pk::CJsonObject Parse(const std::string& text);

enum class Outcome { Request, UseCached, Defer };
struct Decision {
    Outcome outcome = Outcome::Request;
    std::string token;  // for UseCached
};
// What to do for the cache's entry of that name at `now`; unreadable entries are logged and requested.
Decision Decide(const pk::CJsonObject& cache, const std::string& name, const pk::CUtcDateTime& now);

// The token entry for a successful answer received at `now`: {"expire_at", "response"}.
pk::CJsonObject TokenEntry(const pk::CJsonObject& answer, const pk::CUtcDateTime& now);
// The failure record that follows the cache's entry of that name after a failure at `now`.
pk::CJsonObject FailureRecord(const pk::CJsonObject& cache, const std::string& name, int32_t retryAfter,
                              const pk::CUtcDateTime& now);

}  // namespace tokencache

}  // namespace ak::web
