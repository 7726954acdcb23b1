#include "Frameworks/Security/SecKeyAlgorithm.h"
#include "Frameworks/Security/TrustStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

namespace fs = std::filesystem;

struct SelfSigned {
    ns::Data der;
    std::string pem;
};

SelfSigned makeSelfSigned(const std::string& cn) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    SelfSigned out;
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    out.der.assign(der, der + length);
    OPENSSL_free(der);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio, &text);
    out.pem.assign(text, static_cast<size_t>(n));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), 0644);
}

class TrustStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/trust-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        system_ = root_ / "system";
        admin_ = root_ / "admin";
        fs::create_directory(system_);
        fs::create_directory(admin_);
        chmod(system_.c_str(), 0755);
        chmod(admin_.c_str(), 0755);
        setenv("BX_SYSTEM_ANCHORS_DIR", system_.c_str(), 1);
        setenv("BX_ADMIN_TRUST_DIR", admin_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("BX_SYSTEM_ANCHORS_DIR");
        unsetenv("BX_ADMIN_TRUST_DIR");
        fs::remove_all(root_);
    }
    fs::path root_, system_, admin_;
};

TEST_F(TrustStoreTest, ReadsBundlesAndDerFilesOnceEachSystemAnchorsFirst) {
    const auto a = makeSelfSigned("Root A"), b = makeSelfSigned("Root B"), c = makeSelfSigned("Agent Root");
    writeFile(system_ / "bundle.crt", a.pem + b.pem);
    writeFile(system_ / "b.pem", b.pem);  // the same root again, as the hash links give it
    writeFile(system_ / "readme.txt", "not a certificate");
    writeFile(admin_ / "agent.der", std::string(c.der.begin(), c.der.end()));
    writeFile(admin_ / "copy-of-a.pem", a.pem);

    const auto anchors = sec::TrustStore::anchorCertificates();
    ASSERT_EQ(anchors.size(), 3u);
    EXPECT_EQ(anchors[0], b.der);  // "b.pem" sorts before "bundle.crt"
    EXPECT_EQ(anchors[1], a.der);
    EXPECT_EQ(anchors[2], c.der);
    EXPECT_EQ(sec::TrustStore::anchorCertificatesPEM(), b.pem + a.pem + c.pem);
}

TEST_F(TrustStoreTest, FolderChangesAreSeenByTheNextRead) {
    const auto a = makeSelfSigned("Root A"), c = makeSelfSigned("Agent Root");
    writeFile(system_ / "a.pem", a.pem);
    EXPECT_EQ(sec::TrustStore::anchorCertificates(), std::vector<ns::Data>{a.der});
    writeFile(admin_ / "agent.pem", c.pem);
    EXPECT_EQ(sec::TrustStore::anchorCertificates(), (std::vector<ns::Data>{a.der, c.der}));
    fs::remove(admin_ / "agent.pem");
    EXPECT_EQ(sec::TrustStore::anchorCertificates(), std::vector<ns::Data>{a.der});
}

// A folder time stamp of its own, so that a change is seen even within one clock tick.
void setFolderTime(const fs::path& folder, time_t seconds) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

TEST_F(TrustStoreTest, SnapshotIsSharedUntilTheCertificatesChange) {
    const auto a = makeSelfSigned("Root A"), c = makeSelfSigned("Agent Root");
    writeFile(system_ / "a.pem", a.pem);
    setFolderTime(system_, 1000);
    const auto first = sec::TrustStore::anchorSnapshot();
    ASSERT_EQ(*first, std::vector<ns::Data>{a.der});
    EXPECT_EQ(sec::TrustStore::anchorSnapshot(), first);

    // Read again, but the same certificates: the same snapshot.
    writeFile(system_ / "notes.txt", "not a certificate");
    setFolderTime(system_, 2000);
    EXPECT_EQ(sec::TrustStore::anchorSnapshot(), first);

    writeFile(admin_ / "agent.pem", c.pem);
    setFolderTime(admin_, 3000);
    const auto second = sec::TrustStore::anchorSnapshot();
    EXPECT_NE(second, first);
    EXPECT_EQ(*second, (std::vector<ns::Data>{a.der, c.der}));
    EXPECT_EQ(*first, std::vector<ns::Data>{a.der});  // a holder of the old snapshot keeps its set

    fs::remove(admin_ / "agent.pem");
    setFolderTime(admin_, 4000);
    EXPECT_EQ(*sec::TrustStore::anchorSnapshot(), std::vector<ns::Data>{a.der});
    EXPECT_EQ(sec::TrustStore::anchorCertificates(), std::vector<ns::Data>{a.der});
}

TEST_F(TrustStoreTest, FoldersOrFilesOthersCanWriteAddNothing) {
    const auto a = makeSelfSigned("Root A"), c = makeSelfSigned("Planted Root"), d = makeSelfSigned("Planted file");
    writeFile(system_ / "a.pem", a.pem);
    writeFile(system_ / "d.pem", d.pem);
    chmod((system_ / "d.pem").c_str(), 0666);
    writeFile(admin_ / "planted.pem", c.pem);
    chmod(admin_.c_str(), 0777);
    EXPECT_EQ(sec::TrustStore::anchorCertificates(), std::vector<ns::Data>{a.der});
}

TEST_F(TrustStoreTest, MissingFoldersGiveNoAnchors) {
    setenv("BX_SYSTEM_ANCHORS_DIR", (root_ / "none").c_str(), 1);
    setenv("BX_ADMIN_TRUST_DIR", (root_ / "none2").c_str(), 1);
    EXPECT_TRUE(sec::TrustStore::anchorCertificates().empty());
    EXPECT_EQ(sec::TrustStore::anchorCertificatesPEM(), "");
}

TEST(TrustStoreDefaults, FoldersAreTheMachineStores) {
    unsetenv("BX_SYSTEM_ANCHORS_DIR");
    unsetenv("BX_ADMIN_TRUST_DIR");
    EXPECT_EQ(sec::TrustStore::systemAnchorsFolder(), "/etc/ssl/certs");
    EXPECT_EQ(sec::TrustStore::adminTrustFolder(), "/Library/Keychains/AdminTrust");
    if (access("/etc/ssl/certs", R_OK) == 0) {
        // Each anchor parses as a certificate.
        for (const auto& der : sec::TrustStore::anchorCertificates()) {
            const unsigned char* p = der.data();
            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            ASSERT_NE(cert, nullptr);
            X509_free(cert);
        }
    }
}

TEST(SecKeyAlgorithm, TableGivesDigestAndInputKind) {
    auto sha256 = sec::secKeyAlgorithmInfo("algid:sign:RSA:digest-PKCS1v15:SHA256");
    ASSERT_TRUE(sha256);
    EXPECT_TRUE(sha256->isSignature);
    EXPECT_TRUE(sha256->inputIsDigest);
    EXPECT_EQ(sha256->digest, sec::SecDigest::SHA256);
    auto sha1 = sec::secKeyAlgorithmInfo(sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1);
    ASSERT_TRUE(sha1);
    EXPECT_EQ(sha1->digest, sec::SecDigest::SHA1);
    auto message = sec::secKeyAlgorithmInfo("algid:sign:RSA:message-PKCS1v15:SHA256");
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->inputIsDigest);
    auto encrypt = sec::secKeyAlgorithmInfo("algid:encrypt:RSA:PKCS1");
    ASSERT_TRUE(encrypt);
    EXPECT_FALSE(encrypt->isSignature);
    EXPECT_FALSE(sec::secKeyAlgorithmInfo("algid:sign:RSA:digest-PKCS1v15:sha256"));
    EXPECT_FALSE(sec::secKeyAlgorithmInfo(""));
}

}  // namespace
