// Keyhold: the secure store service's exported object, one per connection. Every method only queues its
// work on KeyholdQueue under its operation name; the work makes the store it needs for that one request,
// calls it and replies once. ServiceDelegate accepts every connection the XPC runtime hands it (the
// runtime serves only the bundle's own programs of this user).
#pragma once

#include <memory>
#include <string>

#include "Frameworks/XPC/NSXPCListener.h"
#include "Keyhold/Service/KeychainManagerCore.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"

// Full Unicode lower-casing of a key; a key that is not UTF-8 is left as it is.
std::string lowercasedKey(const std::string& key);

class Keyhold final : public KeyholdProtocol {
public:
    // The files and facts of the stores (the agent configuration's for the service).
    explicit Keyhold(KeychainManagerCore::Environment environment) : environment_(std::move(environment)) {}

    // A copy of the log of the last queued operations.
    static ns::Array lastOperations();

    void certificateSigningRequest(const std::string& subject,
                                   std::function<void(std::optional<std::string>, ns::ErrorPtr)> reply) override;
    void importCertificate(const ns::Data& certificate, BoolReply reply) override;
    void certificateFetchForSerialNumber(const std::string& serialNumber,
                                         std::function<void(std::optional<ns::Data>, ns::ErrorPtr)> reply) override;
    void certificateFetchForFingerprint(const std::string& fingerprint,
                                        std::function<void(std::optional<ns::Data>, ns::ErrorPtr)> reply) override;
    void removeCertificateForSerialNumber(const std::string& serialNumber, BoolReply reply) override;
    void removeSystemCertificate(const std::string& serialNumber, BoolReply reply) override;
    void removeSystemCertificatesForUninstall(BoolReply reply) override;
    void importSystemCertificate(const ns::Data& certificate, BoolReply reply) override;
    void deleteCertificateMatchingFingerprint(const std::string& fingerprint, BoolReply reply) override;
    void trustForCertificateMatchingName(const std::string& name, const std::string& serialNumber,
                                         std::function<void(ns::Value, ns::ErrorPtr)> reply) override;
    void trustForCertificateMatchingFingerprint(const std::string& fingerprint,
                                                std::function<void(ns::Value, ns::ErrorPtr)> reply) override;
    void setTrust(uint32_t setting, const std::string& fingerprint, BoolReply reply) override;
    void kvmSetValue(const std::string& value, const std::string& key, DictionaryReply reply) override;
    void kvmValueForKey(const std::string& key, DictionaryReply reply) override;
    void kvmRemove(const std::string& key, DictionaryReply reply) override;
    void kvmRemoveAll(DictionaryReply reply) override;
    void securekvmSetValue(const std::string& value, const std::string& key, DictionaryReply reply) override;
    void securekvmValueForKey(const std::string& key, DictionaryReply reply) override;
    void securekvmRemove(const std::string& key, DictionaryReply reply) override;
    void securekvmRemoveAll(DictionaryReply reply) override;
    void sign(const ns::Data& data, const std::string& certificateName, const std::string& algorithm,
              DictionaryReply reply) override;
    void decrypt(const ns::Data& cipherText, const std::string& certificateName, DictionaryReply reply) override;
    void resetPassword(std::function<void(bool)> reply) override;
    void unitTests(const ns::Value& request, DictionaryReply reply) override;

private:
    KeychainManagerCore::Environment environment_;
};

// Hands each connection a Keyhold of the same environment.
class ServiceDelegate final : public ns::NSXPCListenerDelegate {
public:
    explicit ServiceDelegate(KeychainManagerCore::Environment environment) : environment_(std::move(environment)) {}

    bool shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                   std::shared_ptr<ns::NSXPCConnection> connection) override;

private:
    KeychainManagerCore::Environment environment_;
};
