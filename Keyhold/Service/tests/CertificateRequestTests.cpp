// Certificate requests and their temporary identities on a private keychain in a temporary Data folder.
// OpenSSL judges what the service wrote: it parses the request and the certificate and checks signatures.
#include <gtest/gtest.h>

#include <date/date.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Common/PlatformKit/core/Convert.h"
#include "Frameworks/Security/SecBase.h"
#include "Frameworks/Security/SecKey.h"
#include "Keyhold/Service/CertificateStoreService.h"
#include "Keyhold/Service/KeychainManager.h"
#include "Keyhold/Service/NanoIssuer.h"
#include "Keyhold/Service/tests/ServiceTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using keyholdtest::writeFile;

// Asks CertificateStoreService for certificate requests through short-lived service objects built
// on one environment, so what one call leaves for the next lies in the files of the temporary
// folder. The fixture turns the returned Base64 into DER, the parse helpers hand that to OpenSSL,
// and further helpers reduce names, extensions and keys to plain values that can be compared.
// Queries then open the same keychain to see which keys and certificates a request left there.
// Time comes from a date in the fixture, which must be set before the service is called. The last
// two tests use no keychain: they give prepared values to the hash lookup and the PEM writer.
std::string k(std::string_view text) { return std::string(text); }

// Turns an OpenSSL free function into a deleter type at compile time, so the pointers below need
// no deleter argument, and a failed ASSERT that leaves a test early still frees what was parsed.
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Request = std::unique_ptr<X509_REQ, Freer<X509_REQ, X509_REQ_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
// Freer needs a function of one argument, while the stack's free function also wants one for the
// elements. Use this only for a stack the caller owns, such as the one X509_REQ_get_extensions
// returns; the stack from X509_get0_extensions belongs to its certificate and must not be freed.
void freeExtensions(STACK_OF(X509_EXTENSION) * extensions) {
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}
using Extensions = std::unique_ptr<STACK_OF(X509_EXTENSION), Freer<STACK_OF(X509_EXTENSION), freeExtensions>>;

// Counts seconds from calendar fields without the local time zone. Dates before 1970 come out
// negative: 1950-01-01 00:00:00 is 7305 days before 1970 and gives -631152000.
ns::Date utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    const auto t = std::chrono::sys_seconds(date::sys_days(date::year(y) / m / d)) + std::chrono::hours(hh) +
                   std::chrono::minutes(mm) + std::chrono::seconds(ss);
    return ns::Date::dateWithTimeIntervalSince1970(double(t.time_since_epoch().count()));
}

// The whole DER must be one request.
Request parseRequest(const ns::Data& der) {
    // d2i_X509_REQ moves p past what it has read, so p ends at the end of the data only when
    // nothing follows the request. The expectation does not stop the test; the caller has to check
    // the returned pointer before using it.
    const unsigned char* p = der.data();
    Request request(d2i_X509_REQ(nullptr, &p, long(der.size())));
    EXPECT_TRUE(request && p == der.data() + der.size());
    return request;
}

// Applies the same whole-input rule to a certificate. Malformed DER records a failure and returns
// null.
Certificate parseCertificate(const ns::Data& der) {
    const unsigned char* p = der.data();
    Certificate certificate(d2i_X509(nullptr, &p, long(der.size())));
    EXPECT_TRUE(certificate && p == der.data() + der.size());
    return certificate;
}

// The name's entries as "<short name>=<text>", in order, each checked to be a UTF8String.
std::vector<std::string> entriesOf(const X509_NAME* name) {
    std::vector<std::string> out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        // Entry and text are borrowed from the name, so neither is freed here.
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING* text = X509_NAME_ENTRY_get_data(entry);
        // The type needs its own check because the text alone cannot show it: ASCII letters have
        // the same bytes in a PrintableString as in a UTF8String.
        EXPECT_EQ(ASN1_STRING_type(text), V_ASN1_UTF8STRING);
        out.push_back(
            std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)))) + "=" +
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)), size_t(ASN1_STRING_length(text))));
    }
    return out;
}

// "<short name>" with "!" when critical, in order.
std::vector<std::string> extensionNames(const STACK_OF(X509_EXTENSION) * extensions) {
    std::vector<std::string> out;
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
        const X509_EXTENSION* e = sk_X509_EXTENSION_value(extensions, i);
        // Folding the critical flag into the name lets one vector comparison check presence, order
        // and criticality together; a critical key usage reads "keyUsage!".
        out.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(e))))) +
                      (X509_EXTENSION_get_critical(e) ? "!" : ""));
    }
    return out;
}

// Copies the content bytes without tag and length. An absent extension arrives as null and becomes
// empty data, so the comparison fails instead of crashing. Bit strings can be passed too, since
// OpenSSL uses the same string type for both; their count of unused bits is not part of the
// result.
ns::Data octets(const ASN1_OCTET_STRING* s) {
    return s ? ns::Data(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s)) : ns::Data{};
}

// SHA-1 of the key's PKCS#1 RSAPublicKey.
ns::Data pkcs1Sha1(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // With a null buffer pointer, i2d_PublicKey allocates the output, which is why it is freed
    // below. For an RSA key it writes modulus and exponent only, without the algorithm identifier
    // of a SubjectPublicKeyInfo; hashing that larger structure would give another identifier.
    const int n = i2d_PublicKey(key, &der);
    // EVP_Digest writes the full SHA-1 length of 20 bytes without knowing the size of the target,
    // so the buffer must have it beforehand.
    ns::Data digest(20);
    EVP_Digest(der, size_t(n), digest.data(), nullptr, EVP_sha1(), nullptr);
    OPENSSL_free(der);
    return digest;
}

// The dNSNames of a subject alternative name extension.
std::vector<std::string> dnsNames(const void* decoded) {
    std::vector<std::string> out;
    const auto* names = static_cast<const GENERAL_NAMES*>(decoded);
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        // Names of other kinds are passed over, so comparing the result says nothing about them.
        if (name->type == GEN_DNS)
            out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                             size_t(ASN1_STRING_length(name->d.dNSName)));
    }
    // The function takes ownership of the decoded names: callers pass the result of X509V3_get_d2i
    // straight in and keep no pointer. Null, for an absent extension, is accepted and gives an
    // empty list.
    GENERAL_NAMES_free(const_cast<GENERAL_NAMES*>(names));
    return out;
}

std::vector<std::string> purposes(const STACK_OF(X509_EXTENSION) * extensions) {
    std::vector<std::string> out;
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
        X509_EXTENSION* e = sk_X509_EXTENSION_value(extensions, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_ext_key_usage) continue;
        auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(e));
        for (int j = 0; usages && j < sk_ASN1_OBJECT_num(usages); ++j) {
            char text[64];
            // The final 1 asks for dotted numbers even where OpenSSL knows a name, so registered
            // and private purposes compare in the same form.
            OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usages, j), 1);
            out.emplace_back(text);
        }
        EXTENDED_KEY_USAGE_free(usages);
    }
    return out;
}

// Reads the broken-down time as UTC with timegm; mktime would shift it by the local zone.
// ASN1_TIME_to_tm accepts both UTCTime and GeneralizedTime, so this does not show which of them
// was written.
int64_t secondsOf(const ASN1_TIME* time) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(time, &tm), 1);
    return int64_t(timegm(&tm));
}

// Gives each test a folder of its own, and with it a keychain and settings file that no other test
// has touched. A service made here keeps a clock that points back at the fixture, so it must not
// outlive the test.
class CertificateRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyholdtest::LogCapture::shared().take();
        writeFile(dir_.path() / "product_uuid", "4c4c4544-0042-3510-8052-b4c04f334d32\n");
        fs::create_directories(dir_.path() / "Data");
    }
    // Names the same files at each call, which is how separately made services and the
    // KeychainManager in items() meet in one keychain. Of the two host files only product_uuid is
    // written; no-machine-id stays absent.
    KeychainManagerCore::Environment environment() const {
        KeychainManagerCore::Environment e;
        e.keychainPath = (dir_.path() / "Data/agent.keychain").string();
        e.settingsFile = ns::URL::fileURLWithPath((dir_.path() / "Data/agent.settings.plist").string());
        e.host.productUUID = dir_.path() / "product_uuid";
        e.host.machineID = dir_.path() / "no-machine-id";
        return e;
    }
    // The clock reads now_ when it is called, not when the service is made, so assigning now_ is
    // enough to move the service's time.
    CertificateStoreService service() const {
        return CertificateStoreService(environment(), [this] { return now_; });
    }
    // The request's DER; fails the test when there is none.
    ns::Data request(const std::string& subject) {
        ns::ErrorPtr error;
        const auto text = service().createCSR(subject, &error);
        EXPECT_TRUE(text) << (error ? error->description() : "no error");
        EXPECT_FALSE(error);
        // The expectation above only records the failure, so an absent text must be turned away
        // before it is dereferenced.
        if (!text) return {};
        EXPECT_EQ(text->find_first_of("\r\n-"), std::string::npos);  // one line of Base64, no armour
        auto der = pk::CConvert::FromBase64StringStrict(*text);
        EXPECT_TRUE(der);
        return der.value_or(ns::Data{});
    }
    // Items of the private keychain matching the query's attributes: their references, oldest first.
    sec::SecArray items(sec::SecDictionary query) {
        // The query is a copy, so the caller's dictionary is unchanged. The keys set here confine
        // the search to the private keychain, ask for every match, since SecItemCopyMatching
        // returns one by default, and ask for references instead of attributes.
        KeychainManager manager(environment());
        query[k(sec::kSecMatchSearchList)] = sec::SecArray{manager.keychainRef()};
        query[k(sec::kSecMatchLimit)] = k(sec::kSecMatchLimitAll);
        query[k(sec::kSecReturnRef)] = true;
        sec::SecValue found;
        const OSStatus status = sec::SecItemCopyMatching(query, &found);
        // No match is an answer and not a failure; it lets tests expect a count of 0.
        if (status == sec::errSecItemNotFound) return {};
        EXPECT_EQ(status, 0);
        return found.array() ? *found.array() : sec::SecArray{};
    }
    // The key class limits the match to private halves, so a pair whose public half has the same
    // label still counts once.
    size_t privateKeys(const std::string& label) {
        return items({{k(sec::kSecClass), k(sec::kSecClassKey)},
                      {k(sec::kSecAttrLabel), label},
                      {k(sec::kSecAttrKeyClass), k(sec::kSecAttrKeyClassPrivate)}})
            .size();
    }
    // Copies the DER out of the items, so a result taken earlier can still be compared after
    // another request has changed the keychain.
    std::vector<ns::Data> certificates(const std::string& label) {
        std::vector<ns::Data> out;
        for (const auto& item :
             items({{k(sec::kSecClass), k(sec::kSecClassCertificate)}, {k(sec::kSecAttrLabel), label}}))
            out.push_back((*item.certificate())->data());
        return out;
    }

    bxtest::TempDir dir_{"keyhold-request"};
    // A whole second, because certificate times hold no fractions and the validity is compared for
    // equality.
    ns::Date now_ = utc(2026, 12, 14, 9, 30, 0);
};

TEST_F(CertificateRequestTest, OpenSslReadsAndVerifiesTheRequest) {
    struct Case {
        const char* subject;
        const char* commonName;
    } cases[] = {
        {"0F8E2A6C-1B3D-4E5F-8A9B-0C1D2E3F4A5B", "0F8E2A6C-1B3D-4E5F-8A9B-0C1D2E3F4A5B"},
        {"Ame\xCC\x81lie", "Am\xC3\xA9lie"},  // a decomposed accent is written composed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commonName);
        const Request request = parseRequest(this->request(c.subject));
        ASSERT_TRUE(request);
        // PKCS#10 encodes its version 1 as 0.
        EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
        EXPECT_EQ(entriesOf(X509_REQ_get_subject_name(request.get())),
                  (std::vector<std::string>{std::string("CN=") + c.commonName, "OU=QV Agent"}));
        const Key key(X509_REQ_get_pubkey(request.get()));
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
        // Checking against the key inside the request shows that the signer held the matching
        // private key and that the signed bytes are unchanged.
        EXPECT_EQ(X509_REQ_verify(request.get(), key.get()), 1);
        EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_sha256WithRSAEncryption);

        const Extensions extensions(X509_REQ_get_extensions(request.get()));
        ASSERT_TRUE(extensions);
        EXPECT_EQ(extensionNames(extensions.get()), (std::vector<std::string>{"keyUsage!", "subjectKeyIdentifier",
                                                                              "subjectAltName", "extendedKeyUsage"}));
        auto* usage = static_cast<ASN1_BIT_STRING*>(X509V3_get_d2i(extensions.get(), NID_key_usage, nullptr, nullptr));
        ASSERT_TRUE(usage);
        // Key usage bits count from the top: 0xA8 is binary 10101000, so bits 0, 2 and 4 are set,
        // which are digital signature, key encipherment and key agreement.
        EXPECT_EQ(octets(usage), ns::Data{0xA8});
        ASN1_BIT_STRING_free(usage);
        auto* ski = static_cast<ASN1_OCTET_STRING*>(
            X509V3_get_d2i(extensions.get(), NID_subject_key_identifier, nullptr, nullptr));
        EXPECT_EQ(octets(ski), pkcs1Sha1(key.get()));
        ASN1_OCTET_STRING_free(ski);
        // The alternative name keeps the subject's bytes as they were passed, unlike the common
        // name. In the second case the accented letter is 65 CC 81 here but C3 A9 in the CN entry.
        EXPECT_EQ(dnsNames(X509V3_get_d2i(extensions.get(), NID_subject_alt_name, nullptr, nullptr)),
                  std::vector<std::string>{c.subject});
        // Order counts: client authentication, then server authentication, then a purpose from the
        // private enterprise range.
        EXPECT_EQ(purposes(extensions.get()),
                  (std::vector<std::string>{"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.1", "1.3.6.1.4.1.48861.10.3"}));
    }
}

// An identity is a certificate joined with its private key, so the query below succeeds only if
// the request left both in the keychain under the subject's label.
TEST_F(CertificateRequestTest, TheKeychainHoldsASelfSignedIdentityOfTheSubjectForOneDay) {
    const std::string subject = "agent-7";
    const Request request = parseRequest(this->request(subject));
    ASSERT_TRUE(request);
    const Key requestKey(X509_REQ_get_pubkey(request.get()));

    const sec::SecArray identities =
        items({{k(sec::kSecClass), k(sec::kSecClassIdentity)}, {k(sec::kSecAttrLabel), subject}});
    ASSERT_EQ(identities.size(), 1u);
    const sec::SecIdentityRef identity = *identities.front().identity();
    const Certificate certificate = parseCertificate(identity->certificate()->data());
    ASSERT_TRUE(certificate);
    const Key key(X509_get_pubkey(certificate.get()));
    EXPECT_EQ(EVP_PKEY_eq(key.get(), requestKey.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), identity->privateKey()->pkey()), 1);  // the request's key pair
    EXPECT_EQ(X509_verify(certificate.get(), key.get()), 1);               // self-signed
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(certificate.get()), X509_get_subject_name(certificate.get())), 0);
    EXPECT_EQ(entriesOf(X509_get_subject_name(certificate.get())),
              (std::vector<std::string>{"CN=agent-7", "OU=QV Agent"}));
    EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);
    // The temporary certificate has the fixed serial number 1, on which the lookups by serial
    // number in later tests rely.
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(certificate.get())), 1);
    EXPECT_EQ(secondsOf(X509_get0_notBefore(certificate.get())), int64_t(now_.timeIntervalSince1970()));
    // The validity starts at the service's own time with no allowance for clocks that run behind,
    // and ends 86400 seconds, one day, later.
    EXPECT_EQ(secondsOf(X509_get0_notAfter(certificate.get())), int64_t(now_.timeIntervalSince1970()) + 86400);
    EXPECT_EQ(extensionNames(X509_get0_extensions(certificate.get())),
              (std::vector<std::string>{"keyUsage!", "basicConstraints!", "extendedKeyUsage!", "subjectAltName",
                                        "subjectKeyIdentifier", "authorityKeyIdentifier"}));
    // 0 means that OpenSSL does not take the certificate for an authority, so it cannot vouch for
    // others.
    EXPECT_EQ(X509_check_ca(certificate.get()), 0);
    const ns::Data keyIdentifier = pkcs1Sha1(requestKey.get());
    EXPECT_EQ(octets(X509_get0_subject_key_id(certificate.get())), keyIdentifier);
    // Issuer and subject share one key, so both identifiers are the same hash.
    EXPECT_EQ(octets(X509_get0_authority_key_id(certificate.get())), keyIdentifier);
    // The certificate's signature is over exactly what OpenSSL reads back.
    unsigned char* reencoded = nullptr;
    const int n = i2d_X509(certificate.get(), &reencoded);
    EXPECT_EQ(ns::Data(reencoded, reencoded + n), identity->certificate()->data());
    OPENSSL_free(reencoded);
}

// Only the certificate is replaced. The first key pair has to stay, because a certificate issued
// for the first request works with no other private key.
TEST_F(CertificateRequestTest, ALaterRequestReplacesTheTemporaryCertificateAndKeepsEveryKeyPair) {
    const Request first = parseRequest(request("agent-7"));
    const Request second = parseRequest(request("agent-7"));
    ASSERT_TRUE(first && second);
    const Key secondKey(X509_REQ_get_pubkey(second.get()));
    const auto held = certificates("agent-7");
    ASSERT_EQ(held.size(), 1u);
    const Certificate temporary = parseCertificate(held.front());
    const Key heldKey(X509_get_pubkey(temporary.get()));
    // The one certificate left belongs to the second request's pair, while the count of 2 below
    // shows that the first private key is still there.
    EXPECT_EQ(EVP_PKEY_eq(heldKey.get(), secondKey.get()), 1);
    EXPECT_EQ(privateKeys("agent-7"), 2u);

    // Serial number 1 names the latest request's certificate, whoever's it is.
    ns::ErrorPtr error;
    EXPECT_EQ(service().certificateForSerialNumber("1", &error), held.front());
    const Request other = parseRequest(request("agent-8"));
    ASSERT_EQ(certificates("agent-8").size(), 1u);
    EXPECT_EQ(service().certificateForSerialNumber("1", &error), certificates("agent-8").front());
    // Replacement goes by subject and not by serial number alone: the certificates of agent-7 and
    // agent-8 both have serial number 1 and stay side by side, although the lookup by number now
    // answers with agent-8's.
    EXPECT_EQ(certificates("agent-7"), held);
}

// UTCTime has two-digit years that stand for 1950 to 2049, and both ends of the one-day validity
// must fit. A start at 2049-12-31 00:00:00 would end at 2050-01-01 00:00:00, one second too late;
// a start one second before 1950 fails at the other end.
TEST_F(CertificateRequestTest, TheRequestFailsWhenTheCertificateWouldOutliveUtcTime) {
    struct Case {
        ns::Date now;
        bool made;
    } cases[] = {
        {utc(2049, 12, 30, 23, 59, 59), true},  // valid until 2049-12-31T23:59:59Z
        {utc(2049, 12, 31, 0, 0, 0), false},   {utc(2051, 1, 1, 0, 0, 0), false},
        {utc(1950, 1, 1, 0, 0, 0), true},      {utc(1949, 12, 31, 23, 59, 59), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now.description());
        now_ = c.now;
        ns::ErrorPtr error;
        const auto text = service().createCSR("agent-7", &error);
        EXPECT_EQ(text.has_value(), c.made);
        if (c.made) continue;
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "com.brellix.security");
        EXPECT_EQ(error->code(), -2070);
        EXPECT_EQ(error->localizedDescription(), "CSR creation failed");
    }
    // The service goes on: the next request made at a writable time succeeds.
    now_ = utc(2030, 1, 1, 0, 0, 0);
    EXPECT_FALSE(request("agent-7").empty());
}

// The bytes FF FE occur in no UTF-8 text, and ED A0 80 would encode the surrogate U+D800, which
// UTF-8 forbids. The key count afterwards shows that the subject is judged before a key pair is
// stored.
TEST_F(CertificateRequestTest, SubjectsThatNameNoAgentFailBeforeAnyKeyIsMade) {
    for (const std::string& subject : {std::string(), std::string("\xFF\xFE"), std::string("a\xED\xA0\x80")}) {
        ns::ErrorPtr error;
        EXPECT_FALSE(service().createCSR(subject, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), -2070);
        EXPECT_EQ(error->localizedDescription(), "CSR creation failed");
        EXPECT_EQ(privateKeys(subject), 0u);
    }
    // Without an out-parameter the failure is logged.
    keyholdtest::LogCapture::shared().take();
    // The capture was emptied just before, so the lines counted next come from this call alone.
    EXPECT_FALSE(service().createCSR("", nullptr));
    EXPECT_EQ(keyholdtest::LogCapture::shared().matching("CSR creation failed").size(),
              2u);  // the maker's line and the error
}

// A keychain that cannot be opened is told apart from a request that cannot be made: the error has
// the security library's code and message and carries the underlying errors, where an unusable
// subject gives -2070.
TEST_F(CertificateRequestTest, WithoutAPrivateKeychainTheRequestIsNotAvailable) {
    // A file where the Data folder belongs: no keychain can be made.
    fs::remove_all(dir_.path() / "Data");
    writeFile(dir_.path() / "Data", "a file");
    ns::ErrorPtr error;
    EXPECT_FALSE(service().createCSR("agent-7", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "com.brellix.security");
    EXPECT_EQ(error->code(), -25291);
    EXPECT_EQ(error->userInfo().at(k(ns::NSLocalizedFailureErrorKey)), ns::Value("Create CSR failed"));
    EXPECT_EQ(error->userInfo().at(k(ns::NSLocalizedFailureReasonErrorKey)),
              ns::Value(sec::SecCopyErrorMessageString(-25291)));
    EXPECT_FALSE(error->underlyingErrors().empty());  // what the manager collected
    // The pointer still holds the previous error, so reading -2070 next shows that the lookup
    // replaced it.
    EXPECT_FALSE(service().certificateForSerialNumber("1", &error));
    EXPECT_EQ(error->code(), -2070);
}

// A well-formed serial number that is absent and a text that is no number give different codes.
// "1" is not found here because nothing has been requested yet; the same text succeeds at the end
// of the test.
TEST_F(CertificateRequestTest, FetchBySerialNumberAnswersTheKeychainsStatus) {
    struct Case {
        const char* serial;
        int64_t code;
    } cases[] = {{"2", sec::errSecItemNotFound}, {"not a number", sec::errSecParam}, {"1", sec::errSecItemNotFound}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        ns::ErrorPtr error;
        EXPECT_FALSE(service().certificateForSerialNumber(c.serial, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->userInfo().at(k(ns::NSLocalizedFailureErrorKey)),
                  ns::Value("SecCertificateCopyData-certificateForSerialNumber"));
    }
    // The returned DER is not needed: the call is made for the certificate with serial number 1
    // that it leaves behind, and it reports its own failures.
    request("agent-7");
    ns::ErrorPtr error;
    // Leading zeros and the space between bytes do not matter, so the three spellings name the
    // same number.
    for (const char* serial : {"1", "01", "00 01"}) EXPECT_TRUE(service().certificateForSerialNumber(serial, &error));
}

// The hash is taken from the attributes themselves or from the first element of a list. Later
// elements are not searched, so a list whose second entry has the hash still gives nothing, as
// does a value that is not data.
TEST(NanoIssuer, PublicKeyHashOfTheAddsAnswer) {
    const ns::Data hash(20, 0x5A);
    const sec::SecDictionary withHash{{k(sec::kSecAttrPublicKeyHash), hash}};
    const sec::SecDictionary withoutHash{{k(sec::kSecAttrLabel), k("agent")}};
    struct Case {
        const char* name;
        sec::SecValue answer;
        std::optional<ns::Data> hash;
    } cases[] = {
        {"attributes", withHash, hash},
        {"a list, first element", sec::SecArray{withHash, withoutHash}, hash},
        {"a list whose first has none", sec::SecArray{withoutHash, withHash}, std::nullopt},
        {"no hash", withoutHash, std::nullopt},
        {"an empty hash", sec::SecDictionary{{k(sec::kSecAttrPublicKeyHash), ns::Data{}}}, std::nullopt},
        {"a hash of another kind", sec::SecDictionary{{k(sec::kSecAttrPublicKeyHash), k("5A5A")}}, std::nullopt},
        {"an empty list", sec::SecArray{}, std::nullopt},
        {"nothing", sec::SecValue(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(NanoIssuer::publicKeyHashOf(c.answer), c.hash) << c.name;
}

// 100 bytes are 33 groups of three and one byte over, so 34 groups of four characters. The short
// last line must still end in a newline, or the END line would run into it.
TEST(CertificateUtilities, PemTextHasLinesOf64Characters) {
    const ns::Data der(100, 0x41);  // 136 Base64 characters: 64 + 64 + 8
    const std::string body = pk::CConvert::ToBase64String(der);
    EXPECT_EQ(pemText("CERTIFICATE REQUEST", der), "-----BEGIN CERTIFICATE REQUEST-----\n" + body.substr(0, 64) + "\n" +
                                                       body.substr(64, 64) + "\n" + body.substr(128) +
                                                       "\n-----END CERTIFICATE REQUEST-----\n");
}

}  // namespace
