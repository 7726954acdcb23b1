// AgentCtlProtocol: the daemon's control protocol, declared once for the daemon, the control tool and the
// other programs that call it, with the function that builds its interface and allowed classes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"

// The peer side's settings of the outside download service, as it fetches them from the daemon. Texts are
// absent (nil) rather than empty when the backend has none.
struct PeerDownloadServiceSettings {
    static constexpr std::string_view kClassName = "PeerDownloadServiceSettings";

    std::optional<std::string> multicastAddressIPv4;
    std::optional<std::string> multicastAddressIPv6;
    std::optional<std::string> cacheDirectory;
    std::optional<std::string> detectVpnKeywords;
    uint16_t multicastPort = 0;
    bool shareWithPeers = false;
    bool downloadFromPeers = false;
    bool verboseLogging = false;

    // A coded object whose keys are the property names.
    ns::Value encode() const;
    // Nothing for another class or a key of the wrong kind; missing keys keep their defaults. Numbers are
    // taken through their unsigned 32-bit value and the port keeps the low 16 bits, as the service does.
    static std::optional<PeerDownloadServiceSettings> decode(const ns::Value& value);
    // verboseLogging is not shown.
    std::string description() const;
    // Makes the class known to the XPC coder (done by AgentCtlProtocolInterface()).
    static void registerForXPC();

    friend bool operator==(const PeerDownloadServiceSettings&, const PeerDownloadServiceSettings&) = default;
};

namespace ns::xpc_detail {

template <>
struct Codec<PeerDownloadServiceSettings> {
    static ClassSet classes() { return {std::string(PeerDownloadServiceSettings::kClassName)}; }
    static Value encode(const PeerDownloadServiceSettings& v) { return v.encode(); }
    static std::optional<PeerDownloadServiceSettings> decode(const Value& v) {
        return PeerDownloadServiceSettings::decode(v);
    }
};

// Control replies travel as dictionaries of Foundation values.
template <>
struct Codec<Dictionary> {
    static ClassSet classes() { return foundationValueClasses(); }
    static Value encode(const Dictionary& v) { return Value(v); }
    static std::optional<Dictionary> decode(const Value& v) {
        if (const Dictionary* d = v.dictionary()) return *d;
        return std::nullopt;
    }
};

}  // namespace ns::xpc_detail

// The mach service's name is the manufacturer id, ".qvagentd" and this suffix.
inline constexpr std::string_view kAgentCtlServiceNameSuffix = ".361F9E6E-E597-42D8-9D18-778CEFD9DBFA";
inline constexpr std::string_view kAgentCtlProtocolName = "AgentCtlProtocol";
inline constexpr std::string_view kAgentCtlProtocolVersion = "v1.0.4";

// Control reply keys.
inline constexpr std::string_view kAgentCtlStatusKey = "status";
inline constexpr std::string_view kAgentCtlDescriptionKey = "description";

class AgentCtlProtocol {
public:
    // {"status": 32-bit number, "description": text (an array or dictionary for a few methods), ...}
    using DictionaryReply = std::function<void(ns::Dictionary)>;
    // (value, error): exactly one of the two is meaningful.
    using TextReply = std::function<void(std::optional<std::string>, ns::ErrorPtr)>;
    using DataReply = std::function<void(std::optional<ns::Data>, ns::ErrorPtr)>;
    // An array of texts, or nil with the error.
    using NamesReply = std::function<void(ns::Value, ns::ErrorPtr)>;
    // (settings or nil, present, error or nil)
    using PeerSettingsReply = std::function<void(std::optional<PeerDownloadServiceSettings>, bool, ns::ErrorPtr)>;

    virtual ~AgentCtlProtocol() = default;

    virtual void availableTasks(bool verbose, DictionaryReply reply) = 0;
    virtual void cancelJob(const ns::UUID& jobId, TextReply reply) = 0;
    virtual void addCertificate(const ns::Data& certificate, DictionaryReply reply) = 0;
    virtual void removeCertificate(const std::string& serialNumber, DictionaryReply reply) = 0;
    virtual void configuration(DictionaryReply reply) = 0;
    virtual void getManifestKeys(DictionaryReply reply) = 0;
    virtual void getPolicyList(const std::string& baseURL, const std::string& passphrase, DictionaryReply reply) = 0;
    virtual void getStatus(DictionaryReply reply) = 0;
    // topics: an array of topic names, or nil for every topic.
    virtual void getAgentState(const ns::Value& topics, DataReply reply) = 0;
    virtual void getAgentStateTopics(NamesReply reply) = 0;
    virtual void registerAgentWithCookie(const std::string& cookie, const std::string& baseURL,
                                         DictionaryReply reply) = 0;
    virtual void registerAgentForPolicy(const std::string& policy, const std::string& baseURL,
                                        const std::string& passphrase, DictionaryReply reply) = 0;
    virtual void taskHistory(const std::string& status, uint64_t count, bool collapse, bool detail,
                             const std::string& predicate, DictionaryReply reply) = 0;
    virtual void installationHistory(const std::string& filter, const std::string& format, DictionaryReply reply) = 0;
    virtual void dispatch(const std::string& engineId, const std::string& operationId, const std::string& taskData,
                          bool localOnly, DictionaryReply reply) = 0;
    virtual void dispatch(const std::string& taskIndex, bool localOnly, DictionaryReply reply) = 0;
    virtual void getJobStatus(const ns::UUID& jobId, DictionaryReply reply) = 0;
    // destination: a folder path text, or nil or empty for the agent's data folder.
    virtual void downloadByManifestKey(const std::string& manifestKey, const ns::Value& destination,
                                       DictionaryReply reply) = 0;
    virtual void resetKeyholdPassword(DictionaryReply reply) = 0;
    virtual void setLogLevel(const std::string& logLevel, const std::optional<std::string>& persistenceLevel,
                             DictionaryReply reply) = 0;
    virtual void getLogLevel(DictionaryReply reply) = 0;
    // "-" stands for an argument not given.
    virtual void logShow(const std::string& logFile, const std::string& process, const std::string& category,
                         const std::string& logLast, const std::string& logStart, const std::string& logEnd,
                         const std::string& logLevel, const std::string& outputStyle,
                         const std::string& componentFilter, DictionaryReply reply) = 0;
    virtual void checkin(DictionaryReply reply) = 0;
    virtual void checkinAndUpdateAll(DictionaryReply reply) = 0;
    virtual void updateDataForPackage(const std::string& package, DictionaryReply reply) = 0;
    virtual void updateBinaries(DictionaryReply reply) = 0;
    virtual void UpdateResetFailed(const std::string& manifestKey, TextReply reply) = 0;
    virtual void uninstall(DictionaryReply reply) = 0;
    virtual void loadServiceEngine(const std::string& folderPath, DictionaryReply reply) = 0;
    virtual void unloadServiceEngine(const std::string& folderPath, DictionaryReply reply) = 0;
    // event: a dictionary.
    virtual void writeTelemetry(const ns::Value& event, DictionaryReply reply) = 0;
    virtual void reportTelemetry(const ns::Data& target, DictionaryReply reply) = 0;
    virtual void fetchTelemetry(DictionaryReply reply) = 0;
    virtual void listenerRequest(const std::string& requestHead, const ns::UUID& listenerId, DataReply reply) = 0;
    // request: a dictionary.
    virtual void testTool(const ns::Value& request, TextReply reply) = 0;
    virtual void injectQAOverride(const std::string& overrideJSON, const std::string& certificate, TextReply reply) = 0;
    virtual void removeQAOverride(TextReply reply) = 0;
    virtual void getPeerDownloadServiceSettings(PeerSettingsReply reply) = 0;
};

// The two dispatch overloads, named for the table.
inline constexpr void (AgentCtlProtocol::*kAgentCtlDispatchTask)(
    const std::string&, const std::string&, const std::string&, bool,
    AgentCtlProtocol::DictionaryReply) = &AgentCtlProtocol::dispatch;
inline constexpr void (AgentCtlProtocol::*kAgentCtlDispatchIndex)(
    const std::string&, bool, AgentCtlProtocol::DictionaryReply) = &AgentCtlProtocol::dispatch;

inline constexpr xpcprotocol::Classes kAgentCtlTextsClasses{{"NSArray", "NSString"}, 0, false};
inline constexpr xpcprotocol::Classes kAgentCtlDictionaryClasses{
    {"NSDictionary", "NSString", "NSNumber", "NSArray"}, 0, false};

// The protocol's table, in declaration order.
inline constexpr auto kAgentCtlProtocolMethods = std::tuple{
    xpcprotocol::Method<&AgentCtlProtocol::availableTasks>{"availableTasks:reply:"},
    xpcprotocol::Method<&AgentCtlProtocol::cancelJob>{"cancelJob:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::addCertificate>{"addCertificate:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::removeCertificate>{"removeCertificate:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::configuration>{"configuration:"},
    xpcprotocol::Method<&AgentCtlProtocol::getManifestKeys>{"getManifestKeys:"},
    xpcprotocol::Method<&AgentCtlProtocol::getPolicyList>{"getPolicyList:passphrase:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::getStatus>{"getStatus:"},
    xpcprotocol::Method<&AgentCtlProtocol::getAgentState>{"getAgentState:reply:", {kAgentCtlTextsClasses}},
    xpcprotocol::Method<&AgentCtlProtocol::getAgentStateTopics>{
        "getAgentStateTopics:", {xpcprotocol::Classes{{"NSArray", "NSString"}, 0, true}}},
    xpcprotocol::Method<&AgentCtlProtocol::registerAgentWithCookie>{"registerAgentWithCookie:baseurl:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::registerAgentForPolicy>{
        "registerAgentForPolicy:baseurl:passphrase:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::taskHistory>{"taskHistory:count:collapse:detail:predicate:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::installationHistory>{"installationHistory:format:withReply:"},
    xpcprotocol::Method<kAgentCtlDispatchTask>{"dispatch:operationId:taskData:localOnly:withReply:"},
    xpcprotocol::Method<kAgentCtlDispatchIndex>{"dispatch:localOnly:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::getJobStatus>{"getJobStatus:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::downloadByManifestKey>{"downloadByManifestKey:destination:withReply:",
                                                                  {xpcprotocol::Classes{{"NSString"}, 1, false}}},
    xpcprotocol::Method<&AgentCtlProtocol::resetKeyholdPassword>{"resetKeyholdPassword:"},
    xpcprotocol::Method<&AgentCtlProtocol::setLogLevel>{"setLogLevel:persistenceLevel:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::getLogLevel>{"getLogLevel:"},
    xpcprotocol::Method<&AgentCtlProtocol::logShow>{
        "logShow:process:category:loglast:logstart:logend:logLevel:outputStyle:componentFilter:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::checkin>{"checkin:"},
    xpcprotocol::Method<&AgentCtlProtocol::checkinAndUpdateAll>{"checkinAndUpdateAll:"},
    xpcprotocol::Method<&AgentCtlProtocol::updateDataForPackage>{"updateDataForPackage:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::updateBinaries>{"updateBinaries:"},
    xpcprotocol::Method<&AgentCtlProtocol::UpdateResetFailed>{"UpdateResetFailed:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::uninstall>{"uninstall:"},
    xpcprotocol::Method<&AgentCtlProtocol::loadServiceEngine>{"loadServiceEngine:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::unloadServiceEngine>{"unloadServiceEngine:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::writeTelemetry>{"writeTelemetry:withReply:", {kAgentCtlDictionaryClasses}},
    xpcprotocol::Method<&AgentCtlProtocol::reportTelemetry>{"reportTelemetry:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::fetchTelemetry>{"fetchTelemetry:"},
    xpcprotocol::Method<&AgentCtlProtocol::listenerRequest>{"listenerRequest:fromListener:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::testTool>{"testTool:withReply:", {kAgentCtlDictionaryClasses}},
    xpcprotocol::Method<&AgentCtlProtocol::injectQAOverride>{"injectQAOverride:certificate:withReply:"},
    xpcprotocol::Method<&AgentCtlProtocol::removeQAOverride>{"removeQAOverride:"},
    xpcprotocol::Method<&AgentCtlProtocol::getPeerDownloadServiceSettings>{"getPeerDownloadServiceSettings:"},
};

static_assert(std::tuple_size_v<decltype(kAgentCtlProtocolMethods)> == 38);

class AgentCtlProtocolProxy final : public xpcprotocol::Proxy<AgentCtlProtocol, kAgentCtlProtocolMethods> {
public:
    using Proxy::Proxy;
    void availableTasks(bool verbose, DictionaryReply reply) override;
    void cancelJob(const ns::UUID& jobId, TextReply reply) override;
    void addCertificate(const ns::Data& certificate, DictionaryReply reply) override;
    void removeCertificate(const std::string& serialNumber, DictionaryReply reply) override;
    void configuration(DictionaryReply reply) override;
    void getManifestKeys(DictionaryReply reply) override;
    void getPolicyList(const std::string& baseURL, const std::string& passphrase, DictionaryReply reply) override;
    void getStatus(DictionaryReply reply) override;
    void getAgentState(const ns::Value& topics, DataReply reply) override;
    void getAgentStateTopics(NamesReply reply) override;
    void registerAgentWithCookie(const std::string& cookie, const std::string& baseURL, DictionaryReply reply) override;
    void registerAgentForPolicy(const std::string& policy, const std::string& baseURL, const std::string& passphrase,
                                DictionaryReply reply) override;
    void taskHistory(const std::string& status, uint64_t count, bool collapse, bool detail,
                     const std::string& predicate, DictionaryReply reply) override;
    void installationHistory(const std::string& filter, const std::string& format, DictionaryReply reply) override;
    void dispatch(const std::string& engineId, const std::string& operationId, const std::string& taskData,
                  bool localOnly, DictionaryReply reply) override;
    void dispatch(const std::string& taskIndex, bool localOnly, DictionaryReply reply) override;
    void getJobStatus(const ns::UUID& jobId, DictionaryReply reply) override;
    void downloadByManifestKey(const std::string& manifestKey, const ns::Value& destination,
                               DictionaryReply reply) override;
    void resetKeyholdPassword(DictionaryReply reply) override;
    void setLogLevel(const std::string& logLevel, const std::optional<std::string>& persistenceLevel,
                     DictionaryReply reply) override;
    void getLogLevel(DictionaryReply reply) override;
    void logShow(const std::string& logFile, const std::string& process, const std::string& category,
                 const std::string& logLast, const std::string& logStart, const std::string& logEnd,
                 const std::string& logLevel, const std::string& outputStyle, const std::string& componentFilter,
                 DictionaryReply reply) override;
    void checkin(DictionaryReply reply) override;
    void checkinAndUpdateAll(DictionaryReply reply) override;
    void updateDataForPackage(const std::string& package, DictionaryReply reply) override;
    void updateBinaries(DictionaryReply reply) override;
    void UpdateResetFailed(const std::string& manifestKey, TextReply reply) override;
    void uninstall(DictionaryReply reply) override;
    void loadServiceEngine(const std::string& folderPath, DictionaryReply reply) override;
    void unloadServiceEngine(const std::string& folderPath, DictionaryReply reply) override;
    void writeTelemetry(const ns::Value& event, DictionaryReply reply) override;
    void reportTelemetry(const ns::Data& target, DictionaryReply reply) override;
    void fetchTelemetry(DictionaryReply reply) override;
    void listenerRequest(const std::string& requestHead, const ns::UUID& listenerId, DataReply reply) override;
    void testTool(const ns::Value& request, TextReply reply) override;
    void injectQAOverride(const std::string& overrideJSON, const std::string& certificate, TextReply reply) override;
    void removeQAOverride(TextReply reply) override;
    void getPeerDownloadServiceSettings(PeerSettingsReply reply) override;
};

// The interface of AgentCtlProtocol; also registers PeerDownloadServiceSettings with the XPC stand-in.
std::shared_ptr<ns::NSXPCInterface> AgentCtlProtocolInterface();
