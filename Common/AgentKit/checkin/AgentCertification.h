#pragma once
// ak::checkin::CAgentCertification: how far the agent certificate is in its life (valid, due for
// recertification, waiting for the console to issue a requested one, waiting to be put into use), the
// time-outs that drop pending certificates, and the two actions that move it on through a check-in client.
// No state of its own: the certificates live in the certificate store, the certification id in the
// low-integrity store.

#include <cstdint>

#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/checkin/CertificateState.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::checkin {

class CCheckInClient;

inline constexpr const char* s_certificationIdKey = "agentRecertificationId";

class CAgentCertification {
public:
    static constexpr int32_t s_defaultRecertificationWindow = 262080;    // minutes (182 days)
    static constexpr int32_t s_defaultPendingEnrollmentTimeout = 21600;  // minutes (15 days)
    static constexpr int32_t s_defaultLocalUpdateTimeout = 43200;        // minutes (30 days)

    // Each reads the certificate slots' names, the QA overrides and the certification id in the given
    // low-integrity store.
    // Valid, RequiresRecertification, RequestPending or LocalUpdate.
    static CertificateState GetCertificationState(pk::CConfigurationStore& store = Low());
    static bool PendingEnrollmentExists(pk::CConfigurationStore& store = Low());
    static bool PendingAgentCertificateExists(pk::CConfigurationStore& store = Low());
    static int32_t ComputeCertificateRecertificationWindow(const pk::CConfigurationStore& store = Low());
    // Whether the slot holds a certificate younger than the timeout; an older one is removed.
    static bool PendingCertificateExists(pk::crypto::CertStoreName slot, int32_t timeoutMinutes,
                                         pk::CConfigurationStore& store = Low());
    // True when the console answered the certificate request. Its steps' events go to the telemetry.
    static bool RecertifyAgent(
        CCheckInClient& client,
        const ak::diagnostics::CTelemetryDataManager& telemetry = ak::diagnostics::CTelemetryDataManager(),
        pk::CConfigurationStore& store = Low());
    // Tells the console about the issued certificate; refusals are only logged.
    static void SubmitCertificateChange(
        CCheckInClient& client,
        const ak::diagnostics::CTelemetryDataManager& telemetry = ak::diagnostics::CTelemetryDataManager(),
        pk::CConfigurationStore& store = Low());
    static pk::CGuid GetCertificationId(pk::CConfigurationStore& store = Low());

private:
    static pk::CConfigurationStore& Low() { return pk::CConfigurationStore::GetLowIntegrityStore(); }
};

namespace detail {

enum class RecertificationDue { No, ExpiresInsideWindow, NotBeforeAhead };

// What the validity of the agent certificate says at `now`: it expires inside the window (never more than
// its lifetime less 5 minutes), or its NotBefore lies 15 minutes or more ahead. Instants compare in UTC.
RecertificationDue RecertificationDueByValidity(const pk::CUtcDateTime& notBefore, const pk::CUtcDateTime& notOnOrAfter,
                                                int64_t windowMinutes, const pk::CUtcDateTime& now);

}  // namespace detail

}  // namespace ak::checkin
