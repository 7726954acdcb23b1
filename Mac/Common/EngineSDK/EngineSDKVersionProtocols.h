// The engine SDK protocols the daemon serves, versions 1.0, 1.1 and 1.3 to 1.7 (1.2 has a header of its own):
// declared once for the daemon and the engine framework. No version inherits another; a later one only
// adds selectors. Version 1.0 answers with one reply dictionary (EngineSDKReplies.h), later versions with
// values and an error last.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"
#include "Mac/Common/IPC/AgentCtlProtocol.h"  // the coder of reply dictionaries
#include "Mac/Common/IPC/XPCProtocolTable.h"

namespace enginesdk {
using Endpoint = std::shared_ptr<const ns::NSXPCListenerEndpoint>;
using DictionaryReply = std::function<void(ns::Dictionary)>;
using ValueReply = std::function<void(ns::Value, ns::ErrorPtr)>;
using ErrorReply = std::function<void(ns::ErrorPtr)>;
// A date or nil, and the error.
using DateReply = std::function<void(ns::Value, ns::ErrorPtr)>;
}  // namespace enginesdk

// option: a number.
#define ENGINESDK_PROTOCOL_V1_0_METHODS(M)                                                                          \
    M(getSupportedSDK, (TextReply), "getSupportedSDK:")                                                             \
    M(getAgentCertificate, (DictionaryReply), "getAgentCertificate:")                                               \
    M(getAgentDataDirectory, (DictionaryReply), "getAgentDataDirectory:")                                           \
    M(getAgentLogDirectory, (DictionaryReply), "getAgentLogDirectory:")                                             \
    M(getAgentId, (DictionaryReply), "getAgentId:")                                                                 \
    M(getConsoleCertificate, (DictionaryReply), "getConsoleCertificate:")                                           \
    M(getPolicyPartBytes, (const std::string&, DictionaryReply), "getPolicyPartBytes:reply:")                       \
    M(getPolicyPartExists, (const std::string&, DictionaryReply), "getPolicyPartExists:reply:")                     \
    M(getPolicyPartNames, (const std::string&, DictionaryReply), "getPolicyPartNames:reply:")                       \
    M(getPolicySectionNames, (const std::string&, DictionaryReply), "getPolicySectionNames:reply:")                 \
    M(getProxyCredentialId, (DictionaryReply), "getProxyCredentialId:")                                             \
    M(requestToken, (const std::string&, const std::string&, DictionaryReply), "requestToken:scope:reply:")         \
    M(storeDeleteData, (const std::string&, const std::string&, DictionaryReply), "storeDeleteData:key:reply:")     \
    M(storeGetData, (const std::string&, const std::string&, DictionaryReply), "storeGetData:key:reply:")           \
    M(storeSetData, (const std::string&, const std::string&, const ns::Data&, const ns::Data&, DictionaryReply),    \
      "storeSetData:key:value:encContext:reply:")                                                                   \
    M(storeGetCredential, (const std::string&, DictionaryReply), "storeGetCredential:reply:")                       \
    M(protectData, (const ns::Data&, DictionaryReply), "protectData:reply:")                                        \
    M(unprotectData, (const ns::Data&, const ns::Data&, DictionaryReply), "unprotectData:encContext:reply:")        \
    M(completeJob, (const std::string&, DictionaryReply), "completeJob:reply:")                                     \
    M(registerUpdater, (const std::string&, const Endpoint&, DictionaryReply),                                      \
      "registerUpdater:engineEndpoint:reply:")                                                                      \
    M(cancelJob, (const std::string&, DictionaryReply), "cancelJob:reply:")                                         \
    M(dispatchJobById, (const std::string&, const std::string&, const std::string&, bool, DictionaryReply),         \
      "dispatchJobById:operationId:parameterName:localOnly:reply:")                                                 \
    M(dispatchCheckInAndUpdateAll, (const std::optional<std::string>&, DictionaryReply),                            \
      "dispatchCheckInAndUpdateAll:reply:")                                                                         \
    M(dispatchJob, (const std::string&, const std::string&, const std::optional<ns::Data>&, bool, DictionaryReply), \
      "dispatchJob:operationId:parameterData:localOnly:reply:")                                                     \
    M(getRunningJobs, (DictionaryReply), "getRunningJobs:")                                                         \
    M(getDownloadSources, (DictionaryReply), "getDownloadSources:")                                                 \
    M(agentDownloadFile, (const std::string&, const std::string&, DictionaryReply), "agentDownloadFile:to:reply:")  \
    M(agentDownloadFileForManifestKey,                                                                              \
      (const std::string&, const std::string&, const std::string&, const ns::Value&, DictionaryReply),              \
      "agentDownloadFileForManifestKey:toFolder:toFilename:option:reply:", xpcprotocol::argument(3, {"NSNumber"}))  \
    M(enableSchedule, (const std::string&, DictionaryReply), "enableSchedule:reply:")                               \
    M(notifyMQTTConnectionChange, (const std::string&, DictionaryReply), "notifyMQTTConnectionChange:reply:")

// The method list uses TextReply, DictionaryReply and Endpoint without a scope, so the aliases
// must be declared before the list is expanded in the class. getSupportedSDK replies with a bare
// text, the other 29 methods with a dictionary. The reply is the last parameter throughout.
class EngineSDKProtocolv1_0 {
public:
    using TextReply = std::function<void(std::string)>;
    using DictionaryReply = enginesdk::DictionaryReply;
    using Endpoint = enginesdk::Endpoint;
    // Virtual so that an implementation can be destroyed through a pointer to this class.
    virtual ~EngineSDKProtocolv1_0() = default;
    // Each selector has one colon for each parameter, the reply included: storeSetData takes four
    // inputs and a reply, and "storeSetData:key:value:encContext:reply:" has five colons. A
    // changed parameter list therefore needs a changed selector, and a peer built with the old
    // selector no longer matches. Positions given to xpcprotocol::argument count from 0, so
    // argument(3, ...) on agentDownloadFileForManifestKey means option, after the key, toFolder
    // and toFilename.
    XPC_PROTOCOL_METHODS(ENGINESDK_PROTOCOL_V1_0_METHODS)
};

// Made from the same list as the class, so that methods and selectors cannot drift apart. It has
// to be a constant because makeInterface takes it as a template argument; inline lets several
// source files include the header and share one table.
inline constexpr auto kEngineSDKProtocolv1_0Methods =
    XPC_PROTOCOL_TABLE(EngineSDKProtocolv1_0, ENGINESDK_PROTOCOL_V1_0_METHODS);
// Stops the build when an entry is added or dropped without a matching change here. The other
// versions have no such check, so a lost entry there goes unnoticed at this point.
static_assert(std::tuple_size_v<decltype(kEngineSDKProtocolv1_0Methods)> == 30);

// Gives the interface that describes this version to an XPC connection. It registers no value
// classes, since the one argument that needs a class named is a plain NSNumber.
std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_0Interface();

// errorNumber: a number.
#define ENGINESDK_PROTOCOL_V1_1_METHODS(M)                                                                     \
    M(engineRegistration, (const std::string&, const std::string&, const Endpoint&, ValueReply),               \
      "engineRegistration:instanceId:engineEndpoint:reply:")                                                   \
    M(publishResult,                                                                                           \
      (const std::string&, const std::string&, const std::string&, const std::string&, bool,                   \
       const std::optional<ns::Data>&, ValueReply),                                                            \
      "publishResult:operationId:jobId:resultType:localOnly:results:reply:")                                   \
    M(publishError,                                                                                            \
      (const std::string&, const std::string&, const std::string&, const std::string&, bool, const ns::Value&, \
       const std::string&, ValueReply),                                                                        \
      "publishError:operationId:jobId:resultType:localOnly:errorNumber:errorDescription:reply:",               \
      xpcprotocol::argument(5, {"NSNumber"}))

// Replies carry a value and an error instead of the single dictionary of 1.0. The results of
// publishResult are optional, so nil bytes can be told from empty ones. The bool localOnly comes
// before the payload in both publications.
class EngineSDKProtocolv1_1 {
public:
    using ValueReply = enginesdk::ValueReply;
    using Endpoint = enginesdk::Endpoint;
    virtual ~EngineSDKProtocolv1_1() = default;
    // The errorNumber of publishError travels as an ns::Value, so its class has to be named by
    // position: the publication's first text is 0, operationId 1, jobId 2, resultType 3, localOnly
    // 4 and errorNumber 5. A parameter put in before it moves that index.
    XPC_PROTOCOL_METHODS(ENGINESDK_PROTOCOL_V1_1_METHODS)
};

// An entry's position, types, selector and class limits all come from the one list; edit the list
// and not the table.
inline constexpr auto kEngineSDKProtocolv1_1Methods =
    XPC_PROTOCOL_TABLE(EngineSDKProtocolv1_1, ENGINESDK_PROTOCOL_V1_1_METHODS);

// Registers nothing beforehand: endpoint, bytes, texts and the NSNumber need no class of the
// engine SDK.
std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_1Interface();

// The publications of 1.1 with an instance id after the result type.
#define ENGINESDK_PROTOCOL_V1_3_METHODS(M)                                                                       \
    M(publishResult,                                                                                             \
      (const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, bool, \
       const std::optional<ns::Data>&, ValueReply),                                                              \
      "publishResult:operationId:jobId:resultType:instanceId:localOnly:results:reply:")                          \
    M(publishError,                                                                                              \
      (const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, bool, \
       const ns::Value&, const std::string&, ValueReply),                                                        \
      "publishError:operationId:jobId:resultType:instanceId:localOnly:errorNumber:errorDescription:reply:",      \
      xpcprotocol::argument(6, {"NSNumber"}))

// Stands apart from 1.1 although the method names are the same: the extra text gives other
// selectors, so an object serving only this version does not answer the 1.1 forms.
// engineRegistration is not repeated here, so a client that registers needs the 1.1 interface too.
class EngineSDKProtocolv1_3 {
public:
    using ValueReply = enginesdk::ValueReply;
    virtual ~EngineSDKProtocolv1_3() = default;
    // instanceId takes position 4 and pushes localOnly to 5 and errorNumber to 6, which is why the
    // class limit reads argument(6, ...) here and argument(5, ...) in 1.1. The texts in front all
    // have one C++ type, so the compiler does not notice two of them swapped; keep them in
    // selector order.
    XPC_PROTOCOL_METHODS(ENGINESDK_PROTOCOL_V1_3_METHODS)
};

// Separate from the 1.1 table even though both hold a publishResult and a publishError, because
// the selectors and parameter types differ.
inline constexpr auto kEngineSDKProtocolv1_3Methods =
    XPC_PROTOCOL_TABLE(EngineSDKProtocolv1_3, ENGINESDK_PROTOCOL_V1_3_METHODS);

// As with 1.1, no class has to be registered before this interface is made.
std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_3Interface();

// getSchedules: a value that is an array of texts; getScheduleNextTrigger: a ScheduleNextTrigger object.
#define ENGINESDK_PROTOCOL_V1_4_METHODS(M)                                                                     \
    M(getSchedules, (uint32_t, ValueReply), "getSchedules:reply:")                                             \
    M(getScheduleNextTrigger, (const std::string&, ValueReply),                                                \
      "getScheduleNextTrigger:reply:", xpcprotocol::reply(0, {"ScheduleNextTrigger"}))                         \
    M(getNextMaintenanceWindow, (WindowReply), "getNextMaintenanceWindow:", xpcprotocol::reply(0, {"NSDate"}), \
      xpcprotocol::reply(1, {"NSDate"}))                                                                       \
    M(getLogLevels, (LogLevelsReply), "getLogLevels:", xpcprotocol::optional)

// Three shapes of reply are used. ValueReply has one value and an error, WindowReply two values
// and an error, and LogLevelsReply two optional texts with no error, so a caller of getLogLevels
// can learn of a missing level only from a nil text.
class EngineSDKProtocolv1_4 {
public:
    using ValueReply = enginesdk::ValueReply;
    // (start date, end date, error)
    using WindowReply = std::function<void(ns::Value, ns::Value, ns::ErrorPtr)>;
    // (log level, persistence level); no error.
    using LogLevelsReply = std::function<void(std::optional<std::string>, std::optional<std::string>)>;
    virtual ~EngineSDKProtocolv1_4() = default;
    // Reply positions count from 0 like argument positions. WindowReply is (start, end, error), so
    // both dates are named, at 0 and 1, and the error at 2 is not. getLogLevels is marked
    // optional: a caller must be ready for a peer that does not implement it.
    XPC_PROTOCOL_METHODS(ENGINESDK_PROTOCOL_V1_4_METHODS)
};

// The optional mark and the reply classes are kept in the table beside the selector, so they reach
// makeInterface together with the method.
inline constexpr auto kEngineSDKProtocolv1_4Methods =
    XPC_PROTOCOL_TABLE(EngineSDKProtocolv1_4, ENGINESDK_PROTOCOL_V1_4_METHODS);

// Registers ScheduleNextTrigger with the coder before it makes the interface. Get the interface
// from here rather than building one from the table, or that step is skipped.
std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_4Interface();

// Lifetimes and time-outs in seconds; the criticality forms are optional.
#define ENGINESDK_PROTOCOL_V1_5_METHODS(M)                                                                          \
    M(acquireRebootControlLock, (const std::string&, double, double, const ns::UUID&, const Endpoint&, ErrorReply), \
      "acquireRebootControlLockWithReason:lifeTime:timeout:requestID:engineEndpoint:reply:")                        \
    M(acquireRebootPreventLock, (double, LockReply),                                                                \
      "acquireRebootPreventLockWithLifeTime:reply:", xpcprotocol::reply(1, {"NSDate"}))                             \
    M(releaseRebootLock, (const ns::UUID&, ErrorReply), "releaseRebootLockWithID:reply:")                           \
    M(renewRebootLock, (const ns::UUID&, double, DateReply),                                                        \
      "renewRebootLockWithID:lifeTime:reply:", xpcprotocol::reply(0, {"NSDate"}))                                   \
    M(getExpirationTimeForRebootLock, (const ns::UUID&, DateReply),                                                 \
      "getExpirationTimeForRebootLockWithID:reply:", xpcprotocol::reply(0, {"NSDate"}))                             \
    M(requestReboot, (const std::string&, RebootReply),                                                             \
      "requestRebootWithReason:reply:", xpcprotocol::reply(1, {"NSDate"}))                                          \
    M(acquireRebootControlLock,                                                                                     \
      (const std::string&, uint32_t, double, double, const ns::UUID&, const Endpoint&, ErrorReply),                 \
      "acquireRebootControlLockWithReason:criticality:lifeTime:timeout:requestID:engineEndpoint:reply:",            \
      xpcprotocol::optional)                                                                                        \
    M(requestReboot, (const std::string&, uint32_t, RebootReply),                                                   \
      "requestRebootWithReason:criticality:reply:", xpcprotocol::reply(1, {"NSDate"}), xpcprotocol::optional)

// The locks are named by a UUID. For a control lock the caller supplies it as requestID; for a
// prevent lock it comes back as the first part of LockReply, and is optional there because a
// failed request has no lock to name. Release, renewal and the expiration query then take that id.
class EngineSDKProtocolv1_5 {
public:
    using Endpoint = enginesdk::Endpoint;
    using ErrorReply = enginesdk::ErrorReply;
    using DateReply = enginesdk::DateReply;
    // (lock id, expiration date, error)
    using LockReply = std::function<void(std::optional<ns::UUID>, ns::Value, ns::ErrorPtr)>;
    // (result, estimated reboot date, error)
    using RebootReply = std::function<void(uint64_t, ns::Value, ns::ErrorPtr)>;
    virtual ~EngineSDKProtocolv1_5() = default;
    // acquireRebootControlLock and requestReboot are each overloaded: the optional form has a
    // uint32_t criticality after the reason. Calls are told apart by their number of arguments, 6
    // against 7 and 2 against 3, and the selectors differ as well. lifeTime and timeout are
    // neighbouring doubles, in that order, so swapped values compile without complaint.
    XPC_PROTOCOL_METHODS(ENGINESDK_PROTOCOL_V1_5_METHODS)
};

// The date's position depends on the reply type: 0 in DateReply, but 1 in LockReply and
// RebootReply, where the lock id or the result comes first. Changing one of those aliases means
// changing the reply(...) index of the methods that use it.
inline constexpr auto kEngineSDKProtocolv1_5Methods =
    XPC_PROTOCOL_TABLE(EngineSDKProtocolv1_5, ENGINESDK_PROTOCOL_V1_5_METHODS);

// Needs no registration, as NSDate is the only class named for the replies.
std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_5Interface();

// The value is an OCManagedContentResultInternal at reply position 0; the error follows it. The
// class name here must equal that struct's kClassName, since it is plain text the compiler does
// not compare.
#define ENGINESDK_PROTOCOL_V1_6_METHODS(M)              \
    M(getManagedContent, (const ns::UUID&, ValueReply), \
      "getManagedContent:reply:", xpcprotocol::reply(0, {"OCManagedContentResultInternal"}))

// The reply is an undecoded ns::Value; OCManagedContentResultInternal::decode() turns it into the
// struct and gives nullopt for another class. When the decoded isManagedFile is false, the
// receiver has to delete the file after opening it.
class EngineSDKProtocolv1_6 {
public:
    using ValueReply = enginesdk::ValueReply;
    virtual ~EngineSDKProtocolv1_6() = default;
    XPC_PROTOCOL_METHODS(ENGINESDK_PROTOCOL_V1_6_METHODS)
};

// A table with a single entry; it takes the same path through makeInterface as the larger ones.
inline constexpr auto kEngineSDKProtocolv1_6Methods =
    XPC_PROTOCOL_TABLE(EngineSDKProtocolv1_6, ENGINESDK_PROTOCOL_V1_6_METHODS);

// Registers the value classes first, so that the coder can check the reply object when it arrives.
std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_6Interface();

// url: an NSURL; digest: an OCDigest; source: a dictionary; the value an OCDownloadResult.
#define ENGINESDK_PROTOCOL_V1_7_METHODS(M)                                                                        \
    M(agentDownloadFile, (const ns::Value&, const std::string&, const ns::Value&, const ns::Value&, ValueReply),  \
      "agentDownloadFile:to:digest:source:reply:", xpcprotocol::argument(0, {"NSURL"}),                           \
      xpcprotocol::argument(2, {"OCDigest"}), xpcprotocol::argument(3, {"NSDictionary", "NSString", "NSNumber"}), \
      xpcprotocol::reply(0, {"OCDownloadResult"}))                                                                \
    M(agentDownloadFileForManifestKey,                                                                            \
      (const std::string&, const std::string&, const std::string&, const ns::Value&, uint32_t, ValueReply),       \
      "agentDownloadFileForManifestKey:sandboxPath:sandboxFilename:source:downloadStrategy:reply:",               \
      xpcprotocol::argument(3, {"NSDictionary", "NSString", "NSNumber"}), xpcprotocol::reply(0, {"OCDownloadResult"}))

// Reuses two method names of 1.0 with other parameters and selectors. Here the URL is an NSURL
// value and not a text, a digest goes along with it, and the answer is an OCDownloadResult with an
// error instead of a dictionary.
class EngineSDKProtocolv1_7 {
public:
    using ValueReply = enginesdk::ValueReply;
    virtual ~EngineSDKProtocolv1_7() = default;
    // For agentDownloadFile the positions are url 0, to 1, digest 2 and source 3; the text at 1
    // needs no class named. The source lists NSString and NSNumber next to NSDictionary because
    // XPC checks the contents of a collection as well as the collection itself; with NSDictionary
    // alone, a dictionary holding texts would be refused.
    XPC_PROTOCOL_METHODS(ENGINESDK_PROTOCOL_V1_7_METHODS)
};

// Both entries name OCDownloadResult for reply position 0. A new reply class has to be named in
// the list and also registered before the interface is made.
inline constexpr auto kEngineSDKProtocolv1_7Methods =
    XPC_PROTOCOL_TABLE(EngineSDKProtocolv1_7, ENGINESDK_PROTOCOL_V1_7_METHODS);

std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_7Interface();
