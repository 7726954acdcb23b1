#include "Mac/Common/IPC/KeyholdProtocol.h"

#include "Mac/Common/IPC/IPCService.h"
#include "Mac/Common/IPC/TrustSetting.h"

namespace {

class KeyholdProtocolProxy final : public xpcprotocol::Proxy<KeyholdProtocol, kKeyholdProtocolMethods> {
public:
    using Proxy::Proxy;
    void certificateSigningRequest(const std::string& subject,
                                   std::function<void(std::optional<std::string>, ns::ErrorPtr)> reply) override {
        call<&KeyholdProtocol::certificateSigningRequest>(std::move(reply), subject);
    }
    void importCertificate(const ns::Data& certificate, BoolReply reply) override {
        call<&KeyholdProtocol::importCertificate>(std::move(reply), certificate);
    }
    void certificateFetchForSerialNumber(const std::string& serialNumber,
                                         std::function<void(std::optional<ns::Data>, ns::ErrorPtr)> reply) override {
        call<&KeyholdProtocol::certificateFetchForSerialNumber>(std::move(reply), serialNumber);
    }
    void removeCertificateForSerialNumber(const std::string& serialNumber, BoolReply reply) override {
        call<&KeyholdProtocol::removeCertificateForSerialNumber>(std::move(reply), serialNumber);
    }
    void removeSystemCertificate(const std::string& serialNumber, BoolReply reply) override {
        call<&KeyholdProtocol::removeSystemCertificate>(std::move(reply), serialNumber);
    }
    void removeSystemCertificatesForUninstall(BoolReply reply) override {
        call<&KeyholdProtocol::removeSystemCertificatesForUninstall>(std::move(reply));
    }
    void importSystemCertificate(const ns::Data& certificate, BoolReply reply) override {
        call<&KeyholdProtocol::importSystemCertificate>(std::move(reply), certificate);
    }
    void deleteCertificateMatchingFingerprint(const std::string& fingerprint, BoolReply reply) override {
        call<&KeyholdProtocol::deleteCertificateMatchingFingerprint>(std::move(reply), fingerprint);
    }
    void trustForCertificateMatchingName(const std::string& name, const std::string& serialNumber,
                                         std::function<void(ns::Value, ns::ErrorPtr)> reply) override {
        call<&KeyholdProtocol::trustForCertificateMatchingName>(std::move(reply), name, serialNumber);
    }
    void trustForCertificateMatchingFingerprint(const std::string& fingerprint,
                                                std::function<void(ns::Value, ns::ErrorPtr)> reply) override {
        call<&KeyholdProtocol::trustForCertificateMatchingFingerprint>(std::move(reply), fingerprint);
    }
    void setTrust(uint32_t setting, const std::string& fingerprint, BoolReply reply) override {
        call<&KeyholdProtocol::setTrust>(std::move(reply), setting, fingerprint);
    }
    void kvmSetValue(const std::string& value, const std::string& key, DictionaryReply reply) override {
        call<&KeyholdProtocol::kvmSetValue>(std::move(reply), value, key);
    }
    void kvmValueForKey(const std::string& key, DictionaryReply reply) override {
        call<&KeyholdProtocol::kvmValueForKey>(std::move(reply), key);
    }
    void kvmRemove(const std::string& key, DictionaryReply reply) override {
        call<&KeyholdProtocol::kvmRemove>(std::move(reply), key);
    }
    void kvmRemoveAll(DictionaryReply reply) override { call<&KeyholdProtocol::kvmRemoveAll>(std::move(reply)); }
    void securekvmSetValue(const std::string& value, const std::string& key, DictionaryReply reply) override {
        call<&KeyholdProtocol::securekvmSetValue>(std::move(reply), value, key);
    }
    void securekvmValueForKey(const std::string& key, DictionaryReply reply) override {
        call<&KeyholdProtocol::securekvmValueForKey>(std::move(reply), key);
    }
    void securekvmRemove(const std::string& key, DictionaryReply reply) override {
        call<&KeyholdProtocol::securekvmRemove>(std::move(reply), key);
    }
    void securekvmRemoveAll(DictionaryReply reply) override {
        call<&KeyholdProtocol::securekvmRemoveAll>(std::move(reply));
    }
    void sign(const ns::Data& data, const std::string& certificateName, const std::string& algorithm,
              DictionaryReply reply) override {
        call<&KeyholdProtocol::sign>(std::move(reply), data, certificateName, algorithm);
    }
    void decrypt(const ns::Data& cipherText, const std::string& certificateName, DictionaryReply reply) override {
        call<&KeyholdProtocol::decrypt>(std::move(reply), cipherText, certificateName);
    }
    void resetPassword(std::function<void(bool)> reply) override {
        call<&KeyholdProtocol::resetPassword>(std::move(reply));
    }
    void unitTests(const ns::Value& request, DictionaryReply reply) override {
        call<&KeyholdProtocol::unitTests>(std::move(reply), request);
    }
};

}  // namespace

std::shared_ptr<ns::NSXPCInterface> KeyholdProtocolInterface() {
    TrustSetting::registerForXPC();
    return xpcprotocol::makeInterface<KeyholdProtocol, KeyholdProtocolProxy, kKeyholdProtocolMethods>(
        "KeyholdProtocol");
}

std::shared_ptr<IPCService> connectToKeyhold() {
    // No client adds classes to it, so one interface serves every connection.
    static const std::shared_ptr<ns::NSXPCInterface> interface = KeyholdProtocolInterface();
    return IPCService::init<KeyholdProtocol>(kKeyholdServiceName, interface);
}
