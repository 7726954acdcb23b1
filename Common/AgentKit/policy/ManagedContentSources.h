#pragma once
// Managed content sources: where the agent fetches content the console publishes for engines, with the
// request headers and the lifetimes of a fetched copy. One small XML document per source, from the
// policy's section "agentManagedContentSources".

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/XmlReader.h"

namespace ak::policy {

enum class ManagedContentSourceType : int32_t {
    Http = 0,
    AzureBlob = 1,
};

// "HttpServer", "AzureBlobStorage".
const char* ToString(ManagedContentSourceType type);

class CManagedContentSource {
public:
    CManagedContentSource(ManagedContentSourceType type, pk::CGuid contentId, pk::CUrl uri, int64_t timeToLive,
                          int64_t timeToDelete, std::vector<std::pair<std::string, std::string>> headers)
        : type(type),
          contentId(contentId),
          uri(std::move(uri)),
          timeToLive(timeToLive),
          timeToDelete(timeToDelete),
          headers(std::move(headers)) {}
    CManagedContentSource(const CManagedContentSource&) = default;
    CManagedContentSource(CManagedContentSource&&) = default;
    CManagedContentSource& operator=(const CManagedContentSource&) = default;
    CManagedContentSource& operator=(CManagedContentSource&&) = default;
    virtual ~CManagedContentSource() = default;

    ManagedContentSourceType type;
    pk::CGuid contentId;
    pk::CUrl uri;          // placeholders replaced
    int64_t timeToLive;    // 100 ns ticks
    int64_t timeToDelete;  // 100 ns ticks
    std::vector<std::pair<std::string, std::string>> headers;
};

using Placeholders = std::vector<std::pair<std::string, std::string>>;

class ManagedContentSourceFactory {
public:
    // The source of the document, placeholders (text, value) applied: percent-encoded in the URI, as they are
    // in header values. A refused document throws a pk::CException.
    static CManagedContentSource Create(pk::CXmlReader& reader, const Placeholders& placeholders);
};

}  // namespace ak::policy
