/*
 * Turns agent situations into telemetry events with fixed names and keys. Each Add function picks
 * an event name and an origin, lists its key and value pairs and passes them to
 * AddDiagnosticEvent, which builds the event and gives it to the telemetry manager. Failures
 * derived from std::exception end as an error trace there, so reporting a problem does not disturb
 * the code that reports it. The MQTT function also turns policy and servers into text first and
 * needs its own guard for that.
 */
#include "Common/AgentKit/DiagnosticEvents.h"

#include <exception>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/policy/MqttSettings.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"

namespace ak::diagnostics {

namespace {

// Building an event reads the agent environment, which may fail; a diagnostic never throws.
template <typename... Pairs>
void AddDiagnosticEvent(const CTelemetryDataManager& telemetry, const char* name, Pairs&&... pairs) noexcept {
    // Covers both building the event and queueing it; the functions that call this are noexcept,
    // so an exception that got past them would end the process.
    try {
        // The pairs must alternate key and value, because they go straight to the event's variadic
        // constructor, which appends them in this order and then the agent's own properties.
        telemetry.Add(CAppInsightsEvent(name, std::forward<Pairs>(pairs)...));
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
            pk::CTrace::Trace('E', __FILE__, __LINE__, "Exception adding event: %s.", e.what());
    }
}

// A server's address without its query: query values may carry a signature or token.
std::string ServerText(const pk::CUrl& url) {
    // Works on a copy, so the server's own address keeps the query it needs.
    pk::CUrl copy(url);
    copy.SetQueryString("");
    return copy.ToString();
}

}  // namespace

// A policy "Base" of version 3 gives "policyname=Base,policyid=" followed by the GUID and
// ",policyvers=3".
std::string MqttPolicyText(const ak::policy::CPolicyInformation& information) {
    return "policyname=" + information.name + ",policyid=" + information.id.ToString('D') +
           ",policyvers=" + std::to_string(information.ver);
}

// Keeps the order of the list and repeats a server that is listed twice; each address passes
// through ServerText, so no query gets into the event.
std::string MqttServersText(const std::vector<ak::policy::CMqttServer>& servers) {
    std::vector<std::string> texts;
    for (const auto& server : servers) texts.push_back(ServerText(server.rpUri));
    return pk::CString::Join(texts, ",");
}

// The event lists the origin before the message, the reverse of the parameters. Both are plain
// strings, so the compiler does not notice swapped arguments.
void AddCriticalStateEvent(const std::string& message, const std::string& origin,
                           const CTelemetryDataManager& telemetry) noexcept {
    AddDiagnosticEvent(telemetry, eventName_CriticalError, originPropertyKey, origin, messagePropertyKey, message);
}

// Differs from the critical event in its name alone; the origin is again the caller's choice.
void AddInfoSuccessEvent(const std::string& message, const std::string& origin,
                         const CTelemetryDataManager& telemetry) noexcept {
    AddDiagnosticEvent(telemetry, eventName_Info_Success, originPropertyKey, origin, messagePropertyKey, message);
}

// The origin is fixed here, so the caller gives just the message.
void AddCheckInFailureEvent(const std::string& message, const CTelemetryDataManager& telemetry) noexcept {
    AddDiagnosticEvent(telemetry, eventName_Error, originPropertyKey, origin_Checkin, messagePropertyKey, message);
}

void AddGenericUpdaterFailureEvent(const std::string& message, const CTelemetryDataManager& telemetry) noexcept {
    AddDiagnosticEvent(telemetry, eventName_Error, originPropertyKey, origin_Updater, messagePropertyKey, message);
}

// Carries no message: the success name, the origin and the version say it all.
void AddFrameworkUpgradeSuccessEvent(const std::string& version, const CTelemetryDataManager& telemetry) noexcept {
    AddDiagnosticEvent(telemetry, eventName_Info_Success, originPropertyKey, origin_Updater_Framework_Upgrade,
                       versionPropertyKey, version);
}

// The current version comes before the other version in the parameters but after it in the event;
// each value is tied to its own key, so the order there does not mix them up.
void AddFrameworkUpgradeFailureEvent(const std::string& message, const std::string& currentVersion,
                                     const std::string& version, const CTelemetryDataManager& telemetry) noexcept {
    AddDiagnosticEvent(telemetry, eventName_Error, originPropertyKey, origin_Updater_Framework_Upgrade,
                       messagePropertyKey, message, versionPropertyKey, version, currentVersionPropertyKey,
                       currentVersion);
}

void AddPackageInstallSuccessEvent(const std::string& package, const std::string& version,
                                   const CTelemetryDataManager& telemetry) noexcept {
    AddDiagnosticEvent(telemetry, eventName_Info_Success, originPropertyKey, origin_Updater_Package_Install,
                       packageNamePropertyKey, package, versionPropertyKey, version);
}

// The same pairs as for a successful install, plus the message, under the error name.
void AddPackageInstallFailureEvent(const std::string& message, const std::string& package, const std::string& version,
                                   const CTelemetryDataManager& telemetry) noexcept {
    AddDiagnosticEvent(telemetry, eventName_Error, originPropertyKey, origin_Updater_Package_Install,
                       messagePropertyKey, message, packageNamePropertyKey, package, versionPropertyKey, version);
}

void AddPackageUninstallSuccessEvent(const std::string& package, const std::string& version,
                                     const CTelemetryDataManager& telemetry) noexcept {
    AddDiagnosticEvent(telemetry, eventName_Info_Success, originPropertyKey, origin_Updater_Package_Uninstall,
                       packageNamePropertyKey, package, versionPropertyKey, version);
}

// Only the origin tells this event from a failed install.
void AddPackageUninstallFailureEvent(const std::string& message, const std::string& package, const std::string& version,
                                     const CTelemetryDataManager& telemetry) noexcept {
    AddDiagnosticEvent(telemetry, eventName_Error, originPropertyKey, origin_Updater_Package_Uninstall,
                       messagePropertyKey, message, packageNamePropertyKey, package, versionPropertyKey, version);
}

// Uses nothing of the policy but its information, and hands the rest of the work to the overload
// below.
void AddMqttConnectionFailureEvent(const std::string& message, const ak::policy::CPolicy& policy,
                                   const std::vector<ak::policy::CMqttServer>& servers,
                                   const CTelemetryDataManager& telemetry) noexcept {
    AddMqttConnectionFailureEvent(message, policy.policyInformation, servers, telemetry);
}

void AddMqttConnectionFailureEvent(const std::string& message, const ak::policy::CPolicyInformation& policy,
                                   const std::vector<ak::policy::CMqttServer>& servers,
                                   const CTelemetryDataManager& telemetry) noexcept {
    // The two text helpers run while the arguments are being evaluated, before AddDiagnosticEvent
    // is entered, so its try does not cover them. Without this one, a failure in them would leave
    // a noexcept function and terminate the process.
    try {
        AddDiagnosticEvent(telemetry, eventName_Error, originPropertyKey, origin_Mqtt, messagePropertyKey, message,
                           policyInfoPropertyKey, MqttPolicyText(policy), mqttServersPropertyKey,
                           MqttServersText(servers));
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
            pk::CTrace::Trace('E', __FILE__, __LINE__, "Exception adding event: %s.", e.what());
    }
}

}  // namespace ak::diagnostics
