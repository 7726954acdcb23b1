/*
 * Builds the status-and-description dictionaries that answer requests to list policies, register
 * the agent and add or remove system certificates. The work itself is done elsewhere, by callables
 * the caller passes in or by the keyhold service; the code here checks for an administrator where
 * a request changes something, runs the call and turns its result, error or exception into a
 * reply. Registration runs one of two callables according to the mode and passes the outcome to
 * the matching handler, while adding a certificate passes through a separate mapping from error
 * codes to statuses. No state is kept between calls.
 */
#include "qvagentd/Registration/RegistrationReplies.h"

#include <optional>
#include <vector>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Bridge/MultipleUnderlyingErrors.h"
#include "Mac/Common/Certificates/CertificateStoreServices.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/Logging/BXLog.h"

// These are macros so that the file, line and function in the log are those of the place that
// logs; a helper function would report its own.
#define CTL_LOG(level, ...) writeToLog(BXLogCategoryAgentCtlProtocol, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define CTL_TRACE(marker, ...) \
    writeTraceToLog(BXLogCategoryAgentCtlProtocol, marker, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace registrationreplies {

namespace {

constexpr int64_t kTrustNeedsUserInteraction = -60007;
constexpr int64_t kDuplicateItem = -25299;
constexpr const char* kNoPolicy = "<no policy>";

// Status 0 means success and 1 a general failure. Adding a certificate also uses 2 for a duplicate
// item and 3 when trust has to be set by hand.
ns::Dictionary Reply(int32_t status, std::string description) {
    return ns::Dictionary{{"status", ns::Value(status)}, {"description", ns::Value(std::move(description))}};
}

// The console's reply text may be part of a cause: it is printed on one line, without control characters
// and at most this long.
constexpr size_t kMaxCauseBytes = 512;

// The error's own text, then "Cause: " and its first underlying error's text on a line of their own.
std::string DescriptionWithCause(const ns::Error& error) {
    std::string text = error.localizedDescription();
    const auto underlying = bxUnderlyingErrors(error);
    // Without a usable first underlying error the reply is the error's own text, with no "Cause: "
    // line.
    if (!underlying || underlying->empty() || !underlying->front()) return text;
    std::string cause;
    for (const char c : underlying->front()->localizedDescription()) {
        // Once the limit is reached, copying stops only at a byte that starts a character, so
        // UTF-8 text is never cut inside one. A three-byte character starting when 511 bytes are
        // held is still finished, giving 514.
        if (cause.size() >= kMaxCauseBytes && (static_cast<unsigned char>(c) & 0xC0) != 0x80) break;
        // The cast matters where char is signed: without it, bytes from 0x80 up would be negative,
        // compare below 0x20 and turn every non-ASCII character into spaces. Line breaks become
        // spaces here, which keeps the cause on its one line.
        cause += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    }
    return text + "\nCause: " + cause;
}

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

// Accepts a null error, which a failed call can leave behind, so callers need no check of their
// own.
std::string DescriptionOf(const ns::ErrorPtr& error) {
    return error ? error->localizedDescription() : std::string("unknown error");
}

// The result points into the error's own user info, so it must not be used after the error is
// gone. It is null when the key is missing or its value is not a string.
const std::string* FailureStep(const ns::Error& error) {
    const auto it = error.userInfo().find(std::string(ns::NSLocalizedFailureErrorKey));
    return it == error.userInfo().end() ? nullptr : it->second.string();
}

// The error that describes the trust step: the error itself, else its first underlying error.
ns::ErrorPtr TrustStepError(const ns::ErrorPtr& error) {
    // This is compared with the failure text stored in the error, so it has to match that text
    // exactly.
    constexpr const char* kTrustStep = "SecTrustSettingsSetTrustSettings";
    if (const auto* step = FailureStep(*error); step && *step == kTrustStep) return error;
    const auto underlying = bxUnderlyingErrors(*error);
    if (underlying && !underlying->empty() && underlying->front()) {
        if (const auto* step = FailureStep(*underlying->front()); step && *step == kTrustStep)
            return underlying->front();
    }
    // Null tells the caller that neither error names the trust step. The argument itself must not
    // be null, as it is dereferenced unchecked.
    return nullptr;
}

// A missing, wrongly typed or empty name all give nullopt, so the caller never prints a message
// with empty quotes.
std::optional<std::string> CommonNameOf(const ns::Error& error) {
    const auto details = error.userInfo().find("BXAdditionalDetails");
    if (details == error.userInfo().end() || !details->second.dictionary()) return std::nullopt;
    const auto name = details->second.dictionary()->find("CertificateCommonName");
    if (name == details->second.dictionary()->end() || !name->second.string() || name->second.string()->empty())
        return std::nullopt;
    return *name->second.string();
}

// One synchronous call on a fresh connection; an unreachable service leaves the result at failure.
template <class Call>
void WithKeyhold(Call&& call) {
    // The callers' lambdas write to their local variables by reference, so the reply has to arrive
    // before this function returns; the connection is closed only after the call.
    auto service = CertificateStoreServices::initService();
    if (auto keyhold = service->vendedService<KeyholdProtocol>()) call(*keyhold);
    service->closeConnection();
}

}  // namespace

ns::Dictionary policyList(const std::string& baseurl, const std::string& passphrase, const FindPolicies& find) {
    CTL_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    // This reply stands unless it is replaced below; the catch-all handler relies on it, having no
    // text of its own.
    ns::Dictionary reply = Reply(1, "Unknown error occurred gathering data.");
    try {
        const ak::registration::CRegistrationAuthentication auth{
            ak::registration::CRegistrationAuthentication::kSharedPassphrase,
            qvstd::zeromemory_string(passphrase.begin(), passphrase.end())};
        const auto policies = find(pk::CUrl(baseurl), auth);
        std::string text;
        ns::Array names;
        for (const auto& name : policies.policyNames) {
            text += "Policy: " + name + "\n";
            names.push_back(ns::Value(name));
        }
        const int32_t index = policies.currentSelection;
        // An index outside the list selects the placeholder instead of reading past the names.
        // With policies A and B, selection 1 gives B, while -1 or 2 gives "<no policy>".
        const std::string selected = index >= 0 && static_cast<size_t>(index) < policies.policyNames.size()
                                         ? policies.policyNames[static_cast<size_t>(index)]
                                         : std::string(kNoPolicy);
        text += "Selected Policy: " + selected + "\n";
        reply = Reply(0, text);
        reply["Policy List"] = ns::Value(std::move(names));
        reply["Selected Policy"] = ns::Value(selected);
    } catch (const CUntrustedCertException& e) {
        CTL_LOG(BXLogLevelError, "%s", e.what());
        reply = Reply(1, "Untrusted certificate");
        // Handlers are tried from top to bottom, so this one has to stay ahead of the broader ones
        // for the certificate to reach the reply.
        reply["Certificate"] = ns::Value(e.GetCertificate());
    } catch (const pk::CException& e) {
        CTL_LOG(BXLogLevelError, "%s", e.what());
        reply = Reply(1, e.GetErrorMessage());
    } catch (const std::exception& e) {
        CTL_LOG(BXLogLevelError, "%s", e.what());
        reply = Reply(1, e.what());
    } catch (...) {
        CTL_LOG(BXLogLevelError, "unknown exception");
    }
    CTL_TRACE(BXTraceFunctionMarkerLeave, nullptr);
    return reply;
}

int32_t currentRegistrationMode() {
    try {
        return static_cast<int32_t>(ak::CAgentEnvironment::GetDefault()->GetRegistrationMode());
    } catch (const std::exception& e) {
        CTL_LOG(BXLogLevelError, "The registration mode could not be read: %s", e.what());
        // Zero matches neither mode that registerAgent acts on, so passing it there ends in a
        // refusal rather than a registration.
        return 0;
    }
}

ns::Dictionary registerAgent(bool isAdmin, int32_t registrationMode, const RegisterCall& firstRegistration,
                             const RegisterCall& reRegistration) {
    // The check comes before the mode is looked at, so neither callable runs for a caller who is
    // not an administrator.
    if (!isAdmin) return Reply(1, kNotPermitted);
    ns::ErrorPtr error;
    if (registrationMode == 3) {
        const bool result = reRegistration(&error);
        return handleReRegisterAgentReply(result, error);
    }
    if (registrationMode == 1) {
        const bool result = firstRegistration(&error);
        return handleRegisterAgentReply(result, error);
    }
    return Reply(1, "Agent could not be registered.");
}

ns::Dictionary handleRegisterAgentReply(bool result, const ns::ErrorPtr& error) {
    CTL_TRACE(BXTraceFunctionMarkerEnter, "%@ %@", TrueFalse(result), error);
    if (result) return Reply(0, "Agent is fully registered");
    if (error) {
        CTL_LOG(BXLogLevelError, "Error registering agent: %@", error);
        return Reply(1, DescriptionWithCause(*error));
    }
    // A false result without an error is still a success, with status 0. The order of the tests
    // above is what separates full, failed and provisional registration.
    return Reply(0, "Agent is provisionally registered");
}

// Unlike a first registration, false without an error counts as a failure here. Success says only
// that the agent is prepared, not that it has registered again.
ns::Dictionary handleReRegisterAgentReply(bool result, const ns::ErrorPtr& error) {
    CTL_TRACE(BXTraceFunctionMarkerEnter, "%@ %@", TrueFalse(result), error);
    if (result) return Reply(0, "Agent is ready for re-registration");
    CTL_LOG(BXLogLevelError, "Error re-registering agent: %@", error);
    if (error) return Reply(1, "An error occurred preparing for re-registration: " + error->localizedDescription());
    return Reply(1, "An unknown error occurred preparing for re-registration.");
}

ns::Dictionary addCertificateReply(bool added, const ns::ErrorPtr& error) {
    if (added) return Reply(0, "Certificate was added.");
    CTL_LOG(BXLogLevelError, "Error adding certificate: %@", error);
    // This has to come before the code is read below, since a failure may arrive without an error.
    if (!error) return Reply(1, DescriptionOf(error));
    if (error->code() == kTrustNeedsUserInteraction) {
        const ns::ErrorPtr trust = TrustStepError(error);
        // The code alone does not prove that setting trust was the step that failed. If no error
        // names that step, status 3 is kept but the text is the error's own.
        if (!trust) return Reply(3, DescriptionOf(error));
        if (const auto name = CommonNameOf(*trust))
            return Reply(3, "Could not set trust for certificate. Please set trust for certificate '" + *name +
                                "' manually in system keychain.");
        return Reply(3, "Could not set trust for certificate. Please set trust manually in system keychain.");
    }
    if (error->code() == kDuplicateItem) return Reply(2, DescriptionOf(error));
    return Reply(1, DescriptionOf(error));
}

ns::Dictionary addCertificate(bool isAdmin, const ns::Data& certificate) {
    CTL_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    bool added = false;
    ns::ErrorPtr error;
    // The refusal is made into an error so that it takes the same path to a reply as a failure
    // from the service, which is not contacted in this case.
    if (!isAdmin) {
        error = ns::Error::make(kCertificateStoreErrorDomain, kNotPermittedCode, kNotPermitted);
    } else {
        WithKeyhold([&](KeyholdProtocol& keyhold) {
            keyhold.importSystemCertificate(certificate, [&](bool ok, ns::ErrorPtr replyError) {
                added = ok;
                error = std::move(replyError);
            });
        });
    }
    // If the service could not be reached, added is still false and error still null, which gives
    // status 1 with "unknown error".
    ns::Dictionary reply = addCertificateReply(added, error);
    CTL_TRACE(BXTraceFunctionMarkerLeave, "Success: %@", TrueFalse(added));
    return reply;
}

ns::Dictionary removeCertificate(bool isAdmin, const std::string& serialNumber) {
    CTL_TRACE(BXTraceFunctionMarkerEnter, "%@", serialNumber);
    bool removed = false;
    ns::ErrorPtr error;
    if (!isAdmin) {
        error = ns::Error::make(kCertificateStoreErrorDomain, kNotPermittedCode, kNotPermitted);
    } else {
        WithKeyhold([&](KeyholdProtocol& keyhold) {
            keyhold.removeSystemCertificate(serialNumber, [&](bool ok, ns::ErrorPtr replyError) {
                removed = ok;
                error = std::move(replyError);
            });
        });
    }
    ns::Dictionary reply;
    // Removal has no special codes: whatever the error, including none at all, a failure is status
    // 1 with the text that DescriptionOf supplies.
    if (removed) {
        reply = Reply(0, "Certificate was removed.");
    } else {
        CTL_LOG(BXLogLevelError, "Error removing certificate: %@", error);
        reply = Reply(1, DescriptionOf(error));
    }
    CTL_TRACE(BXTraceFunctionMarkerLeave, "Success: %@", TrueFalse(removed));
    return reply;
}

}  // namespace registrationreplies
