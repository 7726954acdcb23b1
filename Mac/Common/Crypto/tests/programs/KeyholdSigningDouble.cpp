// A test double of the secure store service for signing and decryption: it holds RSA private keys as PEM
// files named "<certificate common name>.pem" in $KEYHOLD_SIGNING_DOUBLE_KEYS and answers with the
// service's reply dictionaries. The other selectors answer as a service with an empty keychain.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Security/SecKeyAlgorithm.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/Logging/AgentConfiguration.h"

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Returns an empty pointer when the variable is unset, the name is empty or holds a '/', or the
// file gives no private key. Refusing '/' keeps the lookup inside the folder. Callers turn an
// empty pointer into the missing identity report.
Key keyFor(const std::string& name) {
    const char* folder = std::getenv("KEYHOLD_SIGNING_DOUBLE_KEYS");
    Key key(nullptr, EVP_PKEY_free);
    if (!folder || name.empty() || name.find('/') != std::string::npos) return key;
    std::ifstream file(std::string(folder) + "/" + name + ".pem");
    std::stringstream text;
    text << file.rdbuf();
    const std::string pem = text.str();
    // The memory BIO reads straight from pem without copying it, so pem has to stay alive until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // A file that cannot be opened leaves the text empty, and parsing then yields null just as it
    // does for malformed PEM.
    key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

// The keychain manager's error report for a missing identity: one-entry dictionaries of texts.
ns::Value noIdentity() {
    return ns::Value(ns::Dictionary{
        {"Errors", ns::Value(ns::Array{ns::Value(ns::Dictionary{
                       {"SecItemCopyMatching", ns::Value(" The specified item could not be found in the keychain.")}})})}});
}

// The buffer starts at OpenSSL's largest digest size and is cut to what was written: 20 bytes for
// SHA-1, 32 for SHA-256. A kind other than SHA1 is hashed with SHA-256.
ns::Data digest(const ns::Data& data, sec::SecDigest kind) {
    ns::Data out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, kind == sec::SecDigest::SHA1 ? EVP_sha1() : EVP_sha256(), nullptr);
    out.resize(length);
    return out;
}

// Looks up the key before judging the algorithm, so an unknown name gives the missing identity
// report even when the algorithm is unsupported too. A successful reply has the single entry
// "signature"; an unsupported algorithm or a failed signing has the single entry
// "SecKeyCreateSignature" with a text.
ns::Value signReply(const ns::Data& input, const std::string& name, const std::string& algorithm) {
    auto info = sec::secKeyAlgorithmInfo(algorithm);
    Key key = keyFor(name);
    if (!key) return noIdentity();
    if (!info || !info->isSignature)
        return ns::Value(ns::Dictionary{{"SecKeyCreateSignature", ns::Value("algorithm not supported: " + algorithm)}});
    // For an algorithm whose text contains "digest", the input is taken as the message and hashed
    // here. Whether the resulting bytes are then signed as a finished digest is decided
    // separately, by inputIsDigest.
    const ns::Data data = algorithm.find("digest") != std::string::npos ? digest(input, info->digest) : input;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    // An RSA signature is as long as the modulus, 256 bytes for a 2048-bit key. length tells
    // OpenSSL the room available and comes back as the number of bytes written.
    ns::Data signature(static_cast<size_t>(EVP_PKEY_get_size(key.get())));
    size_t length = signature.size();
    const EVP_MD* md = info->digest == sec::SecDigest::SHA1 ? EVP_sha1() : EVP_sha256();
    bool ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    // Naming the digest makes OpenSSL wrap the bytes in the PKCS#1 DigestInfo structure and check
    // their length. Without it the bare bytes would be padded, and a normal verification of the
    // signature would fail.
    if (info->inputIsDigest) ok = ok && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
                                  EVP_PKEY_sign(ctx, signature.data(), &length, data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    // Input that is not a digest is hashed and signed in one step on a context of its own, so ok
    // is assigned afresh. RSA keys use PKCS#1 v1.5 padding here by default, which is why none is
    // set.
    if (!info->inputIsDigest) {
        EVP_MD_CTX* mdctx = EVP_MD_CTX_new();
        ok = EVP_DigestSignInit(mdctx, nullptr, md, nullptr, key.get()) == 1 &&
             EVP_DigestSign(mdctx, signature.data(), &length, data.data(), data.size()) == 1;
        EVP_MD_CTX_free(mdctx);
    }
    if (!ok) return ns::Value(ns::Dictionary{{"SecKeyCreateSignature", ns::Value("signing failed")}});
    signature.resize(length);
    return ns::Value(ns::Dictionary{{"signature", ns::Value(signature)}});
}

// Builds the reply step by step, so its entries show how far decryption got: a missing key gives
// only the identity report, a wrong length stops after "dataLengthOK", and from there on
// "plainText" is present whether or not decryption succeeds.
ns::Value decryptReply(const ns::Data& cipher, const std::string& name) {
    Key key = keyFor(name);
    if (!key) return noIdentity();
    ns::Dictionary result{{"algorithmSupported", ns::Value("YES")}};
    // RSA ciphertext is exactly as long as the modulus: with a 2048-bit key, 255 bytes are
    // answered here and never reach OpenSSL.
    if (cipher.size() != static_cast<size_t>(EVP_PKEY_get_size(key.get()))) {
        result["dataLengthOK"] = ns::Value("errSecBufferTooSmall");
        return ns::Value(result);
    }
    result["dataLengthOK"] = ns::Value("YES");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    // The padding makes the plaintext shorter than the ciphertext, so a buffer of the ciphertext's
    // size is enough; length then gives the real size.
    ns::Data plain(cipher.size());
    size_t length = plain.size();
    const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, plain.data(), &length, cipher.data(), cipher.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (ok) plain.resize(length);
    else {
        // The buffer is emptied so that its leftover bytes are not sent as a result. The extra
        // error entry tells this case from a message that really decrypts to nothing.
        plain.clear();
        result["SecKeyCreateDecryptedData"] = ns::Value("The operation couldn't be completed. (RSA decryption failed)");
    }
    result["plainText"] = ns::Value(plain);
    return ns::Value(result);
}

// The function-local static is created once, on first use, and shared by the SigningDouble objects
// of all connections. Because the queue is serial, signing and decryption jobs run one after
// another in the order they were queued.
std::shared_ptr<dispatch::Queue> workQueue() {
    static auto queue = dispatch::Queue::createSerial("com.brellix.Keyhold.signing-double");
    return queue;
}

// Keeps no state between calls. Each method calls its reply block once: sign and decrypt do so
// from the work queue, the others before they return.
class SigningDouble final : public KeyholdProtocol {
public:
    void certificateSigningRequest(const std::string&, std::function<void(std::optional<std::string>, ns::ErrorPtr)> reply) override {
        reply(std::nullopt, unsupported());
    }
    void importCertificate(const ns::Data&, BoolReply reply) override { reply(false, unsupported()); }
    void certificateFetchForSerialNumber(const std::string&, std::function<void(std::optional<ns::Data>, ns::ErrorPtr)> reply) override {
        reply(std::nullopt, unsupported());
    }
    void removeCertificateForSerialNumber(const std::string&, BoolReply reply) override { reply(false, unsupported()); }
    void removeSystemCertificate(const std::string&, BoolReply reply) override { reply(false, unsupported()); }
    void removeSystemCertificatesForUninstall(BoolReply reply) override { reply(false, unsupported()); }
    void importSystemCertificate(const ns::Data&, BoolReply reply) override { reply(false, unsupported()); }
    void deleteCertificateMatchingFingerprint(const std::string&, BoolReply reply) override { reply(false, unsupported()); }
    void trustForCertificateMatchingName(const std::string&, const std::string&, std::function<void(ns::Value, ns::ErrorPtr)> reply) override {
        reply(ns::Value(), unsupported());
    }
    void trustForCertificateMatchingFingerprint(const std::string&, std::function<void(ns::Value, ns::ErrorPtr)> reply) override {
        reply(ns::Value(), unsupported());
    }
    void setTrust(uint32_t, const std::string&, BoolReply reply) override { reply(false, unsupported()); }
    // Nothing is stored, so kvmValueForKey still reports the same key as not found afterwards.
    void kvmSetValue(const std::string&, const std::string&, DictionaryReply reply) override { reply(ns::Value(ns::Dictionary{})); }
    void kvmValueForKey(const std::string& key, DictionaryReply reply) override {
        // The text of the report is the entry's name and the requested key its value, so asking
        // for "a" gives {"kvmValueForKey key Not found": "a"}.
        reply(ns::Value(ns::Dictionary{{"kvmValueForKey key Not found", ns::Value(key)}}));
    }
    void kvmRemove(const std::string&, DictionaryReply reply) override {
        reply(ns::Value(ns::Dictionary{{"kvmRemove", ns::Value("Void response.")}}));
    }
    void kvmRemoveAll(DictionaryReply reply) override { reply(ns::Value(ns::Dictionary{{"kvmRemoveAll", ns::Value(uint64_t(0))}})); }
    void securekvmSetValue(const std::string&, const std::string&, DictionaryReply reply) override {
        // The missing identity report is nested under the operation's name, and that name is
        // written without the "secure" prefix of the method.
        reply(ns::Value(ns::Dictionary{{"kvmSetValue", noIdentity()}}));
    }
    void securekvmValueForKey(const std::string&, DictionaryReply reply) override {
        reply(ns::Value(ns::Dictionary{{"kvmValueForKey", noIdentity()}}));
    }
    void securekvmRemove(const std::string&, DictionaryReply reply) override { reply(ns::Value(ns::Dictionary{{"kvmRemove", noIdentity()}})); }
    void securekvmRemoveAll(DictionaryReply reply) override { reply(ns::Value(ns::Dictionary{{"kvmRemoveAll", ns::Value(ns::Dictionary{})}})); }
    void sign(const ns::Data& data, const std::string& name, const std::string& algorithm, DictionaryReply reply) override {
        // The job runs after this method may have returned, so the lambda copies data, name,
        // algorithm and reply; captured references could dangle by then.
        workQueue()->async([=] { reply(signReply(data, name, algorithm)); });
    }
    void decrypt(const ns::Data& cipher, const std::string& name, DictionaryReply reply) override {
        workQueue()->async([=] { reply(decryptReply(cipher, name)); });
    }
    void resetPassword(std::function<void(bool)> reply) override { reply(false); }
    void unitTests(const ns::Value&, DictionaryReply reply) override { reply(ns::Value(ns::Dictionary{})); }

private:
    static ns::ErrorPtr unsupported() { return ns::Error::make("com.brellix.security", -4, "Not supported by the signing double"); }
};

class ServiceDelegate final : public ns::NSXPCListenerDelegate {
public:
    // Gives each connection its own SigningDouble. The interface and the object are set before
    // resume(), so both are in place when the first message can be delivered; returning true
    // accepts the connection.
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(KeyholdProtocolInterface());
        connection->setExportedObject<KeyholdProtocol>(std::make_shared<SigningDouble>());
        connection->resume();
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // argv[0] exists only when argc is above 0. The path is set before the listener is created and
    // begins to take connections.
    if (argc > 0) AgentConfiguration::setProgramPath(argv[0]);
    // Held in a local so that the delegate lives until main returns, whatever hold the listener
    // keeps on it.
    auto delegate = std::make_shared<ServiceDelegate>();
    auto listener = ns::NSXPCListener::serviceListener();
    listener->setDelegate(delegate);
    return listener->resume() ? 0 : 1;
}
