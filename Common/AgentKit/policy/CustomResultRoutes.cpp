/*
 * Builds one result route from a small XML document and returns it as the class that fits its
 * type. Create settles the type first, because the type decides which attributes count. The
 * attributes are then gathered into optionals, and the switch checks the ones this type needs
 * before it builds the route, reading headers as well for HTTP and blob routes. A refusal leaves
 * as an exception, so a caller never gets a half-filled route, and nothing is kept between calls.
 */
#include "Common/AgentKit/policy/CustomResultRoutes.h"

#include <cstring>

#include "Common/AgentKit/policy/PolicyHeaders.h"
#include "Common/PlatformKit/core/Duration.h"
#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"

namespace ak::policy {

namespace {

// Takes the function name and line from the caller, so the exception points at the check that
// failed and not at this helper. The noreturn mark lets callers use a value right after its check
// without an else branch.
[[noreturn]] void Refuse(const std::string& message, const char* function, int line) {
    throw pk::CInvalidOperationException(message, function, __FILE__, line);
}

// The log line and the exception text differ on purpose: the log may also tell what follows for
// the routes, while the exception only names the problem. The throw happens whether or not error
// tracing is on.
[[noreturn]] void RefuseAndLog(const char* logLine, const char* message, int line) {
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error)) pk::CTrace::Trace('E', __FILE__, line, "%s", logLine);
    Refuse(message, "Create", line);
}

std::string MissingText(const char* what, const pk::CGuid& documentId) {
    return pk::CString::Format("Custom route specification for document type '%s' is missing %s",
                               documentId.ToString('D'), what);
}

// An empty optional means the attribute was absent or does not belong to the route's type. An
// attribute present with empty text still fills its field, for example an empty topic.
struct RouteAttributes {
    qvstd::optional<pk::CGuid> documentId;
    qvstd::optional<pk::CUrl> uri;
    qvstd::optional<pk::web::HTTPVerb> verb;
    qvstd::optional<std::string> topic;
    qvstd::optional<int64_t> ttlSeconds;
};

// The division drops any part of a second: 90,000 ms gives 90, and 1,500 ms gives 1. Text that
// does not parse is refused here, so a missing ttl and a malformed one end in different messages.
int64_t GetIntervalSeconds(const char* text) {
    const auto milliseconds = pk::duration::TryParseIso8601String(text);
    if (!milliseconds) Refuse("Invalid ttl format.", "GetIntervalSeconds", __LINE__);
    return milliseconds->count() / 1000;
}

// Attributes that do not belong to the type are passed over without an error: a "topic" on an HTTP
// route or a "uri" on an MQTT route leaves its field empty. Checking for required values is left
// to Create, which can then name the document type in its message.
RouteAttributes ReadAttributes(pk::CXmlReader& reader, ResultRouteType type) {
    RouteAttributes attributes;
    const bool usesUri = type != ResultRouteType::Mqtt;
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        const char* value = attribute.GetValue();
        if (attribute.IsNamed("documentId")) {
            attributes.documentId = pk::CXmlConvert::To<pk::CGuid>(value);
        } else if (usesUri && attribute.IsNamed("uri")) {
            // The placeholder passes the URL parser encoded; the result client puts each instance id in.
            attributes.uri = pk::CUrl(
                pk::CString::Replace(value, "[instanceId]", "%5BinstanceId%5D", pk::StringComparison::Ordinal));
        } else if (type == ResultRouteType::Http && attribute.IsNamed("verb")) {
            // The comparison is exact: "Post" gives POST and any other text gives PUT. The field
            // therefore stays empty only when the attribute is absent.
            attributes.verb = std::strcmp(value, "Post") == 0 ? pk::web::HTTPVerb::POST : pk::web::HTTPVerb::PUT;
        } else if (type == ResultRouteType::Mqtt && attribute.IsNamed("topic")) {
            attributes.topic = std::string(value);
        } else if (type == ResultRouteType::Mqtt && attribute.IsNamed("ttl")) {
            attributes.ttlSeconds = GetIntervalSeconds(value);
        }
    }
    return attributes;
}

// The document id goes into the error text, so a bad header can be traced to its route. The empty
// last argument means that no placeholders are handed over for the header texts.
xml::HeaderPairs ReadRouteHeaders(pk::CXmlReader& reader, const pk::CGuid& documentId) {
    return xml::ReadHeaders(
        reader, "route",
        pk::CString::Format("Invalid custom route specification for document type '%s'", documentId.ToString('D')),
        "ReadHeaders", {});
}

}  // namespace

std::unique_ptr<CCustomResultRoute> CCustomResultRouteFactory::Create(
    pk::CXmlReader& reader, const CFileTransferSettings& fileTransferSettings) {
    if (!reader.MoveToElementNamed("route"))
        RefuseAndLog("Invalid custom route specification document. Routes will be skipped.",
                     "Invalid custom route specification document", __LINE__);
    if (!reader.MoveToAttributeByName("type"))
        RefuseAndLog(
            "Invalid custom route specification document. It is missing the 'type' attribute. Routes will "
            "be skipped.",
            "Invalid custom route specification document, missing type attribute", __LINE__);
    // Needs no initial value: each branch below either assigns it or ends in RefuseAndLog, which
    // does not return.
    ResultRouteType type;
    const char* typeText = reader.GetValue();
    if (std::strcmp(typeText, "Http") == 0)
        type = ResultRouteType::Http;
    else if (std::strcmp(typeText, "Mqtt") == 0)
        type = ResultRouteType::Mqtt;
    else if (std::strcmp(typeText, "AzureBlob") == 0)
        type = ResultRouteType::AzureBlob;
    else
        RefuseAndLog("Unsupported result route.", "Unsupported result type", __LINE__);

    RouteAttributes attributes = ReadAttributes(reader, type);
    // The id is checked before the type's own values because the messages for those quote it. The
    // function name chosen here only labels the exception.
    if (!attributes.documentId) {
        const char* function = type == ResultRouteType::Http   ? "CreateHttpRoute"
                               : type == ResultRouteType::Mqtt ? "CreateMqttRoute"
                                                               : "CreateAzureRoute";
        Refuse("Custom route specification is missing document type", function, __LINE__);
    }
    const pk::CGuid documentId = *attributes.documentId;
    switch (type) {
        case ResultRouteType::Http: {
            // URL and verb are checked before the headers are read, so a route lacking both a URL
            // and valid headers is reported for the URL.
            if (!attributes.uri) Refuse(MissingText("URL", documentId), "CreateHttpRoute", __LINE__);
            if (!attributes.verb) Refuse(MissingText("HTTP verb", documentId), "CreateHttpRoute", __LINE__);
            RouteHeaders headers = ReadRouteHeaders(reader, documentId);
            std::vector<CRelyingParty> relyingParties;
            // One entry is made per token service in the settings, each with the same route URL.
            // Two services give two entries, and none give an empty list.
            relyingParties.reserve(fileTransferSettings.relyingParties.size());
            for (const auto& party : fileTransferSettings.relyingParties)
                relyingParties.emplace_back(*attributes.uri, party.stsUri);
            return std::make_unique<CCustomUrlResultRoute>(documentId, std::move(relyingParties), *attributes.verb,
                                                           std::move(headers));
        }
        case ResultRouteType::Mqtt:
            if (!attributes.topic) Refuse(MissingText("topic", documentId), "CreateMqttRoute", __LINE__);
            if (!attributes.ttlSeconds) Refuse(MissingText("ttl", documentId), "CreateMqttRoute", __LINE__);
            // Moving the topic out is fine because the gathered attributes are local and not read
            // again.
            return std::make_unique<CCustomMqttResultRoute>(documentId, std::move(*attributes.topic),
                                                            *attributes.ttlSeconds);
        case ResultRouteType::AzureBlob: {
            if (!attributes.uri) Refuse(MissingText("URL", documentId), "CreateAzureRoute", __LINE__);
            RouteHeaders headers = ReadRouteHeaders(reader, documentId);
            return std::make_unique<CCustomAzureResultRoute>(documentId, std::move(*attributes.uri),
                                                             std::move(headers));
        }
    }
    // The three types all return or throw inside the switch, so this line only closes the path on
    // which the function would end without a value.
    Refuse("Unsupported result type", "Create", __LINE__);
}

}  // namespace ak::policy
