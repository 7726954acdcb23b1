/*
 * Keeps one current snapshot of the agent's settings in an atomic shared pointer, and answers
 * questions derived from a snapshot's fields, the certificate store and the configuration store.
 * GetDefault returns the pointer without locking once it is set; first creation and ResetDefault
 * run under one mutex, so their reads and stores do not interleave. A replacement swaps the
 * pointer and leaves the old object alive for its holders. Because the fields are const, a
 * snapshot can be shared between threads without further locking.
 */
#include "Common/AgentKit/environment/AgentEnvironment.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "Common/AgentKit/environment/ConfigurationNames.h"
#include "Common/AgentKit/environment/Ids.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/io/Path.h"

namespace ak {

namespace {

// Readers load the pointer without the mutex; the mutex only keeps two creations from racing.
std::mutex s_defaultCreateMutex;
// Empty until the first GetDefault or ResetDefault succeeds.
std::atomic<std::shared_ptr<const CAgentEnvironment>> s_defaultEnvironment;

std::shared_ptr<const CAgentEnvironment> CreateDefaultEnvironment() {
    return CAgentEnvironment::Read(pk::CConfigurationStore::GetLowIntegrityStore());
}

}  // namespace

std::shared_ptr<const CAgentEnvironment> CAgentEnvironment::Read(const pk::CConfigurationStore& store) {
    namespace names = ConfigurationNames;
    // The default depends on the key's absence, not on its text: a key stored with empty text does
    // not turn into "/".
    std::string apiBasePath = store.ValueExists(names::apiBasePath) ? store.GetValue(names::apiBasePath) : "/";
    std::string agentId = store.GetValue(names::agentId, "");
    std::string dataDirectory = store.GetValue(names::dataDirectory, "");
    std::string enginesDirectory = store.GetValue(names::enginesDirectory, "");
    std::string logServerDirectory = store.GetValue(names::logServerDirectory, "");
    // A missing address is passed on as empty text, so an agent with no cloud addresses still gets
    // a snapshot.
    const pk::CUrl cloudRegistrationUri(store.GetValue(names::cloudRegistrationUri, ""));
    const pk::CUrl cloudWebPortalUri(store.GetValue(names::cloudWebPortalUri, ""));
    return std::make_shared<const CAgentEnvironment>(
        std::move(agentId), std::move(dataDirectory), std::move(enginesDirectory), std::move(logServerDirectory),
        cloudRegistrationUri, cloudWebPortalUri, std::move(apiBasePath), pk::CBrandingInfo::GetDefault());
}

CAgentEnvironment::CAgentEnvironment(std::string agentId, std::string dataDirectory, std::string enginesDirectory,
                                     std::string logServerDirectory, pk::CUrl cloudRegistrationUri,
                                     pk::CUrl cloudWebPortalUri, std::string apiBasePath, pk::CBrandingInfo branding)
    : agentId(std::move(agentId)),
      dataDirectory(std::move(dataDirectory)),
      enginesDirectory(std::move(enginesDirectory)),
      logServerDirectory(std::move(logServerDirectory)),
      cloudRegistrationUri(cloudRegistrationUri),
      cloudWebPortalUri(cloudWebPortalUri),
      apiBasePath(std::move(apiBasePath)),
      branding(std::move(branding)) {}

std::shared_ptr<const CAgentEnvironment> CAgentEnvironment::GetDefault() {
    if (auto current = s_defaultEnvironment.load()) return current;
    std::lock_guard lock(s_defaultCreateMutex);
    // Look again under the lock: another thread may have created or installed a snapshot while
    // this one waited. Without this, a snapshot just set by ResetDefault would be overwritten by
    // one from the platform's store.
    auto current = s_defaultEnvironment.load();
    if (!current) {
        // If this throws, nothing has been stored and the lock is released, so the next call tries
        // the read again.
        current = CreateDefaultEnvironment();
        s_defaultEnvironment.store(current);
    }
    return current;
}

void CAgentEnvironment::ResetDefault(const std::shared_ptr<const CAgentEnvironment>& environment) {
    std::lock_guard lock(s_defaultCreateMutex);
    // The new snapshot is complete before store runs, so an exception from the read skips the
    // exchange. The read happens under the lock, which keeps a concurrent first creation from
    // storing in between.
    s_defaultEnvironment.store(environment ? environment : CreateDefaultEnvironment());
}

RegistrationMode CAgentEnvironment::GetRegistrationMode() const {
    // Tested first, so an agent without an id is NotRegistered whatever certificate is stored, and
    // the certificate store is not opened.
    if (agentId.empty()) return RegistrationMode::NotRegistered;
    std::string subject, issuer;
    try {
        // Fetching the certificate and reading both names share one try block, so a failure in any
        // of these steps gives the same answer.
        const pk::crypto::CCertificate certificate = GetAgentCertificate();
        subject = certificate.GetSubjectName();
        issuer = certificate.GetIssuerName();
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
            pk::CTrace::Trace('W', __FILE__, __LINE__, "Invalid certificate layout: %s", e.what());
        return RegistrationMode::InvalidCertificate;
    }
    // This must come before the comparison below: two empty names are equal and would pass for
    // Provisional.
    if (subject.empty() || issuer.empty()) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
            pk::CTrace::Trace('W', __FILE__, __LINE__, "Agent certificate is invalid. Subject or issuer is empty.");
        return RegistrationMode::InvalidCertificate;
    }
    // Subject "A" with issuer "A" is Provisional; subject "A" with issuer "B" is Registered.
    return subject == issuer ? RegistrationMode::Provisional : RegistrationMode::Registered;
}

pk::crypto::CCertificate CAgentEnvironment::GetAgentCertificate() const {
    return pk::crypto::CCertificateStore().GetAgentCertificate();
}

pk::crypto::CCertificate CAgentEnvironment::GetConsoleCertificate() const {
    return pk::crypto::CCertificateStore().GetConsoleCertificate();
}

pk::CGuid CAgentEnvironment::GetConsoleId() const { return ConsoleIdOf(GetConsoleCertificate()); }

pk::CGuid CAgentEnvironment::ConsoleIdOf(const pk::crypto::CCertificate& certificate) {
    const std::string name = certificate.GetSubjectName();
    pk::CGuid id;
    // The whole subject name must parse as a GUID. The exception names GetConsoleId as its
    // function even when ConsoleIdOf was called directly.
    if (!id.TryParse(name))
        throw pk::CInvalidOperationException(pk::CString::Format("Invalid console id: '%s'", name), "GetConsoleId",
                                             __FILE__, __LINE__);
    return id;
}

std::string CAgentEnvironment::GetAgentPolicyPath() const {
    // Combine copes with a trailing separator: "/d" and "/d/" both give "/d/Policy.zip".
    return pk::io::CPath::Combine(dataDirectory, ids::PolicyFileName);
}

std::string CAgentEnvironment::GetProxyCredentialId() const {
    throw pk::CNotImplementedException("", "GetProxyCredentialId", __FILE__, __LINE__);
}

qvstd::optional<pk::CUtcDateTime> CAgentEnvironment::GetLastCheckInTime() const {
    return GetLastCheckInTime(pk::CConfigurationStore::GetLowIntegrityStore());
}

qvstd::optional<pk::CUtcDateTime> CAgentEnvironment::GetLastCheckInTime(const pk::CConfigurationStore& store) const {
    // Separates an agent that has no recorded check-in, which gives an empty optional, from one
    // whose stored text cannot be parsed, which throws.
    if (!store.ValueExists(ConfigurationNames::lastSuccessfulCheckIn)) return {};
    return pk::CUtcDateTime::FromRoundTripString(store.GetValue(ConfigurationNames::lastSuccessfulCheckIn));
}

}  // namespace ak
