// The one call through which the portable code sends an HTTP request and gets its response.
#pragma once

#include <memory>

#include "Common/PlatformKit/web/WebRequest.h"
#include "Common/PlatformKit/web/WebResponse.h"

namespace pk::web {

class CWebClientImpl;

class CWebClient {
public:
    CWebClient();
    CWebClient(CWebClient&& other) noexcept;
    CWebClient(const CWebClient&) = delete;
    CWebClient& operator=(const CWebClient&) = delete;
    ~CWebClient();

    // Returns only for a 2xx status; every other outcome throws (CRestHttpException and its subclasses,
    // CTimeoutException, CUntrustedCertException, CInvalidOperationException). Blocks until the reply.
    CWebResponse SendRequest(const CWebRequest& request);

private:
    std::unique_ptr<CWebClientImpl> m_impl;
};

}  // namespace pk::web
