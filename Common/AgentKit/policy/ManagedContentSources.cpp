/*
 * Builds one managed content source from its XML document, filling placeholders in the URL and
 * passing them on for the headers. Create checks the element and its type, gathers the attributes,
 * applies defaults for missing times and reads the headers last. A missing content id, a missing
 * URL or an unsupported type ends in an exception, while a missing time only causes a warning.
 * Times are held as ticks, 10,000 to a millisecond.
 */
#include "Common/AgentKit/policy/ManagedContentSources.h"

#include <cstring>

#include "Common/AgentKit/policy/PolicyHeaders.h"
#include "Common/PlatformKit/core/Duration.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"

namespace ak::policy {

namespace {

[[noreturn]] void RefuseSource(const std::string& message, const char* function, int line) {
    throw pk::CInvalidOperationException(message, function, __FILE__, line);
}

// Scales milliseconds to ticks: 1,000 ms become 10,000,000. The multiplication is checked, because
// a total above 922,337,203,685,477 ms no longer fits in 64 bits; it is refused with the same
// message as text that does not parse. A total below the minimum is raised to it, so with a
// minimum of 0 a negative duration gives 0.
int64_t ParseDuration(const char* text, int64_t minimum) {
    const auto milliseconds = pk::duration::TryParseIso8601String(text);
    int64_t ticks = 0;
    // A total beyond the tick range is no duration this cache can keep.
    if (!milliseconds || __builtin_mul_overflow(static_cast<int64_t>(milliseconds->count()), int64_t{10'000}, &ticks))
        RefuseSource(pk::CString::Format("Invalid duration format: '%s'", text ? text : ""), "ParseDuration", __LINE__);
    if (ticks < minimum) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
            pk::CTrace::Trace('W', __FILE__, __LINE__, "Duration underflow: '%s' - replacing with minimum duration.",
                              text);
        return minimum;
    }
    return ticks;
}

// The format must hold exactly one "%s", which receives the content id.
void Warn(const char* format, const pk::CGuid& contentId) {
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
        pk::CTrace::Trace('W', __FILE__, __LINE__, format, contentId.ToString('D'));
}

}  // namespace

// These names differ from the "type" texts that Create accepts ("Http", "AzureBlob"), so the
// result cannot be used as that attribute's value.
const char* ToString(ManagedContentSourceType type) {
    switch (type) {
        case ManagedContentSourceType::Http:
            return "HttpServer";
        case ManagedContentSourceType::AzureBlob:
            return "AzureBlobStorage";
    }
    // Reached only when a number that is no member has been cast to the enum.
    throw pk::CArgumentOutOfRangeException("state", std::to_string(static_cast<int32_t>(type)), "", "ToString",
                                           __FILE__, __LINE__);
}

CManagedContentSource ManagedContentSourceFactory::Create(pk::CXmlReader& reader, const Placeholders& placeholders) {
    if (!reader.MoveToElementNamed("source")) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
            pk::CTrace::Trace('E', __FILE__, __LINE__,
                              "Invalid managed content source specification document. Managed content sources will "
                              "be skipped.");
        RefuseSource("Invalid managed content source specification document", "CreateSource", __LINE__);
    }
    if (!reader.MoveToAttributeByName("type")) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
            pk::CTrace::Trace('E', __FILE__, __LINE__,
                              "Invalid managed content source specification document. It is missing the 'type' "
                              "attribute. Managed content sources will be skipped.");
        RefuseSource("Invalid managed content source specification document, missing type attribute", "CreateSource",
                     __LINE__);
    }
    ManagedContentSourceType type;
    if (std::strcmp(reader.GetValue(), "Http") == 0)
        type = ManagedContentSourceType::Http;
    else if (std::strcmp(reader.GetValue(), "AzureBlob") == 0)
        type = ManagedContentSourceType::AzureBlob;
    else
        RefuseSource(pk::CString::Format(
                         "Invalid managed content source specification document: source type '%s' is not supported",
                         reader.GetValue()),
                     "CreateSource", __LINE__);

    // Optionals tell an absent attribute from a zero duration: "PT0S" is taken as given, while
    // absence leads to the warning and the default below.
    qvstd::optional<pk::CGuid> contentId;
    qvstd::optional<int64_t> timeToLive;
    qvstd::optional<int64_t> timeToDelete;
    qvstd::optional<pk::CUrl> uri;
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        const char* value = attribute.GetValue();
        if (attribute.IsNamed("contentId")) {
            contentId = pk::CXmlConvert::To<pk::CGuid>(value);
        } else if (attribute.IsNamed("timeToLive")) {
            timeToLive = ParseDuration(value, 0);
        } else if (attribute.IsNamed("timeToDelete")) {
            timeToDelete = ParseDuration(value, 0);
        } else if (attribute.IsNamed("uri")) {
            // Works on a copy because the headers further down receive the original, unencoded
            // values.
            Placeholders encoded = placeholders;
            // Encoding each replacement before it is inserted keeps a value that holds "&" or "/"
            // from changing the structure of the URL. The surrounding URL text is not encoded.
            for (auto& [placeholder, replacement] : encoded) replacement = pk::CUrl::UrlEncode(replacement);
            uri = pk::CUrl(pk::CString::ReplaceAllOf(value, encoded, pk::StringComparison::Ordinal));
        }
    }
    // Checked first because every later message names the content id.
    if (!contentId)
        RefuseSource("Managed content source specification is missing content identifier", "CreateSource", __LINE__);
    if (!timeToLive) {
        Warn("Managed content source specification for %s is missing time-to-live value", *contentId);
        timeToLive = 0;
    }
    if (!timeToDelete) {
        Warn("Managed content source specification for %s is missing time-to-delete value", *contentId);
        // Must come after the time-to-live default, which it copies. With a time to live of one
        // hour and no time to delete, both become 36,000,000,000 ticks; with neither given, both
        // are 0.
        timeToDelete = *timeToLive;
    }
    const std::string id = contentId->ToString('D');
    if (!uri)
        RefuseSource(pk::CString::Format("Managed content specification for content id '%s' is missing URL", id),
                     "CreateSource", __LINE__);
    auto headers = xml::ReadHeaders(
        reader, "source", pk::CString::Format("Invalid managed content specification for content id '%s'", id),
        "ParseRequestHeaders", placeholders);
    return CManagedContentSource(type, *contentId, std::move(*uri), *timeToLive, *timeToDelete, std::move(headers));
}

}  // namespace ak::policy
