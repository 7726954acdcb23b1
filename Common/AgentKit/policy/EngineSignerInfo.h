#pragma once
// ak::policy::EngineSignerInfo: the code-signing trust an engine's programs must meet, by the engine's
// manifest key. The current policy answers first; while the updater installs engines under a check-in that
// may replace the policy, it registers the installed engines' signers as temporary entries so that those
// engines stay verifiable, and removes them afterwards.

#include <map>
#include <string>
#include <vector>

#include "Common/AgentKit/policy/Engines.h"
#include "Common/PlatformKit/core/Optional.h"

namespace ak::policy {

class EngineSignerInfo {
public:
    EngineSignerInfo() = delete;

    // The first policy engine of the key, else the temporary entry (exact key), else empty. Failures of the
    // policy store that are not "no policy" reach the caller.
    static qvstd::optional<CSignerInfo> GetSignerInfoForEngine(const std::string& manifestKey);
    // A key already registered keeps its earlier value.
    static void RegisterTemporarySignerInfos(const std::map<std::string, CSignerInfo>& signerInfos);
    // Keys that are not registered are ignored.
    static void UnregisterTemporarySignerInfos(const std::vector<std::string>& manifestKeys);
};

}  // namespace ak::policy
