/*
 * Builds the options for the safe-reboot tool from three layers: the level's policy settings or
 * the built-in defaults, fixed values for what the policy does not cover, and the task's command
 * line on top. The shorter GetTidewakeOptions looks up the policy and the program name and passes
 * them to the longer one, which does the conversion.
 */
#include "Common/AgentKit/reboot/TidewakeOptions.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/policy/RebootSettings.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"

#define REBOOT_LOG(level, ...) writeToLog(BXLogCategoryReboot, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace ak::RebootControl {

namespace {

// Whole units, rounded down; a policy's week-long duration still fits the tool's 32-bit fields.
int32_t WholeUnits(int64_t ticks, int64_t ticksPerUnit) {
    int64_t units = ticks / ticksPerUnit;
    // C++ division cuts toward zero, so a negative remainder needs one step down: 90 seconds in
    // minutes give 1, and -90 seconds give -2.
    if (ticks % ticksPerUnit != 0 && ticks < 0) --units;
    return static_cast<int32_t>(
        std::clamp<int64_t>(units, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::optional<reboot::RebootOptions> GetTidewakeOptions(bool promptOnly, const std::string& reason,
                                                        uint32_t criticality, const std::string& commandLine,
                                                        const policy::CAgentRebootSettings* settings,
                                                        const std::string& programName) {
    policy::AgentRebootOptions source;
    if (settings) {
        try {
            // An unknown level throws here, and the handler turns that into an empty result the
            // caller must check for.
            source = settings->GetRebootOptions(criticality);
        } catch (const pk::CArgumentException&) {
            REBOOT_LOG(BXLogLevelWarning, "Policy doesn't have a rebootsetings with criticaly level %d", criticality);
            return {};
        }
    } else {
        REBOOT_LOG(BXLogLevelWarning, "No policy. Using default reboot options");
        source = policy::AgentRebootOptions::Default();
    }

    constexpr int64_t kSecond = pk::CUtcDateTime::TicksPerSecond;
    uint32_t mask = reboot::Options::none;
    if (source.isExtendAllowed) mask |= reboot::Options::allowPostpone;
    // Permission to cancel and showing the choice go together; with extending allowed as well the
    // mask is 1 + 2 + 4 = 7.
    if (source.isCancelRebootAllowed) mask |= reboot::Options::allowCancel | reboot::Options::showCancel;
    // The deadline counts from this call. Countdown and increment go over in minutes, the shutdown
    // dialog in seconds.
    reboot::RebootOptions options(true, pk::CUtcDateTime::Now() + pk::CUtcDateTime::Ticks(source.timeout), reason,
                                  promptOnly, static_cast<reboot::Options::Options>(mask),
                                  WholeUnits(source.initialCountdown, 60 * kSecond),
                                  WholeUnits(source.extendIncrement, 60 * kSecond), 0, programName, std::string(),
                                  WholeUnits(source.shutdownDialog, kSecond), true, source.preReboot, false,
                                  source.customStrings ? *source.customStrings : std::string(),
                                  source.customIcon ? *source.customIcon : std::string());
    // Parsed last, so it overrides the policy: "-w 30" replaces the warning duration and leaves
    // the rest. The false keeps the first word as an argument, since no program name precedes it.
    if (!commandLine.empty()) options.LoadOptions(commandLine, false);
    return options;
}

std::optional<reboot::RebootOptions> GetTidewakeOptions(bool promptOnly, const std::string& reason,
                                                        uint32_t criticality, const std::string& commandLine) {
    const std::string programName = CAgentEnvironment::GetDefault()->branding.GetPlatformDescription();
    // This pointer keeps the policy alive while the call below uses a raw pointer into it.
    std::shared_ptr<const policy::CPolicy> policy;
    if (policy::CPolicyStore::HasPolicy()) policy = policy::CPolicyStore::GetPolicy();
    return GetTidewakeOptions(promptOnly, reason, criticality, commandLine, policy ? &policy->rebootSettings : nullptr,
                              programName);
}

}  // namespace ak::RebootControl
