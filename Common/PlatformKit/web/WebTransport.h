#pragma once
// The seam between the web client and the platform's REST service client: one request, one response with
// a 2xx status, every failure thrown as one of the core's failure types.

#include "Common/PlatformKit/web/WebRequest.h"
#include "Common/PlatformKit/web/WebResponse.h"

namespace pk::web {

class IWebTransport {
public:
    virtual CWebResponse SendRequest(const CWebRequest& request) = 0;

protected:
    ~IWebTransport() = default;
};

// The platform's transport; defined by the platform binding.
IWebTransport& PlatformWebTransport();

}  // namespace pk::web
