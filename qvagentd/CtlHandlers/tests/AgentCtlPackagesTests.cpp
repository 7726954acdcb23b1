/*
 * Checks the package replies of the control protocol against a hand-made download service, mostly
 * comparing whole dictionaries so that an extra or missing entry fails too. The double takes its
 * behaviour from public fields that a test sets before the call: result codes by key, a missing
 * manifest, thrown errors and peer settings. Later steps of a test go on with the same double, so
 * earlier settings stay in force until they are changed.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/CtlHandlers/AgentCtlPackages.h"
#include "tests/support/TempDir.h"

namespace {

// A manifest of a few keys: each answers its download result or throws as the test set it.
class PackagesDownloadDouble : public ak::download::IAgentDownload {
public:
    bool hasManifest = true;
    std::map<std::string, uint32_t> errorCodes;  // key → result code; missing keys throw as the real one does
    // Wins over the key lookup, so it makes even a known key fail, with an exception type other
    // than the missing key's.
    bool throwOther = false;
    std::optional<ak::download::zqdownload::CZQPeerServiceSettings> peerSettings;
    bool peerThrows = false;
    std::vector<std::string> folders;

    std::vector<ak::download::DownloadSource> GetDownloadSources() override { return {}; }
    std::vector<pk::CDownloadResult> GetFiles(const std::vector<pk::CDownloadRequest>&) override { return {}; }
    std::optional<ak::manifest::CManifest> UpdateAndGetManifest() override {
        if (!hasManifest) return std::nullopt;
        // An empty manifest is enough, because the double looks keys up in errorCodes and ignores
        // the manifest argument.
        return ak::manifest::CManifest(pk::CUtcDateTime(), {});
    }
    pk::CDownloadResult DownloadAgentManagedFile(const std::string& key, const ak::manifest::CManifest&,
                                                 int32_t strategy, const std::string& folder,
                                                 const std::string& name) override {
        if (throwOther) throw std::runtime_error("disk full");
        auto found = errorCodes.find(key);
        if (found == errorCodes.end())
            throw pk::CArgumentException("manifestKey", "no such key", __func__, __FILE__, __LINE__);
        // Checked on each call with a known key: the code under test must ask for strategy 1 and
        // leave the name empty.
        EXPECT_EQ(strategy, 1);
        EXPECT_EQ(name, "");
        folders.push_back(folder);
        // The file name made here is the one the failure text must show, as in "Failed to download
        // SMALL.pkg".
        return pk::CDownloadResult(key + ".pkg", pk::CUrl("https://example.test/" + key), folder + "/" + key + ".pkg",
                                   found->second, 0);
    }
    void CleanExpiredCacheFiles() override {}
    std::optional<ak::download::zqdownload::CZQPeerServiceSettings> GetPeerDownloadServiceSettings() override {
        if (peerThrows) throw pk::CInvalidOperationException("peer backend broken", __func__, __FILE__, __LINE__);
        return peerSettings;
    }
};

ns::Dictionary packagesReply(int32_t status, ns::Value description) {
    return ns::Dictionary{{"status", status}, {"description", std::move(description)}};
}

}  // namespace

// A policy that is absent and one that throws must look the same to the caller, while an empty
// list is a success with its own text.
TEST(AgentCtlPackages, ManifestKeys) {
    using Keys = std::optional<std::vector<std::string>>;
    struct Case {
        const char* name;
        agentctl::PolicyManifestKeys source;
        ns::Dictionary expected;
    };
    const Case cases[] = {
        {"no policy", [] { return Keys(); }, packagesReply(1, "Accessing policy failed.")},
        {"unreadable policy",
         []() -> Keys { throw pk::CInvalidOperationException("damaged", __func__, __FILE__, __LINE__); },
         packagesReply(1, "Accessing policy failed.")},
        {"no engines", [] { return Keys(std::vector<std::string>{}); },
         packagesReply(0, "No packages were found for this platform")},
        {"engine order kept",
         [] {
             // The repeated ZETA shows that the keys are neither sorted nor made unique.
             return Keys(std::vector<std::string>{"ZETA", "ALPHA", "ZETA"});
         },
         packagesReply(0, ns::Array{"ZETA", "ALPHA", "ZETA"})},
    };
    for (const auto& c : cases) EXPECT_EQ(agentctl::manifestKeysReply(c.source), c.expected) << c.name;
}

TEST(AgentCtlPackages, DownloadByManifestKey) {
    PackagesDownloadDouble download;
    // Zero means success; the other two check how a code is written in the message, in lower-case
    // hex without padding, so 0x1f is not shown as 0x0000001f.
    download.errorCodes = {{"ENGINE", 0}, {"NOSOURCE", 0x8000ffff}, {"SMALL", 0x1f}};
    struct Case {
        const char* key;
        ns::Value destination;
        ns::Dictionary expected;
    };
    // An empty, null or number destination must fall back to the "/data" folder passed in below,
    // and the reply then names that folder as the destination.
    const Case cases[] = {
        {"ENGINE", "/tmp/out", packagesReply(0, ns::Dictionary{{"key", "ENGINE"}, {"destination", "/tmp/out"}})},
        {"ENGINE", "", packagesReply(0, ns::Dictionary{{"key", "ENGINE"}, {"destination", "/data"}})},
        {"ENGINE", ns::Value(), packagesReply(0, ns::Dictionary{{"key", "ENGINE"}, {"destination", "/data"}})},
        {"ENGINE", ns::Value(int64_t{7}),
         packagesReply(0, ns::Dictionary{{"key", "ENGINE"}, {"destination", "/data"}})},
        {"NOSOURCE", "/tmp/out",
         packagesReply(1, "Failed to download NOSOURCE.pkg because an error (0x8000ffff) occurred.")},
        {"SMALL", "/tmp/out", packagesReply(1, "Failed to download SMALL.pkg because an error (0x1f) occurred.")},
        {"MISSING", "/tmp/out",
         packagesReply(1, "Failed to download the file because the key 'MISSING' does not exist in the manifest.")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agentctl::downloadByManifestKeyReply(download, c.key, c.destination, "/data"), c.expected) << c.key;

    download.throwOther = true;
    EXPECT_EQ(agentctl::downloadByManifestKeyReply(download, "ENGINE", "/tmp/out", "/data"),
              packagesReply(1, "Failed to download the file because an unknown error occurred."));
    // The unknown error is still switched on, so getting the manifest message instead shows that
    // the manifest is checked first.
    download.hasManifest = false;
    download.folders.clear();
    EXPECT_EQ(agentctl::downloadByManifestKeyReply(download, "ENGINE", "/tmp/out", "/data"),
              packagesReply(1, "Failed to download the file because the manifest was not available."));
    EXPECT_TRUE(download.folders.empty());
}

TEST(AgentCtlPackages, ConfigurationIsTheConfigurationsDescription) {
    bxtest::TempDir home;
    AgentConfiguration configuration;
    configuration.agentConfigurationFromComponentLocation("/opt/dev/qvagentd", home.path());
    const auto reply = agentctl::configurationReply(configuration);
    EXPECT_EQ(reply, packagesReply(0, configuration.description()));
    // Without this, the comparison above would also pass with two empty texts.
    EXPECT_NE(configuration.description(), "");
}

TEST(AgentCtlPackages, PeerDownloadServiceSettings) {
    PackagesDownloadDouble download;
    auto off = agentctl::peerDownloadServiceSettingsReply(download);
    EXPECT_FALSE(off.settings);
    EXPECT_FALSE(off.present);
    EXPECT_FALSE(off.error);

    ak::download::zqdownload::CZQPeerServiceSettings settings;
    settings.multicastAddressIPv4 = "239.255.1.1";
    settings.multicastPort = 8765;
    settings.shareWithPeers = true;
    download.peerSettings = settings;
    auto on = agentctl::peerDownloadServiceSettingsReply(download);
    // Must stop the test on failure, because the next lines dereference the settings.
    ASSERT_TRUE(on.settings);
    EXPECT_EQ(on.settings->multicastAddressIPv4, "239.255.1.1");
    EXPECT_EQ(on.settings->multicastPort, 8765);
    EXPECT_TRUE(on.present);
    EXPECT_FALSE(on.error);

    // The double still holds the settings from above, so the checks below show that nothing of the
    // earlier answer is carried into the failed one.
    download.peerThrows = true;
    auto broken = agentctl::peerDownloadServiceSettingsReply(download);
    EXPECT_FALSE(broken.settings);
    EXPECT_FALSE(broken.present);
    ASSERT_TRUE(broken.error);
    EXPECT_EQ(broken.error->domain(), "getPeerDownloadServiceSettings");
}
