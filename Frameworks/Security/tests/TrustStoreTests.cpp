/*
 * These tests check which root certificates the trust store takes from a system folder and an
 * admin folder, and when it notices that they changed. The fixture points two environment
 * variables at fresh temporary folders, and the tests fill these with certificates generated on
 * the spot. Some tests compare the returned DER or PEM bytes with what was written, while others
 * issue a small chain and let OpenSSL verify it against the resulting store. File modes and folder
 * time stamps are set by hand because the results depend on them. A separate test at the end
 * checks the key algorithm table.
 */
#include "Frameworks/Security/SecKeyAlgorithm.h"
#include "Frameworks/Security/TrustStore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace {

namespace fs = std::filesystem;

// One certificate in both encodings: tests mostly write the PEM text to a folder and compare the
// result with the DER bytes.
struct SelfSigned {
    ns::Data der;
    std::string pem;
};

// Builds a certificate that is its own issuer, with a fresh P-256 key for each call, so two calls
// with the same name still give different bytes. It is valid from one hour ago to one hour ahead.
SelfSigned makeSelfSigned(const std::string& cn) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    // This points into the certificate, so the entry added below changes the subject in place; it
    // has to be there before the name is copied to the issuer.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    SelfSigned out;
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free after
    // the copy.
    const int length = i2d_X509(cert, &der);
    out.der.assign(der, der + length);
    OPENSSL_free(der);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio, &text);
    // The text belongs to the BIO, so it is copied out before BIO_free.
    out.pem.assign(text, static_cast<size_t>(n));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the mode is set.
    std::ofstream(path, std::ios::binary) << bytes;
    // The mode is fixed here because the process umask could otherwise leave the file writable by
    // others, which would keep it out of the anchors.
    chmod(path.c_str(), 0644);
}

class TrustStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        system_ = root_ / "system";
        admin_ = root_ / "admin";
        fs::create_directory(system_);
        fs::create_directory(admin_);
        // As with the files, explicit modes keep the umask from deciding whether a folder counts.
        chmod(system_.c_str(), 0755);
        chmod(admin_.c_str(), 0755);
        setenv("BX_SYSTEM_ANCHORS_DIR", system_.c_str(), 1);
        setenv("BX_ADMIN_TRUST_DIR", admin_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("BX_SYSTEM_ANCHORS_DIR");
        unsetenv("BX_ADMIN_TRUST_DIR");
    }
    // Declared before root_, which is initialised from its path; members are initialised in
    // declaration order.
    bxtest::TempDir temp_{"trust-store"};
    fs::path root_ = temp_.path(), system_, admin_;
};

// Five certificates are written but three come back: the bundle's second root repeats b.pem, and
// the admin folder's copy of Root A repeats one from the system folder.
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
    // The PEM text follows the same order and also covers Root C, which was stored as DER and so
    // has to be encoded.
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
    // The first entry is the access time, left as it is; the second sets the modification time.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    // A failed ASSERT leaves this helper but not the calling test.
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

TEST_F(TrustStoreTest, SnapshotIsSharedUntilTheCertificatesChange) {
    const auto a = makeSelfSigned("Root A"), c = makeSelfSigned("Agent Root");
    writeFile(system_ / "a.pem", a.pem);
    // Set after the write, because creating a file moves the folder's modification time to the
    // present.
    setFolderTime(system_, 1000);
    const auto first = sec::TrustStore::anchorSnapshot();
    ASSERT_EQ(*first, std::vector<ns::Data>{a.der});
    // This compares the pointers, not the certificates, so an equal but newly built list would
    // fail.
    EXPECT_EQ(sec::TrustStore::anchorSnapshot(), first);

    // Read again, but the same certificates: the same snapshot.
    writeFile(system_ / "notes.txt", "not a certificate");
    setFolderTime(system_, 2000);
    EXPECT_EQ(sec::TrustStore::anchorSnapshot(), first);

    writeFile(admin_ / "agent.pem", c.pem);
    setFolderTime(admin_, 3000);
    const auto second = sec::TrustStore::anchorSnapshot();
    // The first snapshot is still held here, so the new one cannot reuse its address and pass for
    // it.
    EXPECT_NE(second, first);
    EXPECT_EQ(*second, (std::vector<ns::Data>{a.der, c.der}));
    EXPECT_EQ(*first, std::vector<ns::Data>{a.der});  // a holder of the old snapshot keeps its set

    fs::remove(admin_ / "agent.pem");
    setFolderTime(admin_, 4000);
    EXPECT_EQ(*sec::TrustStore::anchorSnapshot(), std::vector<ns::Data>{a.der});
    EXPECT_EQ(sec::TrustStore::anchorCertificates(), std::vector<ns::Data>{a.der});
}

// Both levels are covered: d.pem is dropped for its own mode 0666 while its neighbour a.pem stays,
// and planted.pem is dropped for its folder's mode 0777 although the file itself is 0644.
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
    // Replaces the folders from SetUp with paths that were not created under the temporary root.
    setenv("BX_SYSTEM_ANCHORS_DIR", (root_ / "none").c_str(), 1);
    setenv("BX_ADMIN_TRUST_DIR", (root_ / "none2").c_str(), 1);
    EXPECT_TRUE(sec::TrustStore::anchorCertificates().empty());
    EXPECT_EQ(sec::TrustStore::anchorCertificatesPEM(), "");
}

// A CA (or a leaf for 127.0.0.1) signed by `issuer`, self-signed without one.
struct Issued {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // The destructor frees both handles, so a copy would free them twice; issue() therefore hands
    // the object out in a unique_ptr.
    ~Issued() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    std::string pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* text = nullptr;
        const long n = BIO_get_mem_data(bio, &text);
        std::string out(text, static_cast<size_t>(n));
        BIO_free(bio);
        return out;
    }
    // "5ad8a5d6.0": the name OpenSSL's certificate folders give it.
    std::string hashName() const {
        // Eight hex digits, ".0" and the terminator take 11 of the 16 bytes. The suffix is fixed,
        // so two roots with the same subject would get the same file name.
        char name[16];
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
        return name;
    }
};

// Without an issuer the certificate takes its own name and key, which makes it a root. The `ca`
// flag decides whether OpenSSL accepts it as the signer of others.
std::unique_ptr<Issued> issue(const std::string& cn, const Issued* issuer, bool ca) {
    auto out = std::make_unique<Issued>();
    X509* cert = out->cert;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 11);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer->cert : cert));
    X509_set_pubkey(cert, out->key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer->cert : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* bc =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    // The certificate stores its own copy, so the extension is freed right after.
    X509_add_ext(cert, bc, -1);
    X509_EXTENSION_free(bc);
    // Signing comes last because the signature covers the names, key and extension set above.
    X509_sign(cert, issuer ? issuer->key : out->key, EVP_sha256());
    return out;
}

// No intermediates are passed, so a leaf verifies when its issuer can be found in the store
// itself.
bool verifies(X509_STORE* store, const Issued& leaf) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    const bool ok = X509_STORE_CTX_init(ctx, store, leaf.cert, nullptr) == 1 && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    return ok;
}

// The three leaves share a subject and differ in their issuer, so each result depends on whether
// that one root was accepted: a hashed name with mode 0644 is, a plain name is not, and a hashed
// name with mode 0666 is not.
TEST_F(TrustStoreTest, HashedSystemFolderIsReadBySubjectHash) {
    const auto root = issue("Hashed Root", nullptr, true), leaf = issue("leaf", root.get(), false);
    const auto plain = issue("Unhashed Root", nullptr, true), plainLeaf = issue("leaf", plain.get(), false);
    const auto planted = issue("Planted Root", nullptr, true), plantedLeaf = issue("leaf", planted.get(), false);
    writeFile(system_ / root->hashName(), root->pem());
    // Outside the hash names: no anchor of a hashed folder, as with OpenSSL's own look-up.
    writeFile(system_ / "unhashed.pem", plain->pem());
    writeFile(system_ / planted->hashName(), planted->pem());
    chmod((system_ / planted->hashName()).c_str(), 0666);

    const auto anchors = sec::TrustStore::current();
    EXPECT_TRUE(verifies(anchors->store(), *leaf));
    EXPECT_FALSE(verifies(anchors->store(), *plainLeaf));
    EXPECT_FALSE(verifies(anchors->store(), *plantedLeaf));
    EXPECT_EQ(sec::TrustStore::anchorCertificatesPEM(), root->pem());
}

TEST_F(TrustStoreTest, AnchorsChangeWithTheirFoldersOnly) {
    const auto root = issue("System Root", nullptr, true), leaf = issue("leaf", root.get(), false);
    const auto agent = issue("Agent Root", nullptr, true), agentLeaf = issue("leaf", agent.get(), false);
    writeFile(system_ / root->hashName(), root->pem());
    setFolderTime(system_, 1000);
    setFolderTime(admin_, 1000);
    const auto first = sec::TrustStore::current();
    EXPECT_EQ(sec::TrustStore::current(), first);
    EXPECT_TRUE(verifies(first->store(), *leaf));
    EXPECT_FALSE(verifies(first->store(), *agentLeaf));

    // A plain name is enough here although the system folder uses hash names, so that rule applies
    // to each folder by itself.
    writeFile(admin_ / "agent.pem", agent->pem());
    setFolderTime(admin_, 2000);
    const auto second = sec::TrustStore::current();
    // Fatal, since the checks below would otherwise run against the old anchors.
    ASSERT_NE(second, first);
    EXPECT_TRUE(verifies(second->store(), *agentLeaf));
    EXPECT_TRUE(verifies(second->store(), *leaf));

    // A holder of a store keeps what it trusted; the next version no longer trusts a removed root.
    X509_STORE* held = second->store();
    // Takes a reference of its own, given back by X509_STORE_free at the end of the test.
    X509_STORE_up_ref(held);
    fs::remove(admin_ / "agent.pem");
    setFolderTime(admin_, 3000);
    const auto third = sec::TrustStore::current();
    EXPECT_FALSE(verifies(third->store(), *agentLeaf));
    EXPECT_TRUE(verifies(held, *agentLeaf));
    X509_STORE_free(held);
}

TEST_F(TrustStoreTest, StoreTrustingAnExtraRootKeepsTheAnchors) {
    const auto root = issue("System Root", nullptr, true), leaf = issue("leaf", root.get(), false);
    const auto own = issue("Own Root", nullptr, true), ownLeaf = issue("leaf", own.get(), false);
    // With no hash-named file in the folder, a plain file name is read as an anchor, unlike in the
    // hashed folder test.
    writeFile(system_ / "root.pem", root->pem());
    const auto anchors = sec::TrustStore::current();
    // The caller owns the returned store and frees it; the shared store must not gain the extra
    // root, as the last check shows.
    X509_STORE* store = anchors->newStoreTrusting(own->cert);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(verifies(store, *ownLeaf));
    EXPECT_TRUE(verifies(store, *leaf));
    EXPECT_FALSE(verifies(anchors->store(), *ownLeaf));
    X509_STORE_free(store);
}

// Uses no fixture, so the real default folders apply once variables inherited from the environment
// are cleared.
TEST(TrustStoreDefaults, FoldersAreTheMachineStores) {
    unsetenv("BX_SYSTEM_ANCHORS_DIR");
    unsetenv("BX_ADMIN_TRUST_DIR");
    EXPECT_EQ(sec::TrustStore::systemAnchorsFolder(), "/etc/ssl/certs");
    EXPECT_EQ(sec::TrustStore::adminTrustFolder(), "/Library/Keychains/AdminTrust");
    if (access("/etc/ssl/certs", R_OK) == 0) {
        // Each anchor parses as a certificate.
        for (const auto& der : sec::TrustStore::anchorCertificates()) {
            // d2i_X509 advances the pointer it is given, so it gets a separate variable.
            const unsigned char* p = der.data();
            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            ASSERT_NE(cert, nullptr);
            X509_free(cert);
        }
    }
}

// Looks entries up both by literal text and by named constant. The digest and message forms of the
// same RSA signature differ in inputIsDigest, which tells whether the caller has already hashed
// the data.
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
    // The match is case-sensitive: "SHA256" is found above, "sha256" gives no entry.
    EXPECT_FALSE(sec::secKeyAlgorithmInfo("algid:sign:RSA:digest-PKCS1v15:sha256"));
    EXPECT_FALSE(sec::secKeyAlgorithmInfo(""));
}

}  // namespace
