/*
 * Answers which signers an engine's programs must have, by manifest key, from the current policy
 * and then from a process-wide map of temporary entries. One mutex guards that map for lookup,
 * registration and removal.
 */
#include "Common/AgentKit/policy/EngineSignerInfo.h"

#include <mutex>

#include "Common/AgentKit/policy/PolicyEngines.h"

namespace ak::policy {

namespace {

struct TemporarySignerInfos {
    std::mutex lock;
    std::map<std::string, CSignerInfo> infos;  // ordered by bytes
};

TemporarySignerInfos& Temporary() {
    static TemporarySignerInfos* const temporary = new TemporarySignerInfos;  // outlives every caller
    return *temporary;
}

}  // namespace

// A missing result and an empty engine list are treated alike: both fall through to the temporary
// entries.
qvstd::optional<CSignerInfo> EngineSignerInfo::GetSignerInfoForEngine(const std::string& manifestKey) {
    // The policy is read without the map's lock: it validates a container and may take a while.
    if (const auto engines = PolicyEnginesWithManifestKey(manifestKey); engines && !engines->empty())
        return engines->front().signerInfo;
    auto& temporary = Temporary();
    const std::lock_guard<std::mutex> hold(temporary.lock);
    const auto found = temporary.infos.find(manifestKey);
    if (found == temporary.infos.end()) return {};
    // The entry is copied into the result while the lock is still held, so a removal right
    // afterwards cannot affect the caller.
    return found->second;
}

void EngineSignerInfo::RegisterTemporarySignerInfos(const std::map<std::string, CSignerInfo>& signerInfos) {
    auto& temporary = Temporary();
    const std::lock_guard<std::mutex> hold(temporary.lock);
    for (const auto& [key, info] : signerInfos) temporary.infos.emplace(key, info);
}

void EngineSignerInfo::UnregisterTemporarySignerInfos(const std::vector<std::string>& manifestKeys) {
    auto& temporary = Temporary();
    const std::lock_guard<std::mutex> hold(temporary.lock);
    // Registrations are not counted: one erase removes the entry, however often its key was
    // registered.
    for (const auto& key : manifestKeys) temporary.infos.erase(key);
}

}  // namespace ak::policy
