/*
 * Loads libcurl at run time, hands out easy handles and ties their TLS to the trust store. Calls
 * go through a table of function pointers that is filled on first use and then shared.
 * ConfigureTLS registers a callback, through which ApplyTrust reaches each TLS context that
 * libcurl creates.
 */
#include "Common/PlatformKit/curl/Curl.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "Common/PlatformKit/curl/CurlLibrary.h"
#include "Frameworks/Foundation/LoadedLibrary.h"
#include "Frameworks/Security/TrustStore.h"

namespace pk::curl {

namespace {

// An error returned here makes libcurl abort the transfer, so a missing trust store stops the
// connection.
CURLcode onSslContext(CURL*, void* context, void*) {
    return ApplyTrust(static_cast<SSL_CTX*>(context)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

// The outcome is kept either way: after a failed load, later calls return null without trying
// again.
const Library* LoadedLibrary() {
    // Loaded once and kept: the handle stays open for the process's life, as a linked library would.
    static const Library* const loaded = []() -> const Library* {
        auto library = std::make_unique<Library>();
        const bool bound = ns::bindLoadedLibrary("libcurl.so.4", [&](auto bind) {
            bind(library->global_init, "curl_global_init");
            bind(library->easy_init, "curl_easy_init");
            bind(library->easy_setopt, "curl_easy_setopt");
            bind(library->easy_perform, "curl_easy_perform");
            bind(library->easy_getinfo, "curl_easy_getinfo");
            bind(library->easy_strerror, "curl_easy_strerror");
            bind(library->easy_cleanup, "curl_easy_cleanup");
            bind(library->slist_append, "curl_slist_append");
            bind(library->slist_free_all, "curl_slist_free_all");
        });
        if (!bound) return nullptr;
        // libcurl's global set-up is not thread-safe: it runs here, once, before any handle.
        if (library->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
        return library.release();
    }();
    return loaded;
}

CURL* NewEasyHandle() {
    const Library* library = LoadedLibrary();
    if (!library) return nullptr;
    CURL* handle = library->easy_init();
    // The option is read as a long through variable arguments, hence 1L.
    if (handle) library->easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    return handle;
}

// The handle must be a non-null one from NewEasyHandle, since the library table is used here
// without a null check.
void ConfigureTLS(CURL* handle) {
    const auto set = LoadedLibrary()->easy_setopt;
    set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    set(handle, CURLOPT_CAINFO, nullptr);
    set(handle, CURLOPT_CAPATH, nullptr);
    set(handle, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    set(handle, CURLOPT_SSL_CTX_DATA, nullptr);
}

bool ApplyTrust(SSL_CTX* context) {
    const auto anchors = sec::TrustStore::current();
    X509_STORE* store = anchors ? anchors->store() : nullptr;
    // The reference is taken last, so an early refusal leaves no count behind. Without it, freeing
    // the context would release the trust store's own reference.
    if (!context || !store || X509_STORE_up_ref(store) != 1) return false;
    // The context takes this reference; libcurl's own (empty) store goes with it.
    SSL_CTX_set_cert_store(context, store);
    return true;
}

}  // namespace pk::curl
