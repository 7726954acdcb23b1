/*
 * Works out which step the agent certificate needs next and carries out the two steps that involve
 * the console. GetCertificationState looks for a waiting request, then for an issued certificate,
 * and only then judges the certificate in use by its validity and key length. RecertifyAgent sends
 * a new request and stores the reply; SubmitCertificateChange reports the issued certificate.
 * State is shared through the configuration store passed in, and asking for the state can itself
 * change that store, because timed-out pending certificates are removed on the way.
 */
#include "Common/AgentKit/checkin/AgentCertification.h"

#include <algorithm>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/AgentKit/QaOverride.h"
#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/checkin/CheckInClient.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

// The trace arguments are evaluated only when the level is on, so they must not carry side effects
// the code depends on.
#define CERT_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace ak::checkin {

namespace {

using pk::crypto::CCertificateStore;
using pk::crypto::CertStoreName;

// A tick is 100 nanoseconds: 60 seconds of 10,000,000 ticks each.
constexpr int64_t kTicksPerMinute = 600'000'000;
constexpr int64_t kNotBeforeAheadTicks = 15 * kTicksPerMinute;
constexpr int kMinimumKeyBits = 2048;

void RecordEvent(const ak::diagnostics::CTelemetryDataManager& telemetry, const char* stateChange) {
    telemetry.Add(ak::diagnostics::CAppInsightsEvent("qvagentupdater recertify", "statechange", stateChange));
}

pk::CUtcDateTime Utc(const pk::CUtcDateTime& value) { return value.IsUtc() ? value : value.ToUTC(); }

// A QA override of a time setting, used when it is present and 0 or more as a 32-bit integer.
int32_t QaMinutes(const pk::CConfigurationStore& store, const char* name, int32_t defaultValue) {
    const auto value = ak::qa::COverride::GetValue(name, store);
    if (!value) return defaultValue;
    const int32_t minutes = value->as_int32();
    // Zero is accepted. As a time-out it makes PendingCertificateExists remove any certificate
    // whose NotBefore is not in the future.
    return minutes >= 0 ? minutes : defaultValue;
}

pk::CUtcDateTime::Ticks Minutes(int64_t minutes) { return pk::CUtcDateTime::Ticks(minutes * kTicksPerMinute); }

}  // namespace

CertificateState CAgentCertification::GetCertificationState(pk::CConfigurationStore& store) {
    CERT_TRACE(Trace, 'T', "Enter GetCertificationState");
    // Mode 2 ends the question before the store is read, so no pending certificate is timed out
    // and no recertification starts in this mode.
    if (ak::CAgentEnvironment::GetDefault()->GetRegistrationMode() == ak::RegistrationMode(2)) {
        CERT_TRACE(Verbose, 'V', "Provisionally registered. Certification state is 'Valid'.");
        return CertificateState::Valid;
    }
    // The two pending checks come before the validity test; otherwise an expiring certificate
    // would report RequiresRecertification again while its replacement is still under way. A
    // pending certificate that has timed out is removed inside these calls, and the decision then
    // falls through to the certificate in use.
    if (PendingEnrollmentExists(store)) {
        CERT_TRACE(Verbose, 'V', "Certification state is 'RequestPending'.");
        return CertificateState::RequestPending;
    }
    if (PendingAgentCertificateExists(store)) {
        CERT_TRACE(Verbose, 'V', "Certification state is 'LocalUpdate'.");
        return CertificateState::LocalUpdate;
    }
    const pk::crypto::CCertificate certificate = CCertificateStore(store).GetAgentCertificate();
    const detail::RecertificationDue due =
        detail::RecertificationDueByValidity(certificate.GetNotBefore(), certificate.GetNotOnOrAfter(),
                                             ComputeCertificateRecertificationWindow(store), pk::CUtcDateTime::Now());
    // Valid stands unless one of the tests below objects. The key length is looked at only when
    // the validity dates give no reason.
    CertificateState state = CertificateState::Valid;
    if (due == detail::RecertificationDue::ExpiresInsideWindow) {
        CERT_TRACE(
            Verbose, 'V',
            "Agent certificate expiration is within 6 months. Certification state is 'RequiresRecertification'.");
        state = CertificateState::RequiresRecertification;
    } else if (due == detail::RecertificationDue::NotBeforeAhead) {
        CERT_TRACE(Verbose, 'V',
                   "An agent certificate NotBefore is within 15 minutes from now. Certification state is "
                   "'RequiresRecertification'.");
        state = CertificateState::RequiresRecertification;
    } else if (certificate.GetPublicKeyLength() < kMinimumKeyBits) {
        CERT_TRACE(Verbose, 'V',
                   "Agent certificate key length is below current standard minimum. Certification state is "
                   "'RequiresRecertification'.");
        state = CertificateState::RequiresRecertification;
    }
    CERT_TRACE(Trace, 'T', "Leave GetCertificationState");
    return state;
}

namespace detail {

// Pure calculation with `now` passed in, so the result depends on the arguments alone.
RecertificationDue RecertificationDueByValidity(const pk::CUtcDateTime& notBefore, const pk::CUtcDateTime& notOnOrAfter,
                                                int64_t windowMinutes, const pk::CUtcDateTime& now) {
    const pk::CUtcDateTime from = Utc(notBefore);
    const pk::CUtcDateTime until = Utc(notOnOrAfter);
    const pk::CUtcDateTime at = Utc(now);
    const int64_t lifetimeMinutes = (until - from).count() / kTicksPerMinute;
    // The cap keeps a short-lived certificate from being due the moment it is issued. With the
    // default window of 262080 minutes, a 90-day certificate (129600 minutes) gets a window of
    // 129595 and falls due once more than 5 minutes have passed since its NotBefore. A 365-day
    // certificate keeps the full 182 days and falls due after day 183.
    const int64_t window = std::min<int64_t>(windowMinutes, lifetimeMinutes - 5);
    if (until < at + Minutes(window)) return RecertificationDue::ExpiresInsideWindow;
    // A start up to just under 15 minutes ahead is tolerated as clock difference: 14 minutes ahead
    // gives No, exactly 15 gives NotBeforeAhead.
    if ((from - at).count() >= kNotBeforeAheadTicks) return RecertificationDue::NotBeforeAhead;
    return RecertificationDue::No;
}

}  // namespace detail

bool CAgentCertification::PendingEnrollmentExists(pk::CConfigurationStore& store) {
    // Both the recorded state and the slot must agree. The state is tested first, so in any other
    // state the slot is neither read nor timed out.
    if (CCertificateStore(store).GetState() != CertificateState::RequestPending) return false;
    return PendingCertificateExists(CertStoreName::CertificateAgentPending,
                                    QaMinutes(store, "PendingEnrollmentTimeout", s_defaultPendingEnrollmentTimeout),
                                    store);
}

bool CAgentCertification::PendingAgentCertificateExists(pk::CConfigurationStore& store) {
    // The same pairing as for a pending enrollment, but with the issued slot and its own, longer
    // default time-out.
    if (CCertificateStore(store).GetState() != CertificateState::LocalUpdate) return false;
    return PendingCertificateExists(CertStoreName::CertificateAgentIssued,
                                    QaMinutes(store, "LocalUpdateTimeout", s_defaultLocalUpdateTimeout), store);
}

int32_t CAgentCertification::ComputeCertificateRecertificationWindow(const pk::CConfigurationStore& store) {
    return QaMinutes(store, "RecertificationWindow", s_defaultRecertificationWindow);
}

// More than a query: an expired entry is deleted from the slot, which is why the store is taken as
// non-const.
bool CAgentCertification::PendingCertificateExists(CertStoreName slot, int32_t timeoutMinutes,
                                                   pk::CConfigurationStore& configuration) {
    CCertificateStore store(configuration);
    const auto certificate = store.GetCertificate(slot);
    if (!certificate || certificate->GetRawData().empty()) return false;
    if (slot == CertStoreName::CertificateAgentPending) {
        // The console-issued agent certificate itself is no request waiting.
        const pk::crypto::CCertificate agent = store.GetAgentCertificate();
        // Equal raw data alone is not enough to rule the entry out. When issuer and subject are
        // the same, the certificate is self-issued and still counts as a waiting request.
        if (certificate->GetRawData() == agent.GetRawData() && agent.GetIssuer() != agent.GetSubject()) return false;
    }
    // Age runs from the certificate's NotBefore, not from the time it was stored. With 21600
    // minutes, a NotBefore of 1 March 00:00 is dropped from 16 March 00:00 on, that instant
    // included.
    if (Utc(certificate->GetNotBefore()) <= pk::CUtcDateTime::Now() - Minutes(timeoutMinutes)) {
        store.RemoveCertificate(slot);
        CERT_TRACE(Verbose, 'V', "Removed (re)certificate request '%s' from store due to timeout.",
                   certificate->GetThumbprint());
        return false;
    }
    return true;
}

bool CAgentCertification::RecertifyAgent(CCheckInClient& client,
                                         const ak::diagnostics::CTelemetryDataManager& telemetry,
                                         pk::CConfigurationStore& configuration) {
    CERT_TRACE(Trace, 'T', "Enter RecertifyAgent");
    CCertificateStore store(configuration);
    // The request is created outside the try block, so a failure here reaches the caller as an
    // exception and not as false.
    const std::string request =
        store.CreateAgentCertificationRequest(ak::CAgentEnvironment::GetDefault()->agentId, true);
    RecordEvent(telemetry, "NewAgentCertificateRequest");
    try {
        const auto bytes = pk::CConvert::FromBase64StringStrict(request);
        if (!bytes)
            throw pk::CInvalidOperationException("The certification request is not Base64", __func__, __FILE__,
                                                 __LINE__);
        const CIssueCertificateResponse reply = client.Recertifiy(*bytes);
        // An empty reply is passed on as an empty string; the store's state afterwards tells
        // whether the request is still waiting or a certificate has arrived.
        store.SetNewAgentCertificate(
            reply.issuedCertificate.empty() ? std::string() : pk::CConvert::ToBase64String(reply.issuedCertificate));
        // The state has to be read after the reply is stored, since it decides which event is
        // recorded. Any other state records none, yet the function still returns true.
        const CertificateState state = store.GetState();
        if (state == CertificateState::RequestPending)
            RecordEvent(telemetry, "NewAgentCertificateRequestInTransit");
        else if (state == CertificateState::LocalUpdate)
            RecordEvent(telemetry, "NewAgentCertificatePending");
    } catch (const pk::CInvalidOperationException& e) {
        CERT_TRACE(Error, 'E', "Recertification failed. Reason: %s", e.GetErrorMessage());
        return false;
    }
    CERT_TRACE(Trace, 'T', "Leave RecertifyAgent");
    return true;
}

// Needs a certificate in the issued slot and throws when there is none. A
// CInvalidOperationException from the console call ends in a normal return without the
// notification event, so the caller cannot tell it from success.
void CAgentCertification::SubmitCertificateChange(CCheckInClient& client,
                                                  const ak::diagnostics::CTelemetryDataManager& telemetry,
                                                  pk::CConfigurationStore& store) {
    const auto issued = CCertificateStore(store).GetCertificate(CertStoreName::CertificateAgentIssued);
    if (!issued || issued->GetRawData().empty())
        throw pk::CInvalidOperationException("No pending agent certificates found", "SubmitCertificateChange", __FILE__,
                                             __LINE__);
    const pk::crypto::CCertificate certificate(issued->GetRawData());
    try {
        client.UpdateCertificate(GetCertificationId(store), certificate);
    } catch (const pk::CInvalidOperationException& e) {
        CERT_TRACE(Verbose, 'V', "SubmitCertificateChange failed. Reason: %s", e.GetErrorMessage());
        return;
    }
    RecordEvent(telemetry, "NewAgentCertificateNotification");
    CERT_TRACE(Verbose, 'V', "NewAgentCertificateNotification");
}

// The first call creates the id and saves it; later calls return the saved one, so repeated
// submissions from the same store carry the same id.
pk::CGuid CAgentCertification::GetCertificationId(pk::CConfigurationStore& store) {
    if (store.ValueExists(s_certificationIdKey)) return pk::CGuid(store.GetValue(s_certificationIdKey));
    const pk::CGuid id = pk::CGuid::Generate();
    store.SetValue(s_certificationIdKey, id.ToString('D'));
    return id;
}

}  // namespace ak::checkin
