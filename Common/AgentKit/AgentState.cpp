/*
 * Gathers a report on the agent by topic and writes it as JSON. GetAgentState looks each asked
 * topic up in a table of collectors, and each collector fills one optional section of the document
 * from the configuration stores, the policy in force or the platform part passed as impl. The
 * collectors of one call share a Request, so that the policy is looked up at most once. A
 * collector that throws costs only its own section, whereas an unknown topic name fails the whole
 * call. GetAgentStateAsJson then turns the sections into a JSON tree, except for the scheduler's,
 * which is written directly as text and put into the finished document in place of a null.
 */
#include "Common/AgentKit/AgentState.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Common/AgentKit/credentials/CredentialStore.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/policy/RebootSettings.h"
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

// The policy store's lookup: null without a policy in force.
std::shared_ptr<const policy::CPolicy> LookUpPolicy() {
    // Having no policy is an ordinary state here, told by null; an exception means that the lookup
    // itself failed.
    if (!policy::CPolicyStore::HasPolicy()) return nullptr;
    return policy::CPolicyStore::GetPolicy();
}

// What the collectors of one request share: the stores, and the policy in force, looked up once when a
// collector first asks (a lookup validates the signed container: milliseconds each). A lookup that threw
// throws the same to every collector that asks, as a lookup of its own would.
class Request {
public:
    // Keeps a reference, so the stores must outlive the request. GetAgentState meets this by
    // making the request a local of its own call.
    explicit Request(const pk::CConfigurationStores& stores) : stores(stores) {}

    // Null without a policy in force.
    std::shared_ptr<const policy::CPolicy> Policy() {
        // A flag separate from the pointer is needed: null is a valid answer and must not start a
        // second lookup.
        if (!m_looked) {
            // Set before the lookup, so that a lookup that throws isn't tried again by the next
            // collector either.
            m_looked = true;
            try {
                m_policy = LookUpPolicy();
            } catch (...) {
                // Kept as an exception_ptr, so exceptions of any type come out again with their
                // type and text unchanged.
                m_failure = std::current_exception();
            }
        }
        // Tested on each call, the first included: the catch above only stores the failure and
        // this line delivers it.
        if (m_failure) std::rethrow_exception(m_failure);
        return m_policy;
    }

    const pk::CConfigurationStores& stores;

private:
    // Plain members without a lock: a request serves the collectors of one call, which run one
    // after another on the same thread.
    bool m_looked = false;
    std::shared_ptr<const policy::CPolicy> m_policy;
    std::exception_ptr m_failure;
};

using Collector = std::function<bool(AgentState&, Impl*, Request&)>;

// Orders the topic table so that names differing only in case are the same key: looking up
// "STATUS" finds "status", and the table can't hold both.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return pk::CString::RawCaseInsensitiveCompare(a.c_str(), b.c_str()) < 0;
    }
};

// ---- the four topics that describe who the agent is and how it stands

const char* RegistrationStateText(RegistrationMode mode) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new mode. The return below the switch covers values outside the enumeration with an
    // empty text.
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

// Runs one accessor and turns its failure into an empty optional, with the label in the trace
// telling which value was lost. The result type follows from the accessor, so the same helper
// serves texts, dates and lists.
template <typename Accessor>
auto TryGetValue(const char* label, Accessor accessor) -> std::optional<decltype(accessor())> {
    try {
        return accessor();
    } catch (const std::exception& e) {
        // The level is asked first, so that the message isn't put together when warnings are off.
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
            pk::CTrace::Trace('W', __FILE__, __LINE__, "Error getting %s value: %s", label, e.what());
        return std::nullopt;
    }
}

// Each value is read under its own guard: a certificate whose issuer can't be read still shows its
// subject, thumbprint and dates. An empty field therefore means that reading it failed, which is
// not the same as a value that was read and is empty.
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

// The highest start or the lowest end is the "no window" of the store and of the scheduler.
bool IsPeriod(const TimePeriod& period) {
    // Both bounds have to be real. One extreme is enough to mean no window, whatever the other
    // bound says.
    return period.start != pk::CUtcDateTime::MaxValue() && period.end != pk::CUtcDateTime::MinValue();
}

// The section is built in a local and moved into the document last, so an exception on the way
// leaves no half-filled status. Only the console id has a guard of its own; a failing policy
// lookup, for one, loses the whole section.
bool CollectStatus(AgentState& document, Impl*, Request& request) {
    pk::CConfigurationStore& store = request.stores.Low();
    const auto environment = CAgentEnvironment::GetDefault();
    Status status;
    // A configured agent id wins; only when it is empty is one computed from the machine's
    // environment.
    status.agentId = environment->agentId.empty() ? pk::CEnvironment().ComputeAgentId() : environment->agentId;
    status.registrationState = RegistrationStateText(environment->GetRegistrationMode());
    // Without a policy the four policy fields stay empty and are written as null; the rest of the
    // section is still reported.
    if (const auto policy = request.Policy()) {
        const auto& information = policy->policyInformation;
        status.policyId = information.id;
        status.policyName = information.name;
        status.policyVersion = static_cast<int32_t>(information.ver);
        status.policyVersionGuid = information.version;
    }
    if (const auto lastCheckIn = environment->GetLastCheckInTime(store)) status.lastCheckinTime = *lastCheckIn;
    // A console id that can't be read is no reason to drop the section, so it is traced at
    // information level only and the field stays empty.
    try {
        status.consoleId = environment->GetConsoleId();
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Info))
            pk::CTrace::Trace('I', __FILE__, __LINE__, "Could not retrieve console id: %s", e.what());
    }
    const auto [start, end] = MaintenanceWindowStore::GetNextMaintenanceWindow(store);
    // The "no window" answer is left out here, so that readers get null rather than a pair of
    // extreme dates.
    if (IsPeriod(TimePeriod{start, end})) status.maintenanceWindow = TimePeriod{start, end};
    // Asked for first, so that an address that was never recorded stays null instead of turning
    // into some default text.
    if (store.ValueExists("lastKnownIPAddress")) status.ipAddress = store.GetValue("lastKnownIPAddress");
    if (store.ValueExists("lastKnownMacAddress")) status.macAddress = store.GetValue("lastKnownMacAddress");
    document.status = std::move(status);
    return true;
}

// The architecture and manufacturer fields are not set here, though PlatformJson writes them. They
// are left to AddAgentStatePlatformValues, which GetAgentState calls after this collector when
// there is a platform part.
bool CollectPlatform(AgentState& document, Impl*, Request&) {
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

// Copies the values into records of the document's own, so the section doesn't depend on the store
// once it is collected.
bool CollectDiagnostics(AgentState& document, Impl*, Request& request) {
    pk::CConfigurationStore& store = request.stores.Low();
    Diagnostics diagnostics;
    for (const auto& [name, code, value] : diagnostics::AgentStatus::GetDiagnosticValues(store))
        diagnostics.values.push_back({name, static_cast<int32_t>(code), value});
    document.diagnostics = std::move(diagnostics);
    return true;
}

// The state text, the agent certificate, the console certificate and the chain are fetched in
// separate guards, so an agent that has only some of them still reports those. Opening the store
// and reading its state are outside the guards: if they throw, the section is lost.
bool CollectCertification(AgentState& document, Impl*, Request& request) {
    pk::CConfigurationStore& configuration = request.stores.Low();
    pk::crypto::CCertificateStore store(configuration);
    Certification certification;
    const pk::crypto::CertificateState state = store.GetState();
    try {
        // If the state has no text, the field keeps its default and the trace gives the number
        // instead.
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
    // If the chain can't be fetched the list is simply empty, so the reader sees an empty array.
    // Certificates added before a failure inside the loop are kept.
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

// ---- the live records of the core's parts, through the platform part

bool CollectRebootControl(AgentState& document, Impl* impl, Request& request) {
    // Without a platform part there are no live records to ask; false leaves the section absent,
    // and it shows as null if it was asked for.
    if (!impl) return false;
    // Passes the request's cached lookup rather than a policy, so the policy is looked up only if
    // the platform part wants it. The lambda refers to the request, so it must not be kept beyond
    // this call.
    document.rebootControl = impl->GetRebootControlStateFrom([&request] { return request.Policy(); });
    return true;
}

// Live data from the platform part only. The section goes into the document as records;
// SchedulerText does the writing later.
bool CollectScheduler(AgentState& document, Impl* impl, Request&) {
    if (!impl) return false;
    document.scheduler = impl->GetSchedulerState();
    return true;
}

bool CollectResultQueues(AgentState& document, Impl* impl, Request&) {
    if (!impl) return false;
    document.resultQueues = impl->GetResultQueues();
    return true;
}

// ---- what the policy prescribes

// 100 ns ticks to whole seconds, toward zero.
int64_t Seconds(int64_t ticks) { return ticks / 10'000'000; }

// Turns the policy's options into the report's form: durations go from ticks to seconds and
// enumerations to their texts. An initial countdown of 3,000,000,000 ticks, for example, is
// reported as 300 seconds.
RebootSettings::RebootOptions OptionsRecord(const policy::AgentRebootOptions& options) {
    RebootSettings::RebootOptions record;
    record.action = policy::Reboot::RebootActionExt::ToString(options.rebootAction);
    record.extendIncrementSeconds = Seconds(options.extendIncrement);
    record.isShutdown = options.isShutdown;
    record.isExtendAllowed = options.isExtendAllowed;
    record.isCancelAllowed = options.isCancelRebootAllowed;
    record.preReboot = options.preReboot;
    record.initialCountdownSeconds = Seconds(options.initialCountdown);
    record.timeoutSeconds = Seconds(options.timeout);
    record.interactionType = policy::Reboot::InteractionTypeExt::ToString(options.interactionType);
    record.shutdownDialogDurationSeconds = Seconds(options.shutdownDialog);
    record.targetPowerState = policy::Reboot::TargetPowerStateExt::ToString(options.targetPowerState);
    // Only what the policy sets is copied; an option left out stays empty and is written as null,
    // so it can be told from one set to an empty text.
    if (options.interactiveCutoff) record.interactiveCutoff = *options.interactiveCutoff;
    if (options.customStrings) record.customStrings = *options.customStrings;
    if (options.customIcon) record.customIcon = *options.customIcon;
    return record;
}

// Unlike the communication section, this one is present even without a policy: it then holds the
// record's default minimum level and no levels, and the collector still answers true.
bool CollectRebootSettings(AgentState& document, Impl*, Request& request) {
    RebootSettings record;
    if (const auto policy = request.Policy()) {
        const policy::CAgentRebootSettings& settings = policy->rebootSettings;
        record.minimumLevel = settings.minimumLevel;
        // Only levels the policy defines are listed; the report doesn't fill the gaps between
        // them.
        for (const uint32_t criticality : settings.GetDefinedCriticalityLevels())
            record.levels.push_back({criticality, OptionsRecord(settings.GetRebootOptions(criticality))});
    }
    document.rebootSettings = std::move(record);
    return true;
}

// Without a policy there are no settings to show, so false leaves the section absent. With one,
// the record is moved into the document only at the end, and a throw on the way drops the section
// as a whole.
bool CollectCommSettings(AgentState& document, Impl*, Request& request) {
    const auto policy = request.Policy();
    if (!policy) return false;
    const policy::CAgentCommunications& settings = policy->agentSettings.agentCommunications;
    AgentCommunication record;

    // Only the servers a list refers to, by ascending id.
    std::set<int32_t> referred(settings.orderedDistributionServers.begin(), settings.orderedDistributionServers.end());
    // The set removes duplicates and sorts: an ordered list of 3, 1 and a range naming 1, 7 give
    // 1, 3, 7. The order of preference is not lost, as serverIds below keeps the policy's own
    // sequence.
    for (const auto& range : settings.ipRanges) referred.insert(range.serverIds.begin(), range.serverIds.end());
    for (const int32_t id : referred) {
        policy::CDistributionServer server;
        // An id that is referred to but has no server behind it is left out of the server list,
        // though it still appears in the id lists.
        if (!settings.GetDistributionServer(server, id)) continue;
        record.distributionServers.push_back(
            {server.id, server.name, server.uri.ToString(), server.readCredentialId, server.authenticate, server.flat});
    }

    for (const auto& rule : settings.manifestSettings.trustRules) {
        // The signer root starts out empty and stays so for a rule that names only a subject; that
        // is reported as null, not as an error.
        AgentCommunication::ManifestTrustRule entry{rule.subject, std::nullopt};
        if (!rule.issuerRootCert.empty()) {
            const pk::crypto::CCertificate root(rule.issuerRootCert);
            // Text that is no certificate fails the section (the accessors alone would answer empty values).
            if (root.GetSubject().empty())
                throw pk::CInvalidOperationException("The trust rule's root certificate cannot be read",
                                                     "CollectCommSettings", __FILE__, __LINE__);
            entry.signerRoot = GetCertificateDetails(root);
        }
        record.manifestTrustRules.push_back(std::move(entry));
    }

    // The one place here that needs the High store. A failure to read it must not cost the rest of
    // the section, so it is caught and the ids are reported as an empty list.
    try {
        record.availableCredentialIds = CCredentialStore::GetCredentialIds(request.stores.High());
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
            pk::CTrace::Trace('E', __FILE__, __LINE__, "Error getting available credential IDs: %s", e.what());
        // Makes sure that the list is empty after a failure, in step with the error that was
        // traced.
        record.availableCredentialIds.clear();
    }

    for (const auto& range : settings.ipRanges) record.ipRanges.push_back({range.lower, range.upper, range.serverIds});
    // Both lists come from the same ordered servers, so they are always equal in this report.
    record.fallbackServerIds = settings.orderedDistributionServers;
    record.serverIds = settings.orderedDistributionServers;
    record.useVendorOnly = settings.vendorOnly;
    // Not a setting of its own in the report: it is true as soon as the policy has at least one
    // range.
    record.useIPRange = !settings.ipRanges.empty();
    record.useVendorAsBackup = settings.vendorAsBackup;
    record.proxyCredId = settings.proxyCredentialId;
    record.peerDownloadControl = policy::PeerDownloadControlExt::ToString(settings.peerDownload);
    record.percentLanUtilization = settings.allowedLanUtilizationPercent;
    record.percentWanUtilization = settings.allowedWanUtilizationPercent;
    // The address is an optional in the policy; ToString is called only when there is one, and
    // otherwise the field stays empty.
    if (settings.ipv4MulticastAddress) record.ipv4MulticastAddress = settings.ipv4MulticastAddress->ToString();
    if (settings.ipv6MulticastAddress) record.ipv6MulticastAddress = settings.ipv6MulticastAddress->ToString();
    record.multicastPort = settings.multicastPort;
    // The address in the manifest settings goes first; the one set directly on the communication
    // settings is used only when the former is empty.
    record.manifestUri = settings.manifestSettings.uri.IsEmpty() ? settings.manifestUri.ToString()
                                                                 : settings.manifestSettings.uri.ToString();
    document.commSettings = std::move(record);
    return true;
}

// The one list of topics: it decides which names are accepted, what "all" stands for and which
// collector runs. A new topic also needs a member of the same name in GetAgentStateAsJson, where
// unasked null members are dropped by comparing their keys with the asked topics. The table is
// built on first use and not changed afterwards.
const std::map<std::string, Collector, CaseInsensitiveLess>& KnownTopics() {
    static const std::map<std::string, Collector, CaseInsensitiveLess> s_knownTopics{
        {"status", CollectStatus},
        {"platform", CollectPlatform},
        {"diagnostics", CollectDiagnostics},
        {"rebootControl", CollectRebootControl},
        {"certification", CollectCertification},
        {"scheduler", CollectScheduler},
        {"resultQueues", CollectResultQueues},
        {"rebootSettings", CollectRebootSettings},
        {"commSettings", CollectCommSettings},
    };
    return s_knownTopics;
}

// Compares without regard to case, as the topic table does, so that "Status" both runs the
// collector and keeps the member "status" in the output.
bool IsTopicIncluded(const std::string& name, const std::vector<std::string>& topics) {
    const std::string lowered = pk::CString::ToLowerInvariant(name);
    for (const auto& topic : topics)
        if (pk::CString::ToLowerInvariant(topic) == lowered) return true;
    return false;
}

// ---- JSON writers

Json DateJson(const pk::CUtcDateTime& value) { return value.ToDotNetRoundTripString(); }
// PrettyText::Guid makes the same text by itself, as PrettyText::Date does for DateJson. Changing
// one alone would give two spellings within one document.
Json GuidJson(const pk::CGuid& value) { return value.ToString('D'); }

// An empty optional becomes an explicit null, so the member is there in any case. Parentheses are
// used because braces around a JSON value can make an array of it, and both branches have to be
// Json for the conditional to compile.
template <typename T, typename Writer>
Json OptionalJson(const std::optional<T>& value, Writer writer) {
    return value ? Json(writer(*value)) : Json(nullptr);
}
template <typename T>
Json OptionalJson(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The scheduler section writes its window by hand with the same two members; the two forms have to
// stay alike.
Json TimePeriodJson(const TimePeriod& period) {
    return Json{{"start", DateJson(period.start)}, {"end", DateJson(period.end)}};
}

// The order of the assignments here doesn't show in the output: the library's default object sorts
// its members by key. The direct writer further down has no such help.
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

// Starts from an explicit array, so that a report without values gives [] and not null.
Json DiagnosticsJson(const Diagnostics& diagnostics) {
    Json values = Json::array();
    for (const auto& detail : diagnostics.values)
        values.push_back(Json{{"key", detail.key}, {"code", detail.code}, {"description", detail.description}});
    return Json{{"values", std::move(values)}};
}

// Null marks a value that could not be read. It serves the agent, console and chain certificates
// as well as the roots of the trust rules, so a change of shape here shows in two sections.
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

// The chain is always an array, empty when nothing was fetched, while the two single certificates
// become null when they are missing.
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

// Calls the writer for each value in the order given. The array is made explicitly because a
// default Json is null, which is what an empty list would otherwise become.
template <typename T, typename Writer>
Json ArrayJson(const std::vector<T>& values, Writer writer) {
    Json array = Json::array();
    for (const auto& value : values) array.push_back(writer(value));
    return array;
}

// Prevent locks and control locks share this form; fields that a lock doesn't have are null, so
// readers can rely on the same members in both lists.
Json RebootLockJson(const RebootLock& lock) {
    Json json = Json::object();
    json["lockId"] = lock.lockId;
    json["reason"] = OptionalJson(lock.reason);
    json["criticality"] = OptionalJson(lock.criticality);
    json["lockPending"] = lock.lockPending;
    json["controlLockUpdated"] = OptionalJson(lock.controlLockUpdated);
    json["lockWaitEndTime"] = OptionalJson(lock.lockWaitEndTime, DateJson);
    json["lockLifeTimeSeconds"] = lock.lockLifeTimeSeconds;
    json["lockExpirationTime"] = OptionalJson(lock.lockExpirationTime, DateJson);
    return json;
}

// The estimated time is always written, unlike a lock's times, which may be null.
Json RebootRequestJson(const RebootRequest& request) {
    Json json = Json::object();
    json["reason"] = request.reason;
    json["criticality"] = request.criticality;
    json["commandLine"] = OptionalJson(request.commandLine);
    json["estimatedRebootTime"] = DateJson(request.estimatedRebootTime);
    json["requestUpdated"] = request.requestUpdated;
    return json;
}

// Criticality levels are plain values that the library turns into an array by itself; locks and
// requests are records and need writers.
Json RebootControlJson(const RebootControlState& state) {
    Json json = Json::object();
    json["minimumCriticality"] = state.minimumCriticality;
    json["criticalityLevels"] = state.criticalityLevels;
    json["preventLocks"] = ArrayJson(state.preventLocks, RebootLockJson);
    json["controlLocks"] = ArrayJson(state.controlLocks, RebootLockJson);
    json["pendingReboots"] = ArrayJson(state.pendingReboots, RebootRequestJson);
    return json;
}

// The scheduler's section holds hundreds of items: it is written straight as the serialiser's pretty text
// would write it (two spaces a level, members in byte order of their keys, given here in that order) rather
// than built as a tree first. Text that needs escaping, or may not be UTF-8, goes through the serialiser.
class PrettyText {
public:
    // Appends to the caller's string, which must outlive the writer. The level is the depth at
    // which the first bracket stands: with 1, its members are indented by four spaces and its
    // closing bracket by two.
    PrettyText(std::string& out, size_t level) : m_out(out), m_level(level) {}

    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }
    // Writes the key as it stands, without escaping, so it is meant for literals such as those
    // used below. A value has to follow at once, and calls are valid only inside an open object,
    // as Next reads the state of the innermost bracket.
    PrettyText& Key(std::string_view key) {
        Next();
        m_out += '"';
        m_out += key;
        m_out += "\": ";
        return *this;
    }
    // For arrays: puts the comma and the indentation, after which the caller writes the element
    // through the returned writer.
    PrettyText& Element() {
        Next();
        return *this;
    }

    void String(const std::string& text) {
        // Plain means printable ASCII, 0x20 to 0x7E, without quote and backslash, which JSON takes
        // over unchanged. The casts matter: where char is signed, bytes from 0x80 up would be
        // negative.
        const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F && c != '"' &&
                   c != '\\';
        });
        if (!plain) {
            m_out += Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
            return;
        }
        m_out += '"';
        m_out += text;
        m_out += '"';
    }
    void Date(const pk::CUtcDateTime& value) { String(value.ToDotNetRoundTripString()); }
    // Null keeps the member in place for a trigger that has no such time, as OptionalJson does in
    // the tree.
    void OptionalDate(const std::optional<pk::CUtcDateTime>& value) { value ? Date(*value) : Null(); }
    void Guid(const pk::CGuid& value) { String(value.ToString('D')); }
    void Bool(bool value) { m_out += value ? "true" : "false"; }
    void Null() { m_out += "null"; }
    void Integer(int64_t value) {
        // The longest value, -9223372036854775808, takes 20 characters, so the conversion can't
        // run out of room. to_chars sets no terminating zero, which is why the text is appended by
        // its end pointer.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        m_out.append(digits, end);
    }

private:
    // Pushes a fresh entry for the new bracket before going one level deeper; Close undoes both,
    // so each Begin needs its End.
    void Open(char bracket) {
        m_out += bracket;
        m_empty.push_back(true);
        ++m_level;
    }
    void Close(char bracket) {
        // The level goes down first, so that the closing bracket lines up with the line that
        // opened it.
        --m_level;
        // A bracket without content closes on the same line, giving [] or {} just as the
        // serialiser does.
        if (!m_empty.back()) NewLine();
        m_empty.pop_back();
        m_out += bracket;
    }
    void Next() {
        // The comma belongs to the previous member, so it is written only when there was one,
        // before the line break; no trailing comma can arise.
        if (!m_empty.back()) m_out += ',';
        m_empty.back() = false;
        NewLine();
    }
    void NewLine() {
        m_out += '\n';
        m_out.append(2 * m_level, ' ');
    }

    std::string& m_out;
    size_t m_level;
    // One entry for each open bracket, the innermost last: true until its first member is written.
    std::vector<bool> m_empty;
};

// A member added here has to go to its place by byte order, since nothing sorts it later. Capitals
// come before small letters, so "delayIntervalSeconds" stands before "delaySeconds".
void WriteTrigger(PrettyText& text, const SchedulerState::TriggerInfo& trigger) {
    text.BeginObject();
    text.Key("currentDelayIntervalSeconds").Integer(trigger.currentDelayIntervalSeconds);
    text.Key("delayIntervalSeconds").Integer(trigger.delayIntervalSeconds);
    text.Key("delaySeconds").Integer(trigger.delaySeconds);
    text.Key("enabled").Bool(trigger.enabled);
    text.Key("lastTrigger").OptionalDate(trigger.lastTrigger);
    text.Key("name").String(trigger.name);
    text.Key("nextTrigger").OptionalDate(trigger.nextTrigger);
    text.Key("repetitionIntervalSeconds").Integer(trigger.repetitionIntervalSeconds);
    text.Key("startBoundary").Date(trigger.startBoundary);
    text.Key("type").String(trigger.type);
    text.EndObject();
}

// An item can have several tasks; the caller has already written the comma and the indentation
// through Element, so this starts directly with the bracket.
void WriteTask(PrettyText& text, const SchedulerState::TaskInfo& task) {
    text.BeginObject();
    text.Key("dataId").String(task.dataId);
    text.Key("engineId").Guid(task.engineId);
    text.Key("localOnly").Bool(task.localOnly);
    text.Key("operationId").Guid(task.operationId);
    text.Key("requestor").String(task.requestor);
    text.EndObject();
}

void WriteItem(PrettyText& text, const SchedulerState::ItemInfo& item) {
    text.BeginObject();
    text.Key("hash").String(item.hash);
    text.Key("name").String(item.name);
    text.Key("tasks").BeginArray();
    for (const auto& task : item.tasks) WriteTask(text.Element(), task);
    text.EndArray();
    // Writes only the name; one of the two branches below supplies the value, so that an item
    // without a trigger still has the member, as null.
    text.Key("trigger");
    if (item.trigger)
        WriteTrigger(text, *item.trigger);
    else
        text.Null();
    text.EndObject();
}

// The section as the member of the root object (level 1).
std::string SchedulerText(const SchedulerState& state) {
    std::string out;
    // A rough estimate to avoid repeated growth: 300 items reserve 256 + 300 * 1024 = 307,456
    // bytes. It is no limit, and the string grows if the items need more.
    out.reserve(256 + state.items.size() * 1024);
    PrettyText text(out, 1);
    text.BeginObject();
    text.Key("inMaintenanceWindowPeriod").Bool(state.inMaintenanceWindowPeriod);
    text.Key("items").BeginArray();
    for (const auto& item : state.items) WriteItem(text.Element(), item);
    text.EndArray();
    text.Key("lastCalculationTime").Date(state.lastCalculationTime);
    text.Key("lastTimeZoneInfo").Integer(state.lastTimeZoneInfo);
    // No window is null, as in the status section, not the extremes written as dates.
    text.Key("maintenanceWindow");
    // The scheduler's window uses the same extremes as the store's, so the same test applies to
    // both.
    if (IsPeriod(state.maintenanceWindow)) {
        text.BeginObject();
        text.Key("end").Date(state.maintenanceWindow.end);
        text.Key("start").Date(state.maintenanceWindow.start);
        text.EndObject();
    } else {
        text.Null();
    }
    text.Key("running").Bool(state.running);
    text.EndObject();
    return out;
}

// A queue without a last sending has null there, while its counters are written as numbers in any
// case.
Json QueueDetailJson(const QueueDetail& queue) {
    Json json = Json::object();
    json["resultType"] = queue.resultType;
    json["destination"] = queue.destination;
    json["queueName"] = queue.queueName;
    json["lastSent"] = OptionalJson(queue.lastSent, DateJson);
    json["success"] = queue.success;
    json["sent"] = queue.sent;
    json["removed"] = queue.removed;
    json["queued"] = queue.queued;
    return json;
}

// An empty list of queues still gives a section with its start time, which tells it apart from the
// null of a platform part that is missing.
Json ResultQueuesJson(const ResultQueues& queues) {
    Json json = Json::object();
    json["startTime"] = DateJson(queues.startTime);
    json["values"] = ArrayJson(queues.values, QueueDetailJson);
    return json;
}

// The seconds were already worked out by OptionsRecord; nothing is converted here but the cutoff
// date.
Json RebootOptionsJson(const RebootSettings::RebootOptions& options) {
    Json json = Json::object();
    json["action"] = options.action;
    json["extendIncrementSeconds"] = options.extendIncrementSeconds;
    json["isShutdown"] = options.isShutdown;
    json["isExtendAllowed"] = options.isExtendAllowed;
    json["isCancelAllowed"] = options.isCancelAllowed;
    json["preReboot"] = options.preReboot;
    json["initialCountdownSeconds"] = options.initialCountdownSeconds;
    json["timeoutSeconds"] = options.timeoutSeconds;
    json["interactionType"] = options.interactionType;
    json["shutdownDialogDurationSeconds"] = options.shutdownDialogDurationSeconds;
    json["targetPowerState"] = options.targetPowerState;
    json["interactiveCutoff"] = OptionalJson(options.interactiveCutoff, DateJson);
    json["customStrings"] = OptionalJson(options.customStrings);
    json["customIcon"] = OptionalJson(options.customIcon);
    return json;
}

// Each level is paired with its criticality as an array entry rather than used as a member name,
// so the numbers stay numbers.
Json RebootSettingsJson(const RebootSettings& settings) {
    Json json = Json::object();
    json["minimumLevel"] = settings.minimumLevel;
    json["levels"] = ArrayJson(settings.levels, [](const RebootSettings::Level& level) {
        return Json{{"criticality", level.criticality}, {"rebootOptions", RebootOptionsJson(level.rebootOptions)}};
    });
    return json;
}

// The ids in ipRanges, fallbackServerIds and serverIds refer to the "id" of the entries in
// distributionServers; an id without an entry there is one the policy didn't resolve.
Json CommSettingsJson(const AgentCommunication& settings) {
    Json json = Json::object();
    json["distributionServers"] =
        ArrayJson(settings.distributionServers, [](const AgentCommunication::DistributionServer& server) {
            Json entry = Json::object();
            entry["id"] = server.id;
            entry["name"] = server.name;
            entry["serverUri"] = server.serverUri;
            entry["credId"] = server.credId;
            entry["mustAuthenticate"] = server.mustAuthenticate;
            entry["isFlat"] = server.isFlat;
            return entry;
        });
    json["ipRanges"] = ArrayJson(settings.ipRanges, [](const AgentCommunication::IPRange& range) {
        return Json{{"lower", range.lower}, {"upper", range.upper}, {"serverIds", range.serverIds}};
    });
    json["fallbackServerIds"] = settings.fallbackServerIds;
    json["useVendorOnly"] = settings.useVendorOnly;
    json["useIPRange"] = settings.useIPRange;
    json["useVendorAsBackup"] = settings.useVendorAsBackup;
    json["serverIds"] = settings.serverIds;
    json["availableCredentialIds"] = settings.availableCredentialIds;
    json["proxyCredId"] = settings.proxyCredId;
    json["peerDownloadControl"] = settings.peerDownloadControl;
    json["percentLanUtilization"] = settings.percentLanUtilization;
    json["percentWanUtilization"] = settings.percentWanUtilization;
    json["ipv4MulticastAddress"] = OptionalJson(settings.ipv4MulticastAddress);
    json["ipv6MulticastAddress"] = OptionalJson(settings.ipv6MulticastAddress);
    json["multicastPort"] = settings.multicastPort;
    json["manifestUri"] = settings.manifestUri;
    // Nests the certificate form used by the certification section, or null for a rule that has no
    // root.
    json["manifestTrustRules"] =
        ArrayJson(settings.manifestTrustRules, [](const AgentCommunication::ManifestTrustRule& rule) {
            return Json{{"signingSubject", rule.signingSubject},
                        {"signerRoot", OptionalJson(rule.signerRoot, CertificateDetailsJson)}};
        });
    return json;
}

}  // namespace

// A default record, not an absent one: returned as a platform part's queues, it makes the section
// an object rather than null.
ResultQueues NoResultQueues() { return ResultQueues{}; }

// The policy source isn't used here: the answer is whatever GetRebootControlState gives, so on
// this path the request's cached lookup saves nothing.
RebootControlState Impl::GetRebootControlStateFrom(const PolicySource&) const { return GetRebootControlState(); }

// Turns a source of whole policies into a source of their reboot settings. The lookup isn't run
// here but on each call of the returned function, which owns the source it was given.
RebootSettingsSource RebootSettingsOf(Impl::PolicySource source) {
    return [source = std::move(source)]() -> std::shared_ptr<const policy::CAgentRebootSettings> {
        auto inForce = source();
        if (!inForce) return nullptr;
        // The returned pointer points at the settings but shares ownership of the whole policy. So
        // the policy stays alive as long as someone holds its settings, and nothing is copied.
        return {inForce, &inForce->rebootSettings};
    };
}

// Uses the store's lookup directly, so each call makes a lookup of its own; within a request, the
// overload that takes a source lets the cached one be used.
RebootControlState RebootControlWithoutLocks() { return RebootControlWithoutLocks(RebootSettingsOf(LookUpPolicy)); }

// Fills only what the policy prescribes and leaves the lock and request lists at their defaults.
// Without a policy the state is all defaults; a failure is traced and not passed on to the caller.
RebootControlState RebootControlWithoutLocks(const RebootSettingsSource& settings) {
    RebootControlState state;
    try {
        if (const auto inForce = settings()) {
            state.minimumCriticality = inForce->minimumLevel;
            state.criticalityLevels = inForce->GetDefinedCriticalityLevels();
        }
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
            pk::CTrace::Trace('E', __FILE__, __LINE__, "Error reading reboot settings from policy: %s", e.what());
        // Drops what was set before the failure: if reading the levels throws, the minimum
        // criticality is already in place and would otherwise be reported without them.
        state = RebootControlState{};
    }
    return state;
}

// The names come in the table's case-insensitive order, not in the order they are written there,
// and this is also the order in which "all" collects.
std::vector<std::string> GetAgentStateTopics() {
    std::vector<std::string> names;
    for (const auto& [name, collector] : KnownTopics()) names.push_back(name);
    return names;
}

AgentState GetAgentState(const std::vector<std::string>& topics, Impl* impl, const pk::CConfigurationStores& stores) {
    AgentState document;
    Request request(stores);
    // "all" anywhere in the list replaces the list, so the other names beside it aren't even
    // checked. An empty list collects nothing and gives a document with metadata only.
    const std::vector<std::string> names = IsTopicIncluded("all", topics) ? GetAgentStateTopics() : topics;
    // Taken before the collectors run, so the date marks the start of the report and not its end.
    document.metadata.reportDate = pk::CUtcDateTime::Now();
    const auto& known = KnownTopics();
    for (const auto& name : names) {
        // Thrown outside the guard below, so an unknown name reaches the caller, and sections
        // already collected are discarded with the local document.
        const auto entry = known.find(name);
        if (entry == known.end())
            throw pk::CArgumentException("topics", pk::CString::Format("Invalid topic: '%s'", name), "GetAgentState",
                                         __FILE__, __LINE__);
        try {
            // The platform part adds its values only after the collector has filled the section,
            // and not at all when it answered false. It gets the table's spelling: a request for
            // "REBOOTCONTROL" passes "rebootControl" on. If it throws, the section filled before
            // stays in the document.
            if (entry->second(document, impl, request) && impl)
                impl->AddAgentStatePlatformValues(entry->first, document);
        } catch (const std::exception& e) {
            if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
                pk::CTrace::Trace('E', __FILE__, __LINE__, "Error collecting agent status topic '%s': %s", name,
                                  e.what());
        }
    }
    return document;
}

// Collecting is guarded topic by topic, but writing is not: text that isn't valid UTF-8 makes the
// serialiser throw, and the caller gets the exception instead of a document.
std::string GetAgentStateAsJson(const std::vector<std::string>& topics, Impl* impl,
                                const pk::CConfigurationStores& stores) {
    const AgentState document = GetAgentState(topics, impl, stores);
    Json root = Json::object();
    root["metadata"] = Json{{"reportDate", DateJson(document.metadata.reportDate)}};
    root["platform"] = OptionalJson(document.platform, PlatformJson);
    root["status"] = OptionalJson(document.status, StatusJson);
    root["diagnostics"] = OptionalJson(document.diagnostics, DiagnosticsJson);
    root["rebootControl"] = OptionalJson(document.rebootControl, RebootControlJson);
    root["certification"] = OptionalJson(document.certification, CertificationJson);
    root["scheduler"] = nullptr;  // written below, when present
    root["resultQueues"] = OptionalJson(document.resultQueues, ResultQueuesJson);
    root["rebootSettings"] = OptionalJson(document.rebootSettings, RebootSettingsJson);
    root["commSettings"] = OptionalJson(document.commSettings, CommSettingsJson);
    // Drops sections nobody asked for but keeps an asked one that is null, so a reader can see
    // that it was wanted and could not be had. With "all" nothing is dropped. Metadata isn't a
    // topic and stays because it is never null.
    if (!IsTopicIncluded("all", topics)) {
        for (auto member = root.begin(); member != root.end();) {
            if (member->is_null() && !IsTopicIncluded(member.key(), topics))
                member = root.erase(member);
            else
                ++member;
        }
    }
    // Two spaces a level and unescaped UTF-8: PrettyText imitates exactly this form, so a change
    // of these arguments has to be made there too, and in the placeholder below.
    std::string text = root.dump(2, ' ', false, Json::error_handler_t::strict);
    if (document.scheduler) {
        // A member of the root is the only line that starts with two spaces and a quote: deeper lines have
        // more spaces, and text holds no raw line break.
        constexpr std::string_view kPlaceholder = "\n  \"scheduler\": null";
        const auto at = text.find(kPlaceholder);
        // Guards the tie between this text and the dump's layout: if the two drift apart, the call
        // fails rather than returning a document whose scheduler section is silently null.
        if (at == std::string::npos)
            throw pk::CInvalidOperationException("The scheduler section has no place in the document",
                                                 "GetAgentStateAsJson", __FILE__, __LINE__);
        // The placeholder is 20 characters long, so the replacement starts 16 after its beginning
        // and covers just the four letters of null. The line break, the key and whatever follows,
        // be it a comma or the end of the object, stay as they are.
        text.replace(at + kPlaceholder.size() - 4, 4, SchedulerText(*document.scheduler));
    }
    return text;
}

}  // namespace ak::AgentState
