/*
 * Turns the MQTT settings into coded objects, reads them back and renders them as text. Encoding
 * fills a dictionary under fixed keys and wraps it with the class name; decoding checks that name
 * before it reads a field. Settings hold brokers and a config, and a config may hold an
 * environment, so both directions walk down that tree. A required part that does not decode makes
 * its holder fail as well, while an optional part of the wrong shape becomes nil. Of the four
 * classes, only the broker logs why it was refused.
 */
#include "Ferrule/MQTTSettings.h"

#include <utility>

#include "Ferrule/CoderFields.h"
#include "Frameworks/Log/Log.h"

using ferrule::field;
using ferrule::objectOfClass;
using ferrule::put;
using ferrule::textField;

namespace {

// encode() and decode() share these keys, so a changed spelling would still round trip here and
// yet lose the field with a peer that keeps the old one.
constexpr std::string_view kStsUriKey = "stsUri";
constexpr std::string_view kRpUriKey = "rpUri";
constexpr std::string_view kAuthTypeKey = "authType";
constexpr std::string_view kUsernameKey = "username";
constexpr std::string_view kPasswordKey = "password";
constexpr std::string_view kTokenScopeKey = "tokenScope";
constexpr std::string_view kCertificateKey = "certificate";
constexpr std::string_view kTenantIdKey = "tenantId";
constexpr std::string_view kAgentIdKey = "agentId";
constexpr std::string_view kClientIdKey = "clientId";
constexpr std::string_view kTopicsKey = "topics";
constexpr std::string_view kDeviceStatusTopicKey = "deviceStatusTopic";
constexpr std::string_view kEnvironmentKey = "environment";
constexpr std::string_view kBrokersKey = "brokers";
constexpr std::string_view kConfigKey = "config";

// Keeps nil apart from an empty text in the descriptions: a nil id prints (null), an empty one
// prints nothing after its label.
constexpr const char* kNull = "(null)";

void logDecodingError(std::string_view message) { oslog::write(oslog::defaultLog(), oslog::Type::Error, message); }

// A nil text becomes an empty value, which put() leaves out of the archive, while "" is written as
// a text. So nil comes back as nil and "" as "".
ns::Value textValue(const std::optional<std::string>& text) { return text ? ns::Value(*text) : ns::Value(); }

// Topics are a dictionary from texts to arrays of texts; anything else reads as none.
std::optional<MQTTTopics> topicsFrom(const ns::Value* value) {
    const ns::Dictionary* dictionary = value ? value->dictionary() : nullptr;
    if (!dictionary) return std::nullopt;
    MQTTTopics topics;
    for (const auto& [topic, formats] : *dictionary) {
        const ns::Array* array = formats.array();
        // One bad entry drops the whole map, not just its topic: {"a": ["json"], "b": "json"}
        // reads as nil topics.
        if (!array) return std::nullopt;
        // The entry is made before its formats are read, so a topic with an empty array stays in
        // the map with an empty list.
        std::vector<std::string>& kept = topics[topic];
        kept.reserve(array->size());
        for (const ns::Value& format : *array) {
            if (!format.string()) return std::nullopt;
            kept.push_back(*format.string());
        }
    }
    return topics;
}

// The reverse of topicsFrom(). MQTTConfig::description() prints topics through it too, so a change
// here alters the logged text as well as the archive.
ns::Value topicsValue(const MQTTTopics& topics) {
    ns::Dictionary dictionary;
    for (const auto& [topic, formats] : topics) {
        ns::Array array;
        array.reserve(formats.size());
        for (const std::string& format : formats) array.emplace_back(format);
        dictionary.emplace(topic, std::move(array));
    }
    return ns::Value(std::move(dictionary));
}

}  // namespace

// A switch rather than a cast, because a cast would accept any number. The full 64 bits are
// compared: 4294967298 (2^32 + 2) gives nothing, not usernamePassword.
std::optional<MQTTBrokerAuthentication> MQTTBrokerAuthenticationFromRawValue(int64_t raw) {
    switch (raw) {
        case 1:
            return MQTTBrokerAuthentication::anonymous;
        case 2:
            return MQTTBrokerAuthentication::usernamePassword;
        case 3:
            return MQTTBrokerAuthentication::token;
        default:
            return std::nullopt;
    }
}

// Takes the raw integer because the public constructor does not check authType: a broker built
// with 7 is described as "7".
std::string MQTTBrokerAuthenticationDescription(int64_t raw) {
    switch (raw) {
        case 1:
            return "anonymous";
        case 2:
            return "usernamePassword";
        case 3:
            return "token";
        default:
            return std::to_string(raw);
    }
}

// ---- MQTTBroker ----

MQTTBroker::MQTTBroker(std::optional<ns::URL> stsUri, ns::URL rpUri, int64_t authType,
                       std::optional<std::string> username, std::optional<std::string> password,
                       std::optional<std::string> tokenScope, std::optional<std::string> certificate)
    : MQTTBroker(Decoded{}, std::move(stsUri), std::move(rpUri), authType, username.value_or(""), password.value_or(""),
                 tokenScope.value_or(""), certificate.value_or("")) {}

// The tag selects this overload, whose other parameters match the public constructor's. It keeps
// nil texts nil, so a broker decoded without a username encodes without one again; the public
// constructor comes here after turning nil into "".
MQTTBroker::MQTTBroker(Decoded, std::optional<ns::URL> stsUri, ns::URL rpUri, int64_t authType,
                       std::optional<std::string> username, std::optional<std::string> password,
                       std::optional<std::string> tokenScope, std::optional<std::string> certificate)
    : stsUri_(std::move(stsUri)),
      rpUri_(std::move(rpUri)),
      authType_(authType),
      username_(std::move(username)),
      password_(std::move(password)),
      tokenScope_(std::move(tokenScope)),
      certificate_(std::move(certificate)) {}

// authType is written unchecked, so a broker built with 7 does encode, but decode() refuses the
// result.
ns::Value MQTTBroker::encode() const {
    ns::Dictionary fields;
    put(fields, kStsUriKey, stsUri_ ? ns::Value(*stsUri_) : ns::Value());
    put(fields, kRpUriKey, ns::Value(rpUri_));
    put(fields, kAuthTypeKey, ns::Value(authType_));
    put(fields, kUsernameKey, textValue(username_));
    put(fields, kPasswordKey, textValue(password_));
    put(fields, kTokenScopeKey, textValue(tokenScope_));
    put(fields, kCertificateKey, textValue(certificate_));
    return ns::Value(ns::CodedObject{std::string(kClassName), std::move(fields)});
}

std::optional<MQTTBroker> MQTTBroker::decode(const ns::Value& value) {
    const ns::CodedObject* object = objectOfClass(value, kClassName);
    if (!object) return std::nullopt;
    // A missing stsUri and one of the wrong type both give nil and do not stop the decoding.
    std::optional<ns::URL> stsUri = ferrule::urlField(*object, kStsUriKey);
    std::optional<ns::URL> rpUri = ferrule::urlField(*object, kRpUriKey);
    // Checked before authType, so an archive with both wrong logs this line alone.
    if (!rpUri) {
        logDecodingError("Error decoding MQTTBroker: rpUri missing or failed to decode");
        return std::nullopt;
    }
    const std::optional<int64_t> authType = ferrule::integerField(*object, kAuthTypeKey);
    if (!authType || !MQTTBrokerAuthenticationFromRawValue(*authType)) {
        // An integer beyond 64 signed bits shows as itself; what is no integer at all reads as 0.
        const ns::Value* stored = field(*object, kAuthTypeKey);
        // An authType of 4 shows as 4. 2^63 does not fit integerField() but is an integer, so it
        // shows as 9223372036854775808. The text "2" shows as 0, and so does a missing key, for
        // which stored is null and must be tested first.
        const std::string shown = authType                        ? std::to_string(*authType)
                                  : stored && stored->isInteger() ? stored->description()
                                                                  : "0";
        logDecodingError("Error decoding MQTTBroker: invalid authType " + shown);
        return std::nullopt;
    }
    return MQTTBroker(Decoded{}, std::move(stsUri), std::move(*rpUri), *authType, textField(*object, kUsernameKey),
                      textField(*object, kPasswordKey), textField(*object, kTokenScopeKey),
                      textField(*object, kCertificateKey));
}

std::string MQTTBroker::description() const {
    std::string text = "stsUri: " + (stsUri_ ? stsUri_->absoluteString() : std::string(kNull));
    text += ", rpUri: " + rpUri_.absoluteString();
    text += ", authType: " + MQTTBrokerAuthenticationDescription(authType_);
    // Nil and empty are treated alike, so a broker built without a username and one decoded
    // without it read the same.
    if (username_ && !username_->empty()) text += ", username: ****";
    if (password_ && !password_->empty()) text += ", password: ****";
    if (tokenScope_ && !tokenScope_->empty()) text += ", tokenScope: " + *tokenScope_;
    // Counts UTF-16 units, not bytes: "é😀" is 1 + 2 = 3.
    if (certificate_ && !certificate_->empty())
        text += ", certificate: length " + std::to_string(ferrule::utf16Length(*certificate_));
    return text;
}

// ---- MQTTEnvironment ----

MQTTEnvironment::MQTTEnvironment(std::optional<std::string> tenantId, std::optional<std::string> agentId)
    : tenantId_(std::move(tenantId)), agentId_(std::move(agentId)) {}

// With both ids nil this is still an object, with no fields, so a config can tell an environment
// without ids from no environment.
ns::Value MQTTEnvironment::encode() const {
    ns::Dictionary fields;
    put(fields, kTenantIdKey, textValue(tenantId_));
    put(fields, kAgentIdKey, textValue(agentId_));
    return ns::Value(ns::CodedObject{std::string(kClassName), std::move(fields)});
}

std::optional<MQTTEnvironment> MQTTEnvironment::decode(const ns::Value& value) {
    const ns::CodedObject* object = objectOfClass(value, kClassName);
    if (!object) return std::nullopt;
    return MQTTEnvironment(textField(*object, kTenantIdKey), textField(*object, kAgentIdKey));
}

std::string MQTTEnvironment::description() const {
    return "tenantId: " + tenantId_.value_or(kNull) + ", agentId: " + agentId_.value_or(kNull);
}

// ---- MQTTConfig ----

MQTTConfig::MQTTConfig(std::optional<std::string> clientId, std::optional<MQTTTopics> topics,
                       std::optional<std::string> deviceStatusTopic, std::optional<MQTTEnvironment> environment)
    : clientId_(clientId.value_or("")),
      topics_(std::move(topics)),
      deviceStatusTopic_(std::move(deviceStatusTopic)),
      environment_(std::move(environment)) {}

ns::Value MQTTConfig::encode() const {
    ns::Dictionary fields;
    // Written even when empty, because decode() refuses a config without this key.
    put(fields, kClientIdKey, ns::Value(clientId_));
    put(fields, kTopicsKey, topics_ ? topicsValue(*topics_) : ns::Value());
    put(fields, kDeviceStatusTopicKey, textValue(deviceStatusTopic_));
    put(fields, kEnvironmentKey, environment_ ? environment_->encode() : ns::Value());
    return ns::Value(ns::CodedObject{std::string(kClassName), std::move(fields)});
}

std::optional<MQTTConfig> MQTTConfig::decode(const ns::Value& value) {
    const ns::CodedObject* object = objectOfClass(value, kClassName);
    if (!object) return std::nullopt;
    std::optional<std::string> clientId = textField(*object, kClientIdKey);
    // Fails for a missing key or a value that is not a text; an empty client id passes.
    if (!clientId) return std::nullopt;
    std::optional<MQTTTopics> topics = topicsFrom(field(*object, kTopicsKey));
    std::optional<std::string> deviceStatusTopic = textField(*object, kDeviceStatusTopicKey);
    const ns::Value* environment = field(*object, kEnvironmentKey);
    // An environment that does not decode becomes nil and leaves the config valid.
    return MQTTConfig(std::move(clientId), std::move(topics), std::move(deviceStatusTopic),
                      environment ? MQTTEnvironment::decode(*environment) : std::nullopt);
}

std::string MQTTConfig::description() const {
    // The device status topic appears under the label lastwillTopic, which differs from its coder
    // key.
    return "clientId: " + clientId_ + ", topics: " + (topics_ ? topicsValue(*topics_).description() : kNull) +
           ", lastwillTopic: " + deviceStatusTopic_.value_or(kNull) +
           ", environment: " + (environment_ ? environment_->description() : kNull);
}

// ---- MQTTSettings ----

MQTTSettings::MQTTSettings(std::vector<MQTTBroker> brokers, MQTTConfig config)
    : brokers_(std::move(brokers)), config_(std::move(config)) {}

ns::Value MQTTSettings::encode() const {
    ns::Array brokers;
    brokers.reserve(brokers_.size());
    for (const MQTTBroker& broker : brokers_) brokers.push_back(broker.encode());
    ns::Dictionary fields;
    // An empty broker list is written as an empty array, since decode() requires the array to be
    // there.
    put(fields, kBrokersKey, ns::Value(std::move(brokers)));
    put(fields, kConfigKey, config_.encode());
    return ns::Value(ns::CodedObject{std::string(kClassName), std::move(fields)});
}

std::optional<MQTTSettings> MQTTSettings::decode(const ns::Value& value) {
    const ns::CodedObject* object = objectOfClass(value, kClassName);
    if (!object) return std::nullopt;
    const ns::Value* brokersValue = field(*object, kBrokersKey);
    const ns::Array* array = brokersValue ? brokersValue->array() : nullptr;
    if (!array) return std::nullopt;
    std::vector<MQTTBroker> brokers;
    brokers.reserve(array->size());
    for (const ns::Value& element : *array) {
        std::optional<MQTTBroker> broker = MQTTBroker::decode(element);
        // One bad broker refuses the whole settings. The loop stops there, so at most one broker
        // line is logged per call.
        if (!broker) return std::nullopt;
        brokers.push_back(std::move(*broker));
    }
    const ns::Value* configValue = field(*object, kConfigKey);
    // Read after the brokers, so a bad broker is logged even when the config is missing.
    std::optional<MQTTConfig> config = configValue ? MQTTConfig::decode(*configValue) : std::nullopt;
    if (!config) return std::nullopt;
    return MQTTSettings(std::move(brokers), std::move(*config));
}
