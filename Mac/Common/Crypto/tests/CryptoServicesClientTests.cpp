#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/pem.h>

#include "Common/PlatformKit/crypto/Certificate.h"
#include "Frameworks/XPC/tests/TestSupport.h"
#include "TestPki.h"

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

void copyExecutable(const std::string& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

// A bundle whose client signs and decrypts through the secure store service, here its double with the
// private key of "Agent 1" planted as an identity.
class CryptoServicesClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        bundle_ = fs::path(domain_.root()) / "Agent.app";
        copyExecutable(CRYPTO_TEST_CLIENT, bundle_ / "Contents/MacOS/client");
        keys_ = fs::path(domain_.root()) / "keys";
        fs::create_directories(keys_);
        ::setenv("KEYHOLD_DOUBLE_KEYS", keys_.c_str(), 1);
        ::setenv("KEYHOLD_DOUBLE_SETTINGS_FILE", (domain_.root() + "/Data/agent.settings.plist").c_str(), 1);
        ::setenv("BX_PREFERENCES_DIR", (domain_.root() + "/prefs").c_str(), 1);
        cert_ = testpki::makeCert(testpki::specFor("Agent 1"), testpki::rsaKey(2048));
        certFile_ = fs::path(domain_.root()) / "agent.pem";
        std::ofstream(certFile_) << testpki::pemOf(cert_);
    }
    void installService() {
        copyExecutable(KEYHOLD_DOUBLE, bundle_ / "Contents/XPCServices/com.brellix.Keyhold.xpc/Contents/MacOS/com.brellix.Keyhold");
        BIO* bio = BIO_new_file((keys_ / "Agent 1.pem").c_str(), "w");
        PEM_write_bio_PrivateKey(bio, cert_.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        BIO_free(bio);
    }
    std::string run(const std::string& mode, const Bytes& data, int algorithm = 1, const fs::path& certFile = {}) {
        Child client({(bundle_ / "Contents/MacOS/client").string(), mode, (certFile.empty() ? certFile_ : certFile).string(),
                      hex(data), std::to_string(algorithm)});
        std::string line = client.readLine();
        EXPECT_EQ(client.stop(), 0);
        return line;
    }

    TemporaryDomain domain_;
    fs::path bundle_, keys_, certFile_;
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
    const fs::path otherFile = fs::path(domain_.root()) / "other.pem";
    std::ofstream(otherFile) << testpki::pemOf(other);
    EXPECT_EQ(run("sign", {1, 2}, 1, otherFile), "THROW CCertificate::Sign - failed to sign data");
    EXPECT_EQ(run("decrypt", Bytes(128, 1), 1, otherFile), "THROW CCertificate::Decrypt - failed to decrypt data");
}

TEST_F(CryptoServicesClientTest, WithoutTheServiceThereIsNoResult) {
    EXPECT_EQ(run("sign", {1, 2}), "THROW CCertificate::Sign - failed to sign data");
}

}  // namespace
