/*
 * Checks the environment snapshot with hand-made instances and in-memory stores. The replacement
 * tests install their own snapshot through ResetDefault before calling GetDefault, because the
 * default is shared by the whole process and would otherwise come from the platform's store.
 * Identity is checked by comparing pointers, content by comparing fields. The store tests pass a
 * store explicitly and leave the process-wide default alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/MemoryConfigurationStore.h"

namespace {

// Each call makes a new object, so two snapshots with equal values still differ as pointers, which
// the replacement tests depend on.
std::shared_ptr<const ak::CAgentEnvironment> Snapshot(const std::string& agentId,
                                                      const std::string& dataDirectory = "/data") {
    return std::make_shared<const ak::CAgentEnvironment>(
        agentId, dataDirectory, "/engines", "/logs", pk::CUrl("https://reg.example.com/r"),
        pk::CUrl("portal.example.com"), "/api/", pk::CBrandingInfo("Mac64", "1.2.3", "macOS:*:x64", true));
}

TEST(AgentEnvironmentTest, TheConstructorKeepsTheEightValues) {
    const auto environment = Snapshot("AGENT-1");
    EXPECT_EQ(environment->agentId, "AGENT-1");
    EXPECT_EQ(environment->dataDirectory, "/data");
    EXPECT_EQ(environment->enginesDirectory, "/engines");
    EXPECT_EQ(environment->logServerDirectory, "/logs");
    EXPECT_EQ(environment->cloudRegistrationUri.ToString(), "https://reg.example.com/r");
    EXPECT_EQ(environment->cloudWebPortalUri.GetHostName(), "portal.example.com");  // "https://" added
    EXPECT_EQ(environment->apiBasePath, "/api/");
    EXPECT_EQ(environment->branding.GetPlatformManifestKey(), "Mac64");
    EXPECT_TRUE(environment->branding.GetUseRegistrationUriFallback());
}

TEST(AgentEnvironmentTest, ASnapshotIsReplacedWholeAndHoldersKeepTheirs) {
    ak::CAgentEnvironment::ResetDefault(Snapshot("AGENT-1"));
    const auto held = ak::CAgentEnvironment::GetDefault();
    EXPECT_EQ(held->agentId, "AGENT-1");
    // Compares the pointers, so a second snapshot with the same values would fail here.
    EXPECT_EQ(ak::CAgentEnvironment::GetDefault(), held);  // one snapshot until it is replaced

    ak::CAgentEnvironment::ResetDefault(Snapshot("AGENT-2"));
    EXPECT_EQ(ak::CAgentEnvironment::GetDefault()->agentId, "AGENT-2");
    // The held pointer keeps the first object alive and unchanged after the default has moved on.
    EXPECT_EQ(held->agentId, "AGENT-1");
}

TEST(AgentEnvironmentTest, ReadersRacingAReplacementSeeOneWholeSnapshotOrTheOther) {
    const auto first = Snapshot("AGENT-A", "/a");
    const auto second = Snapshot("AGENT-B", "/b");
    // Installed before the readers start; a reader finding no default would create a third
    // snapshot and set mixed.
    ak::CAgentEnvironment::ResetDefault(first);
    std::atomic<bool> mixed = false;
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            // Four readers make 8000 reads in all against 2000 replacements.
            for (int n = 0; n < 2000; ++n) {
                const auto seen = ak::CAgentEnvironment::GetDefault();
                // Comparing pointers is enough because a snapshot's fields cannot change once it
                // is built. An empty pointer would count as mixed too.
                if (seen != first && seen != second) mixed = true;
            }
        });
    // Even n installs second and odd n first, so from n = 0 on each pass changes the current
    // snapshot.
    for (int n = 0; n < 2000; ++n) ak::CAgentEnvironment::ResetDefault(n % 2 ? first : second);
    // The readers use locals of this test by reference, so they must end before those go out of
    // scope and before mixed is judged.
    for (auto& reader : readers) reader.join();
    EXPECT_FALSE(mixed);
}

TEST(AgentEnvironmentTest, PathsComeFromTheDataFolder) {
    EXPECT_EQ(Snapshot("A", "/var/agent/Data")->GetAgentPolicyPath(), "/var/agent/Data/Policy.zip");
    // The trailing slash must not produce a double separator.
    EXPECT_EQ(Snapshot("A", "/var/agent/Data/")->GetAgentPolicyPath(), "/var/agent/Data/Policy.zip");
}

TEST(AgentEnvironmentTest, TheProxyCredentialIdIsNotImplementedHere) {
    try {
        Snapshot("A")->GetProxyCredentialId();
        // Reached only if the call returns normally; without it, a method that stopped throwing
        // would pass the test.
        FAIL() << "no exception";
    } catch (const pk::CNotImplementedException& e) {
        // The empty quotes come from the empty first argument given to the exception.
        EXPECT_EQ(e.GetErrorMessage(), "'': the method 'GetProxyCredentialId' is not implemented");
        EXPECT_EQ(e.GetFunctionName(), "GetProxyCredentialId");
    }
}

// A snapshot read from a given store takes its values from that store alone (apiBasePath "/" when it has
// none), and the last check-in is read from the store asked.
TEST(AgentEnvironmentTest, ASnapshotIsReadFromTheStoreItIsGiven) {
    bxtest::MemoryConfigurationStore store, other;
    // With no value set at all, Read still succeeds.
    EXPECT_EQ(ak::CAgentEnvironment::Read(store.Low())->apiBasePath, "/");
    store.Low().SetValue("agentId", "AGENT-READ");
    store.Low().SetValue("dataDirectory", "/read/data");
    store.Low().SetValue("cloudRegistrationUri", "https://reg.example.com/x");
    store.Low().SetValue("apiBasePath", "/v2/");
    // Decoys: the same key in this store's high part and in another store's low part must not show
    // up in the snapshot.
    store.High().SetValue("agentId", "NOT-THIS-ONE");
    other.Low().SetValue("agentId", "NOR-THIS-ONE");
    const auto environment = ak::CAgentEnvironment::Read(store.Low());
    EXPECT_EQ(environment->agentId, "AGENT-READ");
    EXPECT_EQ(environment->dataDirectory, "/read/data");
    // This key was not set, so it reads as empty text rather than failing.
    EXPECT_EQ(environment->enginesDirectory, "");
    EXPECT_EQ(environment->cloudRegistrationUri.ToString(), "https://reg.example.com/x");
    EXPECT_EQ(environment->apiBasePath, "/v2/");

    EXPECT_FALSE(environment->GetLastCheckInTime(store.Low()).has_value());
    const pk::CUtcDateTime at = pk::CUtcDateTime::FromRoundTripString("2026-03-04T05:06:07.0000000Z");
    // Written only to the second store, and after the snapshot was made, so the next two checks
    // show that the answer follows the store passed in and its present content.
    other.Low().SetValue("lastSuccessfulCheckIn", at.ToDotNetRoundTripString());
    EXPECT_FALSE(environment->GetLastCheckInTime(store.Low()).has_value());
    // The time went through text and back, so equality also shows that writing and parsing the
    // round-trip form lose nothing for this value.
    EXPECT_EQ(environment->GetLastCheckInTime(other.Low()), qvstd::optional<pk::CUtcDateTime>(at));
}

}  // namespace
