/*
 * Reads the "agentRebootSettings" document into a list of levels, a criticality with its reboot
 * options, and answers lookups by criticality. Read picks the section for this machine, server or
 * workstation, in one of two layouts; both share the node walk and ReadRebootOptions, which starts
 * from the defaults and overwrites what the document gives. Times are held in ticks of 100
 * nanoseconds. Reading appends to the levels without clearing them, and an exception midway leaves
 * those already added.
 */
#include "Common/AgentKit/policy/RebootSettings.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "Common/AgentKit/policy/PolicyXml.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Duration.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/environment/Environment.h"

namespace ak::policy {

namespace {

// In these three tables a text's index is its enum value, so their order must follow the
// enumerators.
constexpr const char* kRebootActionTexts[] = {"never", "whenRequired", "always"};
constexpr const char* kInteractionTypeTexts[] = {"onLogOff", "afterSpecifiedTime", "atSpecifiedDateAndTime"};
constexpr const char* kTargetPowerStateTexts[] = {
    "stayOnline",         "sleep", "hibernate", "shutdown", "restart", "restartThenSleep", "restartThenHibernate",
    "restartThenShutdown"};
constexpr const char* kReadFormat = "Agent reboot settings read invalid document format";

// Only the first `parsable` texts are accepted, by exact, case-sensitive match: with the reboot
// actions "always" gives value 2, and "Always" throws. A null text matches nothing and is reported
// as an empty one.
template <typename Enum, size_t N>
Enum ParseText(const char* text, const char* const (&texts)[N], size_t parsable) {
    for (size_t value = 0; value < parsable && value < N; ++value)
        if (text && std::strcmp(text, texts[value]) == 0) return Enum(value);
    throw pk::CArgumentOutOfRangeException("value", text ? text : "", "", "Parse", __FILE__, __LINE__);
}

template <typename Enum, size_t N>
const char* TextOf(Enum value, const char* const (&texts)[N]) {
    // The unsigned cast turns a negative value into a huge index, so the single comparison below
    // guards both ends of the table.
    const auto index = static_cast<uint32_t>(value);
    if (index >= N)
        throw pk::CArgumentOutOfRangeException("value", std::to_string(index), "", "ToString", __FILE__, __LINE__);
    return texts[index];
}

// A decimal count of units in ticks; a product beyond 64 bits fails as the conversion does.
int64_t DecimalTicks(const char* text, int64_t ticksPerUnit) {
    // For example "5" with 600,000,000 ticks per minute gives 3,000,000,000, already too large for
    // 32 bits. The sign is not checked here.
    const int64_t count = pk::CConvert::ToInt64(text, 10);
    int64_t ticks = 0;
    if (__builtin_mul_overflow(count, ticksPerUnit, &ticks))
        throw pk::CArgumentOutOfRangeException("source", text, "Conversion out of range for int64_t", "ToInt64",
                                               __FILE__, __LINE__);
    return ticks;
}

bool RebootBoolOf(const pk::CXmlAttribute& attribute) { return pk::CXmlConvert::To<bool>(attribute.GetValue()); }

// Calls `node` on each node after the current one up to the end of the element `name`; `function` names the
// reader in errors.
template <typename Node>
void ReadNodesUntilEnd(pk::CXmlReader& reader, const char* name, const char* function, Node&& node) {
    // Reads before it looks, so the starting node is not handed to `node`. The callback may move
    // the reader forward, but not past the closing tag of `name`, or the walk would miss it and
    // run on to the end of the input and throw. The element must not be self-closed, as it would
    // have no closing tag to stop at.
    for (;;) {
        xml::ReadWithin(reader, kReadFormat, function);
        if (xml::IsEndElement(reader, name)) return;
        node();
    }
}

// Calls `node` on each node inside the document's "agentRebootSettings" element.
template <typename Node>
void ReadSettingsNodes(pk::CXmlReader& reader, const char* function, Node&& node) {
    reader.MoveToElementNamed("agentRebootSettings");
    // Fails when the move did not end on the settings element, rather than walking some other part
    // of the document.
    xml::ExpectElement(reader, "agentRebootSettings", function);
    // A self-closed settings element is valid and simply adds no levels.
    if (!reader.IsEmptyElement()) ReadNodesUntilEnd(reader, "agentRebootSettings", function, node);
}

}  // namespace

namespace Reboot {

RebootAction RebootActionExt::Parse(const char* text) { return ParseText<RebootAction>(text, kRebootActionTexts, 3); }
const char* RebootActionExt::ToString(RebootAction value) { return TextOf(value, kRebootActionTexts); }
InteractionType InteractionTypeExt::Parse(const char* text) {
    return ParseText<InteractionType>(text, kInteractionTypeTexts, 3);
}
const char* InteractionTypeExt::ToString(InteractionType value) { return TextOf(value, kInteractionTypeTexts); }
TargetPowerState TargetPowerStateExt::Parse(const char* text) {
    // Seven of the eight texts can be parsed, indexes 0 to 6; "restartThenShutdown" at index 7 is
    // known to ToString alone.
    return ParseText<TargetPowerState>(text, kTargetPowerStateTexts, 7);
}
const char* TargetPowerStateExt::ToString(TargetPowerState value) { return TextOf(value, kTargetPowerStateTexts); }

}  // namespace Reboot

const AgentRebootOptions& AgentRebootOptions::Default() {
    // Built on first use, which the language makes thread-safe, and then shared; ReadRebootOptions
    // changes a copy.
    static const AgentRebootOptions defaults;
    return defaults;
}

// Goes through milliseconds, each 10,000 ticks: "PT1M30S" is 90,000 ms and so 900,000,000 ticks.
// Text that does not parse and a product beyond 64 bits end in the same exception.
int64_t CAgentRebootSettings::ParseDuration(const char* text) {
    const auto milliseconds = pk::duration::TryParseIso8601String(text);
    int64_t ticks = 0;
    if (!milliseconds || __builtin_mul_overflow(static_cast<int64_t>(milliseconds->count()), int64_t{10'000}, &ticks))
        throw pk::CInvalidOperationException(
            pk::CString::Format("Agent reboot settings error parsing duration '%s'", text ? text : ""), __func__,
            __FILE__, __LINE__);
    return ticks;
}

// Called with the reader on the element that owns the options, a "level" or a legacy device
// element. Its "action" is taken first, so a "rebootAction" on the "rebootOptions" element inside
// overrides it.
AgentRebootOptions CAgentRebootSettings::ReadRebootOptions(pk::CXmlReader& reader) {
    AgentRebootOptions options = AgentRebootOptions::Default();
    if (reader.MoveToAttributeByName("action"))
        options.rebootAction = Reboot::RebootActionExt::Parse(reader.GetValue());
    // The lookup may have left the reader on the attribute; the descent has to start from the
    // element.
    reader.MoveToElement();
    // Without "rebootOptions" as the node reached, the result is the defaults plus any "action"
    // read above.
    if (!reader.ReadToDescendant() || !xml::IsElement(reader, "rebootOptions")) return options;
    // Flags, and times in ticks (whole minutes, ISO 8601 durations, whole seconds).
    static constexpr std::pair<const char*, bool AgentRebootOptions::*> kFlags[] = {
        {"isShutdown", &AgentRebootOptions::isShutdown},
        {"isExtendAllowed", &AgentRebootOptions::isExtendAllowed},
        {"isCancelRebootAllowed", &AgentRebootOptions::isCancelRebootAllowed},
        {"preReboot", &AgentRebootOptions::preReboot}};
    // One row ties an attribute name to the field it fills and the parser for its unit, so a new
    // time needs only a row here. The parsers are plain function pointers, which is why the
    // lambdas capture nothing.
    struct Ticks {
        const char* name;
        int64_t AgentRebootOptions::*field;
        int64_t (*parse)(const char*);
    };
    static constexpr Ticks kTicks[] = {{"extendIncrementMinutes", &AgentRebootOptions::extendIncrement,
                                        [](const char* text) { return DecimalTicks(text, 600'000'000); }},
                                       {"initialCountdown", &AgentRebootOptions::initialCountdown, &ParseDuration},
                                       {"timeout", &AgentRebootOptions::timeout, &ParseDuration},
                                       {"shutdownDialogSeconds", &AgentRebootOptions::shutdownDialog,
                                        [](const char* text) { return DecimalTicks(text, 10'000'000); }}};
    // Attributes may come in any order. Those absent keep their defaults and unknown names are
    // ignored, but a known one with a malformed value throws and ends the whole read.
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        const char* value = attribute.GetValue();
        const auto flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                       [&](const auto& entry) { return attribute.IsNamed(entry.first); });
        const auto ticks = std::find_if(std::begin(kTicks), std::end(kTicks),
                                        [&](const Ticks& entry) { return attribute.IsNamed(entry.name); });
        if (flag != std::end(kFlags))
            options.*(flag->second) = RebootBoolOf(attribute);
        else if (ticks != std::end(kTicks))
            options.*(ticks->field) = ticks->parse(value);
        else if (attribute.IsNamed("rebootAction"))
            options.rebootAction = Reboot::RebootActionExt::Parse(value);
        else if (attribute.IsNamed("interactionType"))
            options.interactionType = Reboot::InteractionTypeExt::Parse(value);
        else if (attribute.IsNamed("targetPowerState"))
            options.targetPowerState = Reboot::TargetPowerStateExt::Parse(value);
        else if (attribute.IsNamed("interactiveCutoff"))
            options.interactiveCutoff = pk::CUtcDateTime::FromRoundTripString(value);
        else if (attribute.IsNamed("customStrings"))
            options.customStrings = std::string(value);
        else if (attribute.IsNamed("customIcon"))
            options.customIcon = std::string(value);
    }
    // Leaves the reader on the "rebootOptions" element, still inside the owner, so the caller's
    // walk goes on from there and meets its own closing tag.
    reader.MoveToElement();
    return options;
}

void CAgentRebootSettings::Read(pk::CXmlReader& reader, bool legacy) {
    // The same word serves both layouts: a "deviceType" attribute value in the newer one, an
    // element name in the legacy one.
    const std::string deviceType = pk::CEnvironment().IsServerEndpoint() ? "server" : "workstation";
    if (legacy)
        ReadLegacyFormat(reader, deviceType);
    else
        ReadV2Format(reader, deviceType);
}

void CAgentRebootSettings::ReadV2Format(pk::CXmlReader& reader, const std::string& deviceType) {
    const char* function = __func__;  // a lambda's own is "operator()"
    ReadSettingsNodes(reader, function, [&] {
        // Other nodes and self-closed blocks are passed over. The walk does not stop at a match,
        // so several blocks for this device type add their levels together and the last one sets
        // minimumLevel.
        if (!xml::IsElement(reader, "rebootSettings") || reader.IsEmptyElement()) return;
        if (reader.GetAttributeAs<std::string>("deviceType") != deviceType) return;
        // Without the attribute the value is the largest 32-bit number.
        minimumLevel = reader.GetOptionalAttributeAs<unsigned int>("minimumLevel", 0xFFFFFFFF);
        // Back from the attributes to the element before walking its content.
        reader.MoveToElement();
        ReadNodesUntilEnd(reader, "rebootSettings", function, [&] {
            // A self-closed "level" is skipped even when it carries a criticality or an action.
            if (!xml::IsElement(reader, "level") || reader.IsEmptyElement()) return;
            RebootLevel level;
            level.criticality = reader.GetAttributeAs<unsigned int>("criticality", pk::CXmlConvert::To<unsigned int>);
            // ReadRebootOptions looks for "action" on the level itself, so the reader must stand
            // on the element again.
            reader.MoveToElement();
            level.options = ReadRebootOptions(reader);
            levels.push_back(std::move(level));
        });
    });
}

void CAgentRebootSettings::ReadLegacyFormat(pk::CXmlReader& reader, const std::string& deviceType) {
    ReadSettingsNodes(reader, __func__, [&] {
        if (!xml::IsElement(reader, deviceType.c_str())) return;
        const AgentRebootOptions options = ReadRebootOptions(reader);
        // The legacy layout has one set of options per device type and no criticalities, so the
        // set is stored three times, under 100, 200 and 300, and lookups work as for the newer
        // layout. minimumLevel is not touched.
        for (const uint32_t criticality : {100u, 200u, 300u}) levels.push_back(RebootLevel{criticality, options});
    });
}

// An empty list gives the defaults, but once there are levels the criticality must match exactly:
// with 100, 200 and 300 stored, asking for 250 throws rather than taking a neighbour. Of
// duplicates, the first one read wins.
AgentRebootOptions CAgentRebootSettings::GetRebootOptions(uint32_t criticalitiLevel) const {
    if (levels.empty()) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
            pk::CTrace::Trace('W', __FILE__, __LINE__, "No reboot options available - returning default options");
        return AgentRebootOptions::Default();
    }
    for (const auto& level : levels)
        if (level.criticality == criticalitiLevel) return level.options;
    throw pk::CArgumentException("criticalitiLevel",
                                 pk::CString::Format("No valid criticality level %d found", criticalitiLevel),
                                 "GetRebootOptions", __FILE__, __LINE__);
}

// Lists the criticalities in reading order, duplicates included. Each value returned can be given
// to GetRebootOptions without hitting its exception, as long as the levels are unchanged.
std::vector<uint32_t> CAgentRebootSettings::GetDefinedCriticalityLevels() const {
    std::vector<uint32_t> criticalities;
    criticalities.reserve(levels.size());
    for (const auto& level : levels) criticalities.push_back(level.criticality);
    return criticalities;
}

}  // namespace ak::policy
