/*
 * Checks signing and decryption end to end: each test starts a client program from a test bundle,
 * passes it a certificate file and hexadecimal data, and judges the one line it prints. The first
 * test runs without the service and expects the client's error line. The second adds the service,
 * has it create a key through a certificate request, issues a certificate for that key, and then
 * compares the client's output with what OpenSSL computes from the public key.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Common/PlatformKit/crypto/Certificate.h"
#include "tests/support/TestBundle.h"
#include "tests/support/TestPki.h"

namespace {

namespace fs = std::filesystem;
using testpki::Bytes;

// Two digits per byte, zero padded, so {1, 171} becomes "01ab"; the buffer's third char holds the
// terminator.
std::string hex(const Bytes& data) {
    std::string out;
    char b[3];
    for (uint8_t c : data) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// A bundle whose client signs and decrypts through the secure store service.
class CryptoServicesClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("BX_PREFERENCES_DIR", (bundle_.root() / "prefs").c_str(), 1);
        // The name "Agent 1" has no identity behind it until a test requests one; this certificate
        // only gives the client something to load.
        cert_ = testpki::makeCert(testpki::specFor("Agent 1"), testpki::rsaKey(2048));
        certFile_ = bundle_.root() / "agent.pem";
        std::ofstream(certFile_) << testpki::pemOf(cert_);
    }
    // An empty certFile stands for certFile_, because a default argument cannot name a non-static
    // member. The client prints a pk::CException as a THROW line and still exits with 0, so the
    // exit check catches crashes and wrong arguments, not failed operations.
    std::string run(const std::string& mode, const Bytes& data, int algorithm = 1, const fs::path& certFile = {}) {
        bxtest::Child client(bundle_.launch(
            {mode, (certFile.empty() ? certFile_ : certFile).string(), hex(data), std::to_string(algorithm)}));
        std::string line = client.readLine();
        EXPECT_EQ(client.wait(), 0);
        return line;
    }

    bxtest::TestBundle bundle_{CRYPTO_TEST_CLIENT, "client", false};
    fs::path certFile_;
    testpki::Cert cert_;
};

TEST_F(CryptoServicesClientTest, WithoutTheServiceThereIsNoResult) {
    EXPECT_EQ(run("sign", {1, 2}), "THROW CCertificate::Sign - failed to sign data");
}

// PKCS#1 v1.5 over the data's digest, checked with the public key alone.
bool verifies(EVP_PKEY* key, const Bytes& data, const std::string& signatureHex, const EVP_MD* md) {
    // A THROW line passed in here does not decode: std::stoi raises invalid_argument on "TH", and
    // the test fails through that exception.
    Bytes signature;
    for (size_t i = 0; i + 1 < signatureHex.size(); i += 2)
        signature.push_back(uint8_t(std::stoi(signatureHex.substr(i, 2), nullptr, 16)));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // OpenSSL reports a mismatch as 0 and may report other errors as negative values, so only 1
    // counts as success.
    const bool ok = EVP_DigestVerifyInit(context, nullptr, md, nullptr, key) == 1 &&
                    EVP_DigestVerify(context, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(context);
    return ok;
}

// The real service: a certificate request makes an identity of its subject, and the client signs and
// decrypts with that identity's key, named by a certificate of the same name.
TEST_F(CryptoServicesClientTest, SignsAndDecryptsWithTheKeyOfARequestOnTheRealService) {
    bundle_.addSecureStoreService();
    bxtest::Child requester(bundle_.launch({"request", "Agent 1"}));
    const std::string base64 = requester.readLine();
    EXPECT_EQ(requester.wait(), 0);
    // The client prints "NONE" and the error when there is no request. Base64 of a DER sequence
    // starts with "M", so the prefix cannot be mistaken for a real answer.
    ASSERT_EQ(base64.rfind("NONE", 0), std::string::npos) << base64;
    const Bytes der = pk::crypto::CCertificate(base64).GetRawData();  // Base64 decoding only
    // d2i_X509_REQ moves the pointer it is given past the parsed bytes, hence a separate variable.
    const unsigned char* p = der.data();
    X509_REQ* request = d2i_X509_REQ(nullptr, &p, long(der.size()));
    ASSERT_TRUE(request);
    // X509_REQ_get_pubkey returns a reference of its own, so the key outlives the request freed
    // next.
    testpki::Key key(X509_REQ_get_pubkey(request), EVP_PKEY_free);
    X509_REQ_free(request);
    const testpki::Cert ca = testpki::makeCert(testpki::specFor("Console CA", true), testpki::rsaKey(2048, 1));
    const testpki::Cert issued = testpki::makeCert(testpki::specFor("Agent 1"), key, &ca);
    const fs::path issuedFile = bundle_.root() / "issued.pem";
    std::ofstream(issuedFile) << testpki::pemOf(issued);

    const Bytes data{'a', 'b', 'c'};
    EXPECT_TRUE(verifies(key.get(), data, run("sign", data, 1, issuedFile), EVP_sha256()));
    EXPECT_TRUE(verifies(key.get(), data, run("sign", data, 0, issuedFile), EVP_sha1()));
    const Bytes secret{'k', 'e', 'y'};
    EXPECT_EQ(run("decrypt", pk::crypto::CCertificate(issued.der).Encrypt(secret), 1, issuedFile), hex(secret));
    // Bytes the key did not encrypt, of the key's length and of another.
    EXPECT_EQ(run("decrypt", Bytes(256, 0x11), 1, issuedFile), "THROW CCertificate::Decrypt - failed to decrypt data");
    // A 2048-bit RSA key takes blocks of 256 bytes, so 255 bytes fail on length and the 256 above
    // on content.
    EXPECT_EQ(run("decrypt", Bytes(255, 0x11), 1, issuedFile), "THROW CCertificate::Decrypt - failed to decrypt data");
    // Another name has no identity in the keychain.
    const fs::path otherFile = bundle_.root() / "other.pem";
    // The public key is the same as before and only the subject differs, which shows that the
    // service finds the private key by name.
    std::ofstream(otherFile) << testpki::pemOf(testpki::makeCert(testpki::specFor("Nobody"), key, &ca));
    EXPECT_EQ(run("sign", data, 1, otherFile), "THROW CCertificate::Sign - failed to sign data");
    EXPECT_EQ(run("decrypt", Bytes(128, 1), 1, otherFile), "THROW CCertificate::Decrypt - failed to decrypt data");
}

}  // namespace
