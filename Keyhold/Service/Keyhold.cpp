/*
 * Turns the calls of a connection into named jobs on the shared KeyholdQueue and shapes what the
 * stores return into replies. A job holds copies of the environment, the arguments and the reply,
 * so it depends on neither the caller's stack nor the Keyhold object. Certificate jobs answer with
 * a result and an error side by side; the store, signing and decryption jobs answer with a
 * dictionary, and the password reset with a bool. Keys of both stores pass through lowercasedKey
 * first, so spellings that differ in case reach the same entry. The delegate at the end gives each
 * new connection its own exported object.
 */
#include "Keyhold/Service/Keyhold.h"

#include <utf8proc.h>

#include "Frameworks/Security/SecBase.h"
#include "Keyhold/Service/CertificateStoreService.h"
#include "Keyhold/Service/CryptoServices.h"
#include "Keyhold/Service/KeyValueManager.h"
#include "Keyhold/Service/KeychainManager.h"
#include "Keyhold/Service/KeychainManagerCore.h"
#include "Keyhold/Service/KeyholdQueue.h"
#include "Keyhold/Service/SecureKVStore.h"

namespace {

// These characters need their own handling because utf8proc_tolower maps one code point to one
// code point: it can neither yield two characters nor look at the neighbours of a sigma.
constexpr utf8proc_int32_t kCapitalIWithDotAbove = 0x0130;
constexpr utf8proc_int32_t kCapitalSigma = 0x03A3;
constexpr utf8proc_int32_t kFinalSigma = 0x03C2;

// Counts upper, lower and title case letters. Digits and letters of scripts without case are not
// cased, so the sigma in "ΑΣ1" still ends its word.
bool isCased(utf8proc_int32_t c) {
    const auto category = utf8proc_category(c);
    return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT;
}

// Marks and format characters, modifiers and the few in-word punctuation marks a word may hold.
bool isCaseIgnorable(utf8proc_int32_t c) {
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            // These marks are listed by value because their general categories are punctuation,
            // which also holds marks that do end a word, such as the comma.
            return c == 0x27 || c == 0x2E || c == 0x3A || c == 0xB7 || c == 0x2018 || c == 0x2019 || c == 0x2024 ||
                   c == 0x2027;
    }
}

// Σ ends a word when a cased letter comes before it and none after (case-ignorables skipped).
bool endsWord(const std::vector<utf8proc_int32_t>& text, std::size_t at) {
    // The index is lowered before each read, so the sigma itself is never examined. At position 0
    // the loop does not run and before stays false.
    std::size_t i = at;
    bool before = false;
    while (i > 0) {
        const auto c = text[--i];
        if (isCaseIgnorable(c)) continue;
        before = isCased(c);
        break;
    }
    if (!before) return false;
    // The first character that is not skipped decides. In "ΟΔΟΣ.Α" the full stop is passed over
    // and the cased Α makes the sigma a middle one; in "ΟΔΟΣ,Α" the comma stops the search and the
    // sigma is final.
    for (std::size_t j = at + 1; j < text.size(); ++j) {
        if (isCaseIgnorable(text[j])) continue;
        return !isCased(text[j]);
    }
    // Nothing but ignorable marks, or nothing at all, follows the sigma.
    return true;
}

// Four bytes hold the longest UTF-8 sequence. utf8proc_encode_char writes no terminator, so the
// returned length says how much to append.
void append(std::string& out, utf8proc_int32_t c) {
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t length = utf8proc_encode_char(c, encoded);
    out.append(reinterpret_cast<const char*>(encoded), std::size_t(length));
}

// The operation name is a separate string and need not equal the method's name: setTrust, for one,
// is queued as setTrustForCertificateMatchingFingerprint. Renaming a method therefore does not
// rename its operation.
void queue(const char* operation, std::function<void()> work) {
    KeyholdQueue::shared().addOperation(operation, std::move(work));
}

}  // namespace

// Decodes the whole key before mapping anything, because a capital sigma depends on the characters
// on both sides of it. The length is passed explicitly, so a zero byte inside the key is an
// ordinary character and does not cut it short.
std::string lowercasedKey(const std::string& key) {
    std::vector<utf8proc_int32_t> codepoints;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(key.data());
    utf8proc_ssize_t offset = 0;
    while (offset < utf8proc_ssize_t(key.size())) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(bytes + offset, utf8proc_ssize_t(key.size()) - offset, &c);
        // Invalid UTF-8 gives a negative count. The original key is returned whole, never a
        // half-mapped one, and the check also guarantees that offset advances on every pass.
        if (n <= 0) return key;
        codepoints.push_back(c);
        offset += n;
    }
    std::string out;
    // A first estimate, not a limit: U+0130 takes two bytes and becomes three, one for i and two
    // for the combining dot.
    out.reserve(key.size());
    for (std::size_t i = 0; i < codepoints.size(); ++i) {
        const auto c = codepoints[i];
        if (c == kCapitalIWithDotAbove) {  // the one unconditional mapping to two characters: i and a dot above
            append(out, 0x69);
            // The combining dot keeps this letter apart from a plain I; the single-character
            // mapping would give i for both and merge two different keys.
            append(out, 0x0307);
        } else if (c == kCapitalSigma) {
            // "ΟΔΟΣ" becomes "οδος", the same key as its usual lower-case spelling. A sigma that
            // is already lower case takes the branch below and keeps its form.
            append(out, endsWord(codepoints, i) ? kFinalSigma : utf8proc_tolower(c));
        } else {
            append(out, utf8proc_tolower(c));
        }
    }
    return out;
}

// Called directly and not queued, so asking for the log does not itself become an operation.
ns::Array Keyhold::lastOperations() { return KeyholdQueue::shared().lastOperations(); }

// ---- certificates ----

void Keyhold::certificateSigningRequest(const std::string& subject,
                                        std::function<void(std::optional<std::string>, ns::ErrorPtr)> reply) {
    // Captures by value and leaves out this: the job may run after the method has returned and its
    // reference arguments are gone.
    queue("certificateSigningRequest", [environment = environment_, subject, reply] {
        ns::ErrorPtr error;
        // The call stands in its own statement so that error is filled before it is moved. Inside
        // the argument list of reply the order of evaluation is not fixed, and the error could be
        // moved out too early. The other certificate jobs follow the same pattern.
        auto request = CertificateStoreService(environment).createCSR(subject, &error);
        reply(std::move(request), std::move(error));
    });
}
void Keyhold::importCertificate(const ns::Data& certificate, BoolReply reply) {
    queue("importCertificate", [environment = environment_, certificate, reply] {
        ns::ErrorPtr error;
        const bool ok = CertificateStoreService(environment).importCertificate(certificate, &error);
        reply(ok, std::move(error));
    });
}
void Keyhold::certificateFetchForSerialNumber(const std::string& serialNumber,
                                              std::function<void(std::optional<ns::Data>, ns::ErrorPtr)> reply) {
    queue("certificateFetchForSerialNumber", [environment = environment_, serialNumber, reply] {
        ns::ErrorPtr error;
        // Serial numbers, fingerprints and certificate names are passed on as received; unlike
        // store keys they are not lower-cased here.
        auto certificate = CertificateStoreService(environment).certificateForSerialNumber(serialNumber, &error);
        reply(std::move(certificate), std::move(error));
    });
}
void Keyhold::certificateFetchForFingerprint(const std::string& fingerprint,
                                             std::function<void(std::optional<ns::Data>, ns::ErrorPtr)> reply) {
    queue("certificateFetchForFingerprint", [environment = environment_, fingerprint, reply] {
        ns::ErrorPtr error;
        auto certificate = CertificateStoreService(environment).certificateForFingerprint(fingerprint, &error);
        reply(std::move(certificate), std::move(error));
    });
}
void Keyhold::removeCertificateForSerialNumber(const std::string& serialNumber, BoolReply reply) {
    queue("removeCertificateForSerialNumber", [environment = environment_, serialNumber, reply] {
        ns::ErrorPtr error;
        const bool ok = CertificateStoreService(environment).removeCertificateForSerialNumber(serialNumber, &error);
        reply(ok, std::move(error));
    });
}
void Keyhold::removeSystemCertificate(const std::string& serialNumber, BoolReply reply) {
    queue("removeSystemCertificate", [environment = environment_, serialNumber, reply] {
        ns::ErrorPtr error;
        const bool ok = CertificateStoreService(environment).removeSystemCertificate(serialNumber, &error);
        reply(ok, std::move(error));
    });
}
void Keyhold::removeSystemCertificatesForUninstall(BoolReply reply) {
    queue("removeSystemCertificatesForUninstall", [environment = environment_, reply] {
        ns::ErrorPtr error;
        // No certificate is named in the request, so which ones are removed is decided entirely by
        // CertificateStoreService.
        const bool ok = CertificateStoreService(environment).removeSystemCertificatesForUninstall(&error);
        reply(ok, std::move(error));
    });
}
void Keyhold::importSystemCertificate(const ns::Data& certificate, BoolReply reply) {
    queue("importSystemCertificate", [environment = environment_, certificate, reply] {
        ns::ErrorPtr error;
        const bool ok = CertificateStoreService(environment).importSystemCertificate(certificate, &error);
        reply(ok, std::move(error));
    });
}
void Keyhold::deleteCertificateMatchingFingerprint(const std::string& fingerprint, BoolReply reply) {
    queue("deleteCertificateMatchingFingerprint", [environment = environment_, fingerprint, reply] {
        ns::ErrorPtr error;
        const bool ok = CertificateStoreService(environment).deleteCertificateMatchingFingerprint(fingerprint, &error);
        reply(ok, std::move(error));
    });
}
void Keyhold::trustForCertificateMatchingName(const std::string& name, const std::string& serialNumber,
                                              std::function<void(ns::Value, ns::ErrorPtr)> reply) {
    queue("trustForCertificateMatchingNameAndSerialNumber", [environment = environment_, name, serialNumber, reply] {
        ns::ErrorPtr error;
        auto setting = CertificateStoreService(environment).trustForCertificateMatchingName(name, serialNumber, &error);
        reply(std::move(setting), std::move(error));
    });
}
void Keyhold::trustForCertificateMatchingFingerprint(const std::string& fingerprint,
                                                     std::function<void(ns::Value, ns::ErrorPtr)> reply) {
    queue("trustForCertificateMatchingFingerprint", [environment = environment_, fingerprint, reply] {
        ns::ErrorPtr error;
        auto setting = CertificateStoreService(environment).trustForCertificateMatchingFingerprint(fingerprint, &error);
        reply(std::move(setting), std::move(error));
    });
}
void Keyhold::setTrust(uint32_t setting, const std::string& fingerprint, BoolReply reply) {
    queue("setTrustForCertificateMatchingFingerprint", [environment = environment_, setting, fingerprint, reply] {
        ns::ErrorPtr error;
        const bool ok = CertificateStoreService(environment).setTrust(setting, fingerprint, &error);
        reply(ok, std::move(error));
    });
}

// ---- the plain store ----

void Keyhold::kvmSetValue(const std::string& value, const std::string& key, DictionaryReply reply) {
    queue("kvmSetValue", [environment = environment_, value, key, reply] {
        const std::string lower = lowercasedKey(key);
        const uint32_t status = KeyValueManager(environment.settingsFile).setValue(ns::Value(value), lower);
        // Success is an empty dictionary and failure has one entry. The message carries the
        // lower-cased key: a failed write of "Token" reports "Failed to set token".
        reply(status == KeyValueManager::kSuccess
                  ? ns::Value(ns::Dictionary{})
                  : ns::Value(ns::Dictionary{{"kvmSetValue", ns::Value("Failed to set " + lower)}}));
    });
}

void Keyhold::kvmValueForKey(const std::string& key, DictionaryReply reply) {
    queue("kvmValueForKey", [environment = environment_, key, reply] {
        auto value = KeyValueManager(environment.settingsFile).valueForKey(lowercasedKey(key));
        // A miss is told by a different entry name, and its value is the key as the caller spelled
        // it. The test is on the optional, so a stored empty string still counts as found.
        reply(value ? ns::Value(ns::Dictionary{{"kvmValueForKey", std::move(*value)}})
                    : ns::Value(ns::Dictionary{{"kvmValueForKey key Not found", ns::Value(key)}}));
    });
}

void Keyhold::kvmRemove(const std::string& key, DictionaryReply reply) {
    queue("kvmRemote", [environment = environment_, key, reply] {
        KeyValueManager(environment.settingsFile).remove(lowercasedKey(key));
        // The text is constant and does not tell whether the key existed.
        reply(ns::Value(ns::Dictionary{{"kvmRemove", ns::Value("Void response.")}}));
    });
}

void Keyhold::kvmRemoveAll(DictionaryReply reply) {
    queue("kvmRemoveAll", [environment = environment_, reply] {
        reply(ns::Value(
            ns::Dictionary{{"kvmRemoveAll", ns::Value(KeyValueManager(environment.settingsFile).removeAll())}}));
    });
}

// ---- the keychain store, signing, decryption and the password reset ----

void Keyhold::securekvmSetValue(const std::string& value, const std::string& key, DictionaryReply reply) {
    queue("securekvmSetValue", [environment = environment_, value, key, reply] {
        // The reply reuses the plain store's entry name, but here the entry is present on success
        // too and carries the store's own result; an empty dictionary is not the sign of success.
        reply(ns::Value(ns::Dictionary{
            {"kvmSetValue", ns::Value(SecureKVStore(environment).setValue(value, lowercasedKey(key)))}}));
    });
}
void Keyhold::securekvmValueForKey(const std::string& key, DictionaryReply reply) {
    queue("securekvmValueForKey", [environment = environment_, key, reply] {
        // A miss has no entry name of its own, unlike in the plain store: whatever the store
        // returns goes under kvmValueForKey.
        reply(ns::Value(
            ns::Dictionary{{"kvmValueForKey", ns::Value(SecureKVStore(environment).valueForKey(lowercasedKey(key)))}}));
    });
}
void Keyhold::securekvmRemove(const std::string& key, DictionaryReply reply) {
    queue("securekvmRemove", [environment = environment_, key, reply] {
        reply(
            ns::Value(ns::Dictionary{{"kvmRemove", ns::Value(SecureKVStore(environment).remove(lowercasedKey(key)))}}));
    });
}
void Keyhold::securekvmRemoveAll(DictionaryReply reply) {
    queue("securekvmRemoveAll", [environment = environment_, reply] {
        reply(ns::Value(ns::Dictionary{{"kvmRemoveAll", ns::Value(SecureKVStore(environment).removeAll())}}));
    });
}

void Keyhold::sign(const ns::Data& data, const std::string& certificateName, const std::string& algorithm,
                   DictionaryReply reply) {
    queue("sighWithCertificate", [environment = environment_, data, certificateName, algorithm, reply] {
        // This reply has no error argument, so a failure can reach the caller only inside the
        // dictionary that CryptoServices returns.
        reply(ns::Value(CryptoServices(environment).sign(data, certificateName, algorithm)));
    });
}
void Keyhold::decrypt(const ns::Data& cipherText, const std::string& certificateName, DictionaryReply reply) {
    queue("decryptWithCertificate", [environment = environment_, cipherText, certificateName, reply] {
        reply(ns::Value(CryptoServices(environment).decrypt(cipherText, certificateName)));
    });
}
void Keyhold::resetPassword(std::function<void(bool)> reply) {
    queue("resetPassword",
          [environment = environment_, reply] { reply(KeychainManager(environment).resetPassword()); });
}

// ---- the test hook ----

void Keyhold::unitTests(const ns::Value& request, DictionaryReply reply) {
    queue("tests", [environment = environment_, request, reply] {
        ns::Dictionary answer;
        // Only the presence of an entry matters, not its value. Each match replaces the whole
        // answer: a request with both entries opens the keychain but is answered with "Password
        // Hash" alone, and one with neither gets an empty dictionary.
        if (request.find("OpenKeychain"))
            answer = {{"OpenKeychain", ns::Value(KeychainManager(environment).keychainRef() ? "Success" : "Failed")}};
        if (request.find("Password Hash"))
            answer = {{"Password Hash", ns::Value(KeychainManagerCore(environment).UNITTEST_FetchPassword())}};
        reply(ns::Value(std::move(answer)));
    });
}

bool ServiceDelegate::shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) {
    // The interface of the protocol alone: only the classes of its signatures and property-list values travel.
    static const std::shared_ptr<ns::NSXPCInterface> interface = KeyholdProtocolInterface();
    // The interface is a function-local static, built on the first connection and shared by the
    // later ones.
    connection->setExportedInterface(interface);
    connection->setExportedObject<KeyholdProtocol>(std::make_shared<Keyhold>(environment_));
    // Must come last: a connection starts delivering messages once resumed, and by then it needs
    // both its interface and its object.
    connection->resume();
    return true;
}
