// Shared access signatures of the blob storage emulator's published development account: the account
// signature the tests make containers and blobs with, and the signatures of one blob (read or write) that
// the console's SAS service hands out. HMAC-SHA256 over the emulator's string to sign (version 2019-12-12).
#pragma once

#include <chrono>
#include <string>

namespace console {

inline constexpr const char* kBlobDevAccount = "devstoreaccount1";
// Published with the emulator for every installation: no secret.
inline constexpr const char* kBlobDevAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// "2026-12-16T01:00:00Z".
std::string SasTime(std::chrono::system_clock::time_point when);

// The query (without "?") of an account signature for the blob service: every permission on the service,
// its containers and blobs, https only, until `expiry`.
std::string BlobAccountSas(const std::string& account, const std::string& base64Key, const std::string& expiry);

// The query (without "?") of a service signature for one blob ("sr=b") with the permissions (for example
// "r", or "cw" to create and write it), https only, until `expiry`.
std::string BlobServiceSas(const std::string& account, const std::string& base64Key, const std::string& container,
                           const std::string& blob, const std::string& permissions, const std::string& expiry);

// The query (without "?") of a read signature for one blob, https only, until `expiry`.
std::string BlobReadSas(const std::string& account, const std::string& base64Key, const std::string& container,
                        const std::string& blob, const std::string& expiry);

}  // namespace console
