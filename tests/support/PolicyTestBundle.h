#pragma once
// The signed-policy fixture: a client program in a test bundle (the policy test client, or a module's own
// client that also answers its commands, PolicyTestCommands.h) with the secure store service, a data folder,
// and the keys and certificates the tests sign and trust with.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestBundle.h"
#include "tests/support/TestPki.h"
#include "tools/bxpackage/ZipWriter.h"

namespace policytest {

namespace fs = std::filesystem;
using bxpackage::Bytes;

std::string Base64Of(const testpki::Cert& cert);
Bytes BytesOf(const std::string& text);
std::string TextOf(const Bytes& bytes);
Bytes ReadFile(const fs::path& path);
// A text file written whole (throws when it cannot be).
void WriteText(const fs::path& path, const std::string& text);
// A private key as unencrypted PEM, for the writers' key files.
std::string KeyPem(const testpki::Key& key);

// The policy test client program (tests/support/helpers/PolicyTestClient.cpp).
std::string PolicyTestClientProgram();

// A signing certificate issued by the test root, with its key and chain as PEM files for the writers.
struct Signer {
    testpki::Cert certificate;
    std::string keyPath;
    std::string chainPath;  // the certificate, then the root
};

// The root every test signer is issued by, made once per process.
const testpki::Cert& TestRoot();
// `which` picks the key: signers with the same `which` share a key and so a subject key identifier.
Signer MakeSigner(const fs::path& folder, const std::string& commonName, int which, testpki::Bytes serial);

// A signed versioned container of the parts, signed by the signer, written to the file; returns its path.
std::string WriteContainer(const fs::path& file, const std::map<std::string, Bytes>& parts, const Signer& signer);

// A certificate issued by the test root whose subject is the common name alone, taken as it is (also
// beyond the usual 64-character limit: the hexadecimal-structure GUID form is longer).
testpki::Cert MakeNamedCertificate(const std::string& commonName, testpki::Bytes serial);

class PolicyBundleTest : public ::testing::Test {
protected:
    PolicyBundleTest() = default;
    // A bundle with another test client as its program.
    explicit PolicyBundleTest(const std::string& client) : m_bundle(client) {}

    void SetUp() override;
    void TearDown() override;

    // Tab-separated arguments; the answer's lines, log lines included.
    std::vector<std::string> Run(const std::string& command);
    // The first line of the answer that is not a log line, or "".
    std::string Result(const std::string& command);
    // The answer's lines that are not log lines.
    std::vector<std::string> Results(const std::string& command);
    // Whether a log line holds the text (and the second text after it, when given).
    static bool Logged(const std::vector<std::string>& lines, const std::string& text, const std::string& then = {});

    bxtest::TestBundle m_bundle{PolicyTestClientProgram()};
    fs::path m_root;
    fs::path m_data;  // the agent's data folder
    std::unique_ptr<bxtest::Child> m_client;
};

}  // namespace policytest
