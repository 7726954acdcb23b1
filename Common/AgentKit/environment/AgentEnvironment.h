#pragma once
// ak::CAgentEnvironment: the process-wide, read-only snapshot of the agent's identity, folders and service
// addresses, read from a low-integrity configuration store. Callers take the current snapshot with
// GetDefault and keep it as long as they use it; ResetDefault replaces it whole (the daemon's with one Read
// from its own store). The derived operations (registration mode, certificates, console id, paths) read the
// stores anew at every call. The snapshot keeps no store: one outliving a test's store cannot reach it.

#include <cstdint>
#include <memory>
#include <string>

#include "Common/PlatformKit/build/BuildInfo.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/crypto/Certificate.h"

namespace pk {
class CConfigurationStore;
}

namespace ak {

enum class RegistrationMode : int32_t {
    InvalidCertificate = 0,  // the agent certificate's names cannot be read or are empty
    NotRegistered = 1,       // no agent id
    Provisional = 2,         // self-issued agent certificate
    Registered = 3,          // issued by the console's authority
};

class CAgentEnvironment {
public:
    CAgentEnvironment(std::string agentId, std::string dataDirectory, std::string enginesDirectory,
                      std::string logServerDirectory, pk::CUrl cloudRegistrationUri, pk::CUrl cloudWebPortalUri,
                      std::string apiBasePath, pk::CBrandingInfo branding);

    const std::string agentId;  // GUID text; empty before registration
    const std::string dataDirectory;
    const std::string enginesDirectory;
    const std::string logServerDirectory;
    const pk::CUrl cloudRegistrationUri;
    const pk::CUrl cloudWebPortalUri;
    const std::string apiBasePath;  // "/" when the store has none
    const pk::CBrandingInfo branding;

    // A snapshot read from that low-integrity store now. Store failures propagate.
    static std::shared_ptr<const CAgentEnvironment> Read(const pk::CConfigurationStore& store);
    // The current snapshot; made from the platform's store on first use. Store failures propagate and leave
    // none.
    static std::shared_ptr<const CAgentEnvironment> GetDefault();
    // Installs the given snapshot, or one freshly read from the platform's store when the pointer is empty.
    // A failed read leaves the previous snapshot in place and propagates.
    static void ResetDefault(const std::shared_ptr<const CAgentEnvironment>& environment);

    // Never throws for certificate trouble: it answers InvalidCertificate with a warning trace.
    RegistrationMode GetRegistrationMode() const;
    // The agent certificate, else the pending one; possibly empty.
    pk::crypto::CCertificate GetAgentCertificate() const;
    // Throws CInvalidOperationException "Empty console certificate." when none is stored.
    pk::crypto::CCertificate GetConsoleCertificate() const;
    // The console certificate's subject common name as a GUID; throws CInvalidOperationException
    // "Invalid console id: '<name>'" when it is none.
    pk::CGuid GetConsoleId() const;
    // The console id a console certificate names (its subject); throws as GetConsoleId does.
    static pk::CGuid ConsoleIdOf(const pk::crypto::CCertificate& certificate);
    // "Policy.zip" in the data folder.
    std::string GetAgentPolicyPath() const;
    // The package manifest container in the data folder; it depends on the policy, so the policy library
    // defines it. Never call it while holding the snapshot's creation lock.
    std::string GetAgentManifestPath() const;
    // Not available on this platform: always throws CNotImplementedException.
    std::string GetProxyCredentialId() const;
    // The last successful check-in as the store holds it now, or none. A stored text that is no round-trip
    // date-time throws the date parser's exception.
    qvstd::optional<pk::CUtcDateTime> GetLastCheckInTime() const;
    // The same from that low-integrity store.
    qvstd::optional<pk::CUtcDateTime> GetLastCheckInTime(const pk::CConfigurationStore& store) const;
};

}  // namespace ak
