// Reads any bytes as the body of a SAS answer. The reader never throws; what it takes has an https
// "blobUri" text and, when present, "credentials" text, and the upload URL made of them starts with that
// blob URL.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/AgentKit/results/ResultImportClientAzureBlob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using ak::results::CResultImportClientAzureBlob;
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string why;
    const pk::CJsonObject answer = CResultImportClientAzureBlob::ReadSasAnswer(body, &why);
    const auto blobUri = answer.find("blobUri");
    if (!blobUri.first) {
        if (why.empty() || answer.Size() != 0) std::abort();
        return 0;
    }
    if (!why.empty() || size > CResultImportClientAzureBlob::kMaxSasAnswer) std::abort();
    const std::string uri = blobUri.second.as_string();  // a text, or this throws
    std::string scheme = uri.substr(0, 8);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "https://" || uri.size() <= 8) std::abort();
    const auto credentials = answer.find("credentials");
    const std::string query = credentials.first ? credentials.second.as_string() : std::string();
    if (CResultImportClientAzureBlob::SignedUrl(uri, query).compare(0, uri.size(), uri) != 0) std::abort();
    return 0;
}
