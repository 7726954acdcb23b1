// A registered agent whose policy names the local console as vendor and its package manifest: the control
// tool downloads a package by its manifest key, checked against the manifest's SHA-512 digest, and a second
// call finds the valid file in place without asking the console.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Wait.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kEnrolmentKey = "enrol-Agent-Downloads-3Rt8Kp2Vn6";
const char* const kPackage = "the demo package's bytes";

struct DownloadState {
    systest::ConsoleAgent suite{"agent-download-console", {}};
    std::string failure;
};

class AgentDownloadSystemTest : public systest::SuiteTest<DownloadState> {
protected:
    static void SetUpTestSuite() {
        state_ = new DownloadState;
        state_->failure = startAndRegister();
    }

    static nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body) {
        const auto reply = state_->suite.consoleControl(method, path, body.is_null() ? std::string() : body.dump());
        if (reply.status != 200) throw std::runtime_error(path + ": " + reply.error + reply.body);
        return nlohmann::json::parse(reply.body);
    }

    // The console's default policy with the console as vendor and its manifest trusted.
    static void assignPolicy(const std::string& name, const std::string& attributes) {
        const std::string base = state_->suite.cloudURI() + "/downloads/";
        const std::string authority = control("GET", "/identity", nullptr).at("authority");
        control("POST", "/agentsupport/policy",
                {{"defaults", true},
                 {"name", name},
                 {"agentCommunications",
                  "<agentCommunications vendorOnly=\"true\" " + attributes + "><manifestSettings uri=\"" + base +
                      "manifests/protect.manifest.zip\"><trustRule subject=\"Agent Manifest Signing\">"
                      "<issuerRootCert>" +
                      authority +
                      "</issuerRootCert></trustRule></manifestSettings>"
                      "</agentCommunications>"}});
    }

    static std::string startAndRegister() {
        if (auto error = state_->suite.start(); !error.empty() || !state_->suite.skip().empty()) return error;
        try {
            control("POST", "/registration", {{"cookies", {kEnrolmentKey}}});
            const std::string base = state_->suite.cloudURI() + "/downloads/";
            control("POST", "/downloads/files", {{"path", "pkg/demo.bin"}, {"content", kPackage}});
            control("POST", "/downloads/manifests",
                    {{"path", "manifests/protect.manifest.zip"},
                     {"commonName", "Agent Manifest Signing"},
                     {"items",
                      {{{"key", bxtest::InstalledAgent::kPlatformManifestKey},
                        {"name", "agent.pkg"},
                        {"version", "9999.0"}},
                       {{"key", "DEMO"},
                        {"name", "demo.bin"},
                        {"uri", base + "pkg/demo.bin"},
                        {"file", "pkg/demo.bin"}}}}});
            assignPolicy("Download Policy", "");
        } catch (const std::exception& e) {
            return std::string("the console refused: ") + e.what();
        }
        // A peer cache left from an earlier policy: the daemon's start removes it while peer downloads are off.
        std::error_code ignored;
        fs::create_directories(cacheFolder(), ignored);
        std::ofstream(cacheFolder() / "stale") << "stale";
        if (!fs::exists(cacheFolder() / "stale")) return "cannot plant a peer cache";
        if (auto error = state_->suite.startDaemon(); !error.empty()) return error;
        if (auto error = state_->suite.registerAgent(kEnrolmentKey); !error.empty()) return error;
        return state_->suite.checkInUntilPolicy("Download Policy");
    }

    // Assigns the policy and checks in until the agent runs it; empty, or what went wrong.
    static std::string takePolicy(const std::string& name, const std::string& attributes) {
        assignPolicy(name, attributes);
        return state_->suite.checkInUntilPolicy(name);
    }

    static fs::path cacheFolder() { return agent().outside(agent().agentFolder() / "Data/zqdownload/cache"); }

    static bxtest::Result ctl(std::vector<std::string> arguments) {
        return state_->suite.control(std::move(arguments));
    }

    static size_t packageRequests() {
        size_t count = 0;
        for (const auto& request : control("GET", "/requests", nullptr))
            if (request.value("path", std::string()) == "/downloads/pkg/demo.bin") ++count;
        return count;
    }
};

TEST_F(AgentDownloadSystemTest, WithoutPeerDownloadsTheStartRemovesThePeerCache) {
    EXPECT_FALSE(fs::exists(cacheFolder()));
}

TEST_F(AgentDownloadSystemTest, TheControlToolDownloadsByKeyAndThenReusesTheValidFile) {
    const fs::path inside = "/private/tmp/downloaded";
    fs::create_directories(agent().outside(inside));
    const auto first = ctl({"download", "--manifest-key", "DEMO", "--download-location", inside.string()});
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    std::ifstream file(agent().outside(inside / "demo.bin"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()), kPackage);
    EXPECT_EQ(packageRequests(), 1u);

    const auto again = ctl({"download", "--manifest-key", "DEMO", "--download-location", inside.string()});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(packageRequests(), 1u) << "the valid file in place is kept";

    // An unknown key is named.
    const auto unknown = ctl({"download", "--manifest-key", "NOPE", "--download-location", inside.string()});
    EXPECT_NE(unknown.status, 0);
    EXPECT_NE((unknown.out + unknown.err).find("the key 'NOPE' does not exist in the manifest"), std::string::npos)
        << unknown.out << unknown.err;
}

TEST_F(AgentDownloadSystemTest, AThrottlingPolicySendsTheDownloadThroughTheDownloadService) {
    ASSERT_EQ(takePolicy("Throttled Policy", "allowedWanUtilizationPercent=\"50\""), "");
    const fs::path inside = "/private/tmp/throttled";
    fs::create_directories(agent().outside(inside));
    const size_t before = packageRequests();
    const auto result = ctl({"download", "--manifest-key", "DEMO", "--download-location", inside.string()});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::ifstream file(agent().outside(inside / "demo.bin"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()), kPackage);
    EXPECT_EQ(packageRequests(), before + 1);
    // The service keeps what it fetched with a digest in its cache, under the digest's hexadecimal text.
    size_t cached = 0;
    if (fs::is_directory(cacheFolder()))
        for (const auto& entry : fs::directory_iterator(cacheFolder()))
            cached += entry.path().filename().string().size() == 128;
    EXPECT_EQ(cached, 1u);
}

// A regular check-in has the download service remove the peer cache's files unused for seven days; what was
// used since stays. The policy keeps peer downloads on (throttled), so no policy change removes the cache.
TEST_F(AgentDownloadSystemTest, ACheckInRemovesTheExpiredPeerCacheFiles) {
    ASSERT_EQ(takePolicy("Cache Policy", "allowedWanUtilizationPercent=\"60\""), "");
    // A download through the service makes its cache folder (cleaning never does).
    const fs::path inside = "/private/tmp/cached";
    fs::create_directories(agent().outside(inside));
    const auto downloaded = ctl({"download", "--manifest-key", "DEMO", "--download-location", inside.string()});
    ASSERT_EQ(downloaded.status, 0) << downloaded.out << downloaded.err;
    ASSERT_TRUE(fs::is_directory(cacheFolder()));
    const fs::path expired = cacheFolder() / "expired";
    const fs::path recent = cacheFolder() / "recent";
    std::ofstream(expired) << "unused for eight days";
    std::ofstream(recent) << "used six days ago";
    fs::last_write_time(expired, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    fs::last_write_time(recent, fs::file_time_type::clock::now() - std::chrono::hours(24 * 6));
    const size_t cleaned = agent().countLogLines("Removed 1 expired files from the download cache.");

    const auto checkedIn = ctl({"update", "--checkin"});
    ASSERT_EQ(checkedIn.status, 0) << checkedIn.out << checkedIn.err;
    EXPECT_TRUE(bxtest::waitUntil([&] { return !fs::exists(expired); }, 60s));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(bxtest::waitUntil(
        [&] { return agent().countLogLines("Removed 1 expired files from the download cache.") > cleaned; }, 60s));
}

// With peers serving and fetching, the policy change reaches the download service, which reads the policy's
// peer settings back from the daemon's control service.
TEST_F(AgentDownloadSystemTest, AClientAndServerPolicyHasTheServiceFetchThePeerSettings) {
    const std::string settings = "multicastPort: 5355, cache: ";
    const size_t before = agent().countLogLines(settings);
    ASSERT_EQ(takePolicy("Peer Policy", "peerDownload=\"ClientAndServer\" multicastPort=\"5355\""), "");
    ASSERT_TRUE(bxtest::waitUntil([&] { return agent().countLogLines(settings) > before; }, 120s));
    EXPECT_GE(agent().countLogLines("Peer download settings: PeerDownloadServiceSettings{"), 1u);
    EXPECT_GE(agent().countLogLines("shareWithPeers: true, downloadFromPeers: true"), 1u);
}

}  // namespace
