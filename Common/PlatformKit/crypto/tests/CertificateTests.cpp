/*
 * Tests CCertificate and the parsed form behind it with certificates made on the spot by testpki.
 * Most cases share the certificate from leaf(), whose subject, serial number, alternative names
 * and 2048-bit key are known, and compare getters, signatures and encryption with those values.
 * Private-key operations go through KeyStoreDouble, which finds keys by common name and counts its
 * calls, so the tests can also show when the store was not asked at all.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <openssl/rsa.h>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "Common/PlatformKit/crypto/CryptoServices.h"
#include "Common/PlatformKit/crypto/NativeCertificate.h"
#include "Frameworks/Security/SecKeyAlgorithm.h"
#include "tests/support/TestPki.h"

namespace {

using namespace pk::crypto;
using testpki::Bytes;

// A secure store holding private keys by certificate common name; signs as the service does: the
// "digest" algorithms digest the data first.
class KeyStoreDouble : public ICryptoServices {
public:
    // The counter is borrowed from the test and has to outlive this object.
    explicit KeyStoreDouble(std::map<std::string, testpki::Key> keys, int* calls)
        : m_keys(std::move(keys)), m_calls(calls) {}
    std::optional<std::vector<uint8_t>> Sign(const std::vector<uint8_t>& data, const std::string& name,
                                             const std::string& algorithm) override {
        // Counted before the checks, so a refused request is a call too; a count of 0 proves that
        // the store was never reached.
        ++*m_calls;
        auto info = sec::secKeyAlgorithmInfo(algorithm);
        auto key = m_keys.find(name);
        if (!info || !info->isSignature || key == m_keys.end()) return std::nullopt;
        // SHA-1 is picked only when the algorithm names it; other signature algorithms are signed
        // with SHA-256 here.
        return testpki::rsaSign(key->second, data, info->digest == sec::SecDigest::SHA1 ? EVP_sha1() : EVP_sha256());
    }
    std::optional<std::vector<uint8_t>> Decrypt(const std::vector<uint8_t>& cipher, const std::string& name) override {
        ++*m_calls;
        auto key = m_keys.find(name);
        if (key == m_keys.end()) return std::nullopt;
        return testpki::rsaDecrypt(key->second, cipher);  // empty when it fails, as the service answers
    }

private:
    std::map<std::string, testpki::Key> m_keys;
    int* m_calls;
};

const testpki::Cert& leaf() {
    // Made once per process and before cert, whose initializer signs with it. As a static it can
    // be used inside the lambda without a capture.
    static const testpki::Cert root =
        testpki::makeCert(testpki::specFor("Test Root", true, -1, 365), testpki::rsaKey(1024, 1));
    static const testpki::Cert cert = [] {
        testpki::CertSpec spec;
        // serialNumber is there to be left out: it has no short name in the summary, while
        // emailAddress appears as E.
        spec.subject = {{"C", "DE"},       {"O", "Example Org"},
                        {"OU", "Agents"},  {"serialNumber", "42"},
                        {"CN", "Agent 1"}, {"emailAddress", "a@example.com"}};
        spec.serial = {0x0A, 0x1B, 0x2C};
        spec.dnsNames = {"agent.example.com"};
        spec.ipAddresses = {"192.0.2.7", "2001:db8::1"};
        spec.emails = {"agent@example.com"};
        return testpki::makeCert(spec, testpki::rsaKey(2048), &root);
    }();
    return cert;
}

TEST(Certificate, DefaultIsEmptyWithTheDigestOfNoBytes) {
    CCertificate cert;
    EXPECT_TRUE(cert.IsEmpty());
    EXPECT_EQ(cert.GetSubject(), "");
    EXPECT_EQ(cert.GetIssuerName(), "");
    EXPECT_TRUE(cert.GetRawData().empty());
    // The thumbprint is the SHA-1 of the raw bytes, whether or not they are a certificate, so no
    // bytes give the well-known digest of empty input.
    EXPECT_EQ(cert.GetThumbprint(), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_EQ(cert.ToString(), "");
    EXPECT_EQ(cert.GetNotBefore().GetTicks(), 0);
    EXPECT_EQ(cert.GetPublicKeyLength(), 0);
    // Verification answers false without a key, whereas Encrypt throws, since it has no result to
    // return.
    EXPECT_FALSE(cert.VerifySignature({1}, {2}, SignatureHashAlgorithm::SHA256));
    EXPECT_THROW(cert.Encrypt({1}), pk::CInvalidOperationException);
}

TEST(Certificate, FieldsOfALeaf) {
    CCertificate cert(leaf().der);
    EXPECT_FALSE(cert.IsEmpty());
    EXPECT_EQ(cert.GetSubject(), "/C=DE/O=Example Org/OU=Agents/CN=Agent 1/E=a@example.com");
    EXPECT_EQ(cert.GetSubjectName(), "Agent 1");
    EXPECT_EQ(cert.GetIssuer(), "/CN=Test Root");
    EXPECT_EQ(cert.GetIssuerName(), "Test Root");
    // The order is that of the entries in the extension, because the parser appends each text as
    // it walks the list.
    EXPECT_EQ(cert.GetSubjectAlternateNames(),
              (std::vector<std::string>{"agent.example.com", "192.0.2.7", "2001:db8::1", "agent@example.com"}));
    EXPECT_EQ(cert.GetSubjectKeyIdentifier().size(), 20u);
    EXPECT_EQ(cert.GetPublicKeyLength(), 2048);
    EXPECT_EQ(cert.GetRawData(), leaf().der);
    EXPECT_EQ(cert.ToString(), pk::CConvert::ToBase64String(leaf().der));
    const auto digest = testpki::sha1(leaf().der);
    EXPECT_EQ(cert.GetThumbprint(), pk::CConvert::ToHexString(digest.data(), digest.size()));
    EXPECT_EQ(cert.GetThumbprint().size(), 40u);
    // No lower-case digit may appear: code that compares thumbprints as text relies on one letter
    // case.
    EXPECT_EQ(cert.GetThumbprint().find_first_of("abcdef"), std::string::npos);
    // Validity as made: notAfter 30 days after notBefore + 1 day.
    const int64_t span = cert.GetNotOnOrAfter().GetTicks() - cert.GetNotBefore().GetTicks();
    EXPECT_EQ(span, 31LL * 86400 * pk::CUtcDateTime::TicksPerSecond);
    const int64_t now = pk::CUtcDateTime::Now().GetTicks();
    EXPECT_LT(cert.GetNotBefore().GetTicks(), now);
    // Together with the line above this places notBefore within the last two days, which leaves
    // room for the clock moving on while the test runs.
    EXPECT_GT(cert.GetNotBefore().GetTicks(), now - 2LL * 86400 * pk::CUtcDateTime::TicksPerSecond);
}

TEST(Certificate, NoCommonNameNoSkiNoSanAndOtherKeyTypes) {
    testpki::CertSpec spec;
    spec.subject = {{"O", "Only Org"}};
    spec.ski = false;
    CCertificate noCn(testpki::makeCert(spec, testpki::ecKey()).der);
    // The certificate parses and has a subject, as the next check shows, and yet counts as empty.
    // IsEmpty therefore does not tell whether bytes were given or could be parsed.
    EXPECT_TRUE(noCn.IsEmpty());
    EXPECT_EQ(noCn.GetSubject(), "/O=Only Org");
    EXPECT_TRUE(noCn.GetSubjectKeyIdentifier().empty());
    EXPECT_TRUE(noCn.GetSubjectAlternateNames().empty());
    EXPECT_EQ(noCn.GetPublicKeyLength(), 0);  // EC key
    EXPECT_THROW(noCn.Encrypt({1}), pk::CInvalidOperationException);
}

TEST(Certificate, TextFormsDecodeStrictly) {
    const std::string pem = testpki::pemOf(leaf());
    std::string crlf;
    // Rewrites each line end as CR LF, to show that PEM text in that form decodes to the same
    // bytes.
    for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(CCertificate(crlf).GetRawData(), leaf().der);
    EXPECT_EQ(CCertificate(pk::CConvert::ToBase64String(leaf().der)).GetRawData(), leaf().der);
    std::string spaced = pk::CConvert::ToBase64String(leaf().der);
    // One blank inside the base64 text makes the whole text unusable: the result has no raw data,
    // not a part of it.
    spaced.insert(10, " ");
    EXPECT_TRUE(CCertificate(spaced).GetRawData().empty());
    std::string tabbed = pk::CConvert::ToBase64String(leaf().der);
    tabbed.insert(10, "\t");
    EXPECT_TRUE(CCertificate(tabbed).IsEmpty());
}

TEST(Certificate, BytesThatAreNoCertificate) {
    Bytes junk = leaf().der;
    // Half of the DER leaves the outer length pointing past the end, so parsing fails. The object
    // still keeps the bytes it was given and forms a thumbprint from them.
    junk.resize(junk.size() / 2);
    CCertificate cert(junk);
    EXPECT_TRUE(cert.IsEmpty());
    EXPECT_EQ(cert.GetSubject(), "");
    EXPECT_EQ(cert.GetNotOnOrAfter().GetTicks(), 0);
    EXPECT_EQ(cert.GetRawData(), junk);
    EXPECT_EQ(cert.GetThumbprint().size(), 40u);
    Bytes trailing = leaf().der;
    // One extra byte after a complete certificate is enough for refusal, as the input has to be
    // exactly one certificate.
    trailing.push_back(0);
    EXPECT_TRUE(CCertificate(trailing).IsEmpty());
}

TEST(Certificate, SerialNumberTextsKeepTheDerBytes) {
    // The last case has 20 octets, 01 and then 19 zeros, which no 64-bit integer could hold: the
    // text has to come from the bytes and not from a number.
    struct Case {
        Bytes serial;
        const char* text;
    } cases[] = {
        {{0x0A}, "0a"},
        {{0x0A, 0x1B, 0x2C}, "0a 1b 2c"},
        {{0x80, 0x01}, "00 80 01"},  // high bit set: the DER keeps a leading zero byte
        {{0xFF}, "00 ff"},
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        testpki::CertSpec spec;
        spec.serial = c.serial;
        auto parsed =
            NativeCertificateCache::shared().getCachedCertificate(testpki::makeCert(spec, testpki::rsaKey()).der);
        // Stops the test here if the serial is missing, since the next line dereferences the
        // optional.
        ASSERT_TRUE(parsed->serialNumber.has_value());
        EXPECT_EQ(*parsed->serialNumber, c.text);
    }
    EXPECT_EQ(NativeCCertificate::helperFormSerialNumberString({}), "");
}

TEST(Certificate, OneParsedFormPerBlob) {
    const testpki::Cert cert = testpki::makeCert({}, testpki::rsaKey());
    std::shared_ptr<const NativeCCertificate> seen[4];
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the slots need no lock; the joins below make the
    // writes visible before they are compared.
    for (auto& slot : seen)
        threads.emplace_back(
            [&slot, &cert] { slot = NativeCertificateCache::shared().getCachedCertificate(cert.der); });
    for (auto& t : threads) t.join();
    // The same address means the same parsed object. This holds while the cache has room: once it
    // has kMaxEntries entries, each miss gets an object of its own.
    for (const auto& parsed : seen) EXPECT_EQ(parsed.get(), seen[0].get());
    EXPECT_TRUE(seen[0]->isSelfSigned);
    // The leaf was issued by the root, so its subject and issuer names differ.
    EXPECT_FALSE(NativeCertificateCache::shared().getCachedCertificate(leaf().der)->isSelfSigned);
}

TEST(Certificate, VerifySignature) {
    CCertificate cert(leaf().der);
    const Bytes data{'a', 'b', 'c'};
    const Bytes sig256 = testpki::rsaSign(leaf().key, data, EVP_sha256());
    const Bytes sig1 = testpki::rsaSign(leaf().key, data, EVP_sha1());
    EXPECT_TRUE(cert.VerifySignature(data, sig256, SignatureHashAlgorithm::SHA256));
    EXPECT_TRUE(cert.VerifySignature(data, sig1, SignatureHashAlgorithm::SHA1));
    // A genuine signature checked under another digest has to fail, even though key and data are
    // right.
    EXPECT_FALSE(cert.VerifySignature(data, sig1, SignatureHashAlgorithm::SHA256));
    EXPECT_FALSE(cert.VerifySignature({'a', 'b', 'd'}, sig256, SignatureHashAlgorithm::SHA256));
    EXPECT_FALSE(cert.VerifySignature(data, sig256, SignatureHashAlgorithm::SHA384));
    // An empty signature is answered with false, not with an exception.
    EXPECT_FALSE(cert.VerifySignature(data, {}, SignatureHashAlgorithm::SHA256));
}

TEST(Certificate, VerifySignatureOfAnEcKey) {
    static const testpki::Key key = testpki::ecKey();
    const testpki::Cert ec = testpki::makeCert(testpki::specFor("EC Signer"), key);
    CCertificate cert(ec.der);
    const Bytes data{'a', 'b', 'c'};
    // ECDSA signatures normally contain a random value, so two over the same data differ. The test
    // can only verify them and not compare their bytes, as the RSA test on the store does.
    const Bytes sig256 = testpki::rsaSign(key, data, EVP_sha256());  // EVP_DigestSign: ECDSA for an EC key
    EXPECT_TRUE(cert.VerifySignature(data, sig256, SignatureHashAlgorithm::SHA256));
    EXPECT_TRUE(cert.VerifySignature(data, testpki::rsaSign(key, data, EVP_sha1()), SignatureHashAlgorithm::SHA1));
    EXPECT_FALSE(cert.VerifySignature(data, sig256, SignatureHashAlgorithm::SHA1));
    EXPECT_FALSE(cert.VerifySignature({'a', 'b', 'd'}, sig256, SignatureHashAlgorithm::SHA256));
    EXPECT_FALSE(cert.VerifySignature(data, {}, SignatureHashAlgorithm::SHA256));
    // Another key's signature, RSA or EC, does not pass.
    EXPECT_FALSE(
        cert.VerifySignature(data, testpki::rsaSign(leaf().key, data, EVP_sha256()), SignatureHashAlgorithm::SHA256));
    // The reverse direction: an EC signature checked against the RSA key of the leaf.
    EXPECT_FALSE(CCertificate(leaf().der).VerifySignature(data, sig256, SignatureHashAlgorithm::SHA256));
}

TEST(Certificate, EncryptTakesTheBlockLessElevenBytes) {
    CCertificate cert(leaf().der);
    // A 2048-bit key has a block of 2048 / 8 = 256 bytes, and PKCS#1 v1.5 padding takes at least
    // 11 of them, so 245 bytes fit and 246 do not. The cipher text fills the whole block.
    const Bytes most(245, 0x5A);
    const Bytes cipher = cert.Encrypt(most);
    EXPECT_EQ(cipher.size(), 256u);
    EXPECT_EQ(testpki::rsaDecrypt(leaf().key, cipher), most);
    EXPECT_THROW(cert.Encrypt(Bytes(246, 0x5A)), pk::CInvalidOperationException);
}

class SecureStoreTest : public ::testing::Test {
protected:
    // Each test gets a fresh fixture, so the count starts at 0. Being declared before store, the
    // counter also outlives it.
    int calls = 0;
    KeyStoreDouble store{std::map<std::string, testpki::Key>{{"Agent 1", leaf().key}}, &calls};
};

TEST_F(SecureStoreTest, SignGoesToTheStoreUnderTheCommonName) {
    CCertificate cert(leaf().der);
    const Bytes data{'a', 'b', 'c'};
    // RSA signatures with PKCS#1 v1.5 padding are deterministic, so the result can be compared
    // byte for byte with one made directly from the key.
    EXPECT_EQ(cert.Sign(data, SignatureHashAlgorithm::SHA256, store), testpki::rsaSign(leaf().key, data, EVP_sha256()));
    EXPECT_TRUE(
        cert.VerifySignature(data, cert.Sign(data, SignatureHashAlgorithm::SHA1, store), SignatureHashAlgorithm::SHA1));
    // One call for each Sign; VerifySignature works with the public key in the certificate and
    // does not use the store.
    EXPECT_EQ(calls, 2);
}

TEST_F(SecureStoreTest, UnsupportedAlgorithmsThrowBeforeTheStoreIsAsked) {
    CCertificate cert(leaf().der);
    for (auto algorithm : {SignatureHashAlgorithm::SHA384, SignatureHashAlgorithm::SHA512}) {
        try {
            cert.Sign({1}, algorithm, store);
            FAIL() << "no exception";
        } catch (const pk::CArgumentException& e) {
            EXPECT_EQ(e.GetParameterName(), "algorithm");
            // The message carries the enumeration value as a number, 2 for SHA384 and 3 for
            // SHA512. Only this part is looked for, so other text around it does not matter.
            EXPECT_NE(e.GetErrorMessage().find(pk::CString::Format(
                          "CCertificate::Sign - algorithm value %d not supported", static_cast<int>(algorithm))),
                      std::string::npos);
        }
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(SecureStoreTest, NoIdentityOrNoServiceGivesNoResult) {
    // A valid certificate whose common name has no key in the store: the store answers nullopt,
    // and CCertificate turns that into an exception.
    CCertificate other(testpki::makeCert(testpki::specFor("Someone else"), testpki::rsaKey()).der);
    EXPECT_THROW(other.Sign({1}, SignatureHashAlgorithm::SHA256, store), pk::CInvalidOperationException);
    EXPECT_THROW(other.Decrypt(Bytes(128, 1), store), pk::CInvalidOperationException);
    int noCalls = 0;
    // The opposite case: the usual certificate with a store that holds no keys.
    KeyStoreDouble emptyStore({}, &noCalls);
    CCertificate cert(leaf().der);
    try {
        cert.Sign({1}, SignatureHashAlgorithm::SHA256, emptyStore);
        FAIL() << "no exception";
    } catch (const pk::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetErrorMessage(), "CCertificate::Sign - failed to sign data");
    }
}

TEST_F(SecureStoreTest, DecryptRoundTripAndFailedDecryption) {
    CCertificate cert(leaf().der);
    const Bytes secret{'s', 'e', 'c', 'r', 'e', 't'};
    // Encrypt needs only the public key of the certificate, while Decrypt has the store find the
    // private key under the common name "Agent 1".
    EXPECT_EQ(cert.Decrypt(cert.Encrypt(secret), store), secret);
    // A block not encrypted for this key: the store answers empty plain text, which is no result.
    try {
        // 256 bytes is the block size of the 2048-bit key, so the length is right and only the
        // content is wrong.
        cert.Decrypt(Bytes(256, 0x33), store);
        FAIL() << "no exception";
    } catch (const pk::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetErrorMessage(), "CCertificate::Decrypt - failed to decrypt data");
    }
}

// Passes one certificate through move construction and then move assignment. Only the receiving
// objects are inspected; nothing is expected of those moved from.
TEST(Certificate, MovedCertificateHandsOverItsBytes) {
    CCertificate a(leaf().der);
    CCertificate b(std::move(a));
    EXPECT_EQ(b.GetSubjectName(), "Agent 1");
    CCertificate c;
    c = std::move(b);
    EXPECT_EQ(c.GetRawData(), leaf().der);
}

}  // namespace
