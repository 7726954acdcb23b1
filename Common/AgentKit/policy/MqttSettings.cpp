/*
 * Fills the MQTT settings from an XML element or from a JSON file, with shared helpers for both.
 * Each broker is collected in a ServerEntry that starts with defaults, then AddServer either
 * refuses it or moves it into the list; subscriptions to the same topic are merged. Both paths
 * append to the lists already in the object. The hash is computed last, over the finished fields,
 * so a later change to a field shows in it only after another ComputeHash. The XML path passes
 * failures to its caller, while the JSON path catches pk::CException and traces it.
 */
#include "Common/AgentKit/policy/MqttSettings.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/PolicyXml.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "Common/PlatformKit/io/File.h"
#include "Common/PlatformKit/io/Path.h"

// Expands to an unbraced if: the arguments are evaluated only when the level is traced, and an
// else written after the macro would bind to this hidden condition.
#define MQTT_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace ak::policy {

namespace {

// Parse turns an index of this array into the AuthType of the same number, so the order must
// follow the enum: index 1 is Token, index 2 UsernamePassword.
constexpr const char* kAuthTypeTexts[] = {"Anonymous", "Token", "UsernamePassword"};
// Stored as literal text: the brackets are not replaced here, and the digest covers them as they
// stand.
constexpr const char* kDefaultTenantId = "[tenantid]";
constexpr const char* kDefaultClientId = "agt-[tenantid]-[agentid]";
// Stands in for a missing format attribute in the XML. In the JSON file a missing format becomes
// an empty string instead.
constexpr const char* kDefaultFormat =
    "protocol-version/tenantid/direction/agentid/engineid/operationid/operation-version";
// The diagnostic file is a QA override; anything larger is no configuration.
constexpr std::streamsize kMaxConfigurationFileSize = 1 << 20;

// Overwrites a plain string that held a secret before it is released.
void Wipe(std::string& text) {
    // Has to come before clear(): afterwards begin() and end() are equal and nothing would be
    // overwritten.
    std::fill(text.begin(), text.end(), '\0');
    volatile char* keep = text.data();
    (void)keep;
    text.clear();
}

// A broker entry with the defaults of its position, before its attributes or keys are read.
struct ServerEntry {
    std::string name;
    pk::CUrl stsUri;
    pk::CUrl rpUri;
    AuthType authType = AuthType::Token;
    std::string username = "Bearer";
    qvstd::zeromemory_string password;
    std::string serverCertificate;
    std::string tokenRequestScope = "agent_support";

    // Positions count from zero, so the first broker without a name is "server0".
    explicit ServerEntry(size_t position) : name("server" + std::to_string(position)) {}

    // Sets the scheme after parsing, so that a broker given by its short name can meet the scheme
    // rule in Accept.
    void SetRpFromShortName(const std::string& text) {
        rpUri = pk::CUrl(text);
        rpUri.SetScheme("mqtts");
    }
};

// Accepted brokers have a token service and a broker URL of scheme wss or mqtts.
bool Accept(const ServerEntry& entry) {
    const pk::CUrl empty;
    // Does not return yet, so an entry that also has an unusable rpUri gets both reasons traced.
    // The refusal follows in the last line and holds for every authentication type, Anonymous
    // included.
    if (entry.stsUri == empty) MQTT_TRACE(Warning, 'W', "Mqtt server configuration refused. stsUri is empty.");
    if (entry.rpUri == empty) {
        MQTT_TRACE(Warning, 'W', "Mqtt server configuration refused. rpUri is empty.");
        return false;
    }
    const std::string scheme = entry.rpUri.GetScheme();
    if (scheme != "wss" && scheme != "mqtts") {
        MQTT_TRACE(Warning, 'W', "Mqtt server configuration refused. rpUri doesn't have the scheme 'wss' or 'mqtts'.");
        return false;
    }
    return !(entry.stsUri == empty);
}

// Moves the contents out of an accepted entry, which must not be used afterwards; both callers
// build a new one per broker. Four arguments are std::string and two are pk::CUrl, so the compiler
// would not notice two of a kind being swapped.
void AddServer(std::vector<CMqttServer>& servers, ServerEntry& entry) {
    if (!Accept(entry)) return;
    servers.emplace_back(std::move(entry.name), std::move(entry.stsUri), std::move(entry.tokenRequestScope),
                         std::move(entry.rpUri), entry.authType, std::move(entry.username), std::move(entry.password),
                         std::move(entry.serverCertificate));
}

// Keeps one subscription per topic, in order of first appearance. For example (a, f1), (b, f1),
// (a, f2) gives a with f1 and f2, then b with f1. A format given twice for a topic is kept twice.
void MergeSubscription(std::vector<CMqttSubscription>& subscriptions, std::string value, std::string format) {
    for (auto& subscription : subscriptions) {
        if (subscription.value == value) {
            subscription.formats.push_back(std::move(format));
            return;
        }
    }
    subscriptions.emplace_back(std::move(value), std::move(format));
}

// The order of the URL attributes does not matter: a non-empty stsUri overwrites what sts has set,
// while sts applies only as long as no URL is there. rpUri and rp relate in the same way. Empty
// values are skipped for these four, whereas an empty name or username replaces the default. An
// unknown authtype throws out of the whole Read instead of costing one broker.
void ReadServerElement(pk::CXmlReader& reader, std::vector<CMqttServer>& servers, size_t position) {
    ServerEntry entry(position);
    const pk::CUrl empty;
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        const char* value = attribute.GetValue();
        if (attribute.IsNamed("name"))
            entry.name = value;
        else if (attribute.IsNamed("stsUri")) {
            if (*value) entry.stsUri = pk::CUrl(value);
        } else if (attribute.IsNamed("sts")) {
            if (*value && entry.stsUri == empty) entry.stsUri = pk::CUrl(value);
        } else if (attribute.IsNamed("rpUri")) {
            if (*value) entry.rpUri = pk::CUrl(value);
        } else if (attribute.IsNamed("rp")) {
            if (*value && entry.rpUri == empty) entry.SetRpFromShortName(value);
        } else if (attribute.IsNamed("authtype"))
            entry.authType = AuthTypeExt::Parse(value);
        else if (attribute.IsNamed("username"))
            entry.username = value;
        else if (attribute.IsNamed("password"))
            entry.password = value;
        else if (attribute.IsNamed("serverCertificate"))
            entry.serverCertificate = value;
        else if (attribute.IsNamed("tokenRequestScope"))
            entry.tokenRequestScope = value;
    }
    AddServer(servers, entry);
}

// Each piece goes into the digest behind its length, so no two different lists of pieces give one text.
class PieceDigest {
public:
    PieceDigest() : m_digest(pk::crypto::HashAlgorithm::Create(pk::crypto::SignatureHashAlgorithm::SHA256)) {}

    // A template so that the password, which has its own string type, is digested in place without
    // a copy in a std::string.
    template <typename Text>
    void Add(const Text& piece) {
        // Twenty digits hold the largest 64-bit size, 18446744073709551615, and the 21st byte
        // takes the terminator. "ab" is preceded by 00000000000000000002, so "ab" then "c" cannot
        // read the same as "a" then "bc".
        char length[21];
        std::snprintf(length, sizeof length, "%020zu", piece.size());
        m_digest->Update(reinterpret_cast<const unsigned char*>(length), 20);
        m_digest->Update(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    }
    void AddNumber(uint64_t number) { Add(std::to_string(number)); }
    std::vector<uint8_t> Finish() {
        auto digest = m_digest->Finalize();
        return std::vector<uint8_t>(digest.begin(), digest.end());
    }

private:
    std::unique_ptr<pk::crypto::HashAlgorithm> m_digest;
};

}  // namespace

// The loop bound is the number of texts in kAuthTypeTexts and has to grow with it, or a new text
// would be refused. Null matches no text and is reported as an empty one.
AuthType AuthTypeExt::Parse(const char* text) {
    for (int32_t value = 0; value < 3; ++value)
        if (text && std::strcmp(text, kAuthTypeTexts[value]) == 0) return AuthType(value);
    throw pk::CArgumentOutOfRangeException("value", text ? text : "", "", __func__, __FILE__, __LINE__);
}

// Inside the parentheses each name means the parameter, which hides the member of the same name,
// so the moves take from the arguments.
CMqttServer::CMqttServer(std::string name, pk::CUrl stsUri, std::string tokenRequestScope, pk::CUrl rpUri,
                         AuthType authType, std::string username, qvstd::zeromemory_string password,
                         std::string serverCertificate)
    : name(std::move(name)),
      authType(authType),
      username(std::move(username)),
      password(std::move(password)),
      rpUri(std::move(rpUri)),
      tokenRequestScope(std::move(tokenRequestScope)),
      stsUri(std::move(stsUri)),
      serverCertificate(std::move(serverCertificate)) {}

CMqttSubscription::CMqttSubscription(std::string value, std::string format)
    : value(std::move(value)), formats{std::move(format)} {}

void CMqttSettings::Read(pk::CXmlReader& reader) {
    xml::ExpectElement(reader, "mqttSettings", __func__);
    tenantId = kDefaultTenantId;
    clientId = kDefaultClientId;
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        if (attribute.IsNamed("tenantId"))
            tenantId = attribute.GetValue();
        else if (attribute.IsNamed("clientId"))
            clientId = attribute.GetValue();
    }
    // The attribute loop may leave the reader on an attribute, while the next question concerns
    // the element. An element without content has no closing tag for the loop below to find;
    // returning here leaves the hash uncomputed.
    reader.MoveToElement();
    if (reader.IsEmptyElement()) return;

    size_t position = 0;  // refused entries count too
    // Left only at the closing tag or by an exception. Nodes that match none of the names are
    // passed over.
    for (;;) {
        xml::ReadWithin(reader, "Invalid document format", __func__);
        if (xml::IsElement(reader, "server")) {
            // If the first of two unnamed brokers is refused, the second is still called
            // "server1".
            ReadServerElement(reader, servers, position++);
        } else if (xml::IsElement(reader, "subscription")) {
            std::string value, format = kDefaultFormat;
            for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
                if (attribute.IsNamed("value"))
                    value = attribute.GetValue();
                else if (attribute.IsNamed("format"))
                    format = attribute.GetValue();
            }
            MergeSubscription(subscriptions, std::move(value), std::move(format));
        } else if (xml::IsElement(reader, "devicestatus")) {
            if (reader.MoveToAttributeByName("topic")) deviceStatusTopic = reader.GetValue();
        } else if (xml::IsEndElement(reader, "mqttSettings")) {
            ComputeHash();
            return;
        }
    }
}

void CMqttSettings::Read(const std::string& fileName) {
    MQTT_TRACE(Verbose, 'V', "Loading Mqtt configuration from file...");
    const std::string path = pk::io::CPath::Combine(CAgentEnvironment::GetDefault()->dataDirectory, fileName);
    if (!pk::io::CFile::Exists(path)) {
        MQTT_TRACE(Warning, 'W', "QA configfile %s doesn't exists", path);
        return;
    }
    // Set after the existence check, so a missing file leaves the object as it was. No JSON key is
    // read for the tenant, so tenantId keeps this default here.
    tenantId = kDefaultTenantId;
    clientId = kDefaultClientId;
    // Only a regular file is read; anything else counts as a file that cannot be opened.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return;
    // Opened at its end so that tellg gives the size; binary mode keeps that count equal to the
    // bytes read.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return;

    // The text holds broker passwords: it is read into one buffer of its size and wiped once parsed.
    std::string text;
    try {
        const std::streamoff size = file.tellg();
        // A file of exactly 1048576 bytes still passes. tellg reports a failure as -1, which the
        // first test catches.
        if (size < 0 || size > kMaxConfigurationFileSize)
            throw pk::CInvalidOperationException("Mqtt configuration file is too large", __func__, __FILE__, __LINE__);
        text.assign(static_cast<size_t>(size), '\0');
        file.seekg(0);
        if (!file.read(text.data(), size))
            throw pk::CInvalidOperationException("Mqtt configuration file cannot be read", __func__, __FILE__,
                                                 __LINE__);
        const pk::CJsonObject json(text);
        Wipe(text);

        if (auto [found, value] = json.find("clientid"); found) clientId = value.as_string();
        if (auto [found, value] = json.find("subscriptions"); found) {
            const pk::CJsonArray list = value.as_array();
            for (size_t i = 0; i < list.Size(); ++i) {
                const pk::CJsonObject item = list.at(i).as_object();
                auto [hasValue, topic] = item.find("value");
                auto [hasFormat, format] = item.find("format");
                MergeSubscription(subscriptions, hasValue ? topic.as_string() : std::string(),
                                  hasFormat ? format.as_string() : std::string());
            }
        }
        if (auto [found, value] = json.find("servers"); found) {
            const pk::CJsonArray list = value.as_array();
            for (size_t i = 0; i < list.Size(); ++i) {
                const pk::CJsonObject item = list.at(i).as_object();
                ServerEntry entry(i);
                // Hides the outer text, already wiped by now. An absent key gives no value, so the
                // default in ServerEntry stays.
                const auto text = [&](const char* key) -> qvstd::optional<std::string> {
                    auto [found, member] = item.find(key);
                    if (!found) return {};
                    return member.as_string();
                };
                if (auto name = text("name")) entry.name = *name;
                // The short key is looked at only when the long one is absent or empty, which
                // matches the precedence in ReadServerElement.
                if (auto sts = text("stsUri"); sts && !sts->empty())
                    entry.stsUri = pk::CUrl(*sts);
                else if (auto shortSts = text("sts"))
                    entry.stsUri = pk::CUrl(*shortSts);
                if (auto rp = text("rpUri"); rp && !rp->empty())
                    entry.rpUri = pk::CUrl(*rp);
                else if (auto shortRp = text("rp"))
                    entry.SetRpFromShortName(*shortRp);
                if (auto authType = text("authtype")) entry.authType = AuthTypeExt::Parse(authType->c_str());
                if (auto username = text("username")) entry.username = *username;
                // Read apart from the other keys so that the plain copy can be wiped once the
                // entry holds the password.
                if (auto [found, member] = item.find("password"); found) {
                    std::string password = member.as_string();
                    entry.password.assign(password.begin(), password.end());
                    Wipe(password);
                }
                if (auto certificate = text("serverCertificate")) entry.serverCertificate = *certificate;
                if (auto scope = text("tokenRequestScope")) entry.tokenRequestScope = *scope;
                AddServer(servers, entry);
            }
        }
        if (auto [found, value] = json.find("devicestatus"); found) {
            if (auto [hasTopic, topic] = value.as_object().find("topic"); hasTopic)
                deviceStatusTopic = topic.as_string();
        }
        // Last inside the try, so a failure above skips it and hash keeps its earlier value, empty
        // on a new object.
        ComputeHash();
    } catch (const pk::CException& e) {
        // Needed when reading or parsing fails, which skips the wipe above; after that one the
        // string is empty and this changes nothing.
        Wipe(text);
        MQTT_TRACE(Error, 'E', "Exception reading Mqtt configuration: [%s]", e.GetErrorMessage());
    }
}

// The order of the pieces is part of the result, so moving one changes the hash of unchanged
// settings. Lists are taken in order too: swapping two brokers counts as a change. The counts mark
// where each list ends.
void CMqttSettings::ComputeHash() {
    PieceDigest digest;
    digest.Add(clientId);
    digest.Add(deviceStatusTopic);
    digest.Add(tenantId);
    digest.AddNumber(servers.size());
    for (const auto& server : servers) {
        digest.AddNumber(static_cast<uint64_t>(server.authType));
        digest.Add(server.serverCertificate);
        digest.Add(server.password);
        digest.Add(server.rpUri.ToString());
        digest.Add(server.stsUri.ToString());
        digest.Add(server.tokenRequestScope);
        digest.Add(server.username);
    }
    digest.AddNumber(subscriptions.size());
    for (const auto& subscription : subscriptions) {
        digest.AddNumber(subscription.formats.size());
        for (const auto& format : subscription.formats) {
            digest.Add(format);
            digest.Add(subscription.value);
        }
    }
    hash = digest.Finish();
}

}  // namespace ak::policy
