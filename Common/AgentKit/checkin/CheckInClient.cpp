/*
 * Calls the console's agent support service over HTTP and turns its JSON replies into plain
 * records. A call first goes through Connect, which fetches the bearer token and makes the web
 * client when they are not there yet, then builds its URL from the relying party and the agent
 * environment and sends a JSON body with the token. Replies go through the Read helpers, which
 * check a member's JSON kind before they convert it, so a malformed reply ends in an exception and
 * not in a half-filled record. CheckIn passes failures on unchanged, while the two certificate
 * calls reword HTTP failures. Building a check-in request also writes the machine's addresses to
 * the low store.
 */
#include "Common/AgentKit/checkin/CheckInClient.h"

#include <exception>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/web/JwtClient.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "Common/PlatformKit/environment/Environment.h"
#include "Common/PlatformKit/web/WebClient.h"
#include "Frameworks/Foundation/URLLoading.h"

// The level is tested before the arguments are evaluated, so formatting and URL redaction in a
// trace call cost nothing while that level is off.
#define CHECKIN_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace ak::checkin {

namespace {

constexpr const char* kScope = "agent_support";
// CallUrl fills the two placeholders by position, the console id first and the agent id second; a
// new path has to keep that order and number.
constexpr const char* kSynchronizePath = "/v3.0/agentsupport/state/%s/%s/synchronize";
constexpr const char* kUpdatePath = "/v3.0/agentsupport/state/%s/%s/certificate/update";
constexpr const char* kRequestPath = "/v3.0/agentsupport/state/%s/%s/certificate/request";

using pk::CJsonValue;
using ValueType = pk::CJsonValue::ValueType;

// Our lines show URLs as the web layer does: every query value is "<redacted>".
std::string ClientUrlText(const pk::CUrl& url) { return ns::redactedURLText(url.ToString()); }

// The token is set on the request and not on the web client, so a new kind of call has to add it
// itself.
void AddToken(pk::web::CWebRequest& request, const std::string& token) {
    request.SetHeaderValue("Authorization", pk::CString::Format("Bearer %s", token));
}

// Being noreturn, it lets the readers convert right after their check. The place recorded is this
// helper and not the reader, so the member name in the text is what identifies the bad value.
[[noreturn]] void WrongKind(const char* name, const char* kind) {
    throw pk::CJsonException(std::string("Member '") + name + "' is not " + kind, __func__, __FILE__, __LINE__);
}

// A number the parser kept as a double is refused even if its value is whole; nothing is rounded.
uint64_t ReadUnsigned(const CJsonValue& value, const char* name) {
    if (value.type() != ValueType::Number || value.number_kind() == CJsonValue::NumberKind::Double)
        WrongKind(name, "an unsigned integer");
    // A negative number arrives as Int64 and as_uint64 gives its bit pattern, so -1 would pass as
    // 18446744073709551615. Casting back to signed brings the sign out again.
    if (value.number_kind() == CJsonValue::NumberKind::Int64 && static_cast<int64_t>(value.as_uint64()) < 0)
        WrongKind(name, "an unsigned integer");
    return value.as_uint64();
}

// Signed counterpart of ReadUnsigned, used for the attachment type, where the range is judged
// afterwards by ToAttachmentType.
int64_t ReadInteger(const CJsonValue& value, const char* name) {
    if (value.type() != ValueType::Number || value.number_kind() == CJsonValue::NumberKind::Double)
        WrongKind(name, "an integer");
    // Without the clamp below, 9223372036854775808 would turn negative in the cast. As INT64_MAX
    // it stays a large number, and the later range check refuses it with a sensible value in the
    // message.
    const uint64_t pattern = value.as_uint64();
    // Beyond the signed range is out of range as much as any other large number.
    if (value.number_kind() == CJsonValue::NumberKind::UInt64 && pattern > uint64_t(INT64_MAX)) return INT64_MAX;
    return static_cast<int64_t>(pattern);
}

bool ReadBool(const CJsonValue& value, const char* name) {
    if (value.type() != ValueType::Boolean) WrongKind(name, "a boolean");
    return value.as_bool();
}

std::string ReadString(const CJsonValue& value, const char* name) {
    if (value.type() != ValueType::String) WrongKind(name, "a string");
    return value.as_string();
}

// The kind is checked before the encoding: a number here gives CJsonException, while a string that
// is not Base64 gives CArgumentException carrying the member's name.
std::vector<uint8_t> ReadBase64(const CJsonValue& value, const char* name) {
    auto bytes = pk::CConvert::FromBase64StringStrict(ReadString(value, name));
    if (!bytes)
        throw pk::CArgumentException(name, "The input is not a valid Base-64 string", __func__, __FILE__, __LINE__);
    return std::move(*bytes);
}

pk::CGuid ReadGuid(const CJsonValue& value, const char* name) { return pk::CGuid(ReadString(value, name)); }

pk::CJsonArray ReadArray(const CJsonValue& value, const char* name) {
    if (value.type() != ValueType::Array) WrongKind(name, "an array");
    return value.as_array();
}

pk::CJsonObject ReadObject(const CJsonValue& value, const char* name) {
    if (value.type() != ValueType::Object) WrongKind(name, "an object");
    return value.as_object();
}

// The four members are required. The type is read first, and a number outside the enumeration
// throws out of the reading of the whole reply, so one attachment of type 6 also costs the other
// attachments and the policy that came with it.
CAttachment ReadAttachment(const pk::CJsonObject& object) {
    CAttachment attachment;
    attachment.attachmentType = ToAttachmentType(ReadInteger(object.at("attachmentType"), "attachmentType"));
    attachment.created = pk::CUtcDateTime::FromRoundTripString(ReadString(object.at("created"), "created"));
    attachment.id = ReadGuid(object.at("id"), "id");
    attachment.data = ReadBase64(object.at("data"), "data");
    return attachment;
}

// Only the Base64 layer is removed here. Key, user name and password stay encrypted in the record,
// and decrypting them is left to the caller.
CEncryptedCredentials ReadCredentials(const pk::CJsonObject& object) {
    CEncryptedCredentials credentials;
    credentials.encryptedKey = ReadBase64(object.at("encryptedKey"), "encryptedKey");
    credentials.encryptedUserName = ReadBase64(object.at("encryptedUserName"), "encryptedUserName");
    credentials.userNameIV = ReadBase64(object.at("userNameIV"), "userNameIV");
    credentials.encryptedPassword = ReadBase64(object.at("encryptedPassword"), "encryptedPassword");
    credentials.passwordIV = ReadBase64(object.at("passwordIV"), "passwordIV");
    credentials.entityId = ReadString(object.at("entityId"), "entityId");
    return credentials;
}

// More than a pure builder: besides the JSON body it writes the addresses to the given store.
pk::CJsonObject CreateSynchronizeBody(const CCheckInRequestData& data, const std::string& agentVersion,
                                      pk::CConfigurationStore& store) {
    const pk::CEnvironment environment;
    pk::CJsonObject body;
    body.Add("reportOnly", data.reportOnly);
    body.Add("policyAssignmentSerialNumber", data.policyAssignmentSerialNumber);
    body.Add("credentialsSerialNumber", data.credentialsSerialNumber);
    // Empty lists and unset optionals are left out of the body instead of being sent as empty
    // members; the same holds for the policy id, policy version and capability versions below.
    if (!data.acknowledgedAttachments.empty()) {
        pk::CJsonArray acknowledged;
        for (const auto& id : data.acknowledgedAttachments) acknowledged.Add(id.ToString('D'));
        body.Add("acknowledgedAttachments", acknowledged);
    }
    body.Add("engineStatus", pk::CConvert::ToBase64String(data.engineStatus));
    const std::string hostName = environment.GetHostName();
    const std::string fqdn = environment.GetFqdn();
    const std::string netbiosDomain = environment.GetNetbiosDomain();
    body.Add("dnsDomain", environment.GetDnsDomain());
    // A machine without a full name still reports a usable one: its host name stands in.
    body.Add("fqdn", fqdn.empty() ? hostName : fqdn);
    body.Add("hostName", hostName);
    // Without a NetBIOS domain a single space is sent, so the member is present and not empty.
    body.Add("netBiosDomain", netbiosDomain.empty() ? std::string(" ") : netbiosDomain);
    body.Add("agentVersion", agentVersion);
    body.Add("hostPlatformInfo", environment.GetPlatformInfo().ToJson());
    // Id and version are tested separately, so one can be sent without the other; callers that
    // mean a running policy have to set both.
    if (data.runningPolicyId) body.Add("runningPolicyId", data.runningPolicyId->ToString('D'));
    if (data.runningPolicyVersion) body.Add("runningPolicyVersion", *data.runningPolicyVersion);
    if (!data.capabilityVersions.empty()) {
        pk::CJsonArray versions;
        for (const auto& version : data.capabilityVersions) {
            pk::CJsonObject entry;
            entry.Add("type", version.type);
            entry.Add("name", version.versionName);
            entry.Add("id", version.versionId.ToString('D'));
            entry.Add("version", version.version);
            versions.Add(entry);
        }
        body.Add("capabilityVersions", versions);
    }
    body.Add("serviceCertificateThumbprint", pk::CConvert::ToBase64String(data.serviceCertificateThumbprint));

    // The last known addresses are kept whether or not they are sent.
    const pk::CNetworkInterfaceDetails details = environment.GetDefaultNetworkInterfaceDetails();
    // Without an IPv4 address on the default interface both stay empty: the body gets neither
    // member, and the SetValue calls below pass empty text to the store. An IPv4 interface with no
    // hardware address sends an empty macAddress.
    std::string ipAddress, macAddress;
    if (details.ipAddress && details.ipAddress->GetFamily() == pk::net::CIPAddress::Family::IPv4) {
        ipAddress = details.ipAddress->ToString();
        macAddress = details.macAddress ? *details.macAddress : std::string();
        body.Add("ipAddress", ipAddress);
        body.Add("macAddress", macAddress);
    }
    store.SetValue("lastKnownIPAddress", ipAddress);
    store.SetValue("lastKnownMacAddress", macAddress);
    return body;
}

}  // namespace

// The upper bound is the enumerator with the highest value, so a type added behind it needs the
// bound moved too. Zero passes and gives Invalid. The parameter and function names in the
// exception are fixed texts that the reply fuzzer compares, so they must change together.
AttachmentType ToAttachmentType(int64_t value) {
    if (value < 0 || value > int64_t(AttachmentType::AgentCertificateUpdate))
        throw pk::CArgumentOutOfRangeException("\"value\"", std::to_string(value), "", "ToAttachmentType", __FILE__,
                                               __LINE__);
    return static_cast<AttachmentType>(value);
}

CCheckInRequestData::CCheckInRequestData(uint64_t policyAssignmentSerialNumber, uint64_t credentialsSerialNumber,
                                         std::vector<pk::CGuid> acknowledgedAttachments,
                                         std::vector<uint8_t> engineStatus, std::optional<pk::CGuid> runningPolicyId,
                                         std::optional<uint64_t> runningPolicyVersion,
                                         std::vector<uint8_t> serviceCertificateThumbprint,
                                         std::vector<ak::policy::CCapabilityVersion> capabilityVersions,
                                         bool reportOnly)
    : policyAssignmentSerialNumber(policyAssignmentSerialNumber),
      credentialsSerialNumber(credentialsSerialNumber),
      acknowledgedAttachments(std::move(acknowledgedAttachments)),
      engineStatus(std::move(engineStatus)),
      runningPolicyId(runningPolicyId),
      runningPolicyVersion(runningPolicyVersion),
      serviceCertificateThumbprint(std::move(serviceCertificateThumbprint)),
      capabilityVersions(std::move(capabilityVersions)),
      reportOnly(reportOnly) {}

// Leaves the request as an agent without a policy would send it: serial 0 and no running policy.
// The credentials serial and the attachments to acknowledge are kept.
void CCheckInRequestData::ClearPolicyData() {
    policyAssignmentSerialNumber = 0;
    runningPolicyId.reset();
    runningPolicyVersion.reset();
}

namespace detail {

// The two serial numbers and the uninstall flag are required; the other members may be absent and
// then stay empty. The record is returned only when the whole reply has been read, so a caller
// never acts on part of one.
CCheckInResponseData ReadCheckInResponse(const pk::CJsonObject& reply) {
    CCheckInResponseData data;
    if (const auto found = reply.find("attachments"); found.first) {
        const pk::CJsonArray list = ReadArray(found.second, "attachments");
        // Entries keep the reply's order, duplicates included; sorting and skipping are up to the
        // caller.
        for (size_t i = 0; i < list.Size(); ++i)
            data.attachments.push_back(ReadAttachment(ReadObject(list.at(i), "attachments")));
    }
    if (const auto found = reply.find("credentials"); found.first) {
        const pk::CJsonArray list = ReadArray(found.second, "credentials");
        for (size_t i = 0; i < list.Size(); ++i)
            data.credentials.push_back(ReadCredentials(ReadObject(list.at(i), "credentials")));
    }
    data.credentialsSerialNumber = ReadUnsigned(reply.at("credentialsSerialNumber"), "credentialsSerialNumber");
    if (const auto found = reply.find("latestPolicy"); found.first)
        data.latestPolicy = ReadBase64(found.second, "latestPolicy");
    if (const auto found = reply.find("latestServiceCertificate"); found.first)
        data.latestServiceCertificate = ReadBase64(found.second, "latestServiceCertificate");
    data.policyAssignmentSerialNumber =
        ReadUnsigned(reply.at("policyAssignmentSerialNumber"), "policyAssignmentSerialNumber");
    data.uninstall = ReadBool(reply.at("uninstall"), "uninstall");
    return data;
}

// Both members are optional, so an empty object reads without error into two empty vectors. The
// caller has to look at issuedCertificate before using it.
CIssueCertificateResponse ReadIssueCertificateResponse(const pk::CJsonObject& reply) {
    CIssueCertificateResponse response;
    if (const auto found = reply.find("certificateChain"); found.first)
        response.certificateChain = ReadBase64(found.second, "certificateChain");
    if (const auto found = reply.find("issuedCertificate"); found.first)
        response.issuedCertificate = ReadBase64(found.second, "issuedCertificate");
    return response;
}

}  // namespace detail

CCheckInClient::CCheckInClient(ak::policy::CRelyingParty relyingParty, pk::CConfigurationStores stores)
    : m_relyingParty(std::move(relyingParty)), m_stores(stores) {}

// Defined here because the header only declares CWebClient, and unique_ptr needs the complete type
// to delete it.
CCheckInClient::~CCheckInClient() = default;

// Safe to repeat: what exists is kept. If the token request throws, m_token stays empty and the
// next call asks again. A token once obtained is not renewed, so going on after a 401 takes a new
// client.
void CCheckInClient::Connect() {
    if (m_token.empty()) m_token = ak::web::CJwtClient::RequestToken(m_relyingParty.stsUri, kScope, m_stores.High());
    if (!m_webClient) m_webClient = std::make_unique<pk::web::CWebClient>();
}

// The environment is asked anew on each call, so a changed console or agent id shows in the next
// URL. The console id goes in as 'N' and not in the 'D' form used in the bodies.
pk::CUrl CCheckInClient::CallUrl(const char* format) const {
    const auto environment = ak::CAgentEnvironment::GetDefault();
    pk::CUrl url(m_relyingParty.rpUri);
    url.AppendPath(pk::CString::Format(format, environment->GetConsoleId().ToString('N'), environment->agentId));
    return url;
}

CCheckInResponseData CCheckInClient::CheckIn(const CCheckInRequestData& data, const std::string& agentVersion) {
    CHECKIN_TRACE(Trace, 'T', "Enter CheckIn");
    Connect();
    pk::web::CWebRequest request(pk::web::HTTPVerb::POST, CallUrl(kSynchronizePath));
    AddToken(request, m_token);
    // The addresses are stored while the body is built, before sending, so they are kept even if
    // the request then fails.
    request.SetBodyFromJson(CreateSynchronizeBody(data, agentVersion, m_stores.Low()));
    const pk::web::CWebResponse response = m_webClient->SendRequest(request);
    CCheckInResponseData reply = detail::ReadCheckInResponse(response.GetResponseBodyAsJson());
    CHECKIN_TRACE(Trace, 'T', "Leave CheckIn");
    return reply;
}

// Success is simply that SendRequest returns; the reply's body is not read. Failures of Connect
// lie outside the try block and reach the caller in their own form.
void CCheckInClient::UpdateCertificate(const pk::CGuid& certificationId, const pk::crypto::CCertificate& certificate) {
    CHECKIN_TRACE(Trace, 'T', "Enter UpdateCertificate");
    Connect();
    const pk::CUrl url = CallUrl(kUpdatePath);
    pk::web::CWebRequest request(pk::web::HTTPVerb::PUT, url);
    AddToken(request, m_token);
    pk::CJsonObject body;
    body.Add("recertificationId", certificationId.ToString('D'));
    body.Add("certificate", pk::CConvert::ToBase64String(certificate.GetRawData()));
    request.SetBodyFromJson(body);
    try {
        m_webClient->SendRequest(request);
    } catch (const pk::CRestHttpException& e) {
        // The URL is redacted in the trace and in the exception alike, since both texts may end up
        // in logs.
        CHECKIN_TRACE(Verbose, 'V', "Unable to check in to '%s': %s", ClientUrlText(url), e.GetExceptionMessage());
        throw pk::CInvalidOperationException(
            pk::CString::Format("Unable to check in to '%s'. Error: %s", ClientUrlText(url), e.GetErrorMessage()),
            "UpdateCertificate", __FILE__, __LINE__);
    }
    CHECKIN_TRACE(Trace, 'T', "Leave UpdateCertificate");
}

CIssueCertificateResponse CCheckInClient::Recertifiy(const std::vector<uint8_t>& certificationRequest) {
    CHECKIN_TRACE(Trace, 'T', "Enter Recertifiy");
    Connect();
    const pk::CUrl url = CallUrl(kRequestPath);
    pk::web::CWebRequest request(pk::web::HTTPVerb::POST, url);
    AddToken(request, m_token);
    pk::CJsonObject body;
    body.Add("certificationRequest", pk::CConvert::ToBase64String(certificationRequest));
    request.SetBodyFromJson(body);
    // Declared outside the try block so that the reply is read after it: only HTTP failures of
    // sending are reworded, and a malformed reply keeps the reader's own exception.
    pk::web::CWebResponse response;
    try {
        response = m_webClient->SendRequest(request);
    } catch (const pk::CRestHttpException& e) {
        CHECKIN_TRACE(Verbose, 'V', "Unable to recertify with '%s': %s", ClientUrlText(url), e.GetExceptionMessage());
        throw pk::CInvalidOperationException(
            pk::CString::Format("Unable to recertify with '%s'. Error: %s", ClientUrlText(url), e.GetErrorMessage()),
            "Recertifiy", __FILE__, __LINE__);
    }
    CIssueCertificateResponse reply = detail::ReadIssueCertificateResponse(response.GetResponseBodyAsJson());
    CHECKIN_TRACE(Trace, 'T', "Leave Recertifiy");
    return reply;
}

}  // namespace ak::checkin
