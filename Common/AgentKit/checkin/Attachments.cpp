/*
 * Applies the attachments that arrive with a check-in and remembers which ones are done.
 * ProcessAttachments sorts them by creation time, passes over ids already in CAttachmentHistory,
 * hands the others to a handler chosen by type and returns the ids to acknowledge. The history
 * lives in the high-integrity store and is saved after each added id, while the agent certificate
 * slots are reached through the low-integrity store. A certificate-control message must verify
 * against the current or the previous console certificate before its entries are read and applied.
 */
#include "Common/AgentKit/checkin/Attachments.h"

#include <algorithm>
#include <numeric>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/checkin/AgentCertification.h"
#include "Common/AgentKit/checkin/CertificateControlMessage.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/crypto/CmsMessage.h"
#include "Common/PlatformKit/update/CertificateConfiguration.h"

// The trace arguments are evaluated only when the level is on. It expands to a bare if, so it must
// not stand directly before an else.
#define ATTACHMENT_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace ak::checkin {

namespace {

constexpr const char* s_attachmentHistoryName = "AttachmentHistory95";
constexpr const char* s_attachmentHistoryNameV81 = "AttachmentHistory81";

pk::CUtcDateTime AsUtc(const pk::CUtcDateTime& value) { return value.IsUtc() ? value : value.ToUTC(); }

// Times of the same kind are compared by their ticks as they stand; only a mixed pair is
// converted. For instance 11:00 local, two hours ahead of UTC, is 09:00 UTC and so comes before
// 10:00 UTC.
bool CreatedBefore(const pk::CUtcDateTime& a, const pk::CUtcDateTime& b) {
    if (a.IsUtc() == b.IsUtc()) return a.GetTicks() < b.GetTicks();
    return AsUtc(a).GetTicks() < AsUtc(b).GetTicks();
}

void TraceSigner(const pk::crypto::CCertificate& certificate) {
    if (!pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose)) return;
    std::string names;
    for (const auto& name : certificate.GetSubjectAlternateNames()) names += (names.empty() ? "" : ",") + name;
    const std::vector<uint8_t> keyIdentifier = certificate.GetSubjectKeyIdentifier();
    pk::CTrace::Trace('V', __FILE__, __LINE__,
                      "issuer: %s\nissuer name: %s\nsubject alternate names: %s\nsubject key identifier: %s",
                      certificate.GetIssuer(), certificate.GetIssuerName(), names,
                      pk::CConvert::ToHexString(keyIdentifier.data(), keyIdentifier.size()));
}

bool VerifiedBy(const std::vector<uint8_t>& body, const pk::crypto::CCertificate& signer,
                std::vector<uint8_t>& content) {
    TraceSigner(signer);
    return pk::crypto::CCmsMessage::TryVerifyMessage(body.data(), body.size(), signer, content);
}

}  // namespace

std::string AttachmentTypeToString(AttachmentType type) {
    switch (type) {
        case AttachmentType::Invalid:
            return "Invalid";
        case AttachmentType::RegistrationResponse:
            return "RegistrationResponse";
        case AttachmentType::RecertificationResponse:
            return "RecertificationResponse";
        case AttachmentType::CertificateControl:
            return "CertificateControl";
        case AttachmentType::AgentRecertificationRequest:
            return "AgentRecertificationRequest";
        case AttachmentType::AgentCertificateUpdate:
            return "AgentCertificateUpdate";
    }
    return "Value Unknown";
}

// Load appends to m_ids without clearing it, so it counts on the list being empty as it is here.
CAttachmentHistory::CAttachmentHistory(pk::CConfigurationStore& store) : m_store(store) { Load(); }

void CAttachmentHistory::Load() {
    auto& store = m_store;
    if (!store.ValueExists(s_attachmentHistoryName)) {
        Load81();
        return;
    }
    const std::string text = store.GetValue(s_attachmentHistoryName);
    size_t start = 0;
    // Save ends each id with '+', so two ids make 74 characters: the pieces start at 0 and 37,
    // then start is 74 and the loop ends without an empty piece. A last id without its '+' is read
    // as well.
    while (start < text.size()) {
        const size_t plus = text.find('+', start);
        const size_t end = plus == std::string::npos ? text.size() : plus;
        m_ids.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

void CAttachmentHistory::Load81() {
    auto& store = m_store;
    if (!store.ValueExists(s_attachmentHistoryNameV81)) return;
    const std::string bytes = store.GetValue(s_attachmentHistoryNameV81);
    // The old format is raw 16-byte ids back to back. A shorter remainder is ignored: 40 bytes
    // give the ids at 0 and 16, and at 32 the test 48 <= 40 fails.
    for (size_t at = 0; at + 16 <= bytes.size(); at += 16) {
        pk::CGuid::Bytes id;
        std::copy(bytes.begin() + at, bytes.begin() + at + 16, id.begin());
        m_ids.emplace_back(id);
    }
    // The new value is written before the old one is deleted; if the write throws, the old value
    // is still there for the next load to convert.
    Save();
    store.DeleteValue(s_attachmentHistoryNameV81);
}

void CAttachmentHistory::AddId(const pk::CGuid& id) {
    m_ids.insert(m_ids.begin(), id);
    // The oldest ids are at the back and drop out first: a 257th entry pushes out the last one. An
    // id forgotten this way would be applied again if it were sent again.
    if (m_ids.size() > s_maxEntries) m_ids.resize(s_maxEntries);
    Save();
}

void CAttachmentHistory::Save() const {
    std::string text;
    text.reserve(m_ids.size() * 37);
    for (const auto& id : m_ids) text += id.ToString('D') + "+";
    m_store.SetValue(s_attachmentHistoryName, text);
}

bool CAttachmentHistory::Contains(const pk::CGuid& id) const {
    return std::find(m_ids.begin(), m_ids.end(), id) != m_ids.end();
}

std::vector<pk::CGuid> CAttachmenProcessor::ProcessAttachments(
    const std::vector<CAttachment>& attachments, const pk::crypto::CCertificate& previousConsoleCertificate) const {
    ATTACHMENT_TRACE(Trace, 'T', "Enter ProcessAttachments");
    std::vector<pk::CGuid> processed;
    if (attachments.empty()) return processed;
    CAttachmentHistory history(m_stores.High());
    // The input is const, so indices are sorted in its place. The stable sort keeps the received
    // order for equal times: created at 30, 10, 10 gives the order 1, 2, 0.
    std::vector<size_t> order(attachments.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return CreatedBefore(attachments[a].created, attachments[b].created); });
    for (const size_t index : order) {
        const CAttachment& attachment = attachments[index];
        const std::string id = attachment.id.ToString('D');
        // An id from the history is acknowledged again without being applied. An id that comes
        // twice in one batch also ends here the second time if the first was recorded, and then
        // appears twice in the result.
        if (history.Contains(attachment.id)) {
            ATTACHMENT_TRACE(Verbose, 'V', "Skipping attachment that has already been processed '%s'", id);
            processed.push_back(attachment.id);
            continue;
        }
        switch (attachment.attachmentType) {
            case AttachmentType::RegistrationResponse:
                ATTACHMENT_TRACE(Verbose, 'V', "Processing registration response attachment '%s'", id);
                // The handler returns nothing, so a response it turns down is recorded and
                // acknowledged like an applied one. If it throws, the id is not recorded and the
                // run ends; attachments recorded before it are acknowledged from the history when
                // they come again.
                ProcessRegistrationResponse(attachment.data);
                history.AddId(attachment.id);
                processed.push_back(attachment.id);
                break;
            case AttachmentType::RecertificationResponse:
                ATTACHMENT_TRACE(Verbose, 'V', "Processing recertification response attachment '%s'", id);
                ProcessRecertificationResponse(attachment.data);
                history.AddId(attachment.id);
                processed.push_back(attachment.id);
                break;
            case AttachmentType::CertificateControl:
                ATTACHMENT_TRACE(Verbose, 'V', "Processing certificate control attachment '%s'", id);
                // False leaves the id out of both the history and the answer, so the message can
                // still be handled at a later check-in.
                if (ProcessCertificateControl(attachment.data, previousConsoleCertificate)) {
                    history.AddId(attachment.id);
                    processed.push_back(attachment.id);
                }
                break;
            default:
                ATTACHMENT_TRACE(Warning, 'W', "Processing invalid attachment '%s'. Type '%s' is not supported.", id,
                                 AttachmentTypeToString(attachment.attachmentType));
                break;
        }
    }
    ATTACHMENT_TRACE(Trace, 'T', "Leave ProcessAttachments");
    return processed;
}

void CAttachmenProcessor::ProcessRegistrationResponse(const std::vector<uint8_t>& body) const {
    if (ak::CAgentEnvironment::GetDefault()->GetRegistrationMode() != ak::RegistrationMode(2)) {
        ATTACHMENT_TRACE(Warning, 'W', "Cannot process a registration attachment when not in provisional mode.");
        return;
    }
    pk::crypto::CCertificateStore store(m_stores.Low());
    const auto pending = store.GetCertificate(pk::crypto::CertificateAgentPending);
    if (!pending || pending->GetRawData().empty()) {
        ATTACHMENT_TRACE(Warning, 'W',
                         "Cannot process a registration attachment when not submitted a certificate request.");
        return;
    }
    // The body is raw bytes and is handed over as Base64 text. Here the new certificate is set and
    // committed at once; the recertification handler below stops after setting it.
    store.SetNewAgentCertificate(pk::CConvert::ToBase64String(body));
    store.CommitPendingAgentCertificate();
}

void CAttachmenProcessor::ProcessRecertificationResponse(const std::vector<uint8_t>& body) const {
    // A response that arrives in another state is dropped without a trace message, and the caller
    // still acknowledges it.
    if (CAgentCertification::GetCertificationState(m_stores.Low()) != CertificateState::RequestPending) return;
    pk::crypto::CCertificateStore(m_stores.Low()).SetNewAgentCertificate(pk::CConvert::ToBase64String(body));
    // The state is read again after the certificate is stored, so the event carries the state that
    // resulted.
    m_telemetry.Add(ak::diagnostics::CAppInsightsEvent(
        "qvagentupdater checkin", "recertify", "received new certificate", "state",
        CertificateStateExt::ToString(CAgentCertification::GetCertificationState(m_stores.Low()))));
}

bool CAttachmenProcessor::ProcessCertificateControl(const std::vector<uint8_t>& body,
                                                    const pk::crypto::CCertificate& previousConsoleCertificate) const {
    ATTACHMENT_TRACE(Trace, 'T', "Enter ProcessCertificateControl");
    pk::crypto::CCertificate console;
    // The missing certificate is recognised by the exact text of the exception, so the comparison
    // must change together with that text; otherwise the wait becomes a failure that ends the run.
    try {
        console = ak::CAgentEnvironment::GetDefault()->GetConsoleCertificate();
    } catch (const pk::CInvalidOperationException& e) {
        // Only the store's answer that it holds none waits for a later check-in; other failures propagate.
        if (e.GetErrorMessage() != "Empty console certificate.") throw;
        ATTACHMENT_TRACE(Warning, 'W',
                         "Received a certificate control message but console certificate is missing. Attachment "
                         "will be ignored until a console certificate is available.");
        return false;
    }
    std::vector<uint8_t> content;
    // The previous certificate is tried only when there is one and the current one fails, so a
    // message signed before the console certificate was replaced is still accepted.
    const bool verified = VerifiedBy(body, console, content) || (!previousConsoleCertificate.GetRawData().empty() &&
                                                                 VerifiedBy(body, previousConsoleCertificate, content));
    if (!verified) {
        ATTACHMENT_TRACE(Warning, 'W',
                         "Received a CertificateControl message that was not signed by the expected console. The "
                         "message has been ignored.");
        return true;
    }
    std::vector<CCertificateControlEntry> entries;
    try {
        // The whole message is parsed before the first entry is applied, so a message that throws
        // here changes no certificates. One cut short by a bad entry length does not throw, and
        // the entries before that point are applied.
        entries = CCertificateControlMessage(std::move(content)).GetCertificateControlEntries();
    } catch (const std::exception& e) {
        ATTACHMENT_TRACE(Warning, 'W', "Error reading certificate control message, the message has been ignored: '%s'",
                         e.what());
        return true;
    }
    ATTACHMENT_TRACE(Info, 'I', "Found '%lu' certificate control entries.", static_cast<unsigned long>(entries.size()));
    // Entries take effect in message order. An exception from one of them leaves the earlier ones
    // applied and the id unrecorded, so a repeated message starts again from its first entry.
    for (const auto& entry : entries) {
        switch (entry.GetOperation()) {
            case CertificateControlOperation::Add:
                ATTACHMENT_TRACE(Info, 'I', "CertificateControl --> Add.");
                pk::update::CCertificateConfiguration::AddCertificate(entry.GetCertificate(), entry.GetStoreName());
                break;
            case CertificateControlOperation::Delete:
                ATTACHMENT_TRACE(Info, 'I', "CertificateControl --> Delete.");
                pk::update::CCertificateConfiguration::DeleteCertificate(entry.GetCertificateThumbprint(),
                                                                         entry.GetStoreName());
                break;
            case CertificateControlOperation::DoNotTrust:
                ATTACHMENT_TRACE(Info, 'I', "CertificateControl --> DoNotTrust.");
                pk::update::CCertificateConfiguration::DoNotTrustCertificate(entry.GetCertificateThumbprint(),
                                                                             entry.GetStoreName());
                break;
            // An entry without an operation field arrives here as 0; it is passed over and the
            // remaining entries are still applied.
            default:
                ATTACHMENT_TRACE(Warning, 'W', "CertificateControle unsupported operator (%d).",
                                 static_cast<int>(entry.GetOperation()));
                break;
        }
    }
    ATTACHMENT_TRACE(Trace, 'T', "Leave ProcessCertificateControl");
    return true;
}

}  // namespace ak::checkin
