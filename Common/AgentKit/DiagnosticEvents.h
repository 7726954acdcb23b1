/*
 * Declares the names, keys and origins that diagnostic events are made of, and the functions that
 * report each situation. A caller picks the function for its situation and supplies only the
 * variable texts; name and, in most cases, origin are chosen inside. The constants are the text
 * that ends up in the events, so whatever filters on them depends on their exact spelling.
 */
#pragma once
// The agent's fixed vocabulary of diagnostic telemetry events: three event names, the origin and message
// properties, and one function per situation. Each builds the event with the default connection and hands
// it to the telemetry manager given (the platform's queue by default); none throws.

#include <string>
#include <vector>

#include "Common/AgentKit/TelemetryDataManager.h"

namespace ak::policy {
// Declarations are enough because the functions below take these types by reference; code that
// builds such arguments has to include the policy headers itself.
class CPolicy;
class CPolicyInformation;
class CMqttServer;
}  // namespace ak::policy

namespace ak::diagnostics {

// The event name gives the outcome and the origin property gives the place, so new situations
// usually need a new origin rather than a new name.
inline constexpr const char* eventName_Info_Success = "diag::info::success";
// Also the beginning of the critical name below, so a filter by prefix would match both kinds;
// compare the whole text to tell them apart.
inline constexpr const char* eventName_Error = "diag::error";
inline constexpr const char* eventName_CriticalError = "diag::error::critical";
// Present in every event made by the functions below, unlike the message, which the upgrade,
// install and uninstall successes leave out.
inline constexpr const char* originPropertyKey = "diag origin";
inline constexpr const char* messagePropertyKey = "diag message";
inline constexpr const char* packageNamePropertyKey = "package";
// Holds a framework version in upgrade events and a package version in install and uninstall
// events; the origin tells which.
inline constexpr const char* versionPropertyKey = "version";
// Used by the framework upgrade failure alone, next to the version above.
inline constexpr const char* currentVersionPropertyKey = "currentversion";
// Filled with the result of MqttPolicyText, one text for name, id and version together.
inline constexpr const char* policyInfoPropertyKey = "policyinfo";
inline constexpr const char* mqttServersPropertyKey = "mqttservers";
inline constexpr const char* origin_Checkin = "checkin";
// For updater failures outside the three operations below, whose origins extend this text: the
// prefix "updater" matches all four.
inline constexpr const char* origin_Updater = "updater";
inline constexpr const char* origin_Mqtt = "mqtt";
inline constexpr const char* origin_Updater_Framework_Upgrade = "updater::framework::upgrade";
inline constexpr const char* origin_Updater_Package_Install = "updater::package::install";
inline constexpr const char* origin_Updater_Package_Uninstall = "updater::package::uninstall";

// The default manager is a temporary that lasts until the call has ended, here and in the
// functions below.
void AddCriticalStateEvent(const std::string& message, const std::string& origin,
                           const CTelemetryDataManager& telemetry = CTelemetryDataManager()) noexcept;
void AddInfoSuccessEvent(const std::string& message, const std::string& origin,
                         const CTelemetryDataManager& telemetry = CTelemetryDataManager()) noexcept;
void AddCheckInFailureEvent(const std::string& message,
                            const CTelemetryDataManager& telemetry = CTelemetryDataManager()) noexcept;
// For a failure that no upgrade, install or uninstall function fits, as it records no package or
// version.
void AddGenericUpdaterFailureEvent(const std::string& message,
                                   const CTelemetryDataManager& telemetry = CTelemetryDataManager()) noexcept;
void AddFrameworkUpgradeSuccessEvent(const std::string& version,
                                     const CTelemetryDataManager& telemetry = CTelemetryDataManager()) noexcept;
// Three strings in a row: message, then the current version, then the other version. A swap
// compiles and gives a misleading event.
void AddFrameworkUpgradeFailureEvent(const std::string& message, const std::string& currentVersion,
                                     const std::string& version,
                                     const CTelemetryDataManager& telemetry = CTelemetryDataManager()) noexcept;
void AddPackageInstallSuccessEvent(const std::string& package, const std::string& version,
                                   const CTelemetryDataManager& telemetry = CTelemetryDataManager()) noexcept;
// The message comes first and the package second, while the success function starts with the
// package.
void AddPackageInstallFailureEvent(const std::string& message, const std::string& package, const std::string& version,
                                   const CTelemetryDataManager& telemetry = CTelemetryDataManager()) noexcept;
void AddPackageUninstallSuccessEvent(const std::string& package, const std::string& version,
                                     const CTelemetryDataManager& telemetry = CTelemetryDataManager()) noexcept;
void AddPackageUninstallFailureEvent(const std::string& message, const std::string& package, const std::string& version,
                                     const CTelemetryDataManager& telemetry = CTelemetryDataManager()) noexcept;
// For callers that hold the whole policy; the result is the same as from the overload below.
void AddMqttConnectionFailureEvent(const std::string& message, const ak::policy::CPolicy& policy,
                                   const std::vector<ak::policy::CMqttServer>& servers,
                                   const CTelemetryDataManager& telemetry = CTelemetryDataManager()) noexcept;
// The same from the policy's information alone.
void AddMqttConnectionFailureEvent(const std::string& message, const ak::policy::CPolicyInformation& policy,
                                   const std::vector<ak::policy::CMqttServer>& servers,
                                   const CTelemetryDataManager& telemetry = CTelemetryDataManager()) noexcept;

// "policyname=<name>,policyid=<guid>,policyvers=<n>" and the servers' addresses joined with ",".
std::string MqttPolicyText(const ak::policy::CPolicyInformation& policy);
// Addresses are written without their query strings.
std::string MqttServersText(const std::vector<ak::policy::CMqttServer>& servers);

}  // namespace ak::diagnostics
