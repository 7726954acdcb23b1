// Any bytes as the stored token cache and as the token service's answer: every entry is decided on and
// followed by a failure record (its delay 1 to 3600 s) without throwing; an answer either makes a token
// entry or fails as JSON.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/AgentKit/web/JwtClient.h"
#include "Common/PlatformKit/core/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const pk::CUtcDateTime now(int64_t(1'780'000'000) * pk::CUtcDateTime::TicksPerSecond);
    const pk::CJsonObject cache = ak::web::tokencache::Parse(text);
    for (const std::string name : {"", "u|s", "a", "https://c/sts/token|agent_support"}) {
        ak::web::tokencache::Decide(cache, name, now);
        const auto record = ak::web::tokencache::FailureRecord(cache, name, int32_t(size) - 100, now);
        const int32_t delay = record.at("retry_delay").as_int32();
        if (delay < 1 || delay > ak::web::CJwtClient::s_maxRetryDelay) std::abort();
    }
    try {
        ak::web::tokencache::TokenEntry(pk::CJsonObject(text), now);
    } catch (const pk::CJsonException&) {
    }
    return 0;
}
