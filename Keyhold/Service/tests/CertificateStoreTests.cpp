// The certificate store on a private keychain in a temporary Data folder and a temporary system keychain
// with its administrator trust settings; OpenSSL judges the chains the trust store then accepts.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>

#include "Frameworks/Security/SecBase.h"
#include "Frameworks/Security/SecTrustSettings.h"
#include "Frameworks/Security/TrustStore.h"
#include "Keyhold/Service/CertificateStoreService.h"
#include "Keyhold/Service/KeyValueManager.h"
#include "Keyhold/Service/tests/ServiceTestSupport.h"
#include "Mac/Common/IPC/TrustSetting.h"
#include "tests/support/KeychainTestSupport.h"
#include "tests/support/TempDir.h"

// Named so that the file compiles with the other files of its test program in one unit.
namespace certificate_store_tests {

namespace {

namespace fs = std::filesystem;
using keychaintest::makeCertificate;

// Imports, trusts, finds and removes certificates through CertificateStoreService, with a new
// service object for each step, so later steps depend on what earlier ones stored. A system import
// shows in three places that have to agree: the system keychain, the administrator trust settings
// and the record kept in the settings file. Fixture helpers and the trust functions read these
// without going through the service, and a chain check shows what the trust store makes of them.
// Certificates are built with chosen names, serial numbers and keys, because these decide which
// entry replaces or matches another. The closing test checks only the text form of serial numbers.
std::string k(std::string_view text) { return std::string(text); }

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A self-signed certificate authority (basic constraints CA:TRUE), which chains may end in.
ns::Data makeAuthority(EVP_PKEY* key, const std::string& cn, long serial) {
    // Starts from a finished self-signed certificate, which has to be parsed again before an
    // extension can be added.
    const ns::Data plain = makeCertificate(key, cn, serial);
    const unsigned char* p = plain.data();
    X509* cert = d2i_X509(nullptr, &p, long(plain.size()));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is named as both issuer and subject, as fits a self-signed one.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ca = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    // X509_add_ext stores a copy, so the extension made above is still ours to free; -1 appends it
    // at the end.
    X509_add_ext(cert, ca, -1);
    X509_EXTENSION_free(ca);
    // The first signature does not cover the added extension, so the certificate must be signed
    // again before its DER is taken.
    X509_sign(cert, key, EVP_sha256());
    ns::Data der = keychaintest::derOf(cert);
    X509_free(cert);
    return der;
}

// Gives each test its own keychain and settings file, and two keys so that it can play two
// issuers. Services and helpers find the same data through the paths of the environment, not
// through shared objects.
class CertificateStoreServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The macro returns from SetUp, so the folder is not prepared, and the test framework then
        // does not run the test's body.
        if (::geteuid() != 0) GTEST_SKIP() << "administrator trust settings need root";
        keyholdtest::LogCapture::shared().take();
        keyholdtest::writeFile(dir_.path() / "product_uuid", "4c4c4544-0042-3510-8052-b4c04f334d32\n");
        fs::create_directories(dir_.path() / "Data");
    }
    // Takes the settings path from settingsFile(), as record() does, so the tests read the very
    // record that the service writes.
    KeychainManagerCore::Environment environment() const {
        KeychainManagerCore::Environment e;
        e.keychainPath = (dir_.path() / "Data/agent.keychain").string();
        e.settingsFile = ns::URL::fileURLWithPath(settingsFile().string());
        e.host.productUUID = dir_.path() / "product_uuid";
        e.host.machineID = dir_.path() / "no-machine-id";
        return e;
    }
    fs::path settingsFile() const { return dir_.path() / "Data/agent.settings.plist"; }
    CertificateStoreService service() const { return CertificateStoreService(environment()); }
    // Uses the service's own hash text, so fingerprints have the form that the record contains;
    // other letter cases are tried in a test of their own.
    static std::string fingerprint(const ns::Data& der) { return CertificateStoreService::helperFormHashString(der); }
    // The setting of a trust answer, or nothing.
    static std::optional<uint32_t> settingOf(const ns::Value& answer) {
        // An answer that does not decode, such as an empty one, becomes nothing and stays distinct
        // from a decoded setting of 0.
        auto setting = TrustSetting::decode(answer);
        return setting ? std::optional<uint32_t>(setting->setting()) : std::nullopt;
    }
    // The certificates of the system keychain.
    std::vector<ns::Data> systemCertificates() {
        sec::SecKeychainRef system;
        EXPECT_EQ(sec::SecKeychainCopyDomainDefault(sec::kSecPreferencesDomainSystem, &system), 0);
        // The final false says that no password is being supplied.
        EXPECT_EQ(sec::SecKeychainUnlock(system, 0, nullptr, false), 0);
        sec::SecValue found;
        std::vector<ns::Data> out;
        // A search without matches returns a non-zero status, which leaves the vector empty; tests
        // use that to show that removal was complete.
        if (sec::SecItemCopyMatching({{k(sec::kSecClass), k(sec::kSecClassCertificate)},
                                      {k(sec::kSecMatchSearchList), sec::SecArray{system}},
                                      {k(sec::kSecMatchLimit), k(sec::kSecMatchLimitAll)},
                                      {k(sec::kSecReturnRef), true}},
                                     &found) == 0)
            for (const auto& item : *found.array()) out.push_back((*item.certificate())->data());
        return out;
    }
    // Adds the certificate as another program would: the keychain gets it, but the service's
    // record does not learn of it.
    void importIntoSystemKeychainDirectly(const ns::Data& der) {
        sec::SecKeychainRef system;
        ASSERT_EQ(sec::SecKeychainCopyDomainDefault(sec::kSecPreferencesDomainSystem, &system), 0);
        ASSERT_EQ(sec::SecKeychainUnlock(system, 0, nullptr, false), 0);
        ASSERT_EQ(sec::SecItemImport(der, nullptr, nullptr, 0, nullptr, system, nullptr), 0);
    }
    // Returns the record as raw text, read anew from the settings file. A missing entry and one
    // that is not a string both give empty text.
    std::string record() {
        auto value = KeyValueManager(ns::URL::fileURLWithPath(settingsFile().string()))
                         .valueForKey(k(CertificateStoreService::kInstalledSystemCertificatesKey));
        return value && value->string() ? *value->string() : "";
    }
    // Whether the trust store takes a chain from the leaf (with the intermediates) to one of its anchors.
    static bool validates(const ns::Data& leaf, const std::vector<ns::Data>& intermediates = {}) {
        auto parse = [](const ns::Data& der) {
            const unsigned char* p = der.data();
            return d2i_X509(nullptr, &p, long(der.size()));
        };
        X509* cert = parse(leaf);
        STACK_OF(X509)* chain = sk_X509_new_null();
        // The stack takes over the parsed intermediates, so sk_X509_pop_free below releases them
        // together with the stack.
        for (const auto& der : intermediates) sk_X509_push(chain, parse(der));
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        // The store is asked for at each call, because imports and removals between two calls
        // change which chains it accepts.
        X509_STORE_CTX_init(ctx, sec::TrustStore::current()->store(), cert, chain);
        // Only 1 means a valid chain; 0 is a refusal and a negative value an error, and both count
        // as not valid.
        const bool ok = X509_verify_cert(ctx) == 1;
        // The context refers to the certificate and the chain without owning them, so it goes
        // first.
        X509_STORE_CTX_free(ctx);
        sk_X509_pop_free(chain, X509_free);
        X509_free(cert);
        return ok;
    }

    keychaintest::Folders folders_;
    bxtest::TempDir dir_{"keyhold-certstore"};
    // rootKey_ signs wherever a chain is built. Tests that need a third issuer make one more key
    // themselves.
    Key rootKey_{keychaintest::ecKey()};
    Key otherKey_{keychaintest::ecKey()};
};

// Within the private keychain, issuer and serial number identify a certificate. Importing the same
// bytes again succeeds, while other bytes with the same pair push out the old certificate along
// with its trust settings.
TEST_F(CertificateStoreServiceTest, ImportFetchRemoveAndTheReplaceRule) {
    // 0x80 has its top bit set, so DER writes it with a zero byte in front to keep it positive.
    // The lookups still find it as "80".
    const ns::Data first = makeCertificate(rootKey_.get(), "agent-1", 0x80);
    const ns::Data twin = makeCertificate(otherKey_.get(), "agent-1", 0x80);  // same issuer and serial
    ns::ErrorPtr error;
    ASSERT_TRUE(service().importCertificate(first, &error)) << error->description();
    EXPECT_TRUE(service().importCertificate(first, &error));  // the same bytes again
    EXPECT_EQ(service().certificateForSerialNumber("80", &error), first);
    // Trust is set before the twin arrives, so that the check after the replacement has something
    // to see disappear.
    ASSERT_TRUE(service().setTrust(3, fingerprint(first), &error)) << error->description();

    ASSERT_TRUE(service().importCertificate(twin, &error));
    EXPECT_EQ(service().certificateForSerialNumber("80", &error), twin);
    EXPECT_FALSE(sec::adminTrustResult(first));  // its trust went with it
    ns::ErrorPtr missing;
    // The fingerprint is a hash of the whole certificate, so the twin does not answer to the old
    // one although issuer and serial number are equal.
    EXPECT_TRUE(service().trustForCertificateMatchingFingerprint(fingerprint(first), &missing).isEmpty());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code(), sec::errSecItemNotFound);

    EXPECT_TRUE(service().removeCertificateForSerialNumber("80", &error));
    ns::ErrorPtr gone;
    EXPECT_FALSE(service().certificateForSerialNumber("80", &gone));
    // The pointer already holds the failed lookup's error; the text checked below names the
    // deletion and so proves that this call set its own.
    EXPECT_FALSE(service().removeCertificateForSerialNumber("80", &gone));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->code(), sec::errSecItemNotFound);
    EXPECT_EQ(gone->userInfo().at(k(ns::NSLocalizedFailureErrorKey)),
              ns::Value("SecItemDelete-deleteCertificateForSerialNumber"));
    ns::ErrorPtr bad;
    EXPECT_FALSE(service().removeCertificateForSerialNumber("not a serial", &bad));
    EXPECT_EQ(bad->code(), sec::errSecParam);
}

TEST_F(CertificateStoreServiceTest, BytesThatAreNoCertificateStoreNothing) {
    const ns::Data der = makeCertificate(rootKey_.get(), "agent-1", 5);
    // The last case lacks one byte, so the outer DER length promises more than there is. Two stray
    // letters are refused with the same code.
    const ns::Data cases[] = {{}, ns::Data{'x', 'y'}, ns::Data(der.begin(), der.end() - 1)};
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        ns::ErrorPtr error;
        EXPECT_FALSE(service().importCertificate(bytes, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "com.brellix.security");
        EXPECT_EQ(error->code(), sec::errSecUnknownFormat);
        EXPECT_EQ(error->userInfo().at(k(ns::NSLocalizedFailureErrorKey)),
                  ns::Value("SecItemImport-importCertificate"));
        ns::ErrorPtr systemError;
        EXPECT_FALSE(service().importSystemCertificate(bytes, &systemError));
        ASSERT_TRUE(systemError);
        EXPECT_EQ(systemError->code(), sec::errSecUnknownFormat);
    }
    // The system path is checked for leftovers as well: a refused import must leave neither a
    // keychain item nor an entry in the record.
    EXPECT_TRUE(systemCertificates().empty());
    EXPECT_EQ(record(), "");
}

TEST_F(CertificateStoreServiceTest, FingerprintsInAnyCaseDeleteOnlyTheirCertificate) {
    const ns::Data a = makeCertificate(rootKey_.get(), "agent-a", 1);
    const ns::Data b = makeCertificate(otherKey_.get(), "agent-b", 2);
    ns::ErrorPtr error;
    // An empty keychain: the listing's own error.
    EXPECT_FALSE(service().deleteCertificateMatchingFingerprint(fingerprint(a), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), sec::errSecItemNotFound);
    ASSERT_TRUE(service().importCertificate(a, &error));
    ASSERT_TRUE(service().importCertificate(b, &error));
    // The comparison must cover the whole text. One extra digit after a real fingerprint would
    // pass if only the leading part were compared, and a two-digit text would pass if a fragment
    // were enough.
    for (const std::string& text : {std::string(), std::string("AB"), fingerprint(a) + "0", std::string(4096, 'F')}) {
        ns::ErrorPtr notFound;
        EXPECT_FALSE(service().deleteCertificateMatchingFingerprint(text, &notFound));
        ASSERT_TRUE(notFound);
        EXPECT_EQ(notFound->code(), sec::errSecItemNotFound);
        // The code is the same as for the empty keychain above, so the description is what tells
        // the two failures apart.
        EXPECT_EQ(notFound->localizedDescription(), "Certificate could not be found in the keychain");
    }
    std::string lower = fingerprint(a);
    // The cast is needed because tolower is undefined for negative values, which a plain char may
    // hold.
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(service().deleteCertificateMatchingFingerprint(lower, &error));
    // Both serial numbers are looked up, to show that a is gone and that b was left alone.
    EXPECT_FALSE(service().certificateForSerialNumber("01", &error));
    EXPECT_EQ(service().certificateForSerialNumber("02", &error), b);
}

// The rows run in order on the same two certificates, so each starts from the state the previous
// one left. Every row sets a value and then reads it back twice, by fingerprint and by name with
// serial number.
TEST_F(CertificateStoreServiceTest, TrustRoundTrips) {
    const ns::Data root = makeCertificate(rootKey_.get(), "agent-root", 0x42);
    // Signed by the root's key and naming the root as issuer, so it is not self-signed; the row
    // that gives it setting 1 is refused for that reason.
    const ns::Data leaf = makeCertificate(otherKey_.get(), "agent-leaf", 0x43, rootKey_.get(), "agent-root");
    ns::ErrorPtr error;
    ASSERT_TRUE(service().importCertificate(root, &error));
    ASSERT_TRUE(service().importCertificate(leaf, &error));
    struct Case {
        const ns::Data* certificate;
        uint32_t setting;
        OSStatus status;                  // of setting it
        std::optional<uint32_t> byPrint;  // the answer by fingerprint afterwards (nothing: -25263)
    } cases[] = {
        {&root, 1, 0, 1},
        {&root, 3, 0, 3},
        {&root, 0, 0, std::nullopt},  // 0 removes the settings
        {&root, 5, sec::errSecParam, std::nullopt},
        {&leaf, 1, sec::errSecParam, std::nullopt},  // not a self-signed root
        {&leaf, 2, 0, 2},
        {&leaf, 4, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.setting) + " on " + (c.certificate == &root ? "root" : "leaf"));
        ns::ErrorPtr setError;
        EXPECT_EQ(service().setTrust(c.setting, fingerprint(*c.certificate), &setError), c.status == 0);
        if (c.status) {
            ASSERT_TRUE(setError);
            EXPECT_EQ(setError->code(), c.status);
            EXPECT_EQ(setError->userInfo().at(k(ns::NSLocalizedFailureErrorKey)),
                      ns::Value("SecTrustSettingsSetTrustSettings-setTrus:fortCertificateMatchingFingerprint:"));
        }
        ns::ErrorPtr readError;
        const ns::Value answer =
            service().trustForCertificateMatchingFingerprint(fingerprint(*c.certificate), &readError);
        EXPECT_EQ(settingOf(answer), c.byPrint);
        if (!c.byPrint) {
            // An absent setting has to be explained by errSecNoTrustSettings, which separates it
            // from a certificate that was not found.
            EXPECT_EQ(readError ? readError->code() : 0, sec::errSecNoTrustSettings);
        }
        const char* serial = c.certificate == &root ? "42" : "43";
        const char* name = c.certificate == &root ? "agent-root" : "agent-leaf";
        // The lookup by name reports missing settings as 0, where the one by fingerprint gives
        // nothing. After the row that sets the root to 0, the fingerprint answer is empty and this
        // one is 0.
        EXPECT_EQ(settingOf(service().trustForCertificateMatchingName(name, serial, &readError)),
                  c.byPrint.value_or(0));
    }
    ns::ErrorPtr noMatch;
    // Setting trust for a fingerprint that matches nothing gives errSecInternalComponent, not the
    // item-not-found code that reading and deleting give.
    EXPECT_FALSE(service().setTrust(1, "00", &noMatch));
    EXPECT_EQ(noMatch->code(), sec::errSecInternalComponent);
    ns::ErrorPtr badSerial, noName;
    EXPECT_TRUE(service().trustForCertificateMatchingName("agent-root", "4 2x", &badSerial).isEmpty());
    EXPECT_EQ(badSerial->code(), sec::errSecParam);
    // Name and serial number must both match: "42" exists, but not under this name.
    EXPECT_TRUE(service().trustForCertificateMatchingName("someone", "42", &noName).isEmpty());
    EXPECT_EQ(noName->code(), sec::errSecItemNotFound);
}

TEST_F(CertificateStoreServiceTest, SystemRootsValidateChainsUntilRemoved) {
    // Made as an authority because the leaf's chain has to end in it. The two serial bytes 0a and
    // 1b become the record's key "0a 1b".
    const ns::Data root = makeAuthority(rootKey_.get(), "corp-root", 0x0a1b);
    const ns::Data leaf = makeCertificate(otherKey_.get(), "server", 0x77, rootKey_.get(), "corp-root");
    // The chain is refused before the import, so its acceptance afterwards is due to the import.
    EXPECT_FALSE(validates(leaf));
    ns::ErrorPtr error;
    ASSERT_TRUE(service().importSystemCertificate(root, &error)) << error->description();
    EXPECT_EQ(sec::adminTrustResult(root), 1u);
    EXPECT_TRUE(validates(leaf));
    const std::string written = record();
    EXPECT_NE(written.find("\"0a 1b\": {\n"), std::string::npos) << written;  // pretty-printed
    EXPECT_NE(written.find(fingerprint(root)), std::string::npos);

    // Already in the system keychain: the import step's status, and the record unchanged.
    ns::ErrorPtr duplicate;
    // Unlike an import into the private keychain, a repeated system import fails. The record has
    // to survive that failure unchanged, or the removal below would no longer find its entry.
    EXPECT_FALSE(service().importSystemCertificate(root, &duplicate));
    EXPECT_EQ(duplicate->code(), sec::errSecDuplicateItem);
    EXPECT_EQ(record(), written);

    // The serial number is given in upper case and still matches the lower-case key of the record.
    ASSERT_TRUE(service().removeSystemCertificate("0A 1B", &error)) << error->description();
    EXPECT_TRUE(systemCertificates().empty());
    EXPECT_FALSE(sec::adminTrustResult(root));
    EXPECT_FALSE(validates(leaf));
    EXPECT_EQ(record().find("0a 1b"), std::string::npos);
    ns::ErrorPtr gone;
    EXPECT_FALSE(service().removeSystemCertificate("0A 1B", &gone));
    EXPECT_EQ(gone->code(), sec::errSecItemNotFound);
}

TEST_F(CertificateStoreServiceTest, AnIntermediateIsTrustedAsRoot) {
    // Subject and issuer differ and the issuer itself is not imported. Result 1 is meant for
    // self-signed roots, so this certificate gets 2, which trusts it as if it were one.
    const ns::Data intermediate = makeCertificate(otherKey_.get(), "corp-issuing", 3, rootKey_.get(), "corp-root");
    ns::ErrorPtr error;
    ASSERT_TRUE(service().importSystemCertificate(intermediate, &error)) << error->description();
    EXPECT_EQ(sec::adminTrustResult(intermediate), 2u);
}

// Serial numbers are unique only within one issuer, so a number alone may fit somebody else's
// certificate. The record decides which of them the service may delete.
TEST_F(CertificateStoreServiceTest, RemovalTakesOnlyTheRecordedCertificateOfASerialNumber) {
    Key thirdKey(keychaintest::ecKey());
    const ns::Data ours = makeCertificate(rootKey_.get(), "issuer-a", 7);
    const ns::Data theirs = makeCertificate(otherKey_.get(), "issuer-b", 7);  // someone else's, same serial
    ns::ErrorPtr error;
    ASSERT_TRUE(service().importSystemCertificate(ours, &error));
    importIntoSystemKeychainDirectly(theirs);
    // Not recorded at all: nothing is taken.
    ns::ErrorPtr unknown;
    EXPECT_FALSE(service().removeSystemCertificate("8", &unknown));
    EXPECT_EQ(unknown->code(), sec::errSecItemNotFound);

    ASSERT_TRUE(service().removeSystemCertificate("7", &error));
    // Both certificates had serial number 7; the one that was put in directly has no entry in the
    // record and stays.
    EXPECT_EQ(systemCertificates(), std::vector<ns::Data>{theirs});

    // Two issuers' certificates with equal serials, both ours: both recorded, both removed.
    const ns::Data also = makeCertificate(thirdKey.get(), "issuer-c", 7);
    // The first one was removed above, so it is imported again to have two recorded certificates
    // under the key "07".
    ASSERT_TRUE(service().importSystemCertificate(ours, &error));
    ASSERT_TRUE(service().importSystemCertificate(also, &error));
    EXPECT_NE(record().find(fingerprint(also)), std::string::npos);
    EXPECT_NE(record().find(fingerprint(ours)), std::string::npos);
    // "07" and "7" name the same number, and one call takes every recorded certificate under it.
    ASSERT_TRUE(service().removeSystemCertificate("07", &error));
    EXPECT_EQ(systemCertificates(), std::vector<ns::Data>{theirs});
}

// One certificate that is already missing must not keep the others installed, so the removal has
// to carry on through the rest of the record.
TEST_F(CertificateStoreServiceTest, UninstallGoesPastAStaleEntry) {
    ns::ErrorPtr error;
    // False without an error means that there was nothing to remove. A caller has to look at the
    // error as well to tell this from a failure.
    EXPECT_FALSE(service().removeSystemCertificatesForUninstall(&error));  // an empty record
    EXPECT_FALSE(error);
    Key thirdKey(keychaintest::ecKey());
    const ns::Data a = makeCertificate(rootKey_.get(), "root-a", 1);
    const ns::Data b = makeCertificate(otherKey_.get(), "root-b", 2);
    const ns::Data c = makeCertificate(thirdKey.get(), "root-c", 3);
    for (const auto* der : {&a, &b, &c}) ASSERT_TRUE(service().importSystemCertificate(*der, &error));
    // Taken out behind the service's back: the record still names it.
    sec::SecKeychainRef system;
    ASSERT_EQ(sec::SecKeychainCopyDomainDefault(sec::kSecPreferencesDomainSystem, &system), 0);
    ASSERT_EQ(sec::SecKeychainUnlock(system, 0, nullptr, false), 0);
    // Deletes only the keychain item of a. Its trust settings and its entry in the record are left
    // for the service to deal with.
    ASSERT_EQ(sec::SecItemDelete({{k(sec::kSecClass), k(sec::kSecClassCertificate)},
                                  {k(sec::kSecMatchSearchList), sec::SecArray{system}},
                                  {k(sec::kSecValueRef), sec::SecCertificateCreateWithData(a)}}),
              0);
    EXPECT_TRUE(service().removeSystemCertificatesForUninstall(&error)) << (error ? error->description() : "");
    EXPECT_TRUE(systemCertificates().empty());
    // Includes a: its trust settings are gone too, although its certificate was no longer in the
    // keychain.
    for (const auto* der : {&a, &b, &c}) EXPECT_FALSE(sec::adminTrustResult(*der));
    EXPECT_FALSE(service().removeSystemCertificatesForUninstall(&error));  // nothing left in the record
}

// A usable record maps a serial number to an object from fingerprints to texts. The cases break
// this at successive levels: no JSON, a list at the top, a text in place of the inner object, a
// key that is no serial number, and a number in place of the inner text.
TEST_F(CertificateStoreServiceTest, DamagedRecordsCountAsEmpty) {
    const char* cases[] = {"not json", "[1, 2]", "{\"01\": \"2026-12-14 09:30:00 +0000\"}",
                           "{\"../../etc\": {\"AB\": \"x\"}}", "{\"01\": {\"AB\": 5}}"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        ASSERT_EQ(KeyValueManager(ns::URL::fileURLWithPath(settingsFile().string()))
                      .setValue(ns::Value(text), k(CertificateStoreService::kInstalledSystemCertificatesKey)),
                  0u);
        EXPECT_TRUE(service().helperFetchAgentInstalledSystemCertsList().empty());
        ns::ErrorPtr error;
        // A damaged record gives the same answer as an empty one, false with no error, so it
        // cannot block an uninstall.
        EXPECT_FALSE(service().removeSystemCertificatesForUninstall(&error));
        EXPECT_FALSE(error);
    }
}

// Each byte becomes two lower-case digits with a space between bytes. A leading zero byte is kept,
// so 00 a1 ff reads "00 a1 ff" here, and no bytes give no key rather than an empty one.
TEST(CertificateStoreServiceHelpers, SerialNumberKeys) {
    struct Case {
        ns::Data bytes;
        std::optional<std::string> key;
    } cases[] = {{{0x0a, 0x1b}, "0a 1b"}, {{0x00, 0xa1, 0xff}, "00 a1 ff"}, {{0x07}, "07"}, {{}, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(CertificateStoreService::helperFormSerialNumberString(c.bytes), c.key);
}

}  // namespace

}  // namespace certificate_store_tests
