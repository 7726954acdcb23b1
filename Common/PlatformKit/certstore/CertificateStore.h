#pragma once
// pk::crypto::CCertificateStore: the agent's certificates, each in a named slot whose certificate the
// secure store service keeps. No state of its own: every instance over the same store sees the same slots.
// The operations that change slots must not run at the same time as each other; their callers serialise them.

#include <cstdint>
#include <string>
#include <vector>

#include "Common/PlatformKit/certstore/CertificateState.h"
#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/crypto/Certificate.h"

namespace pk {
class CConfigurationStore;
}

namespace pk::crypto {

enum CertStoreName : int32_t {
    CertificateAgentPending = 1,
    CertificateAgentIssued = 2,
    CertificateAgent = 3,
};

// The slots' names (usage types) in the common configuration store.
inline constexpr const char* kUsageTypeAgent = "Certificate-Agent";
inline constexpr const char* kUsageTypeAgentPending = "Certificate-Agent-Pending";
inline constexpr const char* kUsageTypeAgentPrePending = "Certificate-Agent-PrePending";
inline constexpr const char* kUsageTypeAgentIssued = "Certificate-Agent-Issued";
inline constexpr const char* kUsageTypeConsole = "Certificate-Console";

// The agent id a certification request names when the console asks for a new one (the agent
// environment's); defined by the platform binding.
std::string PlatformAgentId();

class CCertificateStore {
public:
    // The platform's low-integrity store keeps the slots' names.
    CCertificateStore();
    // The store keeps the slots' names; it is not owned and outlives this object.
    explicit CCertificateStore(CConfigurationStore& store) : m_store(&store) {}

    // The agent certificate, else the pending one; possibly empty.
    CCertificate GetAgentCertificate();
    // PEM or Base64 DER; failures are logged.
    void SetConsoleCertificate(const std::string& certificate);
    // Throws CInvalidOperationException when there is none.
    CCertificate GetConsoleCertificate() const;
    // Imports the Base64 chain without a slot; throws CInvalidOperationException when that fails.
    void SetConsoleCertificateChain(const std::string& chain);
    // Not available on this platform: throws CNotImplementedException.
    std::vector<CCertificate> GetConsoleCertificateChain();

    // A new PKCS#10 request as Base64 without armour. A first registration (keep false) also drops the
    // agent certificate; recertification keeps it until the new one is committed. Throws
    // CInvalidOperationException when the request cannot be made.
    std::string CreateAgentCertificationRequest(const std::string& agentId, bool keepAgentCertificate);
    // Empties a slot; other values do nothing.
    void RemoveCertificate(CertStoreName storeName);
    // The console's answer to the request: empty while the certificate is not issued yet, else the issued
    // certificate (PEM or Base64), kept when its key identifier is the request's. Failures are logged.
    void SetNewAgentCertificate(const std::string& certificate);
    CertificateState GetState();
    // Makes the issued certificate the agent certificate; false when none waits.
    bool CommitPendingAgentCertificate();
    // The certificate of slot 1, 2 or 3 (empty when the slot is); none for other values.
    qvstd::optional<CCertificate> GetCertificate(CertStoreName storeName);

private:
    CConfigurationStore* m_store;
};

}  // namespace pk::crypto
