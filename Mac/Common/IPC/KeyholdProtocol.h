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

inline constexpr const char* kKeyholdServiceName = "com.brellix.Keyhold";

class KeyholdProtocol {
public:
    using BoolReply = std::function<void(bool, ns::ErrorPtr)>;
    using DictionaryReply = std::function<void(ns::Value)>;
    virtual ~KeyholdProtocol() = default;

    virtual void certificateSigningRequest(const std::string& subject,
                                           std::function<void(std::optional<std::string>, ns::ErrorPtr)> reply) = 0;
    virtual void importCertificate(const ns::Data& certificate, BoolReply reply) = 0;
    virtual void certificateFetchForSerialNumber(const std::string& serialNumber,
                                                 std::function<void(std::optional<ns::Data>, ns::ErrorPtr)> reply) = 0;
    virtual void removeCertificateForSerialNumber(const std::string& serialNumber, BoolReply reply) = 0;
    virtual void removeSystemCertificate(const std::string& serialNumber, BoolReply reply) = 0;
    virtual void removeSystemCertificatesForUninstall(BoolReply reply) = 0;
    virtual void importSystemCertificate(const ns::Data& certificate, BoolReply reply) = 0;
    virtual void deleteCertificateMatchingFingerprint(const std::string& fingerprint, BoolReply reply) = 0;
    // The trust replies carry a `TrustSetting` value object (or nil).
    virtual void trustForCertificateMatchingName(const std::string& name, const std::string& serialNumber,
                                                 std::function<void(ns::Value, ns::ErrorPtr)> reply) = 0;
    virtual void trustForCertificateMatchingFingerprint(const std::string& fingerprint,
                                                        std::function<void(ns::Value, ns::ErrorPtr)> reply) = 0;
    virtual void setTrust(uint32_t setting, const std::string& fingerprint, BoolReply reply) = 0;
    virtual void kvmSetValue(const std::string& value, const std::string& key, DictionaryReply reply) = 0;
    virtual void kvmValueForKey(const std::string& key, DictionaryReply reply) = 0;
    virtual void kvmRemove(const std::string& key, DictionaryReply reply) = 0;
    virtual void kvmRemoveAll(DictionaryReply reply) = 0;
    virtual void securekvmSetValue(const std::string& value, const std::string& key, DictionaryReply reply) = 0;
    virtual void securekvmValueForKey(const std::string& key, DictionaryReply reply) = 0;
    virtual void securekvmRemove(const std::string& key, DictionaryReply reply) = 0;
    virtual void securekvmRemoveAll(DictionaryReply reply) = 0;
    virtual void sign(const ns::Data& data, const std::string& certificateName, const std::string& algorithm,
                      DictionaryReply reply) = 0;
    virtual void decrypt(const ns::Data& cipherText, const std::string& certificateName, DictionaryReply reply) = 0;
    virtual void resetPassword(std::function<void(bool)> reply) = 0;
    virtual void unitTests(const ns::Value& request, DictionaryReply reply) = 0;
};

// The protocol's table: each method's selector once, and the classes beyond its C++ types (the trust
// replies carry a `TrustSetting`).
inline constexpr auto kKeyholdProtocolMethods = std::tuple{
    xpcprotocol::Method<&KeyholdProtocol::certificateSigningRequest>{"certificateSigningRequest:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::importCertificate>{"importCertificate:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::certificateFetchForSerialNumber>{
        "certificateFetchForSerialNumber:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::removeCertificateForSerialNumber>{
        "removeCertificateForSerialNumber:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::removeSystemCertificate>{"removeSystemCertificate:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::removeSystemCertificatesForUninstall>{
        "removeSystemCertificatesForUninstall:"},
    xpcprotocol::Method<&KeyholdProtocol::importSystemCertificate>{"importSystemCertificate:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::deleteCertificateMatchingFingerprint>{
        "deleteCertificateMatchingFingerprint:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::trustForCertificateMatchingName>{
        "trustForCertificateMatchingName:serialNumber:withReply:", {xpcprotocol::Classes{{"TrustSetting"}, 0, true}}},
    xpcprotocol::Method<&KeyholdProtocol::trustForCertificateMatchingFingerprint>{
        "trustForCertificateMatchingFingerprint:withReply:", {xpcprotocol::Classes{{"TrustSetting"}, 0, true}}},
    xpcprotocol::Method<&KeyholdProtocol::setTrust>{"setTrust:forCertificateMatchingFingerprint:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::kvmSetValue>{"kvmSetValue:forKey:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::kvmValueForKey>{"kvmValueForKey:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::kvmRemove>{"kvmRemove:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::kvmRemoveAll>{"kvmRemoveAll:"},
    xpcprotocol::Method<&KeyholdProtocol::securekvmSetValue>{"securekvmSetValue:forKey:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::securekvmValueForKey>{"securekvmValueForKey:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::securekvmRemove>{"securekvmRemove:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::securekvmRemoveAll>{"securekvmRemoveAll:"},
    xpcprotocol::Method<&KeyholdProtocol::sign>{"sign:withCertificate:usingAlgorithm:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::decrypt>{"decrypt:withCertificate:withReply:"},
    xpcprotocol::Method<&KeyholdProtocol::resetPassword>{"resetPassword:"},
    xpcprotocol::Method<&KeyholdProtocol::unitTests>{"unitTests:withReply:"},
};

// A new interface of the protocol (the class a caller may extend with setClasses).
std::shared_ptr<ns::NSXPCInterface> KeyholdProtocolInterface();

class IPCService;
// The one place a client names the service: a new connection with the protocol's shared interface.
std::shared_ptr<IPCService> connectToKeyhold();
