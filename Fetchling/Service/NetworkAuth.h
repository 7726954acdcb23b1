// NetworkAuth: answers the authentication challenges of one call of the service. It evaluates the
// server's chain, records the DER of the chain's last certificate when the chain is not trusted, and
// hands the caller's credential to the challenges that may use it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Foundation/URLLoading.h"

namespace fetchling {

// Challenge answers, numbered as the platform numbers them.
enum class AuthChallengeDisposition : uint64_t {
    UseCredential = 0,
    PerformDefaultHandling = 1,
    CancelAuthenticationChallenge = 2,
    RejectProtectionSpace = 3,
};

// Trust results, numbered as the platform numbers them.
enum class TrustResult : uint32_t {
    Invalid = 0,
    Proceed = 1,
    Deny = 3,
    Unspecified = 4,
    RecoverableTrustFailure = 5,
    FatalTrustFailure = 6,
    OtherError = 7,
};

enum class AuthenticationMethod { ServerTrust, Negotiate, NTLM, HTTPBasic, HTTPDigest, Other };
std::string authenticationMethodName(AuthenticationMethod method);

// One certificate of an evaluated chain.
struct ChainCertificate {
    std::string longDescription;  // the subject
    ns::Data serialNumber;        // big-endian bytes
    ns::Data der;
};

// The server-trust part of a challenge: the evaluated chain (index 0 is the server's own certificate).
struct ServerTrust {
    int32_t status = 0;  // of the evaluation call itself
    TrustResult result = TrustResult::Invalid;
    std::string details;
    std::vector<ChainCertificate> certificates;
};

struct Challenge {
    AuthenticationMethod method = AuthenticationMethod::Other;
    const ServerTrust* serverTrust = nullptr;
    int64_t previousFailureCount = 0;
};

struct ChallengeAnswer {
    AuthChallengeDisposition disposition = AuthChallengeDisposition::PerformDefaultHandling;
    const ns::NSURLCredential* credential = nullptr;
};

class NetworkAuth {
public:
    explicit NetworkAuth(std::optional<ns::NSURLCredential> credential) : cred_(std::move(credential)) {}

    // Session-level challenges: server trust, NTLM, Negotiate.
    ChallengeAnswer didReceiveChallenge(const Challenge& challenge);
    // Task-level challenges: HTTP Basic, HTTP Digest.
    ChallengeAnswer didReceiveTaskChallenge(const Challenge& challenge);

    std::optional<ns::Data> serverCert() const;
    const std::optional<ns::NSURLCredential>& cred() const { return cred_; }

private:
    std::optional<ns::NSURLCredential> cred_;
    mutable std::mutex mutex_;
    std::optional<ns::Data> serverCert_;
};

// "%@%02X" per byte: the separator before every byte but the first.
std::string toHexString(const ns::Data& bytes, const std::string& separator);
// One numbered line per certificate: "<n>: <description>, serialNumber: <hex>, sha256 fingerprint: <hex>\n".
std::string getCertificateChainInformation(const ServerTrust& trust);

}  // namespace fetchling
