#include "Common/PlatformKit/curl/Curl.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include "Frameworks/Security/TrustStore.h"

namespace pk::curl {

namespace {

CURLcode onSslContext(CURL*, void* context, void*) {
    return ApplyTrust(static_cast<SSL_CTX*>(context)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

CURL* NewEasyHandle() {
    static std::once_flag once;
    static CURLcode initialised = CURLE_OK;
    std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (initialised != CURLE_OK) return nullptr;
    CURL* handle = curl_easy_init();
    if (handle) curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    return handle;
}

void ConfigureTLS(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, nullptr);
}

bool ApplyTrust(SSL_CTX* context) {
    const auto anchors = sec::TrustStore::current();
    X509_STORE* store = anchors ? anchors->store() : nullptr;
    if (!context || !store || X509_STORE_up_ref(store) != 1) return false;
    // The context takes this reference; libcurl's own (empty) store goes with it.
    SSL_CTX_set_cert_store(context, store);
    return true;
}

}  // namespace pk::curl
