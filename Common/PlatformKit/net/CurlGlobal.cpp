#include "Common/PlatformKit/net/CurlGlobal.h"

#include <mutex>

namespace pk::curl::details {

CURL* NewEasyHandle() {
    static std::once_flag once;
    static CURLcode initialised = CURLE_OK;
    std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (initialised != CURLE_OK) return nullptr;
    CURL* handle = curl_easy_init();
    // Name look-ups must not use signals: transfers run on many threads.
    if (handle) curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    return handle;
}

}  // namespace pk::curl::details
