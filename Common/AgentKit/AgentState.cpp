#include "Common/AgentKit/AgentState.h"

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/build/BuildInfo.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/environment/Environment.h"

namespace ak::AgentState {

namespace {

using Json = nlohmann::json;
using Collector = std::function<bool(AgentState&, Impl*, pk::CConfigurationStore&)>;

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return pk::CString::RawCaseInsensitiveCompare(a.c_str(), b.c_str()) < 0;
    }
};

// ---- the four topics that describe who the agent is and how it stands

const char* RegistrationStateText(RegistrationMode mode) {
    switch (mode) {
        case RegistrationMode::InvalidCertificate:
            return "Invalid";
        case RegistrationMode::NotRegistered:
            return "Not registered";
        case RegistrationMode::Provisional:
            return "Provisionally registered";
        case RegistrationMode::Registered:
            return "Registered";
    }
    return "";
}

template <typename Accessor>
auto TryGetValue(const char* label, Accessor accessor) -> std::optional<decltype(accessor())> {
    try {
        return accessor();
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
            pk::CTrace::Trace('W', __FILE__, __LINE__, "Error getting %s value: %s", label, e.what());
        return std::nullopt;
    }
}

CertificateDetails GetCertificateDetails(const pk::crypto::CCertificate& certificate) {
    CertificateDetails details;
    details.subject = TryGetValue("certDetails.subject", [&] { return certificate.GetSubject(); });
    details.subjectName = TryGetValue("certDetails.subjectName", [&] { return certificate.GetSubjectName(); });
    details.issuer = TryGetValue("certDetails.issuer", [&] { return certificate.GetIssuer(); });
    details.issuerName = TryGetValue("certDetails.issuerName", [&] { return certificate.GetIssuerName(); });
    details.thumbprint = TryGetValue("certDetails.thumbprint", [&] { return certificate.GetThumbprint(); });
    details.notBefore = TryGetValue("certDetails.notBefore", [&] { return certificate.GetNotBefore(); });
    details.notAfter = TryGetValue("certDetails.notAfter", [&] { return certificate.GetNotOnOrAfter(); });
    details.subjectAltNames =
        TryGetValue("certDetails.subjectAltNames", [&] { return certificate.GetSubjectAlternateNames(); });
    return details;
}

bool CollectStatus(AgentState& document, Impl*, pk::CConfigurationStore& store) {
    const auto environment = CAgentEnvironment::GetDefault();
    Status status;
    status.agentId = environment->agentId.empty() ? pk::CEnvironment().ComputeAgentId() : environment->agentId;
    status.registrationState = RegistrationStateText(environment->GetRegistrationMode());
    if (policy::CPolicyStore::HasPolicy()) {
        const auto policy = policy::CPolicyStore::GetPolicy();
        const auto& information = policy->policyInformation;
        status.policyId = information.id;
        status.policyName = information.name;
        status.policyVersion = static_cast<int32_t>(information.ver);
        status.policyVersionGuid = information.version;
    }
    if (const auto lastCheckIn = environment->GetLastCheckInTime(store)) status.lastCheckinTime = *lastCheckIn;
    try {
        status.consoleId = environment->GetConsoleId();
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Info))
            pk::CTrace::Trace('I', __FILE__, __LINE__, "Could not retrieve console id: %s", e.what());
    }
    const auto [start, end] = MaintenanceWindowStore::GetNextMaintenanceWindow(store);
    if (start != pk::CUtcDateTime::MaxValue() && end != pk::CUtcDateTime::MinValue())
        status.maintenanceWindow = TimePeriod{start, end};
    if (store.ValueExists("lastKnownIPAddress")) status.ipAddress = store.GetValue("lastKnownIPAddress");
    if (store.ValueExists("lastKnownMacAddress")) status.macAddress = store.GetValue("lastKnownMacAddress");
    document.status = std::move(status);
    return true;
}

bool CollectPlatform(AgentState& document, Impl*, pk::CConfigurationStore&) {
    const pk::CPlatformInformation information = pk::CEnvironment().GetPlatformInfo();
    const auto environment = CAgentEnvironment::GetDefault();
    Platform platform;
    platform.osType = pk::OSFamilyText(information.osFamily);
    platform.osVersion = information.version;
    platform.osName = information.osName;
    platform.version = environment->branding.GetPlatformVersion();
    platform.description = environment->branding.GetPlatformDescription();
    platform.sdkVersion = pk::build::GetVersionString();
    platform.afapiVersion = pk::build::GetAfApiVersionString();
    document.platform = std::move(platform);
    return true;
}

bool CollectDiagnostics(AgentState& document, Impl*, pk::CConfigurationStore& store) {
    Diagnostics diagnostics;
    for (const auto& [name, code, value] : diagnostics::AgentStatus::GetDiagnosticValues(store))
        diagnostics.values.push_back({name, static_cast<int32_t>(code), value});
    document.diagnostics = std::move(diagnostics);
    return true;
}

bool CollectCertification(AgentState& document, Impl*, pk::CConfigurationStore& configuration) {
    pk::crypto::CCertificateStore store(configuration);
    Certification certification;
    const pk::crypto::CertificateState state = store.GetState();
    try {
        certification.state = pk::crypto::CertificateStateExt::ToString(state);
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
            pk::CTrace::Trace('W', __FILE__, __LINE__, "Error converting agent certification state %d: %s",
                              static_cast<int>(state), e.what());
    }
    try {
        certification.agentCertificate = GetCertificateDetails(store.GetAgentCertificate());
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
            pk::CTrace::Trace('W', __FILE__, __LINE__, "Error fetching agent certificate info: %s", e.what());
    }
    try {
        certification.consoleCertificate = GetCertificateDetails(store.GetConsoleCertificate());
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
            pk::CTrace::Trace('W', __FILE__, __LINE__, "Error fetching console certificate info: %s", e.what());
    }
    try {
        for (const auto& certificate : store.GetConsoleCertificateChain())
            certification.consoleCertificateChain.push_back(GetCertificateDetails(certificate));
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
            pk::CTrace::Trace('W', __FILE__, __LINE__, "Error fetching console certificate chain: %s", e.what());
    }
    document.certification = std::move(certification);
    return true;
}

// Their collectors come with their own sections.
Collector NotYetCollected(const char* topic) {
    return [topic](AgentState&, Impl*, pk::CConfigurationStore&) -> bool {
        throw pk::CNotImplementedException("AgentState", topic, __FILE__, __LINE__);
    };
}

const std::map<std::string, Collector, CaseInsensitiveLess>& KnownTopics() {
    static const std::map<std::string, Collector, CaseInsensitiveLess> s_knownTopics{
        {"status", CollectStatus},
        {"platform", CollectPlatform},
        {"diagnostics", CollectDiagnostics},
        {"rebootControl", NotYetCollected("rebootControl")},
        {"certification", CollectCertification},
        {"scheduler", NotYetCollected("scheduler")},
        {"resultQueues", NotYetCollected("resultQueues")},
        {"rebootSettings", NotYetCollected("rebootSettings")},
        {"commSettings", NotYetCollected("commSettings")},
    };
    return s_knownTopics;
}

bool IsTopicIncluded(const std::string& name, const std::vector<std::string>& topics) {
    const std::string lowered = pk::CString::ToLowerInvariant(name);
    for (const auto& topic : topics)
        if (pk::CString::ToLowerInvariant(topic) == lowered) return true;
    return false;
}

// ---- JSON writers

Json DateJson(const pk::CUtcDateTime& value) { return value.ToDotNetRoundTripString(); }
Json GuidJson(const pk::CGuid& value) { return value.ToString('D'); }

template <typename T, typename Writer>
Json OptionalJson(const std::optional<T>& value, Writer writer) {
    return value ? Json(writer(*value)) : Json(nullptr);
}
template <typename T>
Json OptionalJson(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json TimePeriodJson(const TimePeriod& period) {
    return Json{{"start", DateJson(period.start)}, {"end", DateJson(period.end)}};
}

Json StatusJson(const Status& status) {
    Json json = Json::object();
    json["agentId"] = status.agentId;
    json["registrationState"] = status.registrationState;
    json["lastCheckinTime"] = OptionalJson(status.lastCheckinTime, DateJson);
    json["consoleId"] = OptionalJson(status.consoleId, GuidJson);
    json["policyId"] = OptionalJson(status.policyId, GuidJson);
    json["policyName"] = OptionalJson(status.policyName);
    json["policyVersion"] = OptionalJson(status.policyVersion);
    json["policyVersionGuid"] = OptionalJson(status.policyVersionGuid, GuidJson);
    json["maintenanceWindow"] = OptionalJson(status.maintenanceWindow, TimePeriodJson);
    json["ipAddress"] = OptionalJson(status.ipAddress);
    json["macAddress"] = OptionalJson(status.macAddress);
    return json;
}

Json PlatformJson(const Platform& platform) {
    Json json = Json::object();
    json["osType"] = platform.osType;
    json["osVersion"] = platform.osVersion;
    json["osName"] = platform.osName;
    json["version"] = platform.version;
    json["description"] = platform.description;
    json["sdkVersion"] = platform.sdkVersion;
    json["afapiVersion"] = platform.afapiVersion;
    json["architecture"] = platform.architecture;
    json["manufacturer"] = OptionalJson(platform.manufacturer);
    json["manufacturerId"] = OptionalJson(platform.manufacturerId);
    return json;
}

Json DiagnosticsJson(const Diagnostics& diagnostics) {
    Json values = Json::array();
    for (const auto& detail : diagnostics.values)
        values.push_back(Json{{"key", detail.key}, {"code", detail.code}, {"description", detail.description}});
    return Json{{"values", std::move(values)}};
}

Json CertificateDetailsJson(const CertificateDetails& details) {
    Json json = Json::object();
    json["subject"] = OptionalJson(details.subject);
    json["subjectName"] = OptionalJson(details.subjectName);
    json["issuer"] = OptionalJson(details.issuer);
    json["issuerName"] = OptionalJson(details.issuerName);
    json["thumbprint"] = OptionalJson(details.thumbprint);
    json["notBefore"] = OptionalJson(details.notBefore, DateJson);
    json["notAfter"] = OptionalJson(details.notAfter, DateJson);
    json["subjectAltNames"] = OptionalJson(details.subjectAltNames);
    return json;
}

Json CertificationJson(const Certification& certification) {
    Json chain = Json::array();
    for (const auto& details : certification.consoleCertificateChain) chain.push_back(CertificateDetailsJson(details));
    Json json = Json::object();
    json["state"] = certification.state;
    json["agentCertificate"] = OptionalJson(certification.agentCertificate, CertificateDetailsJson);
    json["consoleCertificate"] = OptionalJson(certification.consoleCertificate, CertificateDetailsJson);
    json["consoleCertificateChain"] = std::move(chain);
    return json;
}

}  // namespace

std::vector<std::string> GetAgentStateTopics() {
    std::vector<std::string> names;
    for (const auto& [name, collector] : KnownTopics()) names.push_back(name);
    return names;
}

AgentState GetAgentState(const std::vector<std::string>& topics, Impl* impl, pk::CConfigurationStore& store) {
    AgentState document;
    const std::vector<std::string> names = IsTopicIncluded("all", topics) ? GetAgentStateTopics() : topics;
    document.metadata.reportDate = pk::CUtcDateTime::Now();
    const auto& known = KnownTopics();
    for (const auto& name : names) {
        const auto entry = known.find(name);
        if (entry == known.end())
            throw pk::CArgumentException("topics", pk::CString::Format("Invalid topic: '%s'", name), "GetAgentState",
                                         __FILE__, __LINE__);
        try {
            if (entry->second(document, impl, store) && impl) impl->AddAgentStatePlatformValues(entry->first, document);
        } catch (const std::exception& e) {
            if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
                pk::CTrace::Trace('E', __FILE__, __LINE__, "Error collecting agent status topic '%s': %s", name,
                                  e.what());
        }
    }
    return document;
}

std::string GetAgentStateAsJson(const std::vector<std::string>& topics, Impl* impl, pk::CConfigurationStore& store) {
    const AgentState document = GetAgentState(topics, impl, store);
    Json root = Json::object();
    root["metadata"] = Json{{"reportDate", DateJson(document.metadata.reportDate)}};
    root["platform"] = OptionalJson(document.platform, PlatformJson);
    root["status"] = OptionalJson(document.status, StatusJson);
    root["diagnostics"] = OptionalJson(document.diagnostics, DiagnosticsJson);
    root["rebootControl"] = nullptr;
    root["certification"] = OptionalJson(document.certification, CertificationJson);
    root["scheduler"] = nullptr;
    root["resultQueues"] = nullptr;
    root["rebootSettings"] = nullptr;
    root["commSettings"] = nullptr;
    if (!IsTopicIncluded("all", topics)) {
        for (auto member = root.begin(); member != root.end();) {
            if (member->is_null() && !IsTopicIncluded(member.key(), topics))
                member = root.erase(member);
            else
                ++member;
        }
    }
    return root.dump(2, ' ', false, Json::error_handler_t::strict);
}

}  // namespace ak::AgentState
