#pragma once
// libcurl's functions, looked up in the library when the process first transfers: a process that never
// does (the idle daemon) maps neither libcurl nor the two dozen libraries under it. pk_curl and pk_net call
// libcurl through this table only; a program that links libcurl itself (the REST service) shares it.
#include <curl/curl.h>

namespace pk::curl {

struct Library {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// The table, loaded by the first call (thread-safe); null when libcurl or one of its functions is missing.
// Every handle NewEasyHandle made implies a loaded table.
const Library* LoadedLibrary();

}  // namespace pk::curl
