/*
 * Takes the agent's certificate from request to use by moving it through named slots. A slot is a
 * configuration value that names a keychain certificate by serial number and thumbprint, while the
 * platform services hold the certificates themselves. A new request fills the pre-pending slot, an
 * empty answer from the console moves it to pending, an issued certificate goes to the issued
 * slot, and the commit moves that to the agent slot. The certification state is not stored: it
 * follows from which slots are filled.
 */
#include "Common/PlatformKit/certstore/CertificateStore.h"

#include <memory>

#include "Common/PlatformKit/certstore/CertificateStoreServices.h"
#include "Common/PlatformKit/certstore/SlotRecord.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/crypto/NativeCertificate.h"

// A macro rather than a function, so that file, line and function name are those of the place that
// logs.
#define STORE_LOG(level, ...) \
    writeToLog(BXLogCategoryCertificateStore, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define STORE_TRACE(marker, ...) \
    writeTraceToLog(BXLogCategoryCertificateStore, marker, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace pk::crypto {

namespace {

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

// The services may fail without filling in an error, so there is a text for that case as well.
std::string DescriptionOf(const std::optional<CCertificateStoreError>& error) {
    return error ? error->description : std::string("unknown error");
}

// Each call gets its own services object, which lives to the end of the calling expression;
// nothing may rely on state kept in it between calls.
std::unique_ptr<ICertificateStoreServices> Services() { return CCertificateStoreServicesFactory::Create(); }

// Returns nullptr for a store name without a slot here, and callers must test for it before using
// the result as a string.
const char* UsageTypeOf(CertStoreName storeName) {
    switch (storeName) {
        case CertificateAgentPending:
            return kUsageTypeAgentPending;
        case CertificateAgentIssued:
            return kUsageTypeAgentIssued;
        case CertificateAgent:
            return kUsageTypeAgent;
    }
    return nullptr;
}

// The identifier belongs to the key, not to the certificate, so a request's temporary certificate
// and the one issued for the same key compare equal although their serial numbers differ.
std::string KeyIdentifierText(const CCertificate& certificate) {
    const auto identifier = certificate.GetSubjectKeyIdentifier();
    return CConvert::ToHexString(identifier.data(), identifier.size());
}

// ---- slot operations ----

bool SetSlot(const std::string& certificate, const std::string& usageType) {
    STORE_TRACE(BXTraceFunctionMarkerEnter, "usageType: %s", usageType);
    std::optional<CCertificateStoreError> error;
    const bool ok = Services()->SetCertificate(certificate, usageType, &error);
    if (!ok) STORE_LOG(BXLogLevelError, "%s", DescriptionOf(error));
    STORE_TRACE(BXTraceFunctionMarkerLeave, "Success: %s", TrueFalse(ok));
    return ok;
}

// A slot that is empty or cannot be read gives an empty certificate instead of an exception, so
// callers test IsEmpty(). Both cases are logged as errors, unlike in SlotExists().
CCertificate GetSlot(const std::string& usageType) {
    STORE_TRACE(BXTraceFunctionMarkerEnter, "usageType: %s", usageType);
    std::optional<CCertificateStoreError> error;
    auto data = Services()->GetCertificateByUsageType(usageType, &error);
    if (!data) {
        STORE_LOG(BXLogLevelError, "%s", DescriptionOf(error));
        STORE_TRACE(BXTraceFunctionMarkerLeave, "Success: False");
        return CCertificate();
    }
    STORE_TRACE(BXTraceFunctionMarkerLeave, "Success: True");
    return CCertificate(*data);
}

// The slots this store keeps; one keychain certificate may fill several of them.
constexpr const char* kSlots[] = {kUsageTypeAgent, kUsageTypeAgentPending, kUsageTypeAgentPrePending,
                                  kUsageTypeAgentIssued, kUsageTypeConsole};

// Compares this slot's record with those of the other slots. An unfilled slot names nothing, so it
// gives false and DeleteSlot() leaves the matter to the services.
bool NamedByAnotherSlot(CConfigurationStore& store, const std::string& usageType) {
    const std::string text = store.GetValue(usageType, std::string());
    if (text.empty()) return false;
    const auto record = CSlotRecord::Parse(text);
    for (const char* other : kSlots) {
        // The slot would match itself and make every certificate look shared.
        if (usageType == other) continue;
        const std::string otherText = store.GetValue(other, std::string());
        if (!otherText.empty() && record.NamesSameCertificate(CSlotRecord::Parse(otherText))) return true;
    }
    return false;
}

// Empties a slot, and removes the keychain certificate as well unless another slot needs it.
// Removing a shared certificate would leave the other slot naming something that is gone.
bool DeleteSlot(CConfigurationStore& store, const std::string& usageType) {
    STORE_TRACE(BXTraceFunctionMarkerEnter, "usageType: %s", usageType);
    // Another slot still names the certificate: only this slot's mapping goes.
    if (NamedByAnotherSlot(store, usageType)) {
        store.DeleteValue(usageType);
        STORE_TRACE(BXTraceFunctionMarkerLeave, "Success: True (mapping only)");
        return true;
    }
    std::optional<CCertificateStoreError> error;
    const bool ok = Services()->DeleteCertificateByUsageType(usageType, &error);
    if (!ok) STORE_LOG(BXLogLevelError, "%s", DescriptionOf(error));
    STORE_TRACE(BXTraceFunctionMarkerLeave, "Success: %s", TrueFalse(ok));
    return ok;
}

bool SlotExists(const std::string& usageType) {
    STORE_TRACE(BXTraceFunctionMarkerEnter, "usageType: %s", usageType);
    std::optional<CCertificateStoreError> error;
    // A failed lookup also reads as "not there"; it differs from an empty slot only by its log
    // line.
    const bool exists = Services()->CertificateExistsForUsageType(usageType, &error);
    // An empty slot is a plain negative answer.
    if (!exists && error && error->code != kCertificateNotFound) STORE_LOG(BXLogLevelError, "%s", error->description);
    STORE_TRACE(BXTraceFunctionMarkerLeave, "Success: %s", TrueFalse(exists));
    return exists;
}

// The request slots hold "1": the secure store gives a request's temporary certificate that serial number.
constexpr const char* kRequestSerialNumber = "1";

// Fills a request slot with the latest request's temporary certificate, with its fingerprint when it can be
// read (right after the request "1" names it), so that a later certificate with serial "01" is not taken for it.
void SetRequestSlot(CConfigurationStore& store, const char* usageType) {
    // The bare serial number goes in first because the lookup below finds the certificate through
    // this slot. If it cannot be read, the slot keeps "1".
    store.SetValue(usageType, kRequestSerialNumber);
    std::optional<CCertificateStoreError> error;
    const auto der = Services()->GetCertificateByUsageType(usageType, &error);
    if (der && !der->empty())
        store.SetValue(usageType, CSlotRecord{kRequestSerialNumber, CCertificate(*der).GetThumbprint()}.Format());
}

}  // namespace

CCertificateStore::CCertificateStore() : CCertificateStore(CConfigurationStore::GetLowIntegrityStore()) {}

// Falls back to the pending slot, so before issuance the result can be a request's temporary
// certificate. The pre-pending slot is not consulted: right after a request that dropped the old
// certificate, the result is empty.
CCertificate CCertificateStore::GetAgentCertificate() {
    CCertificate certificate = GetSlot(kUsageTypeAgent);
    if (!certificate.IsEmpty()) return certificate;
    STORE_LOG(BXLogLevelWarning, "Agent certificate is empty. Falling back to pending");
    certificate = GetSlot(kUsageTypeAgentPending);
    if (certificate.IsEmpty()) STORE_LOG(BXLogLevelWarning, "Agent Pending certificate is empty.");
    return certificate;
}

void CCertificateStore::SetConsoleCertificate(const std::string& certificate) {
    SetSlot(certificate, kUsageTypeConsole);
}

// Here an empty slot is an exception, so callers need no IsEmpty() test of their own.
CCertificate CCertificateStore::GetConsoleCertificate() const {
    CCertificate certificate = GetSlot(kUsageTypeConsole);
    if (certificate.IsEmpty())
        throw CInvalidOperationException("Empty console certificate.", __func__, __FILE__, __LINE__);
    return certificate;
}

void CCertificateStore::SetConsoleCertificateChain(const std::string& chain) {
    std::optional<CCertificateStoreError> error;
    // No usage type is passed, so the chain fills none of the slots.
    if (!Services()->AddCertificate(chain, &error))
        throw CInvalidOperationException("Empty certificate. Is this always an error", __func__, __FILE__, __LINE__);
}

std::vector<CCertificate> CCertificateStore::GetConsoleCertificateChain() {
    throw CNotImplementedException("CCertificateStore", "GetConsoleCertificateChain", __FILE__, __LINE__);
}

// Starts a new request and returns its text. Keeping the agent certificate leaves it in its slot
// until the commit replaces it, as a renewal needs.
std::string CCertificateStore::CreateAgentCertificationRequest(const std::string& agentId, bool keepAgentCertificate) {
    STORE_TRACE(BXTraceFunctionMarkerEnter, "%s, %s", agentId, TrueFalse(keepAgentCertificate));
    if (!keepAgentCertificate) DeleteSlot(*m_store, kUsageTypeAgent);
    // At most one request is in progress.
    DeleteSlot(*m_store, kUsageTypeAgentPrePending);
    DeleteSlot(*m_store, kUsageTypeAgentPending);
    DeleteSlot(*m_store, kUsageTypeAgentIssued);

    std::optional<CCertificateStoreError> error;
    auto request = Services()->CreateAgentCertificationRequest(agentId, &error);
    // The slots are already cleared here, so a failure does not bring back an earlier request.
    if (!request) {
        const std::string description = DescriptionOf(error);
        STORE_LOG(BXLogLevelError, "Failed to create CSR %s", description);
        throw CInvalidOperationException(description, __func__, __FILE__, __LINE__);
    }
    // From here on GetState() reports RequestCreated.
    SetRequestSlot(*m_store, kUsageTypeAgentPrePending);
    STORE_TRACE(BXTraceFunctionMarkerLeave, nullptr);
    return *request;
}

void CCertificateStore::RemoveCertificate(CertStoreName storeName) {
    if (const char* usageType = UsageTypeOf(storeName)) DeleteSlot(*m_store, usageType);
}

// Handles both answers to a request: an empty text means it is still in progress, anything else is
// the issued certificate. Problems are logged and end the call early; an issued certificate is
// taken only while a request is open and its key matches.
void CCertificateStore::SetNewAgentCertificate(const std::string& certificate) {
    STORE_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    if (certificate.empty()) {
        // The console acknowledged the request but has not issued the certificate yet.
        STORE_LOG(BXLogLevelVerbose, "NewAgentCertificateRequestInTransit");
        auto& store = *m_store;
        if (SlotExists(kUsageTypeAgentPrePending)) {
            // The request moves on as it is recorded.
            store.SetValue(kUsageTypeAgentPending, store.GetValue(kUsageTypeAgentPrePending, kRequestSerialNumber));
        } else {
            std::string agentId;
            try {
                // An exception and an empty identifier end in the same logged error.
                agentId = PlatformAgentId();
            } catch (const std::exception&) {
                agentId.clear();
            }
            if (agentId.empty()) {
                STORE_LOG(BXLogLevelError, "Failed to get current agent ID");
            } else {
                std::optional<CCertificateStoreError> error;
                if (!Services()->CreateAgentCertificationRequest(agentId, &error))
                    STORE_LOG(BXLogLevelError, "Failed to create CSR %s", DescriptionOf(error));
            }
            SetRequestSlot(*m_store, kUsageTypeAgentPending);
        }
        // Only the mapping goes, not the certificate, which the pending slot names by now.
        store.DeleteValue(kUsageTypeAgentPrePending);
        STORE_TRACE(BXTraceFunctionMarkerLeave, nullptr);
        return;
    }

    STORE_LOG(BXLogLevelVerbose, "Received certification response. Applying response.");
    // Only an open request accepts a certificate. Once one has been imported the state is
    // LocalUpdate, so a second delivery of it is ignored.
    const CertificateState state = GetState();
    STORE_LOG(BXLogLevelVerbose, "pk::crypto::CCertificateStore{}.GetState() = %s",
              CertificateStateExt::ToString(state));
    const char* requestSlot = nullptr;
    if (state == CertificateState::RequestCreated)
        requestSlot = kUsageTypeAgentPrePending;
    else if (state == CertificateState::RequestPending)
        requestSlot = kUsageTypeAgentPending;
    if (!requestSlot) {
        STORE_LOG(BXLogLevelVerbose, "Received new certificate but didn't expect one");
        STORE_TRACE(BXTraceFunctionMarkerLeave, nullptr);
        return;
    }
    STORE_LOG(BXLogLevelVerbose, "Current certification state: %s", requestSlot);

    const CCertificate request = GetSlot(requestSlot);
    // Without the temporary certificate there is no key identifier to compare with.
    if (request.IsEmpty()) {
        STORE_LOG(BXLogLevelWarning, "Received new certificate but can't validate against the CSR");
        STORE_TRACE(BXTraceFunctionMarkerLeave, nullptr);
        return;
    }
    const CCertificate issued(certificate);
    if (KeyIdentifierText(issued) == KeyIdentifierText(request)) {
        // The request slot must be emptied for the issued certificate to count, since GetState()
        // looks at the request slots first. On a mismatch it stays filled, so the right
        // certificate can still arrive.
        DeleteSlot(*m_store, requestSlot);
        SetSlot(certificate, kUsageTypeAgentIssued);
        STORE_LOG(BXLogLevelVerbose, "Imported issued certificate to keychain");
    } else {
        STORE_LOG(BXLogLevelWarning, "No certificate request found for the issued certificate.");
    }
    STORE_TRACE(BXTraceFunctionMarkerLeave, nullptr);
}

// The order decides when several slots are filled: during a renewal both the agent and the
// pre-pending slot are, and the answer is RequestCreated, not Valid. RequiresRecertification is
// never returned here.
CertificateState CCertificateStore::GetState() {
    if (SlotExists(kUsageTypeAgentPrePending)) return CertificateState::RequestCreated;
    if (SlotExists(kUsageTypeAgentPending)) return CertificateState::RequestPending;
    if (SlotExists(kUsageTypeAgentIssued)) return CertificateState::LocalUpdate;
    if (SlotExists(kUsageTypeAgent)) return CertificateState::Valid;
    return CertificateState::UnCertified;
}

// Puts the issued certificate into use. Returns false and changes nothing when none has been
// issued.
bool CCertificateStore::CommitPendingAgentCertificate() {
    STORE_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    CCertificate issued = GetSlot(kUsageTypeAgentIssued);
    if (issued.IsEmpty()) {
        STORE_LOG(BXLogLevelWarning, "No Issued Agent certificate to commit");
        STORE_TRACE(BXTraceFunctionMarkerLeave, "Commit failed");
        return false;
    }
    const CCertificate agent = GetSlot(kUsageTypeAgent);
    STORE_LOG(BXLogLevelVerbose, "getting: storeNameCertificateAgent - %s", agent.ToString());
    STORE_LOG(BXLogLevelVerbose, "getting: storeNameCertificateAgentIssued - %s", issued.ToString());
    // With equal key identifiers the agent slot stays as it is and only the issued slot is
    // emptied.
    if (KeyIdentifierText(agent) == KeyIdentifierText(issued)) {
        STORE_LOG(BXLogLevelVerbose, "oldCert == newCert");
        DeleteSlot(*m_store, kUsageTypeAgentIssued);
    } else {
        STORE_LOG(BXLogLevelVerbose, "replacing oldCert");
        // Runs while the issued slot is still filled, so a certificate named by both slots would
        // stay in the keychain.
        DeleteSlot(*m_store, kUsageTypeAgent);
        // The issued certificate stays in the keychain: only its slot moves.
        auto& store = *m_store;
        // DeleteSlot() would not do here: with no other slot naming the certificate, it would
        // remove it from the keychain.
        store.DeleteValue(kUsageTypeAgentIssued);
        // The new record is built from the copy read at the start, because no slot names the
        // certificate at this moment.
        const auto parsed = NativeCertificateCache::shared().getCachedCertificate(issued.GetRawData());
        store.SetValue(kUsageTypeAgent,
                       CSlotRecord{parsed->serialNumber.value_or(std::string()), issued.GetThumbprint()}.Format());
    }
    STORE_TRACE(BXTraceFunctionMarkerLeave, "Committed");
    return true;
}

// The result has two kinds of "nothing": no value when the name has no slot, and an empty
// certificate when the slot holds none. There is no fallback to the pending slot as in
// GetAgentCertificate().
qvstd::optional<CCertificate> CCertificateStore::GetCertificate(CertStoreName storeName) {
    STORE_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    qvstd::optional<CCertificate> result;
    if (const char* usageType = UsageTypeOf(storeName)) result.emplace(GetSlot(usageType));
    if (result && !result->IsEmpty())
        STORE_TRACE(BXTraceFunctionMarkerLeave, "%s", result->ToString());
    else
        STORE_TRACE(BXTraceFunctionMarkerLeave, "No certificate");
    return result;
}

}  // namespace pk::crypto
