// The private implementations of requests and responses over the platform's URL-loading classes; the
// platform layer that sends a request and fills a response uses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/PlatformKit/web/WebRequest.h"
#include "Frameworks/Foundation/URLLoading.h"

namespace pk::web {

class CWebRequestImpl {
public:
    ns::NSURLRequest request;
    // Set by whoever relays the request, so that a handler can key its answer to it.
    std::optional<ns::UUID> identifier;

    static std::optional<std::string> GetHeaderValue(const ns::NSURLRequest& request, const std::string& name);
};

class CWebResponseImpl {
public:
    uint16_t status = 0;
    std::optional<ns::Data> body;
    std::optional<ns::Dictionary> headerFields;
    mutable HeaderList headerCache;

    void SetUrlResponse(const ns::NSHTTPURLResponse& response);
    static std::optional<std::string> GetHeaderValue(const ns::NSHTTPURLResponse& response, const std::string& name);
};

}  // namespace pk::web
