// A test double of the secure store service: every selector of KeyholdProtocol with the service's reply
// shapes. The common store is the settings file (an XML property list, keys lower-cased), the secure store
// lives in memory; certificates, request keys, trust settings, signing and decryption follow the rules of
// DoubleKeychain. Installed into a test bundle as Contents/XPCServices/com.brellix.Keyhold.xpc;
// $KEYHOLD_DOUBLE_SETTINGS_FILE replaces the installation's settings file path, the keychain file lies
// beside it (or at $KEYHOLD_DOUBLE_KEYCHAIN_FILE), and $KEYHOLD_DOUBLE_KEYS names a folder of planted
// identities ("<common name>.pem" private keys).
#include <utf8proc.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "tools/KeyholdDouble/DoubleKeychain.h"

namespace {

std::filesystem::path settingsFile() {
    if (const char* path = std::getenv("KEYHOLD_DOUBLE_SETTINGS_FILE"); path && *path) return path;
    const auto& url = AgentConfiguration::shared().settingsFilePath();
    return url ? std::filesystem::path(url->path()) : std::filesystem::path();
}

std::string lowercased(const std::string& key) {
    std::string out;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(key.data());
    utf8proc_ssize_t offset = 0;
    while (offset < utf8proc_ssize_t(key.size())) {
        utf8proc_int32_t codepoint = 0;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + offset, utf8proc_ssize_t(key.size()) - offset, &codepoint);
        if (n <= 0) return key;  // not UTF-8: left as it is
        utf8proc_uint8_t encoded[4];
        utf8proc_ssize_t length = utf8proc_encode_char(utf8proc_tolower(codepoint), encoded);
        out.append(reinterpret_cast<const char*>(encoded), size_t(length));
        offset += n;
    }
    return out;
}

// The plain store's statuses: 0 success, 1 unreadable, 2 no such key, 3 write failed.
struct PlainStore {
    std::filesystem::path file = settingsFile();

    std::optional<ns::Dictionary> read() const { return ns::dictionaryWithContentsOfFile(file); }
    unsigned write(const ns::Dictionary& dictionary) const {
        return ns::writePropertyListToFile(ns::Value(dictionary), file) ? 0 : 3;
    }
    unsigned set(const std::string& value, const std::string& key) const {
        auto dictionary = read();
        if (!dictionary) {
            std::error_code ignored;
            std::filesystem::create_directories(file.parent_path(), ignored);
            dictionary.emplace();
        }
        (*dictionary)[key] = ns::Value(value);
        return write(*dictionary);
    }
    std::optional<ns::Value> get(const std::string& key) const {
        auto dictionary = read();
        if (!dictionary) return std::nullopt;
        auto it = dictionary->find(key);
        if (it == dictionary->end()) return std::nullopt;
        return it->second;
    }
    unsigned remove(const std::string& key) const {
        auto dictionary = read();
        if (!dictionary) return 1;
        if (dictionary->erase(key) == 0) return 2;
        return write(*dictionary);
    }
    unsigned removeAll() const { return write({}); }
};

ns::Value keychainErrors(const std::string& call) {
    return ns::Value(ns::Dictionary{
        {"Errors", ns::Value(ns::Array{ns::Value(ns::Dictionary{
                       {call, ns::Value("The specified item could not be found in the keychain.")}})})}});
}

ns::ErrorPtr unsupported() {
    return ns::Error::make(ns::NSOSStatusErrorDomain, -4, "Not supported by the secure store test double");
}

std::filesystem::path environmentPath(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

// Every request of every connection runs here, one at a time, as the service's work queue does.
dispatch::QueuePtr workQueue() {
    static dispatch::QueuePtr queue = dispatch::Queue::createSerial("KeyholdQueue");
    return queue;
}

std::filesystem::path keychainFile() {
    auto file = environmentPath("KEYHOLD_DOUBLE_KEYCHAIN_FILE");
    return file.empty() ? settingsFile().parent_path() / "agent.keychain.plist" : file;
}

// Used on the work queue only.
DoubleKeychain& keychain() {
    static DoubleKeychain instance(keychainFile(), environmentPath("KEYHOLD_DOUBLE_KEYS"));
    return instance;
}

// The test hook's counters of certificate calls (work queue only). Kept in a file beside the keychain, so
// they survive the double's idle exit between two calls of a test.
struct CallCounts {
    uint64_t certificateFetches = 0;
    uint64_t certificateCalls = 0;
};
std::filesystem::path countsFile() { return keychainFile().string() + ".counts"; }
CallCounts readCallCounts() {
    CallCounts counts;
    if (auto stored = ns::dictionaryWithContentsOfFile(countsFile())) {
        if (auto it = stored->find("fetches"); it != stored->end() && it->second.uint64Value())
            counts.certificateFetches = *it->second.uint64Value();
        if (auto it = stored->find("calls"); it != stored->end() && it->second.uint64Value())
            counts.certificateCalls = *it->second.uint64Value();
    }
    return counts;
}
DoubleKeychain& certificateCall(bool fetch = false) {
    CallCounts counts = readCallCounts();
    ++counts.certificateCalls;
    if (fetch) ++counts.certificateFetches;
    ns::writePropertyListToFile(ns::Value(ns::Dictionary{{"fetches", ns::Value(counts.certificateFetches)},
                                                         {"calls", ns::Value(counts.certificateCalls)}}),
                                countsFile());
    return keychain();
}

std::map<std::string, std::string>& secureStore() {
    static std::map<std::string, std::string> store;
    return store;
}

class KeyholdDouble final : public KeyholdProtocol {
public:
    void certificateSigningRequest(const std::string& subject,
                                   std::function<void(std::optional<std::string>, ns::ErrorPtr)> reply) override {
        workQueue()->async([=] {
            auto [request, error] = certificateCall().certificateSigningRequest(subject);
            reply(request, error);
        });
    }
    void importCertificate(const ns::Data& certificate, BoolReply reply) override {
        workQueue()->async([=] {
            auto [ok, error] = certificateCall().importCertificate(certificate);
            reply(ok, error);
        });
    }
    void certificateFetchForSerialNumber(const std::string& serialNumber,
                                         std::function<void(std::optional<ns::Data>, ns::ErrorPtr)> reply) override {
        workQueue()->async([=] {
            auto [data, error] = certificateCall(true).certificateForSerialNumber(serialNumber);
            reply(data, error);
        });
    }
    void removeCertificateForSerialNumber(const std::string& serialNumber, BoolReply reply) override {
        workQueue()->async([=] {
            auto [ok, error] = certificateCall().removeCertificateForSerialNumber(serialNumber);
            reply(ok, error);
        });
    }
    // The system keychain is not the double's.
    void removeSystemCertificate(const std::string&, BoolReply reply) override { refuse(reply); }
    void removeSystemCertificatesForUninstall(BoolReply reply) override { refuse(reply); }
    void importSystemCertificate(const ns::Data&, BoolReply reply) override { refuse(reply); }
    void deleteCertificateMatchingFingerprint(const std::string& fingerprint, BoolReply reply) override {
        workQueue()->async([=] {
            auto [ok, error] = certificateCall().deleteCertificateMatchingFingerprint(fingerprint);
            reply(ok, error);
        });
    }
    void trustForCertificateMatchingName(const std::string& name, const std::string& serialNumber,
                                         std::function<void(ns::Value, ns::ErrorPtr)> reply) override {
        workQueue()->async([=] {
            auto [setting, error] = certificateCall().trustForNameAndSerialNumber(name, serialNumber);
            reply(setting, error);
        });
    }
    void trustForCertificateMatchingFingerprint(const std::string& fingerprint,
                                                std::function<void(ns::Value, ns::ErrorPtr)> reply) override {
        workQueue()->async([=] {
            auto [setting, error] = certificateCall().trustForFingerprint(fingerprint);
            reply(setting, error);
        });
    }
    void setTrust(uint32_t setting, const std::string& fingerprint, BoolReply reply) override {
        workQueue()->async([=] {
            auto [ok, error] = certificateCall().setTrust(setting, fingerprint);
            reply(ok, error);
        });
    }

    void kvmSetValue(const std::string& value, const std::string& key, DictionaryReply reply) override {
        workQueue()->async([=] {
            std::string lower = lowercased(key);
            unsigned status = PlainStore().set(value, lower);
            reply(status == 0 ? ns::Value(ns::Dictionary{})
                              : ns::Value(ns::Dictionary{{"kvmSetValue", ns::Value("Failed to set " + lower)}}));
        });
    }
    void kvmValueForKey(const std::string& key, DictionaryReply reply) override {
        workQueue()->async([=] {
            auto value = PlainStore().get(lowercased(key));
            reply(value ? ns::Value(ns::Dictionary{{"kvmValueForKey", *value}})
                        : ns::Value(ns::Dictionary{{"kvmValueForKey key Not found", ns::Value(key)}}));
        });
    }
    void kvmRemove(const std::string& key, DictionaryReply reply) override {
        workQueue()->async([=] {
            PlainStore().remove(lowercased(key));
            reply(ns::Value(ns::Dictionary{{"kvmRemove", ns::Value("Void response.")}}));
        });
    }
    void kvmRemoveAll(DictionaryReply reply) override {
        workQueue()->async([=] {
            reply(ns::Value(ns::Dictionary{{"kvmRemoveAll", ns::Value(uint64_t(PlainStore().removeAll()))}}));
        });
    }
    void securekvmSetValue(const std::string& value, const std::string& key, DictionaryReply reply) override {
        workQueue()->async([=] {
            secureStore()[lowercased(key)] = value;
            reply(ns::Value(ns::Dictionary{{"kvmSetValue", ns::Value(ns::Dictionary{})}}));
        });
    }
    void securekvmValueForKey(const std::string& key, DictionaryReply reply) override {
        workQueue()->async([=] {
            auto it = secureStore().find(lowercased(key));
            ns::Value result = it == secureStore().end() ? keychainErrors("SecItemCopyMatching")
                                                         : ns::Value(ns::Dictionary{{"value", ns::Value(it->second)}});
            reply(ns::Value(ns::Dictionary{{"kvmValueForKey", result}}));
        });
    }
    void securekvmRemove(const std::string& key, DictionaryReply reply) override {
        workQueue()->async([=] {
            bool removed = secureStore().erase(lowercased(key)) > 0;
            reply(ns::Value(ns::Dictionary{
                {"kvmRemove", removed ? ns::Value(ns::Dictionary{}) : keychainErrors("SecItemDelete")}}));
        });
    }
    void securekvmRemoveAll(DictionaryReply reply) override {
        workQueue()->async([=] {
            secureStore().clear();
            reply(ns::Value(ns::Dictionary{{"kvmRemoveAll", ns::Value(ns::Dictionary{})}}));
        });
    }
    void sign(const ns::Data& data, const std::string& certificateName, const std::string& algorithm,
              DictionaryReply reply) override {
        workQueue()->async([=] { reply(keychain().sign(data, certificateName, algorithm)); });
    }
    void decrypt(const ns::Data& cipherText, const std::string& certificateName, DictionaryReply reply) override {
        workQueue()->async([=] { reply(keychain().decrypt(cipherText, certificateName)); });
    }
    void resetPassword(std::function<void(bool)> reply) override {
        workQueue()->async([reply] { reply(false); });
    }
    // The test hook: how many certificate calls (and fetches among them) reached the service.
    void unitTests(const ns::Value&, DictionaryReply reply) override {
        workQueue()->async([reply] {
            const CallCounts counts = readCallCounts();
            reply(ns::Value(ns::Dictionary{{"certificateFetchCount", ns::Value(counts.certificateFetches)},
                                           {"certificateCallCount", ns::Value(counts.certificateCalls)}}));
        });
    }

private:
    static void refuse(const BoolReply& reply) {
        workQueue()->async([reply] { reply(false, unsupported()); });
    }
};

class ServiceDelegate final : public ns::NSXPCListenerDelegate {
public:
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(KeyholdProtocolInterface());
        connection->setExportedObject<KeyholdProtocol>(std::make_shared<KeyholdDouble>());
        connection->resume();
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(ns::runXPCService(std::make_shared<ServiceDelegate>()));
}
