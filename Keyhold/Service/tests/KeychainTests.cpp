// The private keychain manager, the keychain store, signing, decryption and the password reset, on a
// keychain in a temporary Data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "Frameworks/Security/SecKey.h"
#include "Frameworks/Security/SecKeyAlgorithm.h"
#include "Keyhold/Service/CryptoServices.h"
#include "Keyhold/Service/KeychainManager.h"
#include "Keyhold/Service/SecureKVStore.h"
#include "Keyhold/Service/tests/ServiceTestSupport.h"
#include "tests/support/KeychainTestSupport.h"
#include "tests/support/TempDir.h"

// Named so that the file compiles with the other files of its test program in one unit.
namespace keychain_tests {

namespace {

namespace fs = std::filesystem;
using keyholdtest::LogCapture;
using keyholdtest::modeOf;
using keyholdtest::readFile;
using keyholdtest::writeFile;

// Owned copy of a constant that is a string view, as the attribute lists below need.
std::string k(std::string_view text) { return std::string(text); }
// {"Errors": [{call: " " + message}]}: the report keeps the text after the call name's colon.
ns::Dictionary errors(std::initializer_list<std::pair<const char*, std::string>> entries) {
    // One dictionary for each entry, in the order given, so a comparison with a reply also checks
    // the order of its errors.
    ns::Array list;
    for (const auto& [call, text] : entries) list.push_back(ns::Value(ns::Dictionary{{call, ns::Value(" " + text)}}));
    return ns::Dictionary{{"Errors", ns::Value(list)}};
}
// Takes the characters without a terminating zero, so "abc" is 3 bytes.
ns::Data bytes(std::string_view text) { return ns::Data(text.begin(), text.end()); }

// Fixture with a private keychain, key file and settings in a temporary Data folder. Several
// objects are built on the same paths in one test, and what they share lies in those files: a core
// can change the key file behind the back of a store, and the next request of the store has to
// cope with it.
class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::shared().take();
        writeFile(dir_.path() / "product_uuid", "4c4c4544-0042-3510-8052-b4c04f334d32\n");
        // Created up front because some tests put a file in place of the keychain before any
        // service object has run.
        fs::create_directories(data_);
    }
    // The tool is the program that changes the keychain password during a reset. Tests pass a
    // script here to make that step fail at a chosen point; the other requests work with the
    // default.
    KeychainManagerCore::Environment environment(fs::path tool = SECURITY_TOOL) const {
        KeychainManagerCore::Environment e;
        e.keychainPath = (data_ / "agent.keychain").string();
        e.settingsFile = ns::URL::fileURLWithPath((data_ / "agent.settings.plist").string());
        e.host.productUUID = dir_.path() / "product_uuid";
        e.host.machineID = dir_.path() / "no-machine-id";
        e.securityTool = std::move(tool);
        return e;
    }
    // The password the key file holds now.
    std::string password() {
        // A new core each time, so the result is what the file holds at this moment. An unreadable
        // key file gives an empty string, which is why tests also check the length or try to open
        // the keychain with the result.
        KeychainManagerCore core(environment());
        auto p = core.fetchPassword();
        return p ? std::string(p->data(), p->size()) : std::string();
    }
    // Tries a password directly on the keychain, without the key file or the manager. False means
    // either that the file did not open as a keychain or that the password was refused.
    bool opensWith(const std::string& password) {
        sec::SecKeychainRef keychain;
        if (sec::SecKeychainOpen((data_ / "agent.keychain").string(), &keychain) != 0) return false;
        // The last argument says to use the password given instead of asking for one.
        const bool ok = sec::SecKeychainUnlock(keychain, uint32_t(password.size()), password.data(), true) == 0;
        // Locked again whatever the outcome, so this check leaves no open keychain that could hide
        // a wrong password in a later step.
        sec::SecKeychainLock(keychain);
        return ok;
    }
    // An identity of that label in the private keychain (its certificate after the ones before).
    sec::SecKeyRef plantIdentity(const std::string& label, long serial) {
        // Asking the manager for its keychain creates it on first use and unlocks it. The manager
        // ends with this function, so it does not overlap with the one a later request may need,
        // while the returned key stays usable for checking signatures.
        KeychainManager manager(environment());
        EXPECT_TRUE(manager.keychainRef());
        sec::SecKeyRef publicKey, privateKey;
        // A permanent pair is stored in the keychain named here; without that attribute the key
        // would exist in memory only and signing could not find it.
        EXPECT_EQ(sec::SecKeyGeneratePair({{k(sec::kSecAttrKeyType), k(sec::kSecAttrKeyTypeRSA)},
                                           {k(sec::kSecAttrKeySizeInBits), int64_t(2048)},
                                           {k(sec::kSecAttrIsPermanent), true},
                                           {k(sec::kSecAttrLabel), label},
                                           {k(sec::kSecUseKeychain), manager.keychainRef()}},
                                          &publicKey, &privateKey),
                  0);
        // The certificate is made from the same key, since a certificate and a private key form an
        // identity only when their public keys match. Tests that plant two identities give each
        // its own serial, so that the two certificates differ.
        const ns::Data der = keychaintest::makeCertificate(privateKey->pkey(), label, serial);
        EXPECT_EQ(sec::SecItemAdd(
                      {{k(sec::kSecClass), k(sec::kSecClassCertificate)},
                       {k(sec::kSecUseKeychain), manager.keychainRef()},
                       {k(sec::kSecValueRef), sec::SecCertificateRef(std::make_shared<sec::SecCertificate>(der))}},
                      nullptr),
                  0);
        return privateKey;
    }
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path path = dir_.path() / name;
        // Mode 0755 because the reset starts this file as a program. The body sees the arguments
        // and the standard input meant for the real tool.
        writeFile(path, "#!/bin/sh\n" + body, 0755);
        return path;
    }

    bxtest::TempDir dir_{"keyhold-keychain"};
    fs::path data_ = dir_.path() / "Data";
};

TEST_F(KeychainTest, FirstUseCreatesKeychainAndKeyFileAndRepliesWithoutErrors) {
    SecureKVStore store(environment());
    // An empty reply is the sign of success; a failure would add "Errors".
    EXPECT_EQ(store.setValue("secret", "token"), ns::Dictionary{});
    EXPECT_TRUE(fs::is_regular_file(data_ / "agent.keychain"));
    // 48 bytes is the encrypted form of a 36-character password: 36 plus 12 bytes of padding.
    EXPECT_EQ(fs::file_size(data_ / "agent.KeyFile"), 48u);
    EXPECT_EQ(modeOf(data_ / "agent.KeyFile"), 0600u);
    EXPECT_TRUE(opensWith(password()));
    // The keychain is locked between requests and found again by the next one.
    const std::string keychainBytes = readFile(data_ / "agent.keychain");
    EXPECT_EQ(store.valueForKey("token"), (ns::Dictionary{{"value", ns::Value("secret")}}));
    // Reading a value must not rewrite the keychain, not even by unlocking and locking it.
    EXPECT_EQ(readFile(data_ / "agent.keychain"), keychainBytes);
}

TEST_F(KeychainTest, APresentKeychainThatWillNotOpenIsNeverReplaced) {
    // The file exists but cannot be opened. Creation has to depend on the file being absent, not
    // on the open failing, because a new keychain in its place would destroy whatever the old one
    // held.
    writeFile(data_ / "agent.keychain", "not a keychain at all", 0600);
    SecureKVStore store(environment());
    const ns::Dictionary reply = store.valueForKey("token");
    ASSERT_TRUE(reply.count("Errors"));
    EXPECT_EQ(readFile(data_ / "agent.keychain"), "not a keychain at all");
    EXPECT_FALSE(fs::exists(data_ / "agent.KeyFile"));  // no new password was written
    // With a key file of an earlier keychain, that key file is kept too.
    KeychainManagerCore core(environment());
    // Puts a valid key file in place. This works without a usable keychain, because the core
    // handles the password file alone.
    ASSERT_TRUE(core.savePassword("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", PasswordLocation::active));
    const std::string keyFile = readFile(data_ / "agent.KeyFile");
    // A write request this time: it may not start over with a new keychain either, though it would
    // have something to store.
    EXPECT_TRUE(store.setValue("v", "token").count("Errors"));
    EXPECT_EQ(readFile(data_ / "agent.KeyFile"), keyFile);
    EXPECT_EQ(readFile(data_ / "agent.keychain"), "not a keychain at all");
}

TEST_F(KeychainTest, WrongPasswordReportsTheUnlockAndTheNextGoodUnlockSaysSoOnce) {
    SecureKVStore store(environment());
    ASSERT_EQ(store.setValue("1", "a"), ns::Dictionary{});
    // Kept as raw bytes, so the right key file can be put back later without knowing the password.
    const std::string good = readFile(data_ / "agent.KeyFile");
    KeychainManagerCore core(environment());
    // Well encrypted but the wrong password, so reading the key file succeeds and the failure
    // comes from the unlock itself.
    ASSERT_TRUE(core.savePassword("00000000-0000-4000-8000-000000000000", PasswordLocation::active));
    LogCapture::shared().take();
    EXPECT_EQ(store.valueForKey("a"),
              errors({{"SecKeychainUnlock", sec::SecCopyErrorMessageString(sec::errSecAuthFailed)}}));
    EXPECT_EQ(LogCapture::shared().matching("Failed to unlock private keychain: ").size(), 1u);
    writeFile(data_ / "agent.KeyFile", good, 0600);
    EXPECT_EQ(store.valueForKey("a"), (ns::Dictionary{{"value", ns::Value("1")}}));
    // The second good request is there for the count below: only the change from failing to
    // working is logged, not every unlock that works.
    EXPECT_EQ(store.valueForKey("a"), (ns::Dictionary{{"value", ns::Value("1")}}));
    EXPECT_EQ(LogCapture::shared().matching("Succeeded to unlock private keychain again").size(), 1u);
}

TEST_F(KeychainTest, NoKeychainPathIsTheConfigurationEntry) {
    auto e = environment();
    e.keychainPath.reset();
    KeychainManager manager(e);
    // The constructor accepts a configuration without a path; asking for the keychain gives
    // nothing and records the error.
    EXPECT_FALSE(manager.keychainRef());
    ASSERT_EQ(manager.underlyingErrors().size(), 1u);
    EXPECT_EQ(manager.underlyingErrors()[0]->code(), -2063);
    // The entry is named after the missing setting and not after a keychain call, since none could
    // be made.
    EXPECT_TRUE(manager.replyResults().at("Errors").array()->at(0).find("AgentConfiguration.keychain"));
}

TEST_F(KeychainTest, SecureStoreSetGetUpdateRemoveAndRemoveAll) {
    SecureKVStore store(environment());
    // The entry name carries a suffix for the request, unlike the plain "SecItemCopyMatching" that
    // signing reports.
    const ns::Dictionary notFound =
        errors({{"SecItemCopyMatching-valueForKey", sec::SecCopyErrorMessageString(sec::errSecItemNotFound)}});
    // Also the first use: the keychain is created and then searched, so the reply is "not found"
    // and not a failure to open.
    EXPECT_EQ(store.valueForKey("never"), notFound);
    EXPECT_EQ(store.setValue("one", "key"), ns::Dictionary{});
    EXPECT_EQ(store.setValue("two", "key"), ns::Dictionary{});  // an update, one item
    EXPECT_EQ(store.valueForKey("key"), (ns::Dictionary{{"value", ns::Value("two")}}));
    // An empty string is a value like any other and must stay distinct from a missing key.
    EXPECT_EQ(store.setValue("", "empty"), ns::Dictionary{});
    EXPECT_EQ(store.valueForKey("empty"), (ns::Dictionary{{"value", ns::Value("")}}));
    EXPECT_EQ(store.remove("key"), ns::Dictionary{});
    EXPECT_EQ(store.valueForKey("key"), notFound);
    // Removing a key that is no longer there is an error, not a silent success.
    EXPECT_TRUE(store.remove("key").count("Errors"));

    // Remove-all takes the store's items only: identities and other passwords stay.
    plantIdentity("agent", 1);
    {
        // Held in a block so that this manager is gone before the store works again; two managers
        // alive at once are reported in the log.
        KeychainManager manager(environment());
        // The same item class as the store's own items but with an account only, so remove-all
        // cannot go by class alone.
        ASSERT_EQ(sec::SecItemAdd({{k(sec::kSecClass), k(sec::kSecClassGenericPassword)},
                                   {k(sec::kSecUseKeychain), manager.keychainRef()},
                                   {k(sec::kSecAttrAccount), std::string("other")},
                                   {k(sec::kSecValueData), bytes("x")}},
                                  nullptr),
                  0);
    }
    EXPECT_EQ(store.setValue("3", "k3"), ns::Dictionary{});
    EXPECT_EQ(store.removeAll(), ns::Dictionary{});
    EXPECT_EQ(store.valueForKey("k3"), notFound);
    // This item was set near the start of the test, so remove-all reaches older items as well as
    // the latest one.
    EXPECT_EQ(store.valueForKey("empty"), notFound);
    KeychainManager manager(environment());
    EXPECT_TRUE(manager.privateKeyForCertificate("agent"));
    sec::SecValue other;
    // The search list limits the query to the private keychain. Adding names its target with
    // kSecUseKeychain, while finding and updating use this list. Only the status counts here: the
    // item must still be there.
    EXPECT_EQ(sec::SecItemCopyMatching({{k(sec::kSecClass), k(sec::kSecClassGenericPassword)},
                                        {k(sec::kSecMatchSearchList), sec::SecArray{manager.keychainRef()}},
                                        {k(sec::kSecAttrAccount), std::string("other")}},
                                       &other),
              0);
}

TEST_F(KeychainTest, ItemDataThatIsNotTextIsAnErrorNotAValue) {
    SecureKVStore store(environment());
    ASSERT_EQ(store.setValue("text", "key"), ns::Dictionary{});
    {
        KeychainManager manager(environment());
        // Changes the item behind the store's back. The first list finds it and the second gives
        // the new data: 0xff can never occur in UTF-8, so these bytes cannot be returned as text.
        ASSERT_EQ(sec::SecItemUpdate({{k(sec::kSecClass), k(sec::kSecClassGenericPassword)},
                                      {k(sec::kSecMatchSearchList), sec::SecArray{manager.keychainRef()}},
                                      {k(sec::kSecAttrAccount), std::string("key")}},
                                     {{k(sec::kSecValueData), ns::Data{0xff, 0xfe, 0x00}}}),
                  0);
    }
    const ns::Dictionary reply = store.valueForKey("key");
    EXPECT_FALSE(reply.count("value"));
    EXPECT_TRUE(reply.count("Errors"));
}

// ---- signing and decryption ----

bool verifies(const sec::SecKeyRef& key, const ns::Data& message, const ns::Data& signature, const EVP_MD* md) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // OpenSSL hashes the message itself, so the caller passes the plain message for both the
    // digest and the message algorithms. The comparison with 1 matters, because errors can give a
    // negative number, which would count as true.
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key->pkey()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    // Frees the key context too: it belongs to this one and must not be freed separately.
    EVP_MD_CTX_free(ctx);
    return ok;
}

TEST_F(KeychainTest, SignsWithTheDigestAndMessageAlgorithmsAndOpenSSLVerifies) {
    const sec::SecKeyRef key = plantIdentity("agent", 1);
    CryptoServices crypto(environment());
    // The same 3 bytes go to all four algorithms. The digest forms normally expect a finished
    // hash, so those cases pass only if the service hashes the data first.
    const ns::Data abc = bytes("abc");
    struct Case {
        std::string_view algorithm;
        const EVP_MD* md;
    } cases[] = {{sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, EVP_sha256()},
                 {sec::kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, EVP_sha256()},
                 {sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1, EVP_sha1()},
                 {sec::kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA1, EVP_sha1()}};
    // PKCS#1 v1.5 signatures contain no random part. The same key and the same SHA-256 digest
    // therefore give identical bytes, and the second SHA-256 case can be compared with the first.
    std::optional<ns::Data> sha256Signature;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        const ns::Dictionary reply = crypto.sign(abc, "agent", std::string(c.algorithm));
        ASSERT_TRUE(reply.count("signature"));
        const ns::Data signature = *reply.at("signature").data();
        EXPECT_TRUE(verifies(key, abc, signature, c.md));
        // Comparing pointers is enough, as OpenSSL returns the same object from each call.
        if (c.md == EVP_sha256()) {
            if (sha256Signature) {
                EXPECT_EQ(signature, *sha256Signature);  // digest and message forms agree
            }
            sha256Signature = signature;
        }
    }
}

TEST_F(KeychainTest, TwoIdentitiesOfOneLabelSignWithTheOlder) {
    // Both carry the label "agent", so only the order in which they were added can decide between
    // them.
    const sec::SecKeyRef older = plantIdentity("agent", 1);
    const sec::SecKeyRef newer = plantIdentity("agent", 2);
    const ns::Dictionary reply =
        CryptoServices(environment())
            .sign(bytes("abc"), "agent", k(sec::kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256));
    ASSERT_TRUE(reply.count("signature"));
    EXPECT_TRUE(verifies(older, bytes("abc"), *reply.at("signature").data(), EVP_sha256()));
    // The counter-check: it shows that the two keys really differ and that the success above is
    // not an accident.
    EXPECT_FALSE(verifies(newer, bytes("abc"), *reply.at("signature").data(), EVP_sha256()));
}

TEST_F(KeychainTest, BadSigningRequestsAnswerInTheirShapes) {
    plantIdentity("agent", 1);
    CryptoServices crypto(environment());
    const std::string notFound = sec::SecCopyErrorMessageString(sec::errSecItemNotFound);
    // An unknown label is reported by the key search, before the algorithm plays any part.
    EXPECT_EQ(crypto.sign(bytes("abc"), "nobody", k(sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256)),
              errors({{"SecItemCopyMatching", notFound}}));
    // One name that does not exist and one real algorithm that encrypts but does not sign. Both
    // must end in an error, without a signature in the reply.
    for (const std::string& algorithm :
         {std::string("no such algorithm"), std::string(sec::kSecKeyAlgorithmRSAEncryptionPKCS1)}) {
        SCOPED_TRACE(algorithm);
        const ns::Dictionary reply = crypto.sign(bytes("abc"), "agent", algorithm);
        EXPECT_FALSE(reply.count("signature"));
        EXPECT_TRUE(reply.count("Errors"));
    }
    // A digest algorithm the service does not digest for gets the data as it is: too short for SHA-512.
    const ns::Dictionary refused =
        crypto.sign(bytes("abc"), "agent", k(sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512));
    // A SHA-512 digest has 64 bytes and 3 were given. This failure is found under the name of the
    // signing call at the top level of the reply, not looked up in the "Errors" list.
    EXPECT_TRUE(refused.count("SecKeyCreateSignature"));
    // 256 bytes is the right block length for a 2048-bit key, so the missing label is the only
    // thing wrong with this request.
    EXPECT_EQ(crypto.decrypt(ns::Data(256, 1), "nobody"), errors({{"SecItemCopyMatching", notFound}}));
}

TEST_F(KeychainTest, DecryptionOfBlocksOfTheWrongLengthOrForAnotherKey) {
    const sec::SecKeyRef key = plantIdentity("agent", 1);
    CryptoServices crypto(environment());
    ns::ErrorPtr error;
    // Encrypted with the public half, the way a sender would do it, so that only the planted
    // private key can recover the text.
    const auto cipherText = sec::SecKeyCreateEncryptedData(
        sec::SecKeyCopyPublicKey(key), sec::kSecKeyAlgorithmRSAEncryptionPKCS1, bytes("plain words"), &error);
    ASSERT_TRUE(cipherText);
    EXPECT_EQ(crypto.decrypt(*cipherText, "agent"), (ns::Dictionary{{"algorithmSupported", ns::Value("YES")},
                                                                    {"dataLengthOK", ns::Value("YES")},
                                                                    {"plainText", ns::Value(bytes("plain words"))}}));
    // One byte short, 255 instead of 256. The reply says so in "dataLengthOK" and has no
    // "plainText" at all, so nothing was decrypted.
    EXPECT_EQ(crypto.decrypt(ns::Data(cipherText->begin(), cipherText->end() - 1), "agent"),
              (ns::Dictionary{{"algorithmSupported", ns::Value("YES")},
                              {"dataLengthOK", ns::Value("errSecBufferTooSmall")}}));
    const sec::SecKeyRef other = plantIdentity("other", 2);
    const auto foreign = sec::SecKeyCreateEncryptedData(
        sec::SecKeyCopyPublicKey(other), sec::kSecKeyAlgorithmRSAEncryptionPKCS1, bytes("plain words"), &error);
    ASSERT_TRUE(foreign);
    // This block has the right length and passes that check; the failure comes from the decryption
    // itself.
    const ns::Dictionary reply = crypto.decrypt(*foreign, "agent");
    EXPECT_TRUE(reply.count("SecKeyCreateDecryptedData"));
    // Present but empty here, unlike the reply for a wrong length, where the entry is absent.
    EXPECT_EQ(reply.at("plainText"), ns::Value(ns::Data{}));
}

TEST(Digests, LengthsAndTheUnknownNumber) {
    const ns::Data abc{'a', 'b', 'c'};
    // Digest sizes in bytes, indexed by the number that selects the digest: 0 gives 20, 2 gives 32
    // and 4 gives 64.
    const size_t lengths[] = {20, 28, 32, 48, 64};
    for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(SecCreateDigest(n, abc).size(), lengths[n]);
    // The first number past the table gives empty data and does not throw, so a caller has to
    // check for an empty digest.
    EXPECT_TRUE(SecCreateDigest(5, abc).empty());
    // Signing is stricter than digesting: with an unknown number and no key it throws.
    EXPECT_THROW(SecKeyCreateDigestSignature(SecCreateDigest(2, abc), nullptr, 9), KeyholdError);
}

// ---- registry ----

TEST_F(KeychainTest, TwoManagersAliveAreReported) {
    LogCapture::shared().take();
    {
        // On the heap so that it can be destroyed while the second is still alive, which a plain
        // local declared first could not be.
        auto first = std::make_unique<KeychainManager>(environment());
        KeychainManager second(environment());
        // The second registers while the first holds the place, which is the first of three
        // reports.
        EXPECT_EQ(LogCapture::shared().matching(" still exists when registering instance #").size(), 1u);
        first.reset();
        // The first now leaves and finds the second registered in its place.
        EXPECT_EQ(LogCapture::shared().matching(" was created before unregistering instance #").size(), 1u);
    }
    // When the second ends, nothing is registered any more, because the first has already cleared
    // the place; hence "#nil".
    EXPECT_EQ(LogCapture::shared().matching("KeychainManager: instance #nil was created before unregistering").size(),
              1u);
    { KeychainManager alone(environment()); }
    // One manager that comes and goes alone must log nothing of this kind. The lines matched above
    // have to be gone from the capture for this to hold.
    EXPECT_TRUE(LogCapture::shared().matching("KeychainManager: instance #").empty());
}

// ---- the password reset ----

TEST_F(KeychainTest, ResetGivesKeychainAndKeyFileANewPassword) {
    SecureKVStore store(environment());
    ASSERT_EQ(store.setValue("kept", "a"), ns::Dictionary{});
    // Taken before the reset, because afterwards the key file no longer tells it.
    const std::string old = password();
    LogCapture::shared().take();
    // The manager is a temporary and ends with this statement, before the requests below.
    EXPECT_TRUE(KeychainManager(environment()).resetPassword());
    const std::string now = password();
    EXPECT_NE(now, old);
    EXPECT_EQ(now.size(), 36u);
    EXPECT_TRUE(opensWith(now));
    EXPECT_FALSE(fs::exists(data_ / "agent.pending"));
    EXPECT_EQ(modeOf(data_ / "agent.KeyFile"), 0600u);
    // The store was built before the reset and still works, so it must take the password from the
    // key file again for a new request.
    EXPECT_EQ(store.valueForKey("a"), (ns::Dictionary{{"value", ns::Value("kept")}}));
    // Covers the reset, the reads of the key file and the store request after it: neither password
    // may appear in any line.
    for (const auto& line : LogCapture::shared().take()) {
        EXPECT_EQ(line.find(old), std::string::npos) << line;
        EXPECT_EQ(line.find(now), std::string::npos) << line;
    }
}

TEST_F(KeychainTest, AFailingToolLeavesTheOldPasswordAndNoPendingFile) {
    ASSERT_EQ(SecureKVStore(environment()).setValue("kept", "a"), ns::Dictionary{});
    const std::string old = password();
    // Reads its whole input first, so the service can finish writing to it, and then fails with
    // text on both outputs. The keychain is not touched.
    const fs::path tool = script("failing", "cat >/dev/null\necho out words\necho err words >&2\nexit 1\n");
    LogCapture::shared().take();
    EXPECT_FALSE(KeychainManager(environment(tool)).resetPassword());
    // Key file and keychain must still agree: the file holds the old password and that password
    // opens the keychain.
    EXPECT_EQ(password(), old);
    EXPECT_TRUE(opensWith(old));
    EXPECT_FALSE(fs::exists(data_ / "agent.pending"));
    EXPECT_EQ(LogCapture::shared()
                  .matching("Failed to change the private keychain password:\nset-keychain-password stdOut: out words")
                  .size(),
              1u);
}

TEST_F(KeychainTest, AToolThatDiesAfterChangingTheKeychainStillCompletesTheReset) {
    ASSERT_EQ(SecureKVStore(environment()).setValue("kept", "a"), ns::Dictionary{});
    const std::string old = password();
    // Runs the real tool with the same arguments and then kills its own shell. The keychain has
    // changed, but the service sees a process ended by a signal, so the exit status alone cannot
    // tell whether the change took place.
    const fs::path tool = script("dies", std::string("\"") + SECURITY_TOOL + "\" \"$@\"\nkill -9 $$\n");
    EXPECT_TRUE(KeychainManager(environment(tool)).resetPassword());
    const std::string now = password();
    // Going back to the old key file would be wrong here, since the keychain already has the new
    // password; the pending file has to take its place.
    EXPECT_NE(now, old);
    EXPECT_TRUE(opensWith(now));
    EXPECT_FALSE(fs::exists(data_ / "agent.pending"));
}

TEST_F(KeychainTest, AFailedReplacementRollsTheKeychainBack) {
    ASSERT_EQ(SecureKVStore(environment()).setValue("kept", "a"), ns::Dictionary{});
    const std::string old = password();
    // After the first change the key file's place is taken by a folder, so the pending file cannot replace it.
    const fs::path tool = script("blocks", std::string("\"") + SECURITY_TOOL + "\" \"$@\" || exit $?\n" + "cd \"" +
                                               data_.string() + "\"\n" +
                                               "if [ ! -e ../blocked ]; then touch ../blocked; rm agent.KeyFile; "
                                               "mkdir agent.KeyFile; touch agent.KeyFile/x; fi\n");
    // The marker file makes the script swap in the folder on its first run only. The rollback runs
    // the script again, finds the marker and just changes the password back. The folder is not
    // empty, so it cannot simply be replaced.
    EXPECT_FALSE(KeychainManager(environment(tool)).resetPassword());
    // Uses the password saved at the start, because the key file is now a folder and can no longer
    // be read.
    EXPECT_TRUE(opensWith(old));
    EXPECT_FALSE(fs::exists(data_ / "agent.pending"));
    EXPECT_EQ(LogCapture::shared().matching("Error saving new password, will rollback to old password: ").size(), 1u);
}

TEST_F(KeychainTest, AResetCutShortAfterTheKeychainChangedRecoversAtTheNextRequest) {
    SecureKVStore store(environment());
    ASSERT_EQ(store.setValue("kept", "a"), ns::Dictionary{});
    const std::string old = password();
    const std::string fresh = "11111111-2222-4333-8444-555555555555";
    // The state a kill between the tool and the replacement leaves: keychain new, pending new, key file old.
    KeychainManagerCore core(environment());
    ASSERT_TRUE(core.savePassword(fresh, PasswordLocation::pending));
    {
        sec::SecKeychainRef keychain;
        ASSERT_EQ(sec::SecKeychainOpen((data_ / "agent.keychain").string(), &keychain), 0);
        // Changes the keychain directly, without the service, so key file and pending file stay as
        // they were.
        ASSERT_EQ(sec::SecKeychainChangePassword(keychain, uint32_t(old.size()), old.data(), uint32_t(fresh.size()),
                                                 fresh.data()),
                  0);
    }
    LogCapture::shared().take();
    // The password in the key file no longer opens the keychain but the one in the pending file
    // does, so the request succeeds and the pending file becomes the key file.
    EXPECT_EQ(store.valueForKey("a"), (ns::Dictionary{{"value", ns::Value("kept")}}));
    EXPECT_EQ(password(), fresh);
    EXPECT_FALSE(fs::exists(data_ / "agent.pending"));
    // A recovery is not a failure: the attempt with the old password must not be logged as a
    // failed unlock.
    EXPECT_EQ(LogCapture::shared().matching("Failed to unlock private keychain").size(), 0u);

    // Cut short before the keychain changed: the key file still opens it and the pending file is harmless.
    ASSERT_TRUE(core.savePassword("66666666-7777-4888-8999-000000000000", PasswordLocation::pending));
    EXPECT_EQ(store.valueForKey("a"), (ns::Dictionary{{"value", ns::Value("kept")}}));
    // The leftover pending password must not win while the key file still works; taking it over
    // would lock the keychain out.
    EXPECT_EQ(password(), fresh);
    EXPECT_TRUE(KeychainManager(environment()).resetPassword());  // a later reset starts over
    EXPECT_TRUE(opensWith(password()));
}

TEST_F(KeychainTest, ResetWithoutAReadableKeyFileWritesNothing) {
    ASSERT_EQ(SecureKVStore(environment()).setValue("kept", "a"), ns::Dictionary{});
    // Without this file the old password is lost, and the keychain password cannot be changed
    // without it.
    fs::remove(data_ / "agent.KeyFile");
    EXPECT_FALSE(KeychainManager(environment()).resetPassword());
    EXPECT_FALSE(fs::exists(data_ / "agent.pending"));
    // No key file may be made up either: one with a new password would not fit the keychain that
    // is still there.
    EXPECT_FALSE(fs::exists(data_ / "agent.KeyFile"));
}

}  // namespace

}  // namespace keychain_tests
