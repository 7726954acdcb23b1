#include "Common/AgentKit/policy/PolicyStore.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/environment/Ids.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/io/File.h"
#include "Common/PlatformKit/io/Path.h"
#include "Common/PlatformKit/packaging/Opc.h"
#include "Common/PlatformKit/packaging/OpcException.h"
#include "Common/PlatformKit/packaging/SignedVersionedContainer.h"

#define POLICY_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace ak::policy {

namespace {

using pk::packaging::CSignedVersionedContainer;
using Bytes = std::vector<uint8_t>;

// Readers load the model without the lock; the lock keeps builds (and the drop) one at a time. It is taken
// before the agent environment's creation lock, which the build may take, never after it.
std::mutex s_policyCreateLock;
// Commits one at a time: check-ins run side by side (the start-up's own and a requested one), and two
// commits share the pending file, so one could move the other's half-written file into place or delete it
// under the other's check.
std::mutex s_policyCommitLock;
std::atomic<std::shared_ptr<const CPolicy>> s_policyCache;
// The engines of the last model built that have no signer rule ("<id> ('<key>')"), under the create lock:
// the model is rebuilt at every check-in, and the warning is said when a policy brings such an engine, not
// at every rebuild of the same one.
std::set<std::string> s_enginesWithoutSignerRule;

void WarnOfEnginesWithoutSignerRule(const CPolicy& policy) {
    std::set<std::string> current;
    for (const auto& engine : policy.engines.engines) {
        if (engine.HasSignerRule()) continue;
        std::string name = engine.id.ToString('D') + " ('" + engine.manifestKey + "')";
        if (!s_enginesWithoutSignerRule.count(name))
            POLICY_TRACE(Warning, 'W', "Engine %s has no signer rule: programs of any signer are trusted.", name);
        current.insert(std::move(name));
    }
    s_enginesWithoutSignerRule = std::move(current);
}

// Trusted only when signed by the console: the same subject key identifier, and not an empty one.
bool IsSignedBy(const pk::crypto::CCertificate& console, const pk::crypto::CCertificate& certificate) {
    const Bytes signer = certificate.GetSubjectKeyIdentifier();
    return !signer.empty() && signer == console.GetSubjectKeyIdentifier();
}

bool IsConsoleCertificate(const pk::crypto::CCertificate& certificate) {
    return IsSignedBy(CAgentEnvironment::GetDefault()->GetConsoleCertificate(), certificate);
}

bool IsConsoleCertificateChain(const std::vector<pk::crypto::CCertificate>& chain) {
    return !chain.empty() && IsConsoleCertificate(chain.front());
}

// The signed versioned container, or none when the file is not a valid one of that format (it may be a
// legacy OPC package). Failures that are not the format's own, a missing console certificate among them,
// propagate.
qvstd::optional<CSignedVersionedContainer> TryOpen(
    const std::string& path,
    const std::function<bool(const std::vector<pk::crypto::CCertificate>&)>& trusted = IsConsoleCertificateChain) {
    if (!pk::io::CFile::Exists(path))
        throw pk::CInvalidOperationException(pk::CString::Format("Container '%s' does not exist", path), __func__,
                                             __FILE__, __LINE__);
    qvstd::optional<CSignedVersionedContainer> container;
    try {
        container.emplace(path, trusted);
    } catch (const pk::COpcException& e) {
        POLICY_TRACE(Info, 'I', "Container might be in the legacy format: %s.", e.GetExceptionMessage());
        container.reset();
    }
    return container;
}

std::unique_ptr<pk::COpc> Open(
    const std::string& path,
    const std::function<bool(const pk::crypto::CCertificate&)>& trusted = IsConsoleCertificate) {
    return pk::COpc::OpenRead(path, trusted);
}

// With a console certificate, against that one: the caller has just read it (each read is a call to the
// certificate store's service) and its answer rests on that certificate. Without, read at each open.
bool ValidateContainer(const std::string& path, const pk::crypto::CCertificate* console = nullptr) {
    using Certificate = pk::crypto::CCertificate;
    const std::function<bool(const Certificate&)> trusted =
        console ? std::function<bool(const Certificate&)>(
                      [console](const Certificate& certificate) { return IsSignedBy(*console, certificate); })
                : IsConsoleCertificate;
    try {
        if (TryOpen(path,
                    [&](const std::vector<Certificate>& chain) { return !chain.empty() && trusted(chain.front()); }))
            return true;
        Open(path, trusted);
        return true;
    } catch (const std::exception& e) {
        POLICY_TRACE(Error, 'E', "Invalid container: %s.", e.what());
        return false;
    }
}

// Names in a signed versioned container are stored escaped.
std::string Escaped(const std::string& name) { return pk::CUrl::UrlEscape(name); }

std::vector<std::string> Decoded(std::vector<std::string> names) {
    for (auto& name : names) name = pk::CUrl::UrlDecode(name);
    return names;
}

struct PolicyPaths {
    std::string pending;
    std::string old;
};

// Fixed for the process by the first call's data folder.
const PolicyPaths& PathsBeside(const std::string& policyPath) {
    static const PolicyPaths paths = [&] {
        const std::string folder = pk::io::CPath::GetDirectoryName(policyPath);
        return PolicyPaths{pk::io::CPath::Combine(folder, ids::PendingPolicyFileName),
                           pk::io::CPath::Combine(folder, ids::OldPolicyFileName)};
    }();
    return paths;
}

}  // namespace

// Runs the accessor on the committed container in whichever format it is.
template <typename Read>
auto CPolicyStore::WithCommittedContainer(Read read) {
    const std::string path = CAgentEnvironment::GetDefault()->GetAgentPolicyPath();
    if (auto container = TryOpen(path)) return read(CCommittedContainer(&*container, nullptr));
    const auto package = Open(path);
    return read(CCommittedContainer(nullptr, package.get()));
}

bool CPolicyStore::SetPolicyData(const std::vector<uint8_t>& data) {
    return SetPolicyData(data, [] {});
}

bool CPolicyStore::SetPolicyData(const std::vector<uint8_t>& data, const std::function<void()>& betweenSteps) {
    const std::string policyPath = CAgentEnvironment::GetDefault()->GetAgentPolicyPath();
    const PolicyPaths& paths = PathsBeside(policyPath);
    std::lock_guard commit(s_policyCommitLock);

    try {
        pk::io::CFile::Delete(paths.pending, false);
        pk::io::CFile::Write(paths.pending, data.data(), data.size());
    } catch (const std::exception& e) {
        POLICY_TRACE(Error, 'E', "Unable to write pending policy data: '%s'", e.what());
        return false;
    }

    if (!ValidateContainer(paths.pending)) {
        POLICY_TRACE(Error, 'E', "Pending policy data is invalid.");
        pk::io::CFile::Delete(paths.pending, false);
        return false;
    }

    // The committed container is replaced by one rename, so it is never missing: the previous one is kept
    // as the old container first (a copy, itself renamed into place), then the pending file (already
    // flushed by Write) is renamed over it. A failure anywhere leaves the previous container in force.
    try {
        if (pk::io::CFile::Exists(policyPath))
            pk::io::CFile::Copy(policyPath, paths.old, true);
        else
            pk::io::CFile::Delete(paths.old, false);  // a first commit leaves no old container
        betweenSteps();
        pk::io::CFile::Move(paths.pending, policyPath, true, false);
    } catch (const std::exception& e) {
        POLICY_TRACE(Error, 'E', "Unable to commit pending policy data: %s", e.what());
        return false;
    }
    return true;
}

std::vector<uint8_t> CCommittedContainer::GetContainerPartBytes(const std::string& partName) const {
    return m_svc ? m_svc->GetPartBytes(Escaped(partName)) : m_opc->GetPartBytes(partName);
}

std::vector<std::string> CCommittedContainer::GetSectionNames(const std::string& section) const {
    return m_svc ? Decoded(m_svc->GetSectionNames(Escaped(section))) : m_opc->GetSectionNames(section);
}

std::vector<std::string> CCommittedContainer::GetSectionPartNames(const std::string& section) const {
    return m_svc ? Decoded(m_svc->GetSectionPartNames(Escaped(section))) : m_opc->GetSectionPartNames(section);
}

std::vector<std::vector<uint8_t>> CCommittedContainer::GetSectionPartBytes(
    const std::string& section, const std::vector<std::string>& partNames) const {
    const std::string escapedSection = m_svc ? Escaped(section) : section;
    std::vector<Bytes> parts;
    parts.reserve(partNames.size());
    for (const auto& name : partNames)
        parts.push_back(m_svc ? m_svc->GetSectionPartBytes(escapedSection, Escaped(name))
                              : m_opc->GetSectionPartBytes(section, name));
    return parts;
}

std::vector<uint8_t> CCommittedContainer::GetPartHash(const std::string& partName) const {
    return m_svc ? Bytes(m_svc->GetPartHash(Escaped(partName))) : m_opc->GetPartHash(partName);
}

bool CCommittedContainer::PartExists(const std::string& partName) const {
    return m_svc ? m_svc->PartExists(Escaped(partName)) : m_opc->PartExists(partName);
}

std::vector<uint8_t> CPolicyStore::GetContainerPartBytes(const std::string& partName) {
    return WithCommittedContainer([&](const CCommittedContainer& c) { return c.GetContainerPartBytes(partName); });
}

std::vector<std::vector<uint8_t>> CPolicyStore::GetContainerPartBytes(const std::vector<std::string>& partNames) {
    return WithCommittedContainer([&](const CCommittedContainer& c) {
        std::vector<Bytes> parts;
        parts.reserve(partNames.size());
        for (const auto& name : partNames) parts.push_back(c.GetContainerPartBytes(name));
        return parts;
    });
}

std::vector<std::string> CPolicyStore::GetSectionNames(const std::string& section) {
    return WithCommittedContainer([&](const CCommittedContainer& c) { return c.GetSectionNames(section); });
}

std::vector<std::string> CPolicyStore::GetSectionPartNames(const std::string& section) {
    return WithCommittedContainer([&](const CCommittedContainer& c) { return c.GetSectionPartNames(section); });
}

std::vector<std::vector<uint8_t>> CPolicyStore::GetSectionPartBytes(const std::string& section,
                                                                    const std::vector<std::string>& partNames) {
    return WithCommittedContainer(
        [&](const CCommittedContainer& c) { return c.GetSectionPartBytes(section, partNames); });
}

std::vector<uint8_t> CPolicyStore::GetPartHash(const std::string& partName) {
    return WithCommittedContainer([&](const CCommittedContainer& c) { return c.GetPartHash(partName); });
}

bool CPolicyStore::PartExists(const std::string& partName) {
    return WithCommittedContainer([&](const CCommittedContainer& c) { return c.PartExists(partName); });
}

void CPolicyStore::ReadCommittedContainer(const std::function<void(const CCommittedContainer&)>& read) {
    WithCommittedContainer([&](const CCommittedContainer& c) { read(c); });
}

bool CPolicyStore::HasPolicy() {
    const auto environment = CAgentEnvironment::GetDefault();
    pk::crypto::CCertificate console;
    try {
        console = environment->GetConsoleCertificate();
    } catch (...) {
        POLICY_TRACE(Error, 'E', "Error accessing certificate in CPolicyStore::HasPolicy()");
        return false;
    }
    const std::string path = environment->GetAgentPolicyPath();
    if (!pk::io::CFile::Exists(path)) {
        POLICY_TRACE(Verbose, 'V', "%s: No policy path", __PRETTY_FUNCTION__);
        return false;
    }
    if (!ValidateContainer(path, &console)) return false;
    try {
        GetPolicy();
    } catch (const std::exception& e) {
        POLICY_TRACE(Error, 'E', "Error accessing policy: %s", e.what());
        return false;
    }
    return true;
}

std::shared_ptr<const CPolicy> CPolicyStore::GetPolicy() {
    if (auto cached = s_policyCache.load()) return cached;
    std::lock_guard lock(s_policyCreateLock);
    auto cached = s_policyCache.load();
    if (!cached) {
        cached = std::make_shared<const CPolicy>(CPolicy::CKey());
        WarnOfEnginesWithoutSignerRule(*cached);
        s_policyCache.store(cached);
    }
    return cached;
}

void CPolicyStore::ClearPolicyCache() {
    std::lock_guard lock(s_policyCreateLock);
    s_policyCache.store(nullptr);
}

}  // namespace ak::policy
