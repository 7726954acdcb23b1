/*
 * Turns the MQTT settings of a policy, or of an override file, into the values used for one agent.
 * The policy constructor picks the source and gathers the ids, then delegates to the second
 * constructor, which fills the placeholders in the client id and topics, lower-cases the message
 * formats and sorts the subscriptions. The source settings stay unexpanded in their own member
 * beside the results.
 */
#include "Common/AgentKit/mqtt/ExpandedSettings.h"

#include <algorithm>
#include <cctype>

#include "Common/AgentKit/QaOverride.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace ak::mqtt {

namespace {

// Changes only the ASCII letters a to z, whatever the locale: "ab12" becomes "AB12", and the bytes
// of other characters stay as they are.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Holds the values in their final case; Fill inserts them unchanged.
struct Placeholders {
    std::string tenantId, agentId, policyId;

    // The replacements run one after another, each on the result before it, so a tenant value that
    // contains "[agentid]" is filled in turn. Matching is ordinal: "[TenantId]" is left as it
    // stands.
    std::string Fill(const std::string& text) const {
        std::string result = pk::CString::Replace(text, "[tenantid]", tenantId, pk::StringComparison::Ordinal);
        result = pk::CString::Replace(result, "[agentid]", agentId, pk::StringComparison::Ordinal);
        return pk::CString::Replace(result, "[policyid]", policyId, pk::StringComparison::Ordinal);
    }
};

}  // namespace

CMqttMessageParser::CMqttMessageParser(const std::vector<std::string>& formats) { SetIncomingMessageFormat(formats); }

// Replaces the earlier formats and does not add to them. "a/b/c" is kept as the parts "a", "b" and
// "c".
void CMqttMessageParser::SetIncomingMessageFormat(const std::vector<std::string>& formats) {
    m_formats.clear();
    m_formats.reserve(formats.size());
    for (const std::string& format : formats)
        m_formats.push_back(pk::CString::Split(format, "/", pk::StringComparison::Ordinal));
}

std::vector<std::string> CMqttMessageParser::GetMessageFormats() const {
    std::vector<std::string> formats;
    formats.reserve(m_formats.size());
    for (const auto& parts : m_formats) formats.push_back(pk::CString::Join(parts, "/"));
    return formats;
}

CMqttSubscription::CMqttSubscription(std::string topic, const std::vector<std::string>& formats)
    : topic(std::move(topic)), parser(formats) {}

ak::policy::CMqttSettings CMqttExpandedSettings::SourceSettings(
    const qvstd::optional<ak::policy::CMqttSettings>& policySettings,
    const qvstd::optional<pk::CJsonValue>& overrideFile) {
    if (overrideFile) {
        ak::policy::CMqttSettings fromFile;
        fromFile.Read(overrideFile->as_string());
        return fromFile;
    }
    if (!policySettings)
        throw pk::CInvalidOperationException("Missing MQTT settings", "CMqttExpandedSettings", __FILE__, __LINE__);
    return *policySettings;
}

// The lambda is called on the spot, so the ids are gathered as an argument of the constructor
// delegated to, which itself needs neither the policy nor the environment.
CMqttExpandedSettings::CMqttExpandedSettings(const ak::policy::CPolicy& policy)
    : CMqttExpandedSettings(
          SourceSettings(policy.agentSettings.mqttSettings, ak::qa::COverride::GetValue("mqttconfigfile")), [&policy] {
              const auto environment = CAgentEnvironment::GetDefault();
              return CMqttIdentity{environment->GetConsoleId().ToString('D'), environment->agentId,
                                   policy.policyInformation.id.ToString('D')};
          }()) {}

CMqttExpandedSettings::CMqttExpandedSettings(const ak::policy::CMqttSettings& source, const CMqttIdentity& identity)
    : settings(source) {
    // The tenant id of the settings may itself be a template: "[tenantid]" in it becomes the
    // console id, and any other text is kept. Tenant and policy ids are then lower-cased and the
    // agent id upper-cased, so these cases appear in every filled topic.
    const Placeholders placeholders{
        pk::CString::ToLowerInvariant(
            pk::CString::Replace(settings.tenantId, "[tenantid]", identity.consoleId, pk::StringComparison::Ordinal)),
        Upper(identity.agentId), pk::CString::ToLowerInvariant(identity.policyId)};
    clientId = placeholders.Fill(settings.clientId);
    subscriptions.reserve(settings.subscriptions.size());
    // Topics are filled but otherwise keep their case, while formats are lower-cased and not
    // filled. The sort has to come after this loop because it compares the lengths of the filled
    // topics.
    for (const auto& subscription : settings.subscriptions) {
        std::vector<std::string> formats;
        formats.reserve(subscription.formats.size());
        for (const std::string& format : subscription.formats) formats.push_back(pk::CString::ToLowerInvariant(format));
        subscriptions.emplace_back(placeholders.Fill(subscription.value), formats);
    }
    // Stable, so topics of one length keep the policy's order and the service subscribes predictably.
    std::stable_sort(
        subscriptions.begin(), subscriptions.end(),
        [](const CMqttSubscription& a, const CMqttSubscription& b) { return a.topic.size() > b.topic.size(); });
    deviceStatusTopic = placeholders.Fill(settings.deviceStatusTopic);
}

}  // namespace ak::mqtt
