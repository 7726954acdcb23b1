// KeyholdProtocol: the secure store service's protocol, declared once for the service and its clients.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"

// A plain C string converts implicitly to the std::string that IPCService::init takes; a
// string_view, as used for the download service's name, has to be converted explicitly at the
// call.
inline constexpr const char* kKeyholdServiceName = "com.brellix.Keyhold";

// The trust replies carry a `TrustSetting` value object (or nil).
inline constexpr xpcprotocol::Classes kKeyholdTrustClasses = xpcprotocol::reply(0, {"TrustSetting"});

// The protocol's methods: each selector once, and the classes beyond its C++ types.
#define KEYHOLD_PROTOCOL_METHODS(M)                                                                                   \
    M(certificateSigningRequest, (const std::string&, TextReply), "certificateSigningRequest:withReply:")             \
    M(importCertificate, (const ns::Data&, BoolReply), "importCertificate:withReply:")                                \
    M(certificateFetchForSerialNumber, (const std::string&, DataReply), "certificateFetchForSerialNumber:withReply:") \
    M(certificateFetchForFingerprint, (const std::string&, DataReply), "certificateFetchForFingerprint:withReply:")   \
    M(removeCertificateForSerialNumber, (const std::string&, BoolReply),                                              \
      "removeCertificateForSerialNumber:withReply:")                                                                  \
    M(removeSystemCertificate, (const std::string&, BoolReply), "removeSystemCertificate:withReply:")                 \
    M(removeSystemCertificatesForUninstall, (BoolReply), "removeSystemCertificatesForUninstall:")                     \
    M(importSystemCertificate, (const ns::Data&, BoolReply), "importSystemCertificate:withReply:")                    \
    M(deleteCertificateMatchingFingerprint, (const std::string&, BoolReply),                                          \
      "deleteCertificateMatchingFingerprint:withReply:")                                                              \
    M(trustForCertificateMatchingName, (const std::string&, const std::string&, TrustReply),                          \
      "trustForCertificateMatchingName:serialNumber:withReply:", kKeyholdTrustClasses)                                \
    M(trustForCertificateMatchingFingerprint, (const std::string&, TrustReply),                                       \
      "trustForCertificateMatchingFingerprint:withReply:", kKeyholdTrustClasses)                                      \
    M(setTrust, (uint32_t, const std::string&, BoolReply), "setTrust:forCertificateMatchingFingerprint:withReply:")   \
    M(kvmSetValue, (const std::string&, const std::string&, DictionaryReply), "kvmSetValue:forKey:withReply:")        \
    M(kvmValueForKey, (const std::string&, DictionaryReply), "kvmValueForKey:withReply:")                             \
    M(kvmRemove, (const std::string&, DictionaryReply), "kvmRemove:withReply:")                                       \
    M(kvmRemoveAll, (DictionaryReply), "kvmRemoveAll:")                                                               \
    M(securekvmSetValue, (const std::string&, const std::string&, DictionaryReply),                                   \
      "securekvmSetValue:forKey:withReply:")                                                                          \
    M(securekvmValueForKey, (const std::string&, DictionaryReply), "securekvmValueForKey:withReply:")                 \
    M(securekvmRemove, (const std::string&, DictionaryReply), "securekvmRemove:withReply:")                           \
    M(securekvmRemoveAll, (DictionaryReply), "securekvmRemoveAll:")                                                   \
    M(sign, (const ns::Data&, const std::string&, const std::string&, DictionaryReply),                               \
      "sign:withCertificate:usingAlgorithm:withReply:")                                                               \
    M(decrypt, (const ns::Data&, const std::string&, DictionaryReply), "decrypt:withCertificate:withReply:")          \
    M(resetPassword, (ResetReply), "resetPassword:")                                                                  \
    M(unitTests, (const ns::Value&, DictionaryReply), "unitTests:withReply:")

// The reply aliases must stay inside the class and ahead of the method declarations, because the
// method list names them unqualified. They also set how failure is told: the certificate and trust
// replies end in an error pointer, while DictionaryReply has none, so a store reports its errors
// inside the dictionary. TrustReply carries an untyped ns::Value, which is why both trust methods
// add kKeyholdTrustClasses for reply argument 0. In each list entry the selector has one colon per
// parameter, the reply included: setTrust takes three parameters and its selector has three
// colons.
class KeyholdProtocol {
public:
    using BoolReply = std::function<void(bool, ns::ErrorPtr)>;
    using DictionaryReply = std::function<void(ns::Value)>;
    using TextReply = std::function<void(std::optional<std::string>, ns::ErrorPtr)>;
    using DataReply = std::function<void(std::optional<ns::Data>, ns::ErrorPtr)>;
    using TrustReply = std::function<void(ns::Value, ns::ErrorPtr)>;
    using ResetReply = std::function<void(bool)>;
    // Virtual so that an implementation or proxy can be destroyed through a pointer to this class.
    virtual ~KeyholdProtocol() = default;
    // Declares the methods from the list, which also feeds the proxy class and the method table. A
    // method is therefore added or changed in the list alone, and the three stay in step. The
    // entry for kvmRemove, for instance, becomes a method that takes the key and a
    // DictionaryReply.
    XPC_PROTOCOL_METHODS(KEYHOLD_PROTOCOL_METHODS)
};

// Has to follow the class, since the table is built from its declared methods. It must remain a
// constant expression because KeyholdProtocolInterface passes it to makeInterface as a template
// argument; inline lets several source files include this header and share one definition.
inline constexpr auto kKeyholdProtocolMethods = XPC_PROTOCOL_TABLE(KeyholdProtocol, KEYHOLD_PROTOCOL_METHODS);

// A new interface of the protocol (the class a caller may extend with setClasses).
std::shared_ptr<ns::NSXPCInterface> KeyholdProtocolInterface();

// A forward declaration is enough to declare a function that returns a shared_ptr to the class.
// Code that calls a method on the result needs IPCService.h as well.
class IPCService;
// The one place a client names the service: a new connection with the protocol's shared interface.
std::shared_ptr<IPCService> connectToKeyhold();
