/*
 * Drives CCertificateChain::Validate, CCmsMessage::TryVerifyMessage and
 * CSignedCms::DecodeAndVerify with certificates and messages built at run time. One shared,
 * constant set of certificates feeds the tests, while the fixture points two environment variables
 * at fresh folders, so trust is decided test by test. Most message tests put the same bytes
 * through both entry points: one answers with a bool and fills the content on success, the other
 * returns content, signers and certificates or throws with a text. The last test checks how lists
 * of OpenSSL verification errors collapse into one result.
 */
#include <gtest/gtest.h>
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <openssl/x509_vfy.h>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/crypto/CertificateChain.h"
#include "Common/PlatformKit/crypto/CmsMessage.h"
#include "Common/PlatformKit/crypto/CmsVerifyResult.h"
#include "tests/support/TestPki.h"

namespace {

using namespace pk::crypto;
using testpki::Bytes;
using testpki::specFor;

// Takes the spec by value, so the caller's copy keeps its own serial.
testpki::Cert withSerial(testpki::CertSpec spec, uint8_t serial, const testpki::Key& key, const testpki::Cert* issuer) {
    spec.serial = {serial};
    return testpki::makeCert(spec, key, issuer);
}

// Serial numbers differ per issuer: CMS names a signer by issuer and serial number.
struct Pki {
    // Members are initialised in declaration order, so an issuer has to stand above the
    // certificates it signs. The last two numbers of a spec set the start and end of validity
    // relative to now, and equal second arguments of rsaKey give the same key.
    testpki::Cert root = testpki::makeCert(specFor("Chain Root", true, -10, 3650), testpki::rsaKey(1024, 1));
    testpki::Cert otherRoot = testpki::makeCert(specFor("Other Root", true, -10, 3650), testpki::rsaKey(1024, 2));
    testpki::Cert intermediate =
        testpki::makeCert(specFor("Chain Intermediate", true, -5, 365), testpki::rsaKey(1024, 3), &root);
    // Shares name, key 3 and issuer with the valid intermediate and differs in its dates (-30 to
    // -1), so a refusal of a chain through it comes from the expiry.
    testpki::Cert expiredIntermediate =
        testpki::makeCert(specFor("Chain Intermediate", true, -30, -1), testpki::rsaKey(1024, 3), &root);
    testpki::Cert leaf = testpki::makeCert(specFor("Console"), testpki::rsaKey(1024, 4), &intermediate);
    testpki::Cert leafUnderExpired =
        testpki::makeCert(specFor("Console"), testpki::rsaKey(1024, 4), &expiredIntermediate);
    // The mirror image of the expired one: same name, key and issuer, but its validity starts 2
    // ahead of now.
    testpki::Cert futureIntermediate =
        testpki::makeCert(specFor("Chain Intermediate", true, 2, 365), testpki::rsaKey(1024, 3), &root);
    testpki::Cert leafUnderFuture =
        testpki::makeCert(specFor("Console"), testpki::rsaKey(1024, 4), &futureIntermediate);
    // Same name and key as the leaf, another certificate.
    testpki::Cert leafTwin = [this] {
        auto spec = specFor("Console");
        spec.serial = {0x02};
        return testpki::makeCert(spec, testpki::rsaKey(1024, 4), &intermediate);
    }();
    testpki::Cert second = withSerial(specFor("Second Signer"), 0x03, testpki::rsaKey(1024, 5), &intermediate);
    // Signed by the valid intermediate for the leaf's key 4, so that the dates are what a refusal
    // turns on.
    testpki::Cert expiredLeaf =
        withSerial(specFor("Console", false, -30, -2), 0x04, testpki::rsaKey(1024, 4), &intermediate);
    testpki::Cert futureLeaf =
        withSerial(specFor("Console", false, 2, 30), 0x05, testpki::rsaKey(1024, 4), &intermediate);
};

// Built on the first call and kept for the rest of the process: keys and certificates are made
// once, and the pointers that tests take to members stay valid.
const Pki& pki() {
    static const Pki instance;
    return instance;
}

// Keeps the order given, which matters because Validate expects the leaf first and the root last.
std::vector<CCertificate> chainOf(std::initializer_list<const testpki::Cert*> certs) {
    std::vector<CCertificate> chain;
    for (const auto* c : certs) chain.emplace_back(c->der);
    return chain;
}

// Each test reads its own anchor folders: empty unless a test puts a root there.
class AnchorsTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so the variables left by the previous test are
    // overwritten with this test's folders.
    void SetUp() override {
        std::filesystem::create_directory(dir_ / "system");
        std::filesystem::create_directory(dir_ / "admin");
        // Set explicitly, since the modes given at creation are cut by the process's umask.
        chmod((dir_ / "system").c_str(), 0755);
        chmod((dir_ / "admin").c_str(), 0755);
        setenv("BX_SYSTEM_ANCHORS_DIR", (dir_ / "system").c_str(), 1);
        setenv("BX_ADMIN_TRUST_DIR", (dir_ / "admin").c_str(), 1);
    }
    // Makes the certificate a system anchor for the rest of the test. There is no counterpart that
    // takes it back, so checks without the anchor have to come first.
    void trustAsSystemAnchor(const testpki::Cert& cert) {
        const auto path = dir_ / "system" / "anchor.pem";
        // The temporary stream is destroyed at the end of this statement, which closes the file
        // before its mode and the folder's time are touched.
        std::ofstream(path) << testpki::pemOf(cert);
        chmod(path.c_str(), 0644);
        // A new folder time stamp even within one clock tick.
        utimensat(AT_FDCWD, (dir_ / "system").c_str(), nullptr, 0);
    }
    bxtest::TempDir temp_{"pk-crypto-anchors"};
    // Initialised from temp_, so it has to be declared after it.
    std::filesystem::path dir_ = temp_.path();
};

using ChainTest = AnchorsTest;

// Both anchor folders are empty here, so a valid result rests on the chain's own last element: a
// self-signed root there serves as the anchor. Order counts, as the same three certificates pass
// leaf first and fail root first.
TEST_F(ChainTest, Cases) {
    const Pki& p = pki();
    Bytes junk{0x30, 0x03, 0x02, 0x01, 0x01};
    struct Case {
        const char* name;
        std::vector<CCertificate> chain;
        bool valid;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, false});
    cases.push_back({"self-signed root alone", chainOf({&p.root}), true});
    cases.push_back({"leaf, intermediate, root", chainOf({&p.leaf, &p.intermediate, &p.root}), true});
    cases.push_back({"root first", chainOf({&p.root, &p.intermediate, &p.leaf}), false});
    // The intermediate was signed by root, not otherRoot, so the path breaks at its last step.
    cases.push_back({"another root last", chainOf({&p.leaf, &p.intermediate, &p.otherRoot}), false});
    cases.push_back({"expired intermediate", chainOf({&p.leafUnderExpired, &p.expiredIntermediate, &p.root}), false});
    cases.push_back({"expired leaf", chainOf({&p.expiredLeaf, &p.intermediate, &p.root}), false});
    cases.push_back({"leaf not yet valid", chainOf({&p.futureLeaf, &p.intermediate, &p.root}), false});
    cases.push_back({"intermediate missing", chainOf({&p.leaf, &p.root}), false});
    {
        auto chain = chainOf({&p.leaf, &p.intermediate});
        // Gives leaf, junk, intermediate, root; the path must still be found as if the second
        // element were not there.
        chain.insert(chain.begin() + 1, CCertificate(junk));
        chain.emplace_back(p.root.der);
        cases.push_back({"unparsable element skipped", std::move(chain), true});
    }
    for (const auto& c : cases) EXPECT_EQ(CCertificateChain::Validate(c.chain), c.valid) << c.name;
}

TEST_F(ChainTest, SystemAnchorCompletesAPathToAnotherRoot) {
    const Pki& p = pki();
    // The chain's last element is a self-signed root that did not issue the intermediate.
    EXPECT_FALSE(CCertificateChain::Validate(chainOf({&p.leaf, &p.intermediate, &p.otherRoot})));
    // Follows a refused validation in the same process, so the test also covers anchors being
    // picked up after a change.
    trustAsSystemAnchor(p.root);
    EXPECT_TRUE(CCertificateChain::Validate(chainOf({&p.leaf, &p.intermediate, &p.otherRoot})));
}

// An admin anchor has to work while its file exists and stop working once the file is gone,
// without a restart. The chain ends in otherRoot, so it can pass only through that anchor.
TEST_F(ChainTest, AgentTrustedRootRemovedAtRunTimeIsNoLongerAnAnchor) {
    const Pki& p = pki();
    const auto admin = dir_ / "admin";
    const auto path = admin / "agent-root.pem";
    // Folder time stamps of their own, so that each change is seen even within one clock tick.
    auto stamp = [&](time_t seconds) {
        // The first entry is the access time, left as it is; the second is the modification time.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
        // A failed ASSERT leaves the lambda, not the test.
        ASSERT_EQ(utimensat(AT_FDCWD, admin.c_str(), times, 0), 0);
    };
    const auto chain = chainOf({&p.leaf, &p.intermediate, &p.otherRoot});
    std::ofstream(path) << testpki::pemOf(p.root);
    chmod(path.c_str(), 0644);
    // Creating the file moved the folder's time to now, so the stamp has to come after it. The
    // removal below does the same, hence 1000 here and 2000 there: two different times whatever
    // the clock says.
    stamp(1000);
    EXPECT_TRUE(CCertificateChain::Validate(chain));
    // Asked again with nothing changed, so that a repeated call is covered as well as the first
    // one after a change.
    EXPECT_TRUE(CCertificateChain::Validate(chain));
    std::filesystem::remove(path);
    stamp(2000);
    EXPECT_FALSE(CCertificateChain::Validate(chain));
}

using CmsTest = AnchorsTest;

// The tampering test relies on these six bytes appearing unencoded in a signed message.
const Bytes kContent{'p', 'o', 'l', 'i', 'c', 'y'};

TEST_F(CmsTest, OneSignerUnderAnUntrustedRootIsAccepted) {
    const Pki& p = pki();
    const Bytes message = testpki::cmsSign(kContent, {&p.leaf}, {&p.intermediate, &p.root});
    // Eight stale bytes, longer than the six of kContent, so a result written over the front
    // without resizing would show.
    Bytes content{'o', 'l', 'd', '!', '!', '!', '!', '!'};
    EXPECT_TRUE(CCmsMessage::TryVerifyMessage(message.data(), message.size(), CCertificate(p.leaf.der), content));
    EXPECT_EQ(content, kContent);

    const CSignedCms decoded = CSignedCms::DecodeAndVerify(message.data(), message.size());
    EXPECT_EQ(decoded.content, kContent);
    ASSERT_EQ(decoded.signers.size(), 1u);
    EXPECT_EQ(decoded.signers[0].GetRawData(), p.leaf.der);
    // The message's certificate set, in its (DER-sorted) order.
    std::set<Bytes> carried;
    for (const auto& cert : decoded.certificates) carried.insert(cert.GetRawData());
    EXPECT_EQ(carried, (std::set<Bytes>{p.leaf.der, p.intermediate.der, p.root.der}));
    // The set above would hide a certificate returned twice; the count catches it.
    EXPECT_EQ(decoded.certificates.size(), 3u);
}

TEST_F(CmsTest, SignerWithoutRootOrWithTrustedRootOrWithoutAttributes) {
    const Pki& p = pki();
    Bytes content;
    const Bytes noRoot = testpki::cmsSign(kContent, {&p.leaf}, {&p.intermediate});
    EXPECT_TRUE(CCmsMessage::TryVerifyMessage(noRoot.data(), noRoot.size(), CCertificate(p.leaf.der), content));
    // With signed attributes the signature covers those, and they hold the content's digest;
    // without them it covers the content itself. Both forms must verify.
    const Bytes noAttributes = testpki::cmsSign(kContent, {&p.leaf}, {&p.intermediate}, false, true);
    EXPECT_NO_THROW(CSignedCms::DecodeAndVerify(noAttributes.data(), noAttributes.size()));
    // Comes after the first two messages, which are checked with no anchor in place.
    trustAsSystemAnchor(p.root);
    const Bytes full = testpki::cmsSign(kContent, {&p.leaf}, {&p.intermediate, &p.root});
    EXPECT_TRUE(CCmsMessage::TryVerifyMessage(full.data(), full.size(), CCertificate(p.leaf.der), content));
    EXPECT_EQ(CSignedCms::DecodeAndVerify(full.data(), full.size()).signers.size(), 1u);
}

// Both signers are tried as the reference against one message, so looking at just one position
// would fail one of the two checks.
TEST_F(CmsTest, TwoSignersEitherCanBeTheReference) {
    const Pki& p = pki();
    const Bytes message = testpki::cmsSign(kContent, {&p.second, &p.leaf}, {&p.intermediate});
    Bytes content;
    EXPECT_TRUE(CCmsMessage::TryVerifyMessage(message.data(), message.size(), CCertificate(p.leaf.der), content));
    EXPECT_EQ(content, kContent);
    const CSignedCms decoded = CSignedCms::DecodeAndVerify(message.data(), message.size());
    ASSERT_EQ(decoded.signers.size(), 2u);
    // Compared as a set, because CMS keeps signer infos in a SET and their order in the message
    // need not be the order of signing.
    std::set<std::string> names{decoded.signers[0].GetSubjectName(), decoded.signers[1].GetSubjectName()};
    EXPECT_EQ(names, (std::set<std::string>{"Second Signer", "Console"}));
    EXPECT_TRUE(CCmsMessage::TryVerifyMessage(message.data(), message.size(), CCertificate(p.second.der), content));
}

TEST_F(CmsTest, ReferenceThatIsNotByteEqualIsNoMatch) {
    const Pki& p = pki();
    const Bytes message = testpki::cmsSign(kContent, {&p.leaf}, {&p.intermediate});
    Bytes content{'x'};
    // The twin shares name, key and issuer with the real signer, so a match by subject or public
    // key would accept it. On refusal the output must keep what the caller put there.
    EXPECT_FALSE(CCmsMessage::TryVerifyMessage(message.data(), message.size(), CCertificate(p.leafTwin.der), content));
    EXPECT_EQ(content, Bytes{'x'});
    // A default-constructed certificate is no wildcard: it matches no signer.
    EXPECT_FALSE(CCmsMessage::TryVerifyMessage(message.data(), message.size(), CCertificate(), content));
    EXPECT_EQ(content, Bytes{'x'});
}

TEST_F(CmsTest, TamperedContentFailsTheSignature) {
    const Pki& p = pki();
    Bytes message = testpki::cmsSign(kContent, {&p.leaf}, {&p.intermediate});
    // Swapping one letter for another leaves lengths and structure intact, so the message still
    // decodes and the failure comes from the signature check.
    auto at = std::search(message.begin(), message.end(), kContent.begin(), kContent.end());
    ASSERT_NE(at, message.end());
    *at = 'P';
    Bytes content;
    EXPECT_FALSE(CCmsMessage::TryVerifyMessage(message.data(), message.size(), CCertificate(p.leaf.der), content));
    EXPECT_TRUE(content.empty());
    try {
        CSignedCms::DecodeAndVerify(message.data(), message.size());
        FAIL() << "no exception";
    } catch (const pk::CInvalidOperationException& e) {
        // Matched as a substring, since the description of the signer certificate that follows is
        // not fixed here.
        EXPECT_NE(e.GetErrorMessage().find("Verification of cms signer #0 failed with signer status 3 - signer cert: "),
                  std::string::npos)
            << e.GetErrorMessage();
    }
}

// Dates count whether or not the chain reaches a root: with the root carried (an untrusted anchor), with
// no root at all (the topmost certificate is the intermediate, or the signer alone), and with the root trusted.
TEST_F(CmsTest, ExpiredOrNotYetValidCertificateRejectsTheSignerWhateverTheRoot) {
    const Pki& p = pki();
    struct Case {
        const char* name;
        const testpki::Cert* signer;
        // Extra certificates besides the signer's own, which the message carries anyway; an empty
        // list means the signer alone.
        std::vector<const testpki::Cert*> carried;
        const char* reason;
    };
    const Case cases[] = {
        {"expired leaf, root carried", &p.expiredLeaf, {&p.intermediate, &p.root}, "has expired"},
        {"expired leaf, unknown root", &p.expiredLeaf, {&p.intermediate}, "has expired"},
        {"expired leaf alone", &p.expiredLeaf, {}, "has expired"},
        {"not yet valid leaf, unknown root", &p.futureLeaf, {&p.intermediate}, "not yet valid"},
        {"not yet valid leaf alone", &p.futureLeaf, {}, "not yet valid"},
        {"expired intermediate, root carried", &p.leafUnderExpired, {&p.expiredIntermediate, &p.root}, "has expired"},
        {"expired intermediate, unknown root", &p.leafUnderExpired, {&p.expiredIntermediate}, "has expired"},
        {"not yet valid intermediate, unknown root", &p.leafUnderFuture, {&p.futureIntermediate}, "not yet valid"},
        {"not yet valid intermediate, root carried",
         &p.leafUnderFuture,
         {&p.futureIntermediate, &p.root},
         "not yet valid"},
    };
    // Untrusted first, as an anchor is not withdrawn within a test. The nine cases run twice, 18
    // messages in all, and each must be refused both times.
    for (const bool rootTrusted : {false, true}) {
        if (rootTrusted) trustAsSystemAnchor(p.root);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (rootTrusted ? ", root trusted" : ""));
            const Bytes message = testpki::cmsSign(kContent, {c.signer}, c.carried);
            Bytes content;
            // The reference is the actual signer, so a refusal cannot come from a mismatch.
            EXPECT_FALSE(
                CCmsMessage::TryVerifyMessage(message.data(), message.size(), CCertificate(c.signer->der), content));
            EXPECT_TRUE(content.empty());
            try {
                CSignedCms::DecodeAndVerify(message.data(), message.size());
                // Records the failure and goes on with the remaining cases, where FAIL would
                // return from the test.
                ADD_FAILURE() << "accepted";
            } catch (const pk::CInvalidOperationException& e) {
                EXPECT_NE(e.GetErrorMessage().find(c.reason), std::string::npos) << e.GetErrorMessage();
            }
        }
    }
    // The same shapes with valid certificates pass, so the refusals above are the dates'.
    for (const auto& carried :
         {std::vector<const testpki::Cert*>{&p.intermediate}, std::vector<const testpki::Cert*>{}}) {
        // The root is still a system anchor here, put there by the second pass above.
        const Bytes message = testpki::cmsSign(kContent, {&p.leaf}, carried);
        Bytes content;
        EXPECT_TRUE(CCmsMessage::TryVerifyMessage(message.data(), message.size(), CCertificate(p.leaf.der), content));
        EXPECT_NO_THROW(CSignedCms::DecodeAndVerify(message.data(), message.size()));
    }
}

TEST_F(CmsTest, MessagesThatAreNotSignedDataOrHaveNoSigner) {
    const Pki& p = pki();
    Bytes content;
    const Bytes junk{0x30, 0x80, 0x01};
    EXPECT_FALSE(CCmsMessage::TryVerifyMessage(junk.data(), junk.size(), CCertificate(p.leaf.der), content));
    // A null pointer with length zero must be refused, not read.
    EXPECT_FALSE(CCmsMessage::TryVerifyMessage(nullptr, 0, CCertificate(p.leaf.der), content));
    try {
        CSignedCms::DecodeAndVerify(junk.data(), junk.size());
        FAIL() << "no exception";
    } catch (const pk::CInvalidOperationException& e) {
        // The whole text is compared, status number included, so a change to either breaks this
        // test.
        EXPECT_EQ(e.GetErrorMessage(), "Error finalizing data in cms decoder: -26275");
    }
    // A certificate is well-formed DER but not a signed message, so intact encoding alone must not
    // be enough.
    EXPECT_THROW(CSignedCms::DecodeAndVerify(p.leaf.der.data(), p.leaf.der.size()), pk::CInvalidOperationException);

    const Bytes unsignedMessage = testpki::cmsNoSigners(kContent);
    EXPECT_FALSE(CCmsMessage::TryVerifyMessage(unsignedMessage.data(), unsignedMessage.size(), CCertificate(p.leaf.der),
                                               content));
    // A message without signers decodes without an exception. The absence of a throw therefore
    // does not show that anyone signed: a caller has to look at signers, while TryVerifyMessage
    // refuses because nothing matches the reference.
    const CSignedCms decoded = CSignedCms::DecodeAndVerify(unsignedMessage.data(), unsignedMessage.size());
    EXPECT_TRUE(decoded.signers.empty());
    EXPECT_TRUE(decoded.certificates.empty());
    EXPECT_EQ(decoded.content, kContent);
}

TEST_F(CmsTest, SignerCertificateMissingFromTheMessage) {
    const Pki& p = pki();
    // The last argument leaves the signer's certificate out, so the message names its signer but
    // does not carry the certificate.
    const Bytes message = testpki::cmsSign(kContent, {&p.leaf}, {}, true);
    Bytes content;
    // The reference is the right certificate, yet it does not fill the gap: the signer's
    // certificate has to come with the message.
    EXPECT_FALSE(CCmsMessage::TryVerifyMessage(message.data(), message.size(), CCertificate(p.leaf.der), content));
    try {
        CSignedCms::DecodeAndVerify(message.data(), message.size());
        FAIL() << "no exception";
    } catch (const pk::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetErrorMessage(), "Error getting signer cert #0 from cms decoder: -25300");
    }
}

// Needs no anchors, hence no fixture. A date error outranks an anchor or issuer error: a
// self-signed root plus an expired certificate gives Expired, not InvalidAnchor. The date error
// stands second in both mixed lists, so taking the first error would fail.
TEST(CmsVerifyResult, MappingOfVerificationErrors) {
    struct Case {
        std::vector<int> errors;
        uint32_t result;
    } cases[] = {
        {{}, kCmsVerifyResultTrusted},
        {{X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT}, kCmsVerifyResultInvalidAnchor},
        {{X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN}, kCmsVerifyResultInvalidAnchor},
        {{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE},
         kCmsVerifyResultNotTrusted},
        {{X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, X509_V_ERR_CERT_HAS_EXPIRED}, kCmsVerifyResultExpired},
        {{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_CERT_NOT_YET_VALID}, kCmsVerifyResultNotValidYet},
        {{X509_V_ERR_CERT_SIGNATURE_FAILURE}, kCmsVerifyResultRejected},
        {{X509_V_ERR_INVALID_PURPOSE}, kCmsVerifyResultRejected},
    };
    for (const auto& c : cases) EXPECT_EQ(CmsVerifyResultFor(c.errors), c.result);
}

}  // namespace
