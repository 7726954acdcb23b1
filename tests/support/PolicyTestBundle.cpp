/*
 * Makes the keys, certificates and signed containers of the policy tests and drives the client
 * process that consumes them. Signers and named certificates are issued by the one TestRoot, and
 * WriteContainer signs with the PEM files MakeSigner left on disk. The fixture starts the client
 * in SetUp, sends it text commands through Run, and checks its exit status in TearDown. Result and
 * Results both filter Run's answer, so log lines reach a test through Run alone.
 */
#include "tests/support/PolicyTestBundle.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <stdexcept>

#include "Common/PlatformKit/crypto/Certificate.h"
#include "tools/bxpackage/SigningIdentity.h"
#include "tools/bxpackage/SvcWriter.h"

namespace policytest {

// A failed open leaves the stream in a failed state and the insertion then does nothing, so the
// one check after it covers both.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.good()) throw std::runtime_error("cannot write " + path.string());
}

std::string KeyPem(const testpki::Key& key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO and is not null-terminated, so it is copied by length before
    // the BIO is freed.
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string Base64Of(const testpki::Cert& cert) { return pk::crypto::CCertificate(cert.der).ToString(); }
Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string TextOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string PolicyTestClientProgram() { return POLICY_TEST_CLIENT_PROGRAM; }

// A file that cannot be opened gives empty bytes, not an exception.
Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const testpki::Cert& TestRoot() {
    static const testpki::Cert root = [] {
        auto spec = testpki::specFor("Policy Test Root", true);
        spec.serial = {0x7e, 0x01};
        return testpki::makeCert(spec, testpki::rsaKey(1024, 40));
    }();
    return root;
}

// The counter runs for the whole process, so signers in one folder get separate files (signer-1,
// signer-2) even with equal names. It is a plain int: call this from one thread at a time.
Signer MakeSigner(const fs::path& folder, const std::string& commonName, int which, testpki::Bytes serial) {
    auto spec = testpki::specFor(commonName);
    spec.serial = std::move(serial);
    Signer signer{testpki::makeCert(spec, testpki::rsaKey(1024, which), &TestRoot()), {}, {}};
    static int count = 0;
    const std::string stem = (folder / ("signer-" + std::to_string(++count))).string();
    signer.keyPath = stem + ".key.pem";
    signer.chainPath = stem + ".chain.pem";
    WriteText(signer.keyPath, KeyPem(signer.certificate.key));
    WriteText(signer.chainPath, testpki::pemOf(signer.certificate) + testpki::pemOf(TestRoot()));
    return signer;
}

std::string WriteContainer(const fs::path& file, const std::map<std::string, Bytes>& parts, const Signer& signer) {
    const bxpackage::SigningIdentity identity(signer.keyPath, signer.chainPath);
    bxpackage::WriteZip(file.string(), bxpackage::BuildSvcEntries(parts, identity, bxpackage::SvcOptions{}));
    return file.string();
}

testpki::Cert MakeNamedCertificate(const std::string& commonName, testpki::Bytes serial) {
    auto spec = testpki::specFor("placeholder");
    spec.serial = std::move(serial);
    testpki::Cert cert = testpki::makeCert(spec, testpki::rsaKey(1024, 42), &TestRoot());
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    const bool named = name &&
                       X509_NAME_add_entry_by_txt(name.get(), "CN", V_ASN1_UTF8STRING,
                                                  reinterpret_cast<const unsigned char*>(commonName.data()),
                                                  static_cast<int>(commonName.size()), -1, 0) == 1 &&
                       X509_set_subject_name(cert.x509.get(), name.get()) == 1 &&
                       X509_sign(cert.x509.get(), TestRoot().key.get(), EVP_sha256()) > 0;
    unsigned char* der = nullptr;
    const int length = named ? i2d_X509(cert.x509.get(), &der) : -1;
    if (length <= 0) throw std::runtime_error("cannot make the certificate for " + commonName);
    // The stored encoding still describes the first certificate, so it is replaced to match the
    // re-signed one; the buffer was allocated by i2d_X509 and is freed here.
    cert.der.assign(der, der + length);
    OPENSSL_free(der);
    return cert;
}

void PolicyBundleTest::SetUp() {
    m_root = m_bundle.root();
    m_data = m_root / "Data";
    fs::create_directories(m_data);
    ::setenv("BX_PREFERENCES_DIR", (m_root / "prefs").c_str(), 1);
    // Containers carry their own root; the machine's anchors are not needed (and are slow to load).
    fs::create_directories(m_root / "anchors");
    ::setenv("BX_SYSTEM_ANCHORS_DIR", (m_root / "anchors").c_str(), 1);
    ::setenv("BX_ADMIN_TRUST_DIR", (m_root / "anchors").c_str(), 1);
    // The client starts after the variables above are set, and the reset follows the new data
    // directory so that the next environment can use it.
    m_client = std::make_unique<bxtest::Child>(m_bundle.launch());
    Run("set\tdataDirectory\t" + m_data.string());
    Run("reset");
}

// Fails the test when the client ends with a nonzero status, even if its answers were right.
void PolicyBundleTest::TearDown() { EXPECT_EQ(m_client->wait(), 0); }

std::vector<std::string> PolicyBundleTest::Run(const std::string& command) { return m_client->command(command); }

// Commands that print nothing, such as setconsole, give "" here, which tests can compare with.
std::string PolicyBundleTest::Result(const std::string& command) {
    const auto results = Results(command);
    return results.empty() ? std::string() : results.front();
}

std::vector<std::string> PolicyBundleTest::Results(const std::string& command) {
    std::vector<std::string> results;
    for (const auto& line : Run(command))
        if (line.rfind("LOG ", 0) != 0) results.push_back(line);
    return results;
}

// Trying the first occurrence of the text is enough, because whatever follows a later one also
// follows the first. An empty second text is found at once, so the first then decides alone.
bool PolicyBundleTest::Logged(const std::vector<std::string>& lines, const std::string& text, const std::string& then) {
    for (const auto& line : lines) {
        const size_t at = line.rfind("LOG ", 0) == 0 ? line.find(text) : std::string::npos;
        if (at != std::string::npos && line.find(then, at + text.size()) != std::string::npos) return true;
    }
    return false;
}

}  // namespace policytest
