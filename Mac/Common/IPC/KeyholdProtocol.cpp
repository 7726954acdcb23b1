#include "Mac/Common/IPC/KeyholdProtocol.h"

#include "Mac/Common/IPC/TrustSetting.h"

namespace {

class KeyholdProtocolProxy final : public KeyholdProtocol, public ns::NSXPCProxy {
 public:
  using NSXPCProxy::NSXPCProxy;
  void certificateSigningRequest(const std::string& subject,
                                 std::function<void(std::optional<std::string>, ns::ErrorPtr)> reply) override {
    invoke("certificateSigningRequest:withReply:", std::move(reply), subject);
  }
  void importCertificate(const ns::Data& certificate, BoolReply reply) override {
    invoke("importCertificate:withReply:", std::move(reply), certificate);
  }
  void certificateFetchForSerialNumber(const std::string& serialNumber,
                                       std::function<void(std::optional<ns::Data>, ns::ErrorPtr)> reply) override {
    invoke("certificateFetchForSerialNumber:withReply:", std::move(reply), serialNumber);
  }
  void removeCertificateForSerialNumber(const std::string& serialNumber, BoolReply reply) override {
    invoke("removeCertificateForSerialNumber:withReply:", std::move(reply), serialNumber);
  }
  void removeSystemCertificate(const std::string& serialNumber, BoolReply reply) override {
    invoke("removeSystemCertificate:withReply:", std::move(reply), serialNumber);
  }
  void removeSystemCertificatesForUninstall(BoolReply reply) override {
    invoke("removeSystemCertificatesForUninstall:", std::move(reply));
  }
  void importSystemCertificate(const ns::Data& certificate, BoolReply reply) override {
    invoke("importSystemCertificate:withReply:", std::move(reply), certificate);
  }
  void deleteCertificateMatchingFingerprint(const std::string& fingerprint, BoolReply reply) override {
    invoke("deleteCertificateMatchingFingerprint:withReply:", std::move(reply), fingerprint);
  }
  void trustForCertificateMatchingName(const std::string& name, const std::string& serialNumber,
                                       std::function<void(ns::Value, ns::ErrorPtr)> reply) override {
    invoke("trustForCertificateMatchingName:serialNumber:withReply:", std::move(reply), name, serialNumber);
  }
  void trustForCertificateMatchingFingerprint(const std::string& fingerprint,
                                              std::function<void(ns::Value, ns::ErrorPtr)> reply) override {
    invoke("trustForCertificateMatchingFingerprint:withReply:", std::move(reply), fingerprint);
  }
  void setTrust(uint32_t setting, const std::string& fingerprint, BoolReply reply) override {
    invoke("setTrust:forCertificateMatchingFingerprint:withReply:", std::move(reply), setting, fingerprint);
  }
  void kvmSetValue(const std::string& value, const std::string& key, DictionaryReply reply) override {
    invoke("kvmSetValue:forKey:withReply:", std::move(reply), value, key);
  }
  void kvmValueForKey(const std::string& key, DictionaryReply reply) override {
    invoke("kvmValueForKey:withReply:", std::move(reply), key);
  }
  void kvmRemove(const std::string& key, DictionaryReply reply) override {
    invoke("kvmRemove:withReply:", std::move(reply), key);
  }
  void kvmRemoveAll(DictionaryReply reply) override { invoke("kvmRemoveAll:", std::move(reply)); }
  void securekvmSetValue(const std::string& value, const std::string& key, DictionaryReply reply) override {
    invoke("securekvmSetValue:forKey:withReply:", std::move(reply), value, key);
  }
  void securekvmValueForKey(const std::string& key, DictionaryReply reply) override {
    invoke("securekvmValueForKey:withReply:", std::move(reply), key);
  }
  void securekvmRemove(const std::string& key, DictionaryReply reply) override {
    invoke("securekvmRemove:withReply:", std::move(reply), key);
  }
  void securekvmRemoveAll(DictionaryReply reply) override { invoke("securekvmRemoveAll:", std::move(reply)); }
  void sign(const ns::Data& data, const std::string& certificateName, const std::string& algorithm,
            DictionaryReply reply) override {
    invoke("sign:withCertificate:usingAlgorithm:withReply:", std::move(reply), data, certificateName, algorithm);
  }
  void decrypt(const ns::Data& cipherText, const std::string& certificateName, DictionaryReply reply) override {
    invoke("decrypt:withCertificate:withReply:", std::move(reply), cipherText, certificateName);
  }
  void resetPassword(std::function<void(bool)> reply) override { invoke("resetPassword:", std::move(reply)); }
  void unitTests(const ns::Value& request, DictionaryReply reply) override {
    invoke("unitTests:withReply:", std::move(reply), request);
  }
};

}  // namespace

std::shared_ptr<ns::NSXPCInterface> KeyholdProtocolInterface() {
  using P = KeyholdProtocol;
  TrustSetting::registerForXPC();
  auto i = ns::NSXPCInterface::interfaceWithProtocol<P, KeyholdProtocolProxy>("KeyholdProtocol");
  i->addMethod("certificateSigningRequest:withReply:", &P::certificateSigningRequest);
  i->addMethod("importCertificate:withReply:", &P::importCertificate);
  i->addMethod("certificateFetchForSerialNumber:withReply:", &P::certificateFetchForSerialNumber);
  i->addMethod("removeCertificateForSerialNumber:withReply:", &P::removeCertificateForSerialNumber);
  i->addMethod("removeSystemCertificate:withReply:", &P::removeSystemCertificate);
  i->addMethod("removeSystemCertificatesForUninstall:", &P::removeSystemCertificatesForUninstall);
  i->addMethod("importSystemCertificate:withReply:", &P::importSystemCertificate);
  i->addMethod("deleteCertificateMatchingFingerprint:withReply:", &P::deleteCertificateMatchingFingerprint);
  i->addMethod("trustForCertificateMatchingName:serialNumber:withReply:", &P::trustForCertificateMatchingName);
  i->addMethod("trustForCertificateMatchingFingerprint:withReply:", &P::trustForCertificateMatchingFingerprint);
  i->addMethod("setTrust:forCertificateMatchingFingerprint:withReply:", &P::setTrust);
  i->addMethod("kvmSetValue:forKey:withReply:", &P::kvmSetValue);
  i->addMethod("kvmValueForKey:withReply:", &P::kvmValueForKey);
  i->addMethod("kvmRemove:withReply:", &P::kvmRemove);
  i->addMethod("kvmRemoveAll:", &P::kvmRemoveAll);
  i->addMethod("securekvmSetValue:forKey:withReply:", &P::securekvmSetValue);
  i->addMethod("securekvmValueForKey:withReply:", &P::securekvmValueForKey);
  i->addMethod("securekvmRemove:withReply:", &P::securekvmRemove);
  i->addMethod("securekvmRemoveAll:", &P::securekvmRemoveAll);
  i->addMethod("sign:withCertificate:usingAlgorithm:withReply:", &P::sign);
  i->addMethod("decrypt:withCertificate:withReply:", &P::decrypt);
  i->addMethod("resetPassword:", &P::resetPassword);
  i->addMethod("unitTests:withReply:", &P::unitTests);
  // The trust queries answer with the value class of the trust settings.
  i->setClasses({"TrustSetting"}, "trustForCertificateMatchingName:serialNumber:withReply:", 0, true);
  i->setClasses({"TrustSetting"}, "trustForCertificateMatchingFingerprint:withReply:", 0, true);
  return i;
}
