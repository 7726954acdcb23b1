#include "Mac/Common/IPC/AgentCtlProtocol.h"

#include <mutex>

#include "Common/PlatformKit/core/BXFormat.h"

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
    return bxformat::format(
        "PeerDownloadServiceSettings{ multicastAddressIPv4: %@, multicastAddressIPv6: %@, multicastPort: %u, cache: "
        "%@, shareWithPeers: %@, downloadFromPeers: %@, detectVpnKeywords: %@ }",
        text(multicastAddressIPv4), text(multicastAddressIPv6), static_cast<unsigned>(multicastPort),
        text(cacheDirectory), flag(shareWithPeers), flag(downloadFromPeers), text(detectVpnKeywords));
}

void PeerDownloadServiceSettings::registerForXPC() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        ns::registerSecureCodingClass(std::string(kClassName), [](const ns::CodedObject& object) {
            return object.fields.size() <= 8 && decode(ns::Value(object)).has_value();
        });
    });
}

void AgentCtlProtocolProxy::availableTasks(bool verbose, DictionaryReply reply) {
    call<&AgentCtlProtocol::availableTasks>(std::move(reply), verbose);
}
void AgentCtlProtocolProxy::cancelJob(const ns::UUID& jobId, TextReply reply) {
    call<&AgentCtlProtocol::cancelJob>(std::move(reply), jobId);
}
void AgentCtlProtocolProxy::addCertificate(const ns::Data& certificate, DictionaryReply reply) {
    call<&AgentCtlProtocol::addCertificate>(std::move(reply), certificate);
}
void AgentCtlProtocolProxy::removeCertificate(const std::string& serialNumber, DictionaryReply reply) {
    call<&AgentCtlProtocol::removeCertificate>(std::move(reply), serialNumber);
}
void AgentCtlProtocolProxy::configuration(DictionaryReply reply) {
    call<&AgentCtlProtocol::configuration>(std::move(reply));
}
void AgentCtlProtocolProxy::getManifestKeys(DictionaryReply reply) {
    call<&AgentCtlProtocol::getManifestKeys>(std::move(reply));
}
void AgentCtlProtocolProxy::getPolicyList(const std::string& baseURL, const std::string& passphrase,
                                          DictionaryReply reply) {
    call<&AgentCtlProtocol::getPolicyList>(std::move(reply), baseURL, passphrase);
}
void AgentCtlProtocolProxy::getStatus(DictionaryReply reply) { call<&AgentCtlProtocol::getStatus>(std::move(reply)); }
void AgentCtlProtocolProxy::getAgentState(const ns::Value& topics, DataReply reply) {
    call<&AgentCtlProtocol::getAgentState>(std::move(reply), topics);
}
void AgentCtlProtocolProxy::getAgentStateTopics(NamesReply reply) {
    call<&AgentCtlProtocol::getAgentStateTopics>(std::move(reply));
}
void AgentCtlProtocolProxy::registerAgentWithCookie(const std::string& cookie, const std::string& baseURL,
                                                    DictionaryReply reply) {
    call<&AgentCtlProtocol::registerAgentWithCookie>(std::move(reply), cookie, baseURL);
}
void AgentCtlProtocolProxy::registerAgentForPolicy(const std::string& policy, const std::string& baseURL,
                                                   const std::string& passphrase, DictionaryReply reply) {
    call<&AgentCtlProtocol::registerAgentForPolicy>(std::move(reply), policy, baseURL, passphrase);
}
void AgentCtlProtocolProxy::taskHistory(const std::string& status, uint64_t count, bool collapse, bool detail,
                                        const std::string& predicate, DictionaryReply reply) {
    call<&AgentCtlProtocol::taskHistory>(std::move(reply), status, count, collapse, detail, predicate);
}
void AgentCtlProtocolProxy::installationHistory(const std::string& filter, const std::string& format,
                                                DictionaryReply reply) {
    call<&AgentCtlProtocol::installationHistory>(std::move(reply), filter, format);
}
void AgentCtlProtocolProxy::dispatch(const std::string& engineId, const std::string& operationId,
                                     const std::string& taskData, bool localOnly, DictionaryReply reply) {
    call<kAgentCtlDispatchTask>(std::move(reply), engineId, operationId, taskData, localOnly);
}
void AgentCtlProtocolProxy::dispatch(const std::string& taskIndex, bool localOnly, DictionaryReply reply) {
    call<kAgentCtlDispatchIndex>(std::move(reply), taskIndex, localOnly);
}
void AgentCtlProtocolProxy::getJobStatus(const ns::UUID& jobId, DictionaryReply reply) {
    call<&AgentCtlProtocol::getJobStatus>(std::move(reply), jobId);
}
void AgentCtlProtocolProxy::downloadByManifestKey(const std::string& manifestKey, const ns::Value& destination,
                                                  DictionaryReply reply) {
    call<&AgentCtlProtocol::downloadByManifestKey>(std::move(reply), manifestKey, destination);
}
void AgentCtlProtocolProxy::resetKeyholdPassword(DictionaryReply reply) {
    call<&AgentCtlProtocol::resetKeyholdPassword>(std::move(reply));
}
void AgentCtlProtocolProxy::setLogLevel(const std::string& logLevel, const std::optional<std::string>& persistenceLevel,
                                        DictionaryReply reply) {
    call<&AgentCtlProtocol::setLogLevel>(std::move(reply), logLevel, persistenceLevel);
}
void AgentCtlProtocolProxy::getLogLevel(DictionaryReply reply) {
    call<&AgentCtlProtocol::getLogLevel>(std::move(reply));
}
void AgentCtlProtocolProxy::logShow(const std::string& logFile, const std::string& process, const std::string& category,
                                    const std::string& logLast, const std::string& logStart, const std::string& logEnd,
                                    const std::string& logLevel, const std::string& outputStyle,
                                    const std::string& componentFilter, DictionaryReply reply) {
    call<&AgentCtlProtocol::logShow>(std::move(reply), logFile, process, category, logLast, logStart, logEnd, logLevel,
                                     outputStyle, componentFilter);
}
void AgentCtlProtocolProxy::checkin(DictionaryReply reply) { call<&AgentCtlProtocol::checkin>(std::move(reply)); }
void AgentCtlProtocolProxy::checkinAndUpdateAll(DictionaryReply reply) {
    call<&AgentCtlProtocol::checkinAndUpdateAll>(std::move(reply));
}
void AgentCtlProtocolProxy::updateDataForPackage(const std::string& package, DictionaryReply reply) {
    call<&AgentCtlProtocol::updateDataForPackage>(std::move(reply), package);
}
void AgentCtlProtocolProxy::updateBinaries(DictionaryReply reply) {
    call<&AgentCtlProtocol::updateBinaries>(std::move(reply));
}
void AgentCtlProtocolProxy::UpdateResetFailed(const std::string& manifestKey, TextReply reply) {
    call<&AgentCtlProtocol::UpdateResetFailed>(std::move(reply), manifestKey);
}
void AgentCtlProtocolProxy::uninstall(DictionaryReply reply) { call<&AgentCtlProtocol::uninstall>(std::move(reply)); }
void AgentCtlProtocolProxy::loadServiceEngine(const std::string& folderPath, DictionaryReply reply) {
    call<&AgentCtlProtocol::loadServiceEngine>(std::move(reply), folderPath);
}
void AgentCtlProtocolProxy::unloadServiceEngine(const std::string& folderPath, DictionaryReply reply) {
    call<&AgentCtlProtocol::unloadServiceEngine>(std::move(reply), folderPath);
}
void AgentCtlProtocolProxy::writeTelemetry(const ns::Value& event, DictionaryReply reply) {
    call<&AgentCtlProtocol::writeTelemetry>(std::move(reply), event);
}
void AgentCtlProtocolProxy::reportTelemetry(const ns::Data& target, DictionaryReply reply) {
    call<&AgentCtlProtocol::reportTelemetry>(std::move(reply), target);
}
void AgentCtlProtocolProxy::fetchTelemetry(DictionaryReply reply) {
    call<&AgentCtlProtocol::fetchTelemetry>(std::move(reply));
}
void AgentCtlProtocolProxy::listenerRequest(const std::string& requestHead, const ns::UUID& listenerId,
                                            DataReply reply) {
    call<&AgentCtlProtocol::listenerRequest>(std::move(reply), requestHead, listenerId);
}
void AgentCtlProtocolProxy::testTool(const ns::Value& request, TextReply reply) {
    call<&AgentCtlProtocol::testTool>(std::move(reply), request);
}
void AgentCtlProtocolProxy::injectQAOverride(const std::string& overrideJSON, const std::string& certificate,
                                             TextReply reply) {
    call<&AgentCtlProtocol::injectQAOverride>(std::move(reply), overrideJSON, certificate);
}
void AgentCtlProtocolProxy::removeQAOverride(TextReply reply) {
    call<&AgentCtlProtocol::removeQAOverride>(std::move(reply));
}
void AgentCtlProtocolProxy::getPeerDownloadServiceSettings(PeerSettingsReply reply) {
    call<&AgentCtlProtocol::getPeerDownloadServiceSettings>(std::move(reply));
}

std::shared_ptr<ns::NSXPCInterface> AgentCtlProtocolInterface() {
    PeerDownloadServiceSettings::registerForXPC();
    return xpcprotocol::makeInterface<AgentCtlProtocol, AgentCtlProtocolProxy, kAgentCtlProtocolMethods>(
        std::string(kAgentCtlProtocolName));
}
