#pragma once
// ak::qa::COverride: test-machine values that replace a few built-in timings and switches. They are
// honoured only while the low-integrity store also holds the QA certificate ("qacert") whose thumbprint
// the daemon was built with; nothing is cached, so a change counts at the next read.

#include <string>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/Optional.h"

namespace ak::qa {

class COverride {
public:
    // The override's value, or none (no override object, no or a foreign certificate, bad JSON, no such
    // member). Never throws for those. The store is the low-integrity one.
    static qvstd::optional<pk::CJsonValue> GetValue(
        const std::string& name,
        const pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());

    // The SHA-1 thumbprint (40 upper-case hex characters) fixed at build time.
    static const std::string& QaCertificateThumbprint();
};

}  // namespace ak::qa
