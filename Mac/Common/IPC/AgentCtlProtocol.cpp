#include "Mac/Common/IPC/AgentCtlProtocol.h"

#include <mutex>
#include <string>

namespace {

constexpr std::string_view kIPv4Key = "multicastAddressIPv4";
constexpr std::string_view kIPv6Key = "multicastAddressIPv6";
constexpr std::string_view kCacheKey = "cacheDirectory";
constexpr std::string_view kVpnKey = "detectVpnKeywords";
constexpr std::string_view kPortKey = "multicastPort";
constexpr std::string_view kShareKey = "shareWithPeers";
constexpr std::string_view kDownloadKey = "downloadFromPeers";
constexpr std::string_view kVerboseKey = "verboseLogging";

ns::Value optionalText(const std::optional<std::string>& text) { return text ? ns::Value(*text) : ns::Value(); }

// False for a value of the wrong class; an absent key leaves the field as it is.
bool decodeText(const ns::CodedObject& object, std::string_view key, std::optional<std::string>& field) {
    const auto found = object.fields.find(key);
    if (found == object.fields.end() || found->second.isEmpty()) return true;
    const std::string* text = found->second.string();
    if (!text) return false;
    field = *text;
    return true;
}

bool decodeFlag(const ns::CodedObject& object, std::string_view key, bool& field) {
    const auto found = object.fields.find(key);
    if (found == object.fields.end() || found->second.isEmpty()) return true;
    if (!found->second.isNumber()) return false;
    field = found->second.boolValue().value_or(false);
    return true;
}

}  // namespace

ns::Value PeerDownloadServiceSettings::encode() const {
    return ns::Value(
        ns::CodedObject{std::string(kClassName), ns::Dictionary{
                                                     {std::string(kIPv4Key), optionalText(multicastAddressIPv4)},
                                                     {std::string(kIPv6Key), optionalText(multicastAddressIPv6)},
                                                     {std::string(kCacheKey), optionalText(cacheDirectory)},
                                                     {std::string(kVpnKey), optionalText(detectVpnKeywords)},
                                                     {std::string(kPortKey), ns::Value(multicastPort)},
                                                     {std::string(kShareKey), ns::Value(shareWithPeers)},
                                                     {std::string(kDownloadKey), ns::Value(downloadFromPeers)},
                                                     {std::string(kVerboseKey), ns::Value(verboseLogging)},
                                                 }});
}

std::optional<PeerDownloadServiceSettings> PeerDownloadServiceSettings::decode(const ns::Value& value) {
    const ns::CodedObject* object = value.object();
    if (!object || object->className != kClassName) return std::nullopt;
    PeerDownloadServiceSettings settings;
    if (!decodeText(*object, kIPv4Key, settings.multicastAddressIPv4) ||
        !decodeText(*object, kIPv6Key, settings.multicastAddressIPv6) ||
        !decodeText(*object, kCacheKey, settings.cacheDirectory) ||
        !decodeText(*object, kVpnKey, settings.detectVpnKeywords) ||
        !decodeFlag(*object, kShareKey, settings.shareWithPeers) ||
        !decodeFlag(*object, kDownloadKey, settings.downloadFromPeers) ||
        !decodeFlag(*object, kVerboseKey, settings.verboseLogging))
        return std::nullopt;
    const auto port = object->fields.find(kPortKey);
    if (port != object->fields.end() && !port->second.isEmpty()) {
        const ns::Value& number = port->second;
        if (!number.isInteger() && !number.isBool()) return std::nullopt;
        // The unsigned 32-bit view of any integer, as the platform's unsignedIntValue gives it.
        const uint64_t bits = number.isSigned() ? static_cast<uint64_t>(*number.int64Value()) : *number.uint64Value();
        settings.multicastPort = static_cast<uint16_t>(static_cast<uint32_t>(bits));
    }
    return settings;
}

std::string PeerDownloadServiceSettings::description() const {
    const auto text = [](const std::optional<std::string>& t) { return t ? *t : std::string("(null)"); };
    const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    return "PeerDownloadServiceSettings{ multicastAddressIPv4: " + text(multicastAddressIPv4) +
           ", multicastAddressIPv6: " + text(multicastAddressIPv6) +
           ", multicastPort: " + std::to_string(multicastPort) + ", cache: " + text(cacheDirectory) +
           ", shareWithPeers: " + flag(shareWithPeers) + ", downloadFromPeers: " + flag(downloadFromPeers) +
           ", detectVpnKeywords: " + text(detectVpnKeywords) + " }";
}

void PeerDownloadServiceSettings::registerForXPC() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        ns::registerSecureCodingClass(std::string(kClassName), [](const ns::CodedObject& object) {
            return object.fields.size() <= 8 && decode(ns::Value(object)).has_value();
        });
    });
}

namespace {
XPC_PROTOCOL_PROXY(AgentCtlProtocolProxy, AgentCtlProtocol, kAgentCtlProtocolMethods, AGENTCTL_PROTOCOL_METHODS);
}  // namespace

std::shared_ptr<ns::NSXPCInterface> AgentCtlProtocolInterface() {
    PeerDownloadServiceSettings::registerForXPC();
    return xpcprotocol::makeInterface<AgentCtlProtocol, AgentCtlProtocolProxy, kAgentCtlProtocolMethods>(
        std::string(kAgentCtlProtocolName));
}
