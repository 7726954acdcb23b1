#include "Common/PlatformKit/web/WebClient.h"

#include "Mac/Common/Web/WebRequestWithCredentials.h"

namespace pk::web {

class CWebClientImpl {};

CWebClient::CWebClient() = default;
CWebClient::CWebClient(CWebClient&& other) noexcept : m_impl(std::move(other.m_impl)) {}
CWebClient::~CWebClient() = default;

CWebResponse CWebClient::SendRequest(const CWebRequest& request) {
    // Authentication travels in the request's own header fields, never as a transport credential.
    return WebRequestWithCredentials::sendRequest(request, std::nullopt, 0);
}

}  // namespace pk::web
