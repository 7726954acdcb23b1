/*
 * Decides how a transfer answers authentication challenges and describes certificate chains for
 * the log. Session-level and task-level challenges have separate entry points, but both start from
 * default handling, stop offering the credential after one failure, and trace the challenge and
 * the answer. A chain that fails evaluation leaves its last certificate in the object, guarded by
 * a mutex, for serverCert() to return later. An answer points to the credential stored in the
 * object, so the NetworkAuth must outlive it.
 */
#include "Fetchling/Service/NetworkAuth.h"

#include <openssl/sha.h>

#include "Mac/Common/Logging/BXLog.h"

namespace fetchling {

namespace {

const char* boolText(bool value) { return value ? "True" : "False"; }

std::string trustDescription(const ServerTrust* trust) {
    if (!trust) return "(null)";
    return "<SecTrust " + std::to_string(trust->certificates.size()) + " certificates>";
}

// The default argument is evaluated where the function is called, so the log shows the handler's
// file and line, not this helper's. traceAnswer and info rely on the same rule.
void traceEntry(const Challenge& challenge, const std::source_location& where = std::source_location::current()) {
    traceEnter(
        [&] {
            return bxformat::format("authMethod: %@, serverTrust: %@, previousFailureCount: %ld",
                                    authenticationMethodName(challenge.method), trustDescription(challenge.serverTrust),
                                    static_cast<long>(challenge.previousFailureCount));
        },
        BXLogCategoryFetchlingProtocol, where.file_name(), where.function_name(), where.line());
}

// Returns the answer unchanged so that it can wrap a return statement. Only the presence of a
// credential is logged, not its content.
ChallengeAnswer traceAnswer(ChallengeAnswer answer,
                            const std::source_location& where = std::source_location::current()) {
    traceExit(
        [&] {
            return bxformat::format("disposition: %lu, credential: %@", static_cast<unsigned long>(answer.disposition),
                                    std::string(boolText(answer.credential != nullptr)));
        },
        BXLogCategoryFetchlingProtocol, where.file_name(), where.function_name(), where.line());
    return answer;
}

void info(const std::string& message, const std::source_location& where = std::source_location::current()) {
    writeStringToLog(BXLogCategoryFetchlingProtocol, BXLogLevelInfo, where.file_name(), where.line(),
                     where.function_name(), message);
}

}  // namespace

std::string authenticationMethodName(AuthenticationMethod method) {
    switch (method) {
        case AuthenticationMethod::ServerTrust:
            return "NSURLAuthenticationMethodServerTrust";
        case AuthenticationMethod::Negotiate:
            return "NSURLAuthenticationMethodNegotiate";
        case AuthenticationMethod::NTLM:
            return "NSURLAuthenticationMethodNTLM";
        case AuthenticationMethod::HTTPBasic:
            return "NSURLAuthenticationMethodHTTPBasic";
        case AuthenticationMethod::HTTPDigest:
            return "NSURLAuthenticationMethodHTTPDigest";
        // Leaves the switch for the shared return below, which also covers a value outside the
        // enum.
        case AuthenticationMethod::Other:
            break;
    }
    return "NSURLAuthenticationMethodDefault";
}

std::string toHexString(const ns::Data& bytes, const std::string& separator) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += separator;
        // The high four bits come first: bytes 0x0A and 0xFF give "0A FF" with a space as
        // separator and "0AFF" with an empty one. Empty input gives an empty string.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::string getCertificateChainInformation(const ServerTrust& trust) {
    std::string text;
    for (size_t i = 0; i < trust.certificates.size(); ++i) {
        const auto& cert = trust.certificates[i];
        // A certificate without DER has nothing to hash, but it keeps its number, so later lines
        // still match their place in the chain.
        if (cert.der.empty()) {
            text += bxformat::format("%ld: <nil>\n", static_cast<long>(i + 1));
            continue;
        }
        // The buffer must have its full size beforehand, since SHA256 writes straight into it.
        ns::Data digest(SHA256_DIGEST_LENGTH);
        SHA256(cert.der.data(), cert.der.size(), digest.data());
        text += bxformat::format("%ld: %@, serialNumber: %@, sha256 fingerprint: %@\n", static_cast<long>(i + 1),
                                 cert.longDescription, toHexString(cert.serialNumber, ""), toHexString(digest, " "));
    }
    return text;
}

ChallengeAnswer NetworkAuth::didReceiveChallenge(const Challenge& challenge) {
    traceEntry(challenge);
    ChallengeAnswer answer;
    // One failure is enough: the untouched answer means default handling without a credential, so
    // a rejected password is not sent again.
    if (challenge.previousFailureCount >= 1) {
        info("too many failures");
        return traceAnswer(answer);
    }
    switch (challenge.method) {
        case AuthenticationMethod::Negotiate:
            // Rejecting only this protection space lets the loader go on to another method the
            // server offers, such as NTLM.
            answer.disposition = AuthChallengeDisposition::RejectProtectionSpace;
            break;
        case AuthenticationMethod::NTLM:
            if (cred_) {
                // Points into cred_ rather than copying it.
                answer = {AuthChallengeDisposition::UseCredential, &*cred_};
            } else {
                info("cancelling NTLM auth request");
                answer.disposition = AuthChallengeDisposition::CancelAuthenticationChallenge;
            }
            break;
        case AuthenticationMethod::ServerTrust: {
            const ServerTrust* trust = challenge.serverTrust;
            if (!trust) break;
            traceWithin(
                [&] {
                    return bxformat::format("Trust evaluation: rc = %d, result = %u", trust->status,
                                            static_cast<unsigned>(trust->result));
                },
                BXLogCategoryFetchlingProtocol);
            // Both results mean that the chain is trusted; Unspecified says that no explicit user
            // setting was involved. Default handling then continues the connection.
            if (trust->result == TrustResult::Proceed || trust->result == TrustResult::Unspecified) break;
            info(bxformat::format("Server trust evaluation failed with result %u and details %@",
                                  static_cast<unsigned>(trust->result), trust->details));
            const size_t count = trust->certificates.size();
            traceWithin(
                [&] {
                    return bxformat::format("Extracting the certificate (%ld total certs)", static_cast<long>(count));
                },
                BXLogCategoryFetchlingProtocol);
            // With no certificate there is nothing to record, and the answer stays at default
            // handling instead of cancelling.
            if (count == 0) break;
            info(bxformat::format("Server trust certificate chain:\n%@", getCertificateChainInformation(*trust)));
            {
                std::lock_guard lock(mutex_);
                // Index 0 is the server's own certificate, so in a chain of three this takes index
                // 2, the one nearest the root. A later failed evaluation overwrites it.
                serverCert_ = trust->certificates[count - 1].der;
            }
            info("recorded server cert");
            // Cancelling stops the transfer; when it ends with an error, sendRequest replies with
            // the certificate recorded above.
            answer.disposition = AuthChallengeDisposition::CancelAuthenticationChallenge;
            break;
        }
        default:
            break;
    }
    return traceAnswer(answer);
}

ChallengeAnswer NetworkAuth::didReceiveTaskChallenge(const Challenge& challenge) {
    traceEntry(challenge);
    ChallengeAnswer answer;
    if (challenge.previousFailureCount >= 1) {
        info("too many failures");
        return traceAnswer(answer);
    }
    // Without a credential, or for any other method, the answer stays at default handling.
    if ((challenge.method == AuthenticationMethod::HTTPBasic || challenge.method == AuthenticationMethod::HTTPDigest) &&
        cred_)
        answer = {AuthChallengeDisposition::UseCredential, &*cred_};
    return traceAnswer(answer);
}

std::optional<ns::Data> NetworkAuth::serverCert() const {
    // The copy is made under the lock, so the caller may move from the result without changing
    // what is stored here.
    std::lock_guard lock(mutex_);
    return serverCert_;
}

}  // namespace fetchling
