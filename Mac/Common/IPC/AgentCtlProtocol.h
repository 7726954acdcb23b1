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
#include "Mac/Common/IPC/DownloadServiceProtocol.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"

namespace ns::xpc_detail {

// Control replies travel as dictionaries of Foundation values.
template <>
struct Codec<Dictionary> {
    // The C++ type says nothing about what a dictionary holds, so the whole Foundation value set
    // is allowed. Methods that pass a bare ns::Value name a narrower set in their own row of the
    // method list instead.
    static ClassSet classes() { return foundationValueClasses(); }
    static Value encode(const Dictionary& v) { return Value(v); }
    // A value of another kind gives nullopt, which keeps a malformed reply apart from an empty
    // dictionary. The dictionary is copied, so the result does not depend on `v` staying alive.
    static std::optional<Dictionary> decode(const Value& v) {
        if (const Dictionary* d = v.dictionary()) return *d;
        return std::nullopt;
    }
};

}  // namespace ns::xpc_detail

// The mach service's name is the manufacturer id, ".qvagentd" and this suffix.
inline constexpr std::string_view kAgentCtlServiceNameSuffix = ".361F9E6E-E597-42D8-9D18-778CEFD9DBFA";
// Given to makeInterface as the interface's name, apart from the service name, which is put
// together from a prefix and the suffix above.
inline constexpr std::string_view kAgentCtlProtocolName = "AgentCtlProtocol";
inline constexpr std::string_view kAgentCtlProtocolVersion = "v1.0.4";

// Control reply keys.
inline constexpr std::string_view kAgentCtlStatusKey = "status";
// AgentXPCConnection::checkErrorAndFormReply writes and looks up "status" and "description" as
// literals, so a changed spelling here has to be made there too.
inline constexpr std::string_view kAgentCtlDescriptionKey = "description";

// The number is the argument's position counted from 0, as in downloadByManifestKey, where 1 is
// the destination after the key. NSString is listed beside NSArray because the elements of a
// collection are checked as well: with NSArray alone, an array of topic names would be refused.
inline constexpr xpcprotocol::Classes kAgentCtlTextsClasses = xpcprotocol::argument(0, {"NSArray", "NSString"});
// Covers the outer dictionary, its keys and what may be nested in it: texts, numbers, arrays and
// further dictionaries. Dates and raw data are not in the set, so an event or request has to carry
// them in another form, such as a text or a number.
inline constexpr xpcprotocol::Classes kAgentCtlDictionaryClasses =
    xpcprotocol::argument(0, {"NSDictionary", "NSString", "NSNumber", "NSArray"});

// The protocol's methods, in declaration order.
#define AGENTCTL_PROTOCOL_METHODS(M)                                                                                   \
    M(availableTasks, (bool, DictionaryReply), "availableTasks:reply:")                                                \
    M(cancelJob, (const ns::UUID&, TextReply), "cancelJob:withReply:")                                                 \
    M(addCertificate, (const ns::Data&, DictionaryReply), "addCertificate:withReply:")                                 \
    M(removeCertificate, (const std::string&, DictionaryReply), "removeCertificate:withReply:")                        \
    M(configuration, (DictionaryReply), "configuration:")                                                              \
    M(getManifestKeys, (DictionaryReply), "getManifestKeys:")                                                          \
    M(getPolicyList, (const std::string&, const std::string&, DictionaryReply), "getPolicyList:passphrase:withReply:") \
    M(getStatus, (DictionaryReply), "getStatus:")                                                                      \
    /* topics: an array of topic names, or nil for every topic. */                                                     \
    M(getAgentState, (const ns::Value&, DataReply), "getAgentState:reply:", kAgentCtlTextsClasses)                     \
    M(getAgentStateTopics, (NamesReply), "getAgentStateTopics:", xpcprotocol::reply(0, {"NSArray", "NSString"}))       \
    M(registerAgentWithCookie, (const std::string&, const std::string&, DictionaryReply),                              \
      "registerAgentWithCookie:baseurl:withReply:")                                                                    \
    M(registerAgentForPolicy, (const std::string&, const std::string&, const std::string&, DictionaryReply),           \
      "registerAgentForPolicy:baseurl:passphrase:withReply:")                                                          \
    M(taskHistory, (const std::string&, uint64_t, bool, bool, const std::string&, DictionaryReply),                    \
      "taskHistory:count:collapse:detail:predicate:withReply:")                                                        \
    M(installationHistory, (const std::string&, const std::string&, DictionaryReply),                                  \
      "installationHistory:format:withReply:")                                                                         \
    M(dispatch, (const std::string&, const std::string&, const std::string&, bool, DictionaryReply),                   \
      "dispatch:operationId:taskData:localOnly:withReply:")                                                            \
    M(dispatch, (const std::string&, bool, DictionaryReply), "dispatch:localOnly:withReply:")                          \
    M(getJobStatus, (const ns::UUID&, DictionaryReply), "getJobStatus:withReply:")                                     \
    /* destination: a folder path text, or nil or empty for the agent's data folder. */                                \
    M(downloadByManifestKey, (const std::string&, const ns::Value&, DictionaryReply),                                  \
      "downloadByManifestKey:destination:withReply:", xpcprotocol::argument(1, {"NSString"}))                          \
    M(resetKeyholdPassword, (DictionaryReply), "resetKeyholdPassword:")                                                \
    M(setLogLevel, (const std::string&, const std::optional<std::string>&, DictionaryReply),                           \
      "setLogLevel:persistenceLevel:withReply:")                                                                       \
    M(getLogLevel, (DictionaryReply), "getLogLevel:")                                                                  \
    /* "-" stands for an argument not given. */                                                                        \
    M(logShow,                                                                                                         \
      (const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,             \
       const std::string&, const std::string&, const std::string&, const std::string&, DictionaryReply),               \
      "logShow:process:category:loglast:logstart:logend:logLevel:outputStyle:componentFilter:withReply:")              \
    M(checkin, (DictionaryReply), "checkin:")                                                                          \
    M(checkinAndUpdateAll, (DictionaryReply), "checkinAndUpdateAll:")                                                  \
    M(updateDataForPackage, (const std::string&, DictionaryReply), "updateDataForPackage:withReply:")                  \
    M(updateBinaries, (DictionaryReply), "updateBinaries:")                                                            \
    M(UpdateResetFailed, (const std::string&, TextReply), "UpdateResetFailed:withReply:")                              \
    M(uninstall, (DictionaryReply), "uninstall:")                                                                      \
    M(loadServiceEngine, (const std::string&, DictionaryReply), "loadServiceEngine:withReply:")                        \
    M(unloadServiceEngine, (const std::string&, DictionaryReply), "unloadServiceEngine:withReply:")                    \
    /* event: a dictionary. */                                                                                         \
    M(writeTelemetry, (const ns::Value&, DictionaryReply), "writeTelemetry:withReply:", kAgentCtlDictionaryClasses)    \
    M(reportTelemetry, (const ns::Data&, DictionaryReply), "reportTelemetry:withReply:")                               \
    M(fetchTelemetry, (DictionaryReply), "fetchTelemetry:")                                                            \
    M(listenerRequest, (const std::string&, const ns::UUID&, DataReply), "listenerRequest:fromListener:withReply:")    \
    /* request: a dictionary. */                                                                                       \
    M(testTool, (const ns::Value&, TextReply), "testTool:withReply:", kAgentCtlDictionaryClasses)                      \
    M(injectQAOverride, (const std::string&, const std::string&, TextReply),                                           \
      "injectQAOverride:certificate:withReply:")                                                                       \
    M(removeQAOverride, (TextReply), "removeQAOverride:")                                                              \
    M(getPeerDownloadServiceSettings, (PeerSettingsReply), "getPeerDownloadServiceSettings:")

// The methods are not written out here but come from AGENTCTL_PROTOCOL_METHODS, which is expanded
// three times: for the declarations in this class, for the table below and for the proxy in the
// .cpp file. A row holds the C++ name, the parameter types with the reply last, the selector and,
// where a bare ns::Value is passed, its allowed classes. A change to a row therefore reaches
// caller and daemon together once both are rebuilt; a program built with the old row still uses
// the old selector or types.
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

    // Lets an implementation be destroyed through a pointer to the protocol.
    virtual ~AgentCtlProtocol() = default;
    // The selector, not the C++ name, tells methods apart: `dispatch` appears twice, as
    // "dispatch:operationId:taskData:localOnly:withReply:" with five parameters and as
    // "dispatch:localOnly:withReply:" with three. A selector has one colon for each parameter, the
    // reply included, so a parameter added to a row needs its own part in the selector. In
    // logShow, nine texts and the reply make ten.
    XPC_PROTOCOL_METHODS(AGENTCTL_PROTOCOL_METHODS)
};

// Has to follow the class, since the table refers to its members. It is a compile-time constant
// because makeInterface takes it as a template argument.
inline constexpr auto kAgentCtlProtocolMethods = XPC_PROTOCOL_TABLE(AgentCtlProtocol, AGENTCTL_PROTOCOL_METHODS);

// Stops the build when a row is added or lost without this number being changed on purpose. Both
// `dispatch` rows count, so 38 entries stand for 37 C++ names. A renamed selector or a changed
// parameter type keeps the count and passes unnoticed.
static_assert(std::tuple_size_v<decltype(kAgentCtlProtocolMethods)> == 38);

// The interface of AgentCtlProtocol; also registers PeerDownloadServiceSettings with the XPC stand-in.
std::shared_ptr<ns::NSXPCInterface> AgentCtlProtocolInterface();
