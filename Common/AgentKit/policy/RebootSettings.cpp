#include "Common/AgentKit/policy/RebootSettings.h"

#include <cstring>

#include "Common/AgentKit/policy/PolicyXml.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Duration.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/environment/Environment.h"

namespace ak::policy {

namespace {

constexpr const char* kRebootActionTexts[] = {"never", "whenRequired", "always"};
constexpr const char* kInteractionTypeTexts[] = {"onLogOff", "afterSpecifiedTime", "atSpecifiedDateAndTime"};
constexpr const char* kTargetPowerStateTexts[] = {
    "stayOnline",         "sleep", "hibernate", "shutdown", "restart", "restartThenSleep", "restartThenHibernate",
    "restartThenShutdown"};
constexpr const char* kReadFormat = "Agent reboot settings read invalid document format";

template <typename Enum, size_t N>
Enum ParseText(const char* text, const char* const (&texts)[N], size_t parsable) {
    for (size_t value = 0; value < parsable && value < N; ++value)
        if (text && std::strcmp(text, texts[value]) == 0) return Enum(value);
    throw pk::CArgumentOutOfRangeException("value", text ? text : "", "", "Parse", __FILE__, __LINE__);
}

template <typename Enum, size_t N>
const char* TextOf(Enum value, const char* const (&texts)[N]) {
    const auto index = static_cast<uint32_t>(value);
    if (index >= N)
        throw pk::CArgumentOutOfRangeException("value", std::to_string(index), "", "ToString", __FILE__, __LINE__);
    return texts[index];
}

// A decimal count of units in ticks; a product beyond 64 bits fails as the conversion does.
int64_t DecimalTicks(const char* text, int64_t ticksPerUnit) {
    const int64_t count = pk::CConvert::ToInt64(text, 10);
    int64_t ticks = 0;
    if (__builtin_mul_overflow(count, ticksPerUnit, &ticks))
        throw pk::CArgumentOutOfRangeException("source", text, "Conversion out of range for int64_t", "ToInt64",
                                               __FILE__, __LINE__);
    return ticks;
}

bool BoolOf(const pk::CXmlAttribute& attribute) { return pk::CXmlConvert::To<bool>(attribute.GetValue()); }

}  // namespace

namespace Reboot {

RebootAction RebootActionExt::Parse(const char* text) { return ParseText<RebootAction>(text, kRebootActionTexts, 3); }
const char* RebootActionExt::ToString(RebootAction value) { return TextOf(value, kRebootActionTexts); }
InteractionType InteractionTypeExt::Parse(const char* text) {
    return ParseText<InteractionType>(text, kInteractionTypeTexts, 3);
}
const char* InteractionTypeExt::ToString(InteractionType value) { return TextOf(value, kInteractionTypeTexts); }
TargetPowerState TargetPowerStateExt::Parse(const char* text) {
    return ParseText<TargetPowerState>(text, kTargetPowerStateTexts, 7);
}
const char* TargetPowerStateExt::ToString(TargetPowerState value) { return TextOf(value, kTargetPowerStateTexts); }

}  // namespace Reboot

const AgentRebootOptions& AgentRebootOptions::Default() {
    static const AgentRebootOptions defaults;
    return defaults;
}

int64_t CAgentRebootSettings::ParseDuration(const char* text) {
    const auto milliseconds = pk::duration::TryParseIso8601String(text);
    int64_t ticks = 0;
    if (!milliseconds || __builtin_mul_overflow(static_cast<int64_t>(milliseconds->count()), int64_t{10'000}, &ticks))
        throw pk::CInvalidOperationException(
            pk::CString::Format("Agent reboot settings error parsing duration '%s'", text ? text : ""), __func__,
            __FILE__, __LINE__);
    return ticks;
}

AgentRebootOptions CAgentRebootSettings::ReadRebootOptions(pk::CXmlReader& reader) {
    AgentRebootOptions options = AgentRebootOptions::Default();
    if (reader.MoveToAttributeByName("action"))
        options.rebootAction = Reboot::RebootActionExt::Parse(reader.GetValue());
    reader.MoveToElement();
    if (!reader.ReadToDescendant() || !xml::IsElement(reader, "rebootOptions")) return options;
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        const char* value = attribute.GetValue();
        if (attribute.IsNamed("rebootAction"))
            options.rebootAction = Reboot::RebootActionExt::Parse(value);
        else if (attribute.IsNamed("extendIncrementMinutes"))
            options.extendIncrement = DecimalTicks(value, 600'000'000);
        else if (attribute.IsNamed("isShutdown"))
            options.isShutdown = BoolOf(attribute);
        else if (attribute.IsNamed("isExtendAllowed"))
            options.isExtendAllowed = BoolOf(attribute);
        else if (attribute.IsNamed("isCancelRebootAllowed"))
            options.isCancelRebootAllowed = BoolOf(attribute);
        else if (attribute.IsNamed("preReboot"))
            options.preReboot = BoolOf(attribute);
        else if (attribute.IsNamed("initialCountdown"))
            options.initialCountdown = ParseDuration(value);
        else if (attribute.IsNamed("timeout"))
            options.timeout = ParseDuration(value);
        else if (attribute.IsNamed("interactionType"))
            options.interactionType = Reboot::InteractionTypeExt::Parse(value);
        else if (attribute.IsNamed("shutdownDialogSeconds"))
            options.shutdownDialog = DecimalTicks(value, 10'000'000);
        else if (attribute.IsNamed("targetPowerState"))
            options.targetPowerState = Reboot::TargetPowerStateExt::Parse(value);
        else if (attribute.IsNamed("interactiveCutoff"))
            options.interactiveCutoff = pk::CUtcDateTime::FromRoundTripString(value);
        else if (attribute.IsNamed("customStrings"))
            options.customStrings = std::string(value);
        else if (attribute.IsNamed("customIcon"))
            options.customIcon = std::string(value);
    }
    reader.MoveToElement();
    return options;
}

void CAgentRebootSettings::Read(pk::CXmlReader& reader, bool legacy) {
    const std::string deviceType = pk::CEnvironment().IsServerEndpoint() ? "server" : "workstation";
    if (legacy)
        ReadLegacyFormat(reader, deviceType);
    else
        ReadV2Format(reader, deviceType);
}

void CAgentRebootSettings::ReadV2Format(pk::CXmlReader& reader, const std::string& deviceType) {
    reader.MoveToElementNamed("agentRebootSettings");
    xml::ExpectElement(reader, "agentRebootSettings", __func__);
    if (reader.IsEmptyElement()) return;
    for (;;) {
        xml::ReadWithin(reader, kReadFormat, __func__);
        if (xml::IsEndElement(reader, "agentRebootSettings")) return;
        if (!xml::IsElement(reader, "rebootSettings") || reader.IsEmptyElement()) continue;
        if (reader.GetAttributeAs<std::string>("deviceType") != deviceType) continue;
        minimumLevel = reader.GetOptionalAttributeAs<unsigned int>("minimumLevel", 0xFFFFFFFF);
        reader.MoveToElement();
        for (;;) {
            xml::ReadWithin(reader, kReadFormat, __func__);
            if (xml::IsEndElement(reader, "rebootSettings")) break;
            if (!xml::IsElement(reader, "level") || reader.IsEmptyElement()) continue;
            RebootLevel level;
            level.criticality = reader.GetAttributeAs<unsigned int>("criticality", pk::CXmlConvert::To<unsigned int>);
            reader.MoveToElement();
            level.options = ReadRebootOptions(reader);
            levels.push_back(std::move(level));
        }
    }
}

void CAgentRebootSettings::ReadLegacyFormat(pk::CXmlReader& reader, const std::string& deviceType) {
    reader.MoveToElementNamed("agentRebootSettings");
    xml::ExpectElement(reader, "agentRebootSettings", __func__);
    if (reader.IsEmptyElement()) return;
    for (;;) {
        xml::ReadWithin(reader, kReadFormat, __func__);
        if (xml::IsEndElement(reader, "agentRebootSettings")) return;
        if (!xml::IsElement(reader, deviceType.c_str())) continue;
        const AgentRebootOptions options = ReadRebootOptions(reader);
        for (const uint32_t criticality : {100u, 200u, 300u}) levels.push_back(RebootLevel{criticality, options});
    }
}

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

std::vector<uint32_t> CAgentRebootSettings::GetDefinedCriticalityLevels() const {
    std::vector<uint32_t> criticalities;
    criticalities.reserve(levels.size());
    for (const auto& level : levels) criticalities.push_back(level.criticality);
    return criticalities;
}

}  // namespace ak::policy
