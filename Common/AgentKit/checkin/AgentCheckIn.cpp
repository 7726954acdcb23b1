/*
 * Runs one check-in with the console and applies what comes back. CheckIn gathers the agent's
 * state into a request, tries the servers from GetServerList in order until one answers, and then
 * stores credentials and policy. Certificate changes are handled inside the server loop, because
 * they can require the same server to be asked again with the same request object. Serial numbers,
 * processed attachment ids and cached connection settings are kept in the high store and feed the
 * next check-in; certificates and the time of the last success use the low store. When no server
 * answers, it records a telemetry event and throws.
 */
#include "Common/AgentKit/checkin/AgentCheckIn.h"

#include <optional>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/AgentKit/DiagnosticEvents.h"
#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/checkin/AgentCertification.h"
#include "Common/AgentKit/checkin/Attachments.h"
#include "Common/AgentKit/checkin/CheckInClient.h"
#include "Common/AgentKit/credentials/CredentialStore.h"
#include "Common/AgentKit/environment/ConfigurationNames.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/web/JwtClient.h"
#include "Common/PlatformKit/build/BuildInfo.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/core/XmlReader.h"
#include "Common/PlatformKit/core/XmlWriter.h"
#include "Common/PlatformKit/core/ZeroMemory.h"
#include "Common/PlatformKit/crypto/Aes.h"
#include "Common/PlatformKit/update/CertificateConfiguration.h"
#include "Frameworks/Foundation/URLLoading.h"

#define AGENT_CHECKIN_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace ak::checkin {

namespace {

using pk::crypto::CCertificateStore;

// Used for log lines and for the error text that ends up in the failure event, so both carry the
// redacted form of the address.
std::string UrlText(const pk::CUrl& url) { return ns::redactedURLText(url.ToString()); }

uint64_t ReadSerialNumber(const pk::CConfigurationStore& high, const char* key) {
    const std::string text = high.GetValue(key, "0");
    // A missing key reads as "0". The digit test is needed because std::stoull would accept
    // leading blanks, a sign and trailing text, turning "-1" into a huge number. Twenty characters
    // is the length of the largest 64-bit value, 18446744073709551615.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        throw pk::CArgumentException(key, pk::CString::Format("'%s' is not a serial number", text), __func__, __FILE__,
                                     __LINE__);
    const unsigned long long value = std::stoull(text);  // 20 digits may still be out of range: stoull throws
    return value;
}

// Splits the "|"-joined list that CheckIn writes. Empty parts are skipped, so "A||B" gives two
// ids, and an empty text or a trailing bar adds none.
std::vector<pk::CGuid> ReadProcessedAttachments(const pk::CConfigurationStore& high) {
    const std::string text = high.GetValue(s_processedAttachmentsKey, "");
    std::vector<pk::CGuid> ids;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t bar = text.find('|', start);
        const size_t end = bar == std::string::npos ? text.size() : bar;
        if (end > start) ids.emplace_back(text.substr(start, end - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return ids;
}

// The 20 digest bytes of the certificate's SHA-1 thumbprint.
std::vector<uint8_t> ThumbprintBytes(const pk::crypto::CCertificate& certificate) {
    return pk::CConvert::FromHexString(certificate.GetThumbprint());
}

// The parts of a policy that decide whether it counts as changed. CheckIn takes one before and one
// after storing the new policy; the defaults stand for having had no policy.
struct PolicyIdentity {
    uint32_t ver = 0;
    pk::CGuid version;
    std::string name;
};

PolicyIdentity IdentityOf(const ak::policy::CPolicyInformation& information) {
    return {information.ver, information.version, information.name};
}

qvstd::zeromemory_bytes AesDecrypt(const qvstd::zeromemory_bytes& key, const std::vector<uint8_t>& iv,
                                   const std::vector<uint8_t>& cipher, const char* field) {
    // The last argument selects decryption. A field that cannot be decrypted throws, which
    // abandons the whole set of credentials and not just this one.
    auto plain =
        pk::crypto::TransformAesCbc(key.data(), key.size(), iv.data(), iv.size(), cipher.data(), cipher.size(), false);
    if (!plain)
        throw pk::CInvalidOperationException(pk::CString::Format("Unable to decrypt the credential's %s", field),
                                             "CheckIn", __FILE__, __LINE__);
    return std::move(*plain);
}

// Every credential of the answer, decrypted; nothing is stored until all of them decrypted.
std::vector<std::pair<std::string, pk::CCredential>> DecryptCredentials(
    const std::vector<CEncryptedCredentials>& credentials, const pk::crypto::CCertificate& agentCertificate) {
    std::vector<std::pair<std::string, pk::CCredential>> decrypted;
    decrypted.reserve(credentials.size());
    for (const auto& credential : credentials) {
        // Each credential brings its own AES key, encrypted for the agent certificate. The key is
        // moved into a buffer that clears itself, and the ordinary vector is wiped by hand because
        // std::vector releases its memory without clearing it.
        std::vector<uint8_t> plainKey = agentCertificate.Decrypt(credential.encryptedKey);
        qvstd::zeromemory_bytes key(plainKey.begin(), plainKey.end());
        qvstd::details::SecureZero(plainKey.data(), plainKey.size());
        const qvstd::zeromemory_bytes userName =
            AesDecrypt(key, credential.userNameIV, credential.encryptedUserName, "user name");
        const qvstd::zeromemory_bytes password =
            AesDecrypt(key, credential.passwordIV, credential.encryptedPassword, "password");
        // The decrypted bytes are UTF-16 text and are converted to UTF-8 for the credential.
        decrypted.emplace_back(credential.entityId,
                               pk::CCredential(pk::CString::ZeroMemoryUtf16BufferToUtf8String(userName),
                                               pk::CString::ZeroMemoryUtf16BufferToUtf8String(password)));
    }
    return decrypted;
}

void RecordCommittedEvent(const ak::diagnostics::CTelemetryDataManager& telemetry) {
    telemetry.Add(
        ak::diagnostics::CAppInsightsEvent("qvagentupdater recertify", "statechange", "NewAgentCertificateCommitted"));
}

void AppendError(std::string& errors, const std::string& text) {
    // The separator goes in only between entries, so two failures read "first;second".
    if (!errors.empty()) errors += ";";
    errors += text;
}

}  // namespace

std::vector<uint8_t> CAgentCheckIn::WriteEngineStatus(const std::vector<CEngineStatus>& engines,
                                                      const pk::CConfigurationStore& store) {
    std::vector<uint8_t> report;
    {
        // The inner scope ends the writer before the report is returned, so nothing it writes on
        // its way out can miss the result.
        pk::CXmlWriter writer(report);
        writer.WriteStartDocument();
        writer.WriteStartElement("agentEngineStatus");
        for (const auto& engine : engines) {
            // The engine's name becomes the element name and must therefore be a valid XML name.
            // Its extra attributes must not be called "time" or "version", since XML forbids the
            // same attribute twice on one element.
            writer.WriteStartElement(engine.name.c_str());
            writer.WriteAttribute("time", pk::CUtcDateTime::Now().ToDotNetRoundTripString().c_str());
            writer.WriteAttribute("version", engine.version.c_str());
            for (const auto& [name, value] : engine.attributes) writer.WriteAttribute(name.c_str(), value.c_str());
            writer.WriteEndElement();
        }
        writer.WriteStartElement("agent");
        writer.WriteAttribute("manifestKey", pk::CBrandingInfo::GetDefault().GetPlatformManifestKey().c_str());
        const std::string diagnostics = ak::diagnostics::AgentStatus::GetAgentStateInfo(store);
        // The attribute is left out altogether when there is no diagnostic text.
        if (!diagnostics.empty()) writer.WriteAttribute("diagnostics", diagnostics.c_str());
        writer.WriteEndElement();
        writer.WriteEndElement();
        writer.WriteEndDocument();
    }
    return report;
}

// Tries three sources, each only when the one before gave no server: the current policy, the
// settings cached from an earlier policy, and the two addresses in the low store. The last adds
// exactly one entry, so a normal return is never empty.
std::vector<ak::policy::CRelyingParty> CAgentCheckIn::GetServerList(pk::CConfigurationStores stores) {
    std::vector<ak::policy::CRelyingParty> servers;
    if (ak::policy::CPolicyStore::HasPolicy())
        servers = ak::policy::CPolicyStore::GetPolicy()->agentSettings.agentSupportSettings.relyingParties;
    auto& high = stores.High();
    if (servers.empty() && high.ValueExists(s_cachedConnectionSettingsKey)) {
        // The cached value is the Base64 text of agentSettings.xml that CheckIn saves after a
        // policy change.
        const std::vector<uint8_t> bytes = pk::CConvert::FromBase64String(high.GetValue(s_cachedConnectionSettingsKey));
        pk::CXmlReader reader(bytes);
        ak::policy::CAgentSettings settings;
        settings.Read(reader);
        servers = settings.agentSupportSettings.relyingParties;
    }
    if (servers.empty()) {
        auto& low = stores.Low();
        servers.push_back(
            {pk::CUrl(low.GetValue("supportServiceUri")), pk::CUrl(low.GetValue("supportServiceStsUrl"))});
    }
    return servers;
}

CCheckInResult CAgentCheckIn::CheckIn(const std::string& agentVersion, const std::vector<CEngineStatus>& engines,
                                      bool reportOnly, const ak::diagnostics::CTelemetryDataManager& telemetry,
                                      pk::CConfigurationStores stores) {
    AGENT_CHECKIN_TRACE(Trace, 'T', "Enter CheckIn");
    auto& high = stores.High();
    auto& low = stores.Low();
    // Read before any server is contacted: a malformed serial number throws here and ends the
    // check-in with nothing sent.
    const uint64_t policySerial = ReadSerialNumber(high, s_policyAssignmentSerialNumberKey);
    const uint64_t credentialsSerial = ReadSerialNumber(high, s_credentialSerialNumberKey);
    std::vector<pk::CGuid> acknowledged = ReadProcessedAttachments(high);
    std::vector<uint8_t> engineStatus = WriteEngineStatus(engines, low);

    // Both stay unset when there is no policy, which keeps "no policy" distinct from a policy of
    // version 0.
    std::optional<pk::CGuid> runningPolicyId;
    std::optional<uint64_t> runningPolicyVersion;
    std::vector<ak::policy::CCapabilityVersion> capabilityVersions;
    if (ak::policy::CPolicyStore::HasPolicy()) {
        const auto policy = ak::policy::CPolicyStore::GetPolicy();
        runningPolicyId = policy->policyInformation.id;
        runningPolicyVersion = policy->policyInformation.ver;
        capabilityVersions = policy->capabilityVersions;
    }

    std::vector<uint8_t> thumbprint;
    try {
        // A missing or unreadable console certificate does not stop the check-in; the request then
        // goes out with an empty thumbprint.
        thumbprint = ThumbprintBytes(CCertificateStore(low).GetConsoleCertificate());
    } catch (const std::exception& e) {
        AGENT_CHECKIN_TRACE(Warning, 'W', "Unable to determine the console certificate: %s", e.what());
    }

    CCheckInRequestData request(policySerial, credentialsSerial, std::move(acknowledged), std::move(engineStatus),
                                runningPolicyId, runningPolicyVersion, std::move(thumbprint),
                                std::move(capabilityVersions), reportOnly);
    const std::vector<ak::policy::CRelyingParty> servers = GetServerList(stores);
    // An issued certificate is waiting to be put into use, so the token cache is cleared before
    // the first server is contacted.
    if (CAgentCertification::GetCertificationState(low) == CertificateState::LocalUpdate) {
        request.ClearPolicyData();
        ak::web::CJwtClient::ClearTokenCache(high);
    }

    std::string errors;
    bool changeSubmitted = false;
    bool pendingApplied = false;
    std::vector<pk::CGuid> processed;
    std::optional<CCheckInResponseData> answer;
    // The index moves on only in the branches that give up on a server. A `continue` without the
    // increment, or an answer that is reset, asks the same server again; an answer that is kept
    // ends the loop.
    for (size_t server = 0; server < servers.size() && !answer;) {
        const ak::policy::CRelyingParty& party = servers[server];
        const std::string rpText = UrlText(party.rpUri);
        AGENT_CHECKIN_TRACE(Info, 'I', "Checking in using: '%s'", rpText);
        CCheckInClient client(party, stores);
        try {
            answer = client.CheckIn(request, agentVersion);
        } catch (const pk::CRestHttpUnauthorizedException&) {
            ak::web::CJwtClient::ClearTokenCache(high);
            // The commit is attempted only in the LocalUpdate state, because && stops at the first
            // false. If it succeeds the same server is retried with the new certificate; otherwise
            // the refusal is noted and the next server is tried.
            if (CAgentCertification::GetCertificationState(low) == CertificateState::LocalUpdate &&
                CCertificateStore(low).CommitPendingAgentCertificate()) {
                AGENT_CHECKIN_TRACE(Verbose, 'V', "Applying pending agent certificate and retrying this server.");
                RecordCommittedEvent(telemetry);
                // Keeps the later part of this check-in from starting a recertification right
                // after a certificate was put into use.
                pendingApplied = true;
                continue;
            }
            const std::string message = pk::CString::Format("Connection to '%s' is not authorized.", rpText);
            AGENT_CHECKIN_TRACE(Error, 'E', "%s", message);
            AppendError(errors, message);
            ++server;
            continue;
        } catch (const pk::CException& e) {
            AGENT_CHECKIN_TRACE(Error, 'E', "Check in to '%s' failed: %s", rpText, e.GetExceptionMessage());
            AppendError(errors,
                        pk::CString::Format("Check in to '%s' failed with error '%s'", rpText, e.GetErrorMessage()));
            ++server;
            continue;
        } catch (const std::exception& e) {
            AGENT_CHECKIN_TRACE(Error, 'E', "Check in to '%s' failed: %s", rpText, e.what());
            AppendError(errors, pk::CString::Format("Check in to '%s' failed with error '%s'", rpText, e.what()));
            ++server;
            continue;
        }

        // Leaves before every step that acts on the answer: attachments, certificates,
        // credentials, policy and the last-success time are not updated from it, and the caller
        // gets an empty result.
        if (reportOnly) {
            AGENT_CHECKIN_TRACE(Info, 'I', "Submitted final report. No client state will change.");
            return {};
        }

        // Stays default-made unless a console certificate is actually replaced below; the
        // attachment processor receives it in either case.
        pk::crypto::CCertificate previousConsole;
        if (!answer->latestServiceCertificate.empty()) {
            pk::crypto::CCertificate latest(answer->latestServiceCertificate);
            AGENT_CHECKIN_TRACE(Verbose, 'V', "Attempting to update console certificate '%s'", latest.GetThumbprint());
            if (pk::update::CCertificateConfiguration::IsNotTrusted(latest)) {
                AGENT_CHECKIN_TRACE(Warning, 'W',
                                    "Attempt to use a console certificate that was not trusted. Ignoring request.");
            } else {
                AGENT_CHECKIN_TRACE(Verbose, 'V', "Installing new console certificate.");
                CCertificateStore store(low);
                // Reading the old certificate must come before the new one is set, as it could not
                // be fetched afterwards.
                try {
                    previousConsole = store.GetConsoleCertificate();
                } catch (const pk::CInvalidOperationException&) {
                    // No console certificate yet: nothing was replaced.
                }
                store.SetConsoleCertificate(pk::CConvert::ToBase64String(answer->latestServiceCertificate));
                // The request object is reused if this server is asked again, so it has to name
                // the certificate now installed.
                request.serviceCertificateThumbprint = ThumbprintBytes(latest);
            }
        }

        processed = CAttachmenProcessor(stores, telemetry).ProcessAttachments(answer->attachments, previousConsole);
        // For the same reason a repeated request acknowledges the attachments just handled and not
        // those of the previous check-in.
        request.acknowledgedAttachments = processed;

        // Determined afresh for each answer, since the state can have changed since the request
        // was prepared.
        const CertificateState state = CAgentCertification::GetCertificationState(low);
        if (state == CertificateState::LocalUpdate && !changeSubmitted) {
            CAgentCertification::SubmitCertificateChange(client, telemetry, low);
            ak::web::CJwtClient::ClearTokenCache(high);
            // Dropping the answer makes the loop ask the same server again after the certificate
            // change was reported. The flag limits this to one extra round: if the state is still
            // LocalUpdate next time, neither branch applies, the new answer is kept and the loop
            // ends.
            answer.reset();
            changeSubmitted = true;
        } else if (state == CertificateState::RequiresRecertification && !pendingApplied) {
            // The result is not used: a recertification that returns false leaves the check-in
            // successful, and the state check of a later check-in can start it again.
            CAgentCertification::RecertifyAgent(client, telemetry, low);
        }
    }

    if (!processed.empty()) {
        std::string text;
        // Produces the form ReadProcessedAttachments splits, such as "id1|id2", with no bar at
        // either end.
        for (const auto& id : processed) text += (text.empty() ? "" : "|") + id.ToString('D');
        high.SetValue(s_processedAttachmentsKey, text);
    } else {
        high.DeleteValue(s_processedAttachmentsKey);
    }

    if (!answer) {
        // The reasons collected per server go into the telemetry event; the exception carries only
        // a fixed text.
        std::string failure = "Checkin failed";
        if (!errors.empty()) failure += ": " + errors;
        ak::diagnostics::AddCheckInFailureEvent(failure, telemetry);
        AGENT_CHECKIN_TRACE(Error, 'E', "Unable to check in with any hosts.");
        throw pk::CInvalidOperationException("All attempts at check in failed.", "CheckIn", __FILE__, __LINE__);
    }

    CCheckInResult result;
    // Must be taken before SetPolicyData stores the new policy, or old and new could not be told
    // apart.
    PolicyIdentity old;
    if (ak::policy::CPolicyStore::HasPolicy())
        old = IdentityOf(ak::policy::CPolicyStore::GetPolicy()->policyInformation);

    bool skipPolicy = false;
    if (!answer->credentials.empty()) {
        const pk::crypto::CCertificate agentCertificate = CCertificateStore(low).GetAgentCertificate();
        // Without certificate data the credentials cannot be decrypted, so the policy that came
        // with them is held back too. Neither serial number is updated then, and the next request
        // reports the old ones.
        if (agentCertificate.GetRawData().empty()) {
            AGENT_CHECKIN_TRACE(Error, 'E', "Agent certificate is empty when trying to decrypt credentials");
            skipPolicy = true;
        } else {
            // All or nothing: a credential that does not decrypt leaves the store as it was.
            ak::CCredentialStore::Replace(DecryptCredentials(answer->credentials, agentCertificate), high);
            // Saved only after Replace has returned. If decrypting or replacing throws, the old
            // serial number stays and is reported again next time.
            high.SetValue(s_credentialSerialNumberKey, std::to_string(answer->credentialsSerialNumber));
            result.changes |= CCheckInResult::CredentialsReplaced;
        }
    }

    // SetPolicyData stands last in the condition because it has an effect: it runs only when a
    // policy was sent and the credentials did not hold it back.
    if (!answer->latestPolicy.empty() && !skipPolicy && ak::policy::CPolicyStore::SetPolicyData(answer->latestPolicy)) {
        const ak::policy::CPolicy committed{ak::policy::CPolicy::CKey()};
        const PolicyIdentity now = IdentityOf(committed.policyInformation);
        // One difference is enough: the same name and GUID with version 3 becoming 4 counts as a
        // change.
        if (now.ver != old.ver || now.version != old.version || now.name != old.name) {
            telemetry.Add(ak::diagnostics::CAppInsightsEvent(
                "qvagentupdater policy change", "Policy Name (old)", old.name, "Policy Name (new)", now.name,
                "Policy GUID (old)", old.version.ToString('D'), "Policy GUID (new)", now.version.ToString('D'),
                "Policy Version (old)", std::to_string(old.ver), "Policy Version (new)", std::to_string(now.ver)));
            ak::policy::CPolicyStore::ClearPolicyCache();
            // Kept for GetServerList, which falls back on it when the policy offers no servers.
            high.SetValue(
                s_cachedConnectionSettingsKey,
                pk::CConvert::ToBase64String(ak::policy::CPolicyStore::GetContainerPartBytes("agentSettings.xml")));
            high.SetValue(s_policyAssignmentSerialNumberKey, std::to_string(answer->policyAssignmentSerialNumber));
            result.changes |= CCheckInResult::PolicyChanged;
        }
    }

    // Reached also when credentials and policy were skipped for want of an agent certificate, but
    // not when a step above threw; the earlier time then remains.
    low.SetValue(ak::ConfigurationNames::lastSuccessfulCheckIn, pk::CUtcDateTime::Now().ToDotNetRoundTripString());
    // Only passed on: acting on the console's uninstall request is left to the caller.
    result.uninstall = answer->uninstall;
    AGENT_CHECKIN_TRACE(Trace, 'T', "Leave CheckIn");
    return result;
}

}  // namespace ak::checkin
