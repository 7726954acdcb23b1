#pragma once
// ak::policy::CAgentRebootSettings: how a reboot is carried out, per criticality level, for this machine's
// device type: the policy part "agentRebootSettingsV2.xml" or the legacy "agentRebootSettings.xml".

#include <cstdint>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/core/XmlReader.h"

namespace ak::policy {

namespace Reboot {

enum class RebootAction : int32_t { never = 0, whenRequired = 1, always = 2 };

enum class InteractionType : int32_t { onLogOff = 0, afterSpecifiedTime = 1, atSpecifiedDateAndTime = 2 };

enum class TargetPowerState : int32_t {
    stayOnline = 0,
    sleep = 1,
    hibernate = 2,
    shutdown = 3,
    restart = 4,
    restartThenSleep = 5,
    restartThenHibernate = 6,
    restartThenShutdown = 7,  // written, never parsed
};

// Exact texts; others throw CArgumentOutOfRangeException (parameter "value"), as does ToString of a value
// outside the table.
struct RebootActionExt {
    static RebootAction Parse(const char* text);
    static const char* ToString(RebootAction value);
};
struct InteractionTypeExt {
    static InteractionType Parse(const char* text);
    static const char* ToString(InteractionType value);
};
struct TargetPowerStateExt {
    static TargetPowerState Parse(const char* text);
    static const char* ToString(TargetPowerState value);
};

}  // namespace Reboot

// Durations are 100 ns ticks.
struct AgentRebootOptions {
    Reboot::RebootAction rebootAction = Reboot::RebootAction::never;
    int64_t extendIncrement = 60LL * 10'000'000;
    bool isShutdown = false;
    bool isExtendAllowed = true;
    bool isCancelRebootAllowed = true;
    bool preReboot = false;
    int64_t initialCountdown = 3600LL * 10'000'000;
    int64_t timeout = 86400LL * 10'000'000;
    Reboot::InteractionType interactionType = Reboot::InteractionType::afterSpecifiedTime;
    int64_t shutdownDialog = 60LL * 10'000'000;
    Reboot::TargetPowerState targetPowerState = Reboot::TargetPowerState::stayOnline;
    qvstd::optional<pk::CUtcDateTime> interactiveCutoff;
    qvstd::optional<std::string> customStrings;
    qvstd::optional<std::string> customIcon;

    static const AgentRebootOptions& Default();
};

class CAgentRebootSettings {
public:
    struct RebootLevel {
        uint32_t criticality = 0;
        AgentRebootOptions options;
    };

    uint32_t minimumLevel = 0xFFFFFFFF;
    std::vector<RebootLevel> levels;

    // Reads the part for this machine's device type ("server" or "workstation"), adding to what is held.
    // Failures leave by exception; what was read before stays.
    void Read(pk::CXmlReader& reader, bool legacy);
    void ReadV2Format(pk::CXmlReader& reader, const std::string& deviceType);
    void ReadLegacyFormat(pk::CXmlReader& reader, const std::string& deviceType);
    // The options of the element the reader stands on.
    static AgentRebootOptions ReadRebootOptions(pk::CXmlReader& reader);
    // An ISO 8601 duration in ticks; throws "Agent reboot settings error parsing duration '%s'".
    static int64_t ParseDuration(const char* text);

    // The options of the first level of that criticality; the defaults when there are no levels; an unknown
    // level throws CArgumentException "No valid criticality level %d found" (parameter "criticalitiLevel").
    AgentRebootOptions GetRebootOptions(uint32_t criticalitiLevel) const;
    std::vector<uint32_t> GetDefinedCriticalityLevels() const;
};

}  // namespace ak::policy
