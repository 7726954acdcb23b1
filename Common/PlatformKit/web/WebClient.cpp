#include "Common/PlatformKit/web/WebClient.h"

#include "Common/PlatformKit/web/WebTransport.h"

namespace pk::web {

class CWebClientImpl {};

CWebClient::CWebClient() = default;
CWebClient::CWebClient(CWebClient&& other) noexcept : m_impl(std::move(other.m_impl)) {}
CWebClient::~CWebClient() = default;

CWebResponse CWebClient::SendRequest(const CWebRequest& request) {
    // Authentication travels in the request's own header fields, never as a transport credential.
    return PlatformWebTransport().SendRequest(request);
}

}  // namespace pk::web
