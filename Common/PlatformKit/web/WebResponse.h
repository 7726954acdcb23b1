// The HTTP response the web client gives back: status, header fields and body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/PlatformKit/web/WebRequest.h"

namespace pk {
class CJsonObject;
}

namespace pk::web {

class CWebResponseImpl;

class CWebResponse {
public:
    CWebResponse();
    CWebResponse(CWebResponse&& other) noexcept;
    CWebResponse& operator=(CWebResponse&& other) noexcept;
    CWebResponse(const CWebResponse&) = delete;
    CWebResponse& operator=(const CWebResponse&) = delete;
    ~CWebResponse();

    // Both throw CInvalidOperationException while no HTTP response is attached.
    uint16_t GetResponseCode() const;
    std::string GetResponseBodyAsString() const;
    pk::CJsonObject GetResponseBodyAsJson() const;
    // Sorted by name, code point order.
    HeaderList GetResponseHeaders() const;

    CWebResponseImpl& GetImpl() const { return *m_impl; }

private:
    std::unique_ptr<CWebResponseImpl> m_impl;
};

}  // namespace pk::web
