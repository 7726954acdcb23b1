#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/pem.h>

#include "Common/PlatformKit/crypto/Certificate.h"
#include "tests/support/TestBundle.h"
#include "tests/support/TestPki.h"

namespace {

namespace fs = std::filesystem;
using testpki::Bytes;

std::string hex(const Bytes& data) {
    std::string out;
    char b[3];
    for (uint8_t c : data) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// A bundle whose client signs and decrypts through the secure store service, here its double with the
// private key of "Agent 1" planted as an identity.
class CryptoServicesClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys_ = bundle_.root() / "keys";
        fs::create_directories(keys_);
        ::setenv("KEYHOLD_DOUBLE_KEYS", keys_.c_str(), 1);
        ::setenv("KEYHOLD_DOUBLE_SETTINGS_FILE", (bundle_.root() / "Data/agent.settings.plist").c_str(), 1);
        ::setenv("BX_PREFERENCES_DIR", (bundle_.root() / "prefs").c_str(), 1);
        cert_ = testpki::makeCert(testpki::specFor("Agent 1"), testpki::rsaKey(2048));
        certFile_ = bundle_.root() / "agent.pem";
        std::ofstream(certFile_) << testpki::pemOf(cert_);
    }
    void installService() {
        bundle_.addSecureStore();
        BIO* bio = BIO_new_file((keys_ / "Agent 1.pem").c_str(), "w");
        PEM_write_bio_PrivateKey(bio, cert_.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        BIO_free(bio);
    }
    std::string run(const std::string& mode, const Bytes& data, int algorithm = 1, const fs::path& certFile = {}) {
        bxtest::Child client(bundle_.launch(
            {mode, (certFile.empty() ? certFile_ : certFile).string(), hex(data), std::to_string(algorithm)}));
        std::string line = client.readLine();
        EXPECT_EQ(client.wait(), 0);
        return line;
    }

    bxtest::TestBundle bundle_{CRYPTO_TEST_CLIENT, "client", false};
    fs::path keys_, certFile_;
    testpki::Cert cert_;
};

TEST_F(CryptoServicesClientTest, SignsTheDataWithTheKeyOfTheCommonName) {
    installService();
    const Bytes data{'a', 'b', 'c'};
    EXPECT_EQ(run("sign", data, 1), hex(testpki::rsaSign(cert_.key, data, EVP_sha256())));
    EXPECT_EQ(run("sign", data, 0), hex(testpki::rsaSign(cert_.key, data, EVP_sha1())));
}

TEST_F(CryptoServicesClientTest, DecryptsWhatTheCertificateEncrypted) {
    installService();
    const Bytes secret{'k', 'e', 'y'};
    const Bytes cipher = pk::crypto::CCertificate(cert_.der).Encrypt(secret);
    EXPECT_EQ(run("decrypt", cipher), hex(secret));
    EXPECT_EQ(run("decrypt", Bytes(256, 0x11)), "THROW CCertificate::Decrypt - failed to decrypt data");
    EXPECT_EQ(run("decrypt", Bytes(255, 0x11)), "THROW CCertificate::Decrypt - failed to decrypt data");
}

TEST_F(CryptoServicesClientTest, UnknownIdentityIsNoResult) {
    installService();
    const auto other = testpki::makeCert(testpki::specFor("Nobody"), testpki::rsaKey(1024));
    const fs::path otherFile = bundle_.root() / "other.pem";
    std::ofstream(otherFile) << testpki::pemOf(other);
    EXPECT_EQ(run("sign", {1, 2}, 1, otherFile), "THROW CCertificate::Sign - failed to sign data");
    EXPECT_EQ(run("decrypt", Bytes(128, 1), 1, otherFile), "THROW CCertificate::Decrypt - failed to decrypt data");
}

TEST_F(CryptoServicesClientTest, WithoutTheServiceThereIsNoResult) {
    EXPECT_EQ(run("sign", {1, 2}), "THROW CCertificate::Sign - failed to sign data");
}

}  // namespace
