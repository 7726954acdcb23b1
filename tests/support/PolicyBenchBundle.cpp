/*
 * Runs a benchmark a second time inside a private test bundle and gives it a signed policy to read
 * there. RunAsBundleClient prepares folders and environment variables and starts the same
 * executable again; that second run finds its root through BundleRoot. Inside, a Console has to
 * exist before anything is committed, because its constructor sets the data folder and stores the
 * certificate whose key signs the containers. KeepSignedManifest builds on Console with a second
 * identity, and QuietLog holds trace lines in memory until they are asked for.
 */
#include "tests/support/PolicyBenchBundle.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PolicyTestBundle.h"
#include "tests/support/TestBundle.h"
#include "tests/support/TestPki.h"
#include "tools/bxpackage/SvcWriter.h"

namespace benchbundle {

using policytest::KeyPem;
using policytest::WriteText;

Bytes BytesOf(const std::string& text) { return policytest::BytesOf(text); }

const char* BundleRoot(const char* marker) { return std::getenv(marker); }

// The marker variable is given the root path itself, so one lookup tells the second run both that
// it is inside the bundle and where its folders are. argc must be at least 1, since the program
// name is skipped when the arguments are copied.
int RunAsBundleClient(int argc, char** argv, const char* marker) {
    bxtest::TestBundle bundle(fs::read_symlink("/proc/self/exe").string());
    const fs::path root = bundle.root();
    for (const char* folder : {"prefs", "anchors", "logs", "notifications", "keychains", "home"})
        fs::create_directories(root / folder);
    const std::vector<std::pair<const char*, fs::path>> variables = {
        {"BX_PREFERENCES_DIR", root / "prefs"},          {"BX_SYSTEM_ANCHORS_DIR", root / "anchors"},
        {"BX_ADMIN_TRUST_DIR", root / "anchors"},        {"BX_LOG_STORE", root / "logs"},
        {"BX_NOTIFICATION_DIR", root / "notifications"}, {"BX_SYSTEM_KEYCHAIN_DIR", root / "keychains"},
        {"BX_TEST_CONFIGURATION_HOME", root / "home"},   {marker, root}};
    // Set before the launch is made, so that a child inheriting this environment starts with them;
    // the final 1 replaces values already present.
    for (const auto& [name, value] : variables) ::setenv(name, value.c_str(), 1);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    bxtest::Launch launch = bundle.launch(arguments);
    launch.mergeErrors = true;
    const bxtest::Result result = bxtest::run(launch, {}, std::chrono::seconds(900));
    std::cout << result.out << std::flush;
    return result.status;
}

Console::Console(const fs::path& root) : m_root(root), m_data(root / "Data") {
    fs::create_directories(m_data);
    // The folder is stored before the default environment is reset, so that an environment made
    // afterwards can pick up the new value.
    pk::CConfigurationStore::GetLowIntegrityStore().SetValue("dataDirectory", m_data.string());
    ak::CAgentEnvironment::ResetDefault(nullptr);

    const testpki::Cert anchor = testpki::makeCert(testpki::specFor("Bench Root", true), testpki::rsaKey(2048, 70));
    auto spec = testpki::specFor("6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
    spec.serial = {0x42};
    const testpki::Cert console = testpki::makeCert(spec, testpki::rsaKey(2048, 71), &anchor);
    WriteText(root / "console.key.pem", KeyPem(console.key));
    WriteText(root / "console.chain.pem", testpki::pemOf(console) + testpki::pemOf(anchor));
    pk::crypto::CCertificateStore().SetConsoleCertificate(pk::crypto::CCertificate(console.der).ToString());
    // The identity takes its key and chain as paths, so both files must be written by now; the
    // chain lists the console certificate first, then its root.
    m_identity = std::make_unique<bxpackage::SigningIdentity>((root / "console.key.pem").string(),
                                                              (root / "console.chain.pem").string());
}

// Rewrites the same policy.svc under the root on each call, so two commits on one root must not
// overlap. The size is filled in before the store is asked, and is therefore set even when the
// result is false.
bool Console::Commit(const Parts& parts, uintmax_t* size) const {
    bxpackage::SvcOptions options;
    options.cms = true;
    const std::string container = (m_root / "policy.svc").string();
    bxpackage::WriteZip(container, bxpackage::BuildSvcEntries(parts, *m_identity, options));
    if (size) *size = fs::file_size(container);
    std::ifstream in(container, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ak::policy::CPolicyStore::SetPolicyData(bytes);
}

// Two chains are in play: the console signs the policy, and a signer under a separate root signs
// the manifest. The policy's trust rule links them by carrying that signer's subject and root
// certificate. Name and id enter the XML unescaped, so they must hold no quotes, ampersands or
// angle brackets.
std::string KeepSignedManifest(const fs::path& root, const std::string& manifestXml, const std::string& policyName,
                               const std::string& policyId) {
    constexpr const char* kSigner = "Agent Manifest Signing";
    const Console console(root);
    const testpki::Cert anchor =
        testpki::makeCert(testpki::specFor("Bench Manifest Root", true), testpki::rsaKey(2048, 80));
    const testpki::Cert signer = testpki::makeCert(testpki::specFor(kSigner), testpki::rsaKey(2048, 81), &anchor);
    WriteText(root / "manifest.key.pem", KeyPem(signer.key));
    WriteText(root / "manifest.chain.pem", testpki::pemOf(signer) + testpki::pemOf(anchor));
    const bxpackage::SigningIdentity identity((root / "manifest.key.pem").string(),
                                              (root / "manifest.chain.pem").string());
    Parts parts;
    parts["policyInformation.xml"] =
        BytesOf("<?xml version=\"1.0\"?><policy id=\"" + policyId + "\" ver=\"3\" name=\"" + policyName + "\"/>");
    parts["agentSettings.xml"] = BytesOf(
        "<?xml version=\"1.0\"?><agentSettings><agentCommunications vendorOnly=\"true\"><manifestSettings "
        "uri=\"https://dl.example.com/manifests/protect.manifest.zip\"><trustRule subject=\"" +
        std::string(kSigner) + "\"><issuerRootCert>" + pk::CConvert::ToBase64String(anchor.der) +
        "</issuerRootCert></trustRule></manifestSettings></agentCommunications></agentSettings>");
    parts["engines.xml"] = BytesOf("<?xml version=\"1.0\"?><engines/>");
    // If either check fails, the function returns before a manifest is written.
    if (!console.Commit(parts) || !ak::policy::CPolicyStore::HasPolicy()) return {};
    const std::string kept = ak::CAgentEnvironment::GetDefault()->GetAgentManifestPath();
    bxpackage::WriteZip(kept, bxpackage::BuildSvcEntries({{"protect.manifest.xml", BytesOf(manifestXml)}}, identity,
                                                         bxpackage::SvcOptions{}));
    return kept;
}

// The callback captures the shared state rather than this, so a thread still inside it keeps the
// buffer and mutex alive after the QuietLog is gone.
QuietLog::QuietLog() : m_kept(std::make_shared<Kept>()) {
    // Every thread that logs calls the facility, at once: the queue workers and timers of the code being
    // measured as well as the set-up's own thread.
    bxtest::programContext().log().setCustomLoggingFacility(
        [kept = m_kept](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>,
                        std::string_view line) {
            std::lock_guard lock(kept->mutex);
            if (kept->lines.size() == Kept::kMaxLines) kept->lines.pop_front();
            kept->lines.emplace_back(line);
        });
}

// Puts a callback that does nothing in place of the keeping one; the facility set before the
// QuietLog is not restored.
QuietLog::~QuietLog() {
    bxtest::programContext().log().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
}

void QuietLog::PrintKept() const {
    std::lock_guard lock(m_kept->mutex);
    for (const auto& line : m_kept->lines) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace benchbundle
