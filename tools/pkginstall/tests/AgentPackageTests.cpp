// The agent's platform package as written: its two components in install order, their information, the
// layout under bin/ and Engines/<key>/, the branding's Config.plist and the agent's postinstall.
#include "tools/pkginstall/AgentPackage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Common/PlatformKit/crypto/Certificate.h"
#include "Common/PlatformKit/packaging/Opc.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "tests/support/TempDir.h"
#include "tools/codesign/CodeSigner.h"
#include "tools/pkginstall/PackageFormat.h"

namespace {

namespace fs = std::filesystem;
using namespace pkginstall;

// Builds the package twice from one layout, first with a cloud address and the normal postinstall,
// then without an address and with the last setting true, which swaps in a postinstall that fails.
TEST(AgentPackage, BrandingThenTheAgentWithItsLayoutConfigurationAndPostinstall) {
    bxtest::TempDir temp{"agent-package"};
    const fs::path layout = temp.path() / "layout";
    fs::create_directories(layout / "bin/qvagentd.app/Contents/MacOS");
    fs::create_directories(layout / "platform");
    // The two programs start in different source folders: bin/ keeps its layout in the package,
    // while the file from platform/ must turn up under Engines/AGENTMAC64/.
    std::ofstream(layout / "bin/qvagentd.app/Contents/MacOS/qvagentd") << "daemon";
    std::ofstream(layout / "platform/qvagentupdater") << "updater";
    // The version 9.9.9 differs from the 1.0.1 passed below, so the later check shows that the
    // package's version replaces the one in the layout, while the description is carried over.
    ASSERT_TRUE(ns::writePropertyListToFile(
        ns::Dictionary{{"PlatformDescription", ns::Value("Brellix Agent")}, {"PlatformVersion", ns::Value("9.9.9")}},
        layout / "Config.plist"));
    const auto paths = codesign::identityPaths(BUILD_IDENTITY);
    const bxpackage::SigningIdentity identity(paths.key, paths.chain);
    const fs::path output = temp.path() / "BrellixAgent.pkg";
    writeAgentPackage({layout, "1.0.1", "com.example", "AGENTMAC64", "https://cloud.example", false}, identity, output);
    EXPECT_FALSE(fs::exists(output.string() + ".Config.plist"));

    // Accepts every signer, since this test is about the contents and not about whom the machine
    // trusts.
    const auto package = pk::COpc::OpenRead(output.string(), [](const pk::crypto::CCertificate&) { return true; });
    const auto text = [&](const std::string& part) {
        const auto bytes = package->GetPartBytes(part);
        return std::string(bytes.begin(), bytes.end());
    };
    // The branding's identifier is built from the manufacturer "com.example", while the agent's
    // own identifier does not follow it.
    EXPECT_EQ(text(kDistributionPart), "DISTRIBUTION 1\ncom.example.branding\ncom.brellix.brellixagent.pkg\n");
    EXPECT_EQ(text("com.brellix.brellixagent.pkg/PackageInfo"),
              "identifier=com.brellix.brellixagent.pkg\nversion=1.0.1\n"
              "install-location=/usr/local/com.example/BrellixAgent\n");
    std::string error;
    const auto bom = parseBom(text("com.brellix.brellixagent.pkg/Bom"), error);
    ASSERT_TRUE(bom) << error;
    std::vector<std::string> listed;
    for (const auto& entry : *bom) listed.push_back(entry.path);
    // Each folder stands before what it holds, as parseBom demands, and the source folder
    // "platform" does not appear.
    EXPECT_EQ(listed,
              (std::vector<std::string>{"bin", "bin/qvagentd.app", "bin/qvagentd.app/Contents",
                                        "bin/qvagentd.app/Contents/MacOS", "bin/qvagentd.app/Contents/MacOS/qvagentd",
                                        "Engines", "Engines/AGENTMAC64", "Engines/AGENTMAC64/qvagentupdater"}));
    // $2 is the install location. With exec the agent takes the shell's place, so the agent's exit
    // status is the script's status.
    EXPECT_EQ(text(scriptPart("com.brellix.brellixagent.pkg", kPostinstall)),
              "#!/bin/sh\nexec \"$2/bin/qvagentd.app/Contents/MacOS/qvagentd\" agent --init\n");
    // Only the agent component carries a postinstall.
    EXPECT_FALSE(package->PartExists(scriptPart("com.example.branding", kPostinstall)));

    const fs::path config = temp.path() / "Config.plist";
    // The numbers are the Bom entry and the chunk: Config.plist is the branding's first entry and
    // fits in one chunk.
    const auto bytes = package->GetPartBytes(payloadPart("com.example.branding", 0, 0));
    // The unnamed stream closes at the end of this statement, so the file is complete before it is
    // parsed below.
    std::ofstream(config, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto values = ns::dictionaryWithContentsOfFile(config);
    ASSERT_TRUE(values);
    EXPECT_EQ(*values->at("PlatformVersion").string(), "1.0.1");
    EXPECT_EQ(*values->at("PlatformDescription").string(), "Brellix Agent");
    EXPECT_EQ(*values->at("manufacturerID").string(), "com.example");
    EXPECT_EQ(*values->at("PlatformManifestKey").string(), "AGENTMAC64");
    EXPECT_EQ(*values->at("DefaultCloudURI").string(), "https://cloud.example");

    // Writes over the first package at the same path, so what is read next must come from this
    // second run.
    writeAgentPackage({layout, "1.0.2", "com.example", "AGENTMAC64", "", true}, identity, output);
    const auto failing = pk::COpc::OpenRead(output.string(), [](const pk::crypto::CCertificate&) { return true; });
    const auto script = failing->GetPartBytes(scriptPart("com.brellix.brellixagent.pkg", kPostinstall));
    EXPECT_EQ(std::string(script.begin(), script.end()), "#!/bin/sh\necho \"postinstall fails\" >&2\nexit 1\n");
}

}  // namespace
