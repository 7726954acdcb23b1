#pragma once
// Internal: libcurl's one-time set-up, done before the first handle of the process.

#include <curl/curl.h>

namespace pk::curl::details {

// A new easy handle, or null.
CURL* NewEasyHandle();

}  // namespace pk::curl::details
