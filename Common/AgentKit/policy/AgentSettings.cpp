/*
 * Builds the agent's settings from policy XML. CAgentSettings::Read finds its element, takes the
 * attributes and walks the nodes below, handing the reader to the Read of each child it knows.
 * Each such Read must not go past the end of its own element, or the outer loop would miss the end
 * tag it stops at. The lists of relying parties share one helper, and so do the texts of the
 * enumerations. An exception leaves the values read so far in place.
 */
#include "Common/AgentKit/policy/AgentSettings.h"

#include <cstring>
#include <string>

#include "Common/AgentKit/policy/PolicyXml.h"

namespace ak::policy {

namespace {

// The position of a text in these tables is the value of its enumerator, so texts and enumerators
// must keep the same order.
constexpr const char* kLoggingLevelTexts[] = {"None", "Errors", "Normal", "Verbose"};
constexpr const char* kTelemetryDestinationTexts[] = {"DontSend", "Direct", "Console"};

// The length comes from the table, so a new text is accepted without changing a bound here.
// "Verbose" matches at 3 and becomes the enumerator with that value. The caller passes its own
// function name because __func__ here would report this helper.
template <typename Enum, size_t N>
Enum ParseText(const char* text, const char* const (&texts)[N], const char* function) {
    for (size_t value = 0; value < N; ++value)
        if (text && std::strcmp(text, texts[value]) == 0) return Enum(value);
    // A null text ends here like an unknown one and is reported as an empty value.
    throw pk::CArgumentOutOfRangeException("value", text ? text : "", "", function, __FILE__, __LINE__);
}

// A "uri" element adds a relying party only when both of its URLs have a host; others are dropped.
void ReadRelyingParty(pk::CXmlReader& reader, std::vector<CRelyingParty>& relyingParties) {
    // Both start empty for each element, so a missing attribute drops the entry instead of taking
    // the URL of an earlier one.
    pk::CUrl sts, rp;
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        if (attribute.IsNamed("sts"))
            sts = attribute.GetValueAs<pk::CUrl>();
        else if (attribute.IsNamed("rp"))
            rp = attribute.GetValueAs<pk::CUrl>();
    }
    // The constructor takes the service first and the token service second. Both have the same
    // type, so swapped arguments would compile unnoticed.
    if (!sts.IsEmpty() && !rp.IsEmpty()) relyingParties.emplace_back(std::move(rp), std::move(sts));
}

}  // namespace

LoggingLevel LoggingLevelExt::Parse(const char* text) {
    return ParseText<LoggingLevel>(text, kLoggingLevelTexts, __func__);
}

const char* LoggingLevelExt::ToString(LoggingLevel value) {
    // A negative value becomes a large unsigned one, so the single comparison refuses it too. The
    // bound must follow the table when a level is added.
    const auto index = static_cast<uint32_t>(value);
    if (index > 3)
        throw pk::CArgumentOutOfRangeException("value", std::to_string(index), "", __func__, __FILE__, __LINE__);
    return kLoggingLevelTexts[index];
}

TelemetryDestination TelemetryDestinationExt::Parse(const char* text) {
    return ParseText<TelemetryDestination>(text, kTelemetryDestinationTexts, __func__);
}

void CFileTransferSettings::Read(pk::CXmlReader& reader) {
    xml::ExpectElement(reader, "fileTransferSettings", __func__);
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        if (attribute.IsNamed("minRetryWait"))
            minRetryWait = attribute.GetValueAs<unsigned int>();
        else if (attribute.IsNamed("maxRetryWait"))
            maxRetryWait = attribute.GetValueAs<unsigned int>();
    }
    reader.MoveToElement();
    // An element without content has no end tag, and the loop would search for it through the rest
    // of the document.
    if (reader.IsEmptyElement()) return;
    for (;;) {
        xml::ReadWithin(reader, "File Transfer Settings Read Invalid document format", __func__);
        if (xml::IsElement(reader, "uri"))
            ReadRelyingParty(reader, relyingParties);
        else if (xml::IsEndElement(reader, "fileTransferSettings"))
            return;
    }
}

void CAgentSupportSettings::Read(pk::CXmlReader& reader) {
    xml::ExpectElement(reader, "agentSupportSettings", __func__);
    // No attributes are read here, so the reader still stands on the element and needs no move
    // back.
    if (reader.IsEmptyElement()) return;
    for (;;) {
        xml::ReadWithin(reader, "Agent Support Settings Read Invalid document format", __func__);
        if (xml::IsElement(reader, "uri"))
            ReadRelyingParty(reader, relyingParties);
        else if (xml::IsEndElement(reader, "agentSupportSettings"))
            return;
    }
}

void CManagedContentCacheSettings::Read(pk::CXmlReader& reader) {
    xml::ExpectElement(reader, "agentManagedContentCacheSettings", __func__);
    // Sets the defaults again, so that a second read into the same object doesn't keep a value
    // that the new element leaves out.
    maxCacheSizeMB = 5000;
    minimumPercentDiskFree = 10;
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        if (attribute.IsNamed("maxCacheSizeMB"))
            maxCacheSizeMB = attribute.GetValueAs<unsigned int>();
        else if (attribute.IsNamed("minimumPercentDiskFree"))
            minimumPercentDiskFree = attribute.GetValueAs<unsigned char>();
    }
}

void CAgentSettings::Read(pk::CXmlReader& reader) {
    reader.MoveToElementNamed("agentSettings");
    // Without the element the reader stands at the end, and the attribute range refuses it.
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        if (attribute.IsNamed("isListening"))
            isListening = pk::CXmlConvert::To<bool>(attribute.GetValue());
        else if (attribute.IsNamed("maxLogSize"))
            maxLogSize = attribute.GetValueAs<unsigned int>();
        else if (attribute.IsNamed("loggingLevel"))
            loggingLevel = LoggingLevelExt::Parse(attribute.GetValue());
        else if (attribute.IsNamed("listeningPort"))
            listeningPort = attribute.GetValueAs<unsigned short>();
        else if (attribute.IsNamed("telemetryDestination"))
            telemetryDestination = TelemetryDestinationExt::Parse(attribute.GetValue());
    }
    // The test for an empty element is meant for agentSettings, not for the attribute read last.
    reader.MoveToElement();
    if (reader.IsEmptyElement()) return;
    // Every element below is walked into, so a known child is read wherever it stands.
    for (;;) {
        xml::ReadWithin(reader, "Agent Settings Read Invalid document format", __func__);
        // These children are read straight into the members: a repeated element overwrites single
        // values, apart from lists, which grow.
        if (xml::IsElement(reader, "fileTransferSettings")) fileTransferSettings.Read(reader);
        if (xml::IsElement(reader, "agentCommunications")) agentCommunications.Read(reader);
        if (xml::IsElement(reader, "agentSupportSettings")) agentSupportSettings.Read(reader);
        if (xml::IsElement(reader, "mqttSettings")) {
            // Read into a local first, so that the member is set only when at least one server is
            // listed. A later element with servers replaces the earlier settings as a whole, and
            // one without servers leaves them alone.
            CMqttSettings settings;
            settings.Read(reader);
            if (!settings.servers.empty()) mqttSettings = std::move(settings);
        }
        if (xml::IsElement(reader, "agentManagedContentCacheSettings")) managedContentCacheSettings.Read(reader);
        if (xml::IsEndElement(reader, "agentSettings")) return;
    }
}

}  // namespace ak::policy
