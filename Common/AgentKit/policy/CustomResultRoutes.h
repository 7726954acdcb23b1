#pragma once
// Custom result routes: results of chosen document types go to a destination of their own (an HTTP
// endpoint, an MQTT topic or a blob container) instead of the console's result service. One small XML
// document per route, from the policy's section "customResultRoutes".

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/AgentKit/policy/AgentSettings.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/XmlReader.h"
#include "Common/PlatformKit/web/WebRequest.h"

namespace ak::policy {

enum class ResultRouteType : int32_t {
    Http = 1,
    Mqtt = 2,
    AzureBlob = 3,
};

using RouteHeaders = std::vector<std::pair<std::string, std::string>>;

class CCustomResultRoute {
public:
    CCustomResultRoute(pk::CGuid documentId, ResultRouteType type) : documentId(documentId), type(type) {}
    virtual ~CCustomResultRoute() = default;

    const pk::CGuid documentId;
    const ResultRouteType type;

    // Callers switch on `type` first; another class throws "Invalid concrete type for cast.".
    template <typename T>
    const T& ToConcreteType() const {
        const T* concrete = dynamic_cast<const T*>(this);
        if (!concrete)
            throw pk::CInvalidOperationException("Invalid concrete type for cast.", "ToConcreteType", __FILE__,
                                                 __LINE__);
        return *concrete;
    }
};

class CCustomUrlResultRoute : public CCustomResultRoute {
public:
    CCustomUrlResultRoute(pk::CGuid documentId, std::vector<CRelyingParty> relyingParties, pk::web::HTTPVerb verb,
                          RouteHeaders headers)
        : CCustomResultRoute(documentId, ResultRouteType::Http),
          relyingParties(std::move(relyingParties)),
          verb(verb),
          headers(std::move(headers)) {}

    // The route's URL as `rpUri`, paired with each token service of the file-transfer settings.
    const std::vector<CRelyingParty> relyingParties;
    const pk::web::HTTPVerb verb;
    const RouteHeaders headers;
};

class CCustomMqttResultRoute : public CCustomResultRoute {
public:
    CCustomMqttResultRoute(pk::CGuid documentId, std::string topic, int64_t ttl)
        : CCustomResultRoute(documentId, ResultRouteType::Mqtt), topic(std::move(topic)), ttl(ttl) {}

    const std::string topic;  // may hold "[instanceId]"
    const int64_t ttl;        // seconds
};

class CCustomAzureResultRoute : public CCustomResultRoute {
public:
    CCustomAzureResultRoute(pk::CGuid documentId, pk::CUrl url, RouteHeaders headers)
        : CCustomResultRoute(documentId, ResultRouteType::AzureBlob),
          url(std::move(url)),
          headers(std::move(headers)) {}

    const pk::CUrl url;
    const RouteHeaders headers;
};

class CCustomResultRouteFactory {
public:
    static constexpr const char* s_headerNameValueSeparator = ":";

    // The route of the document; a refused document throws a pk::CException.
    static std::unique_ptr<CCustomResultRoute> Create(pk::CXmlReader& reader,
                                                      const CFileTransferSettings& fileTransferSettings);
};

}  // namespace ak::policy
