/*
 * Tests the configuration store mostly from outside: the fixture builds a bundle, launches a
 * client program in it and exchanges one command and its answer at a time over the client's
 * standard input and output. Each fixture test must call start first, with or without the secure
 * store service, since run writes to the launched client. The last test needs no client and checks
 * the shared store instances in this process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "tests/support/TestBundle.h"

namespace {

namespace fs = std::filesystem;
using bxtest::Child;

class ConfigurationStoreTest : public ::testing::Test {
protected:
    void start(bool withService = true) {
        bundle_ = std::make_unique<bxtest::TestBundle>(CONFIG_TEST_CLIENT, "client", false);
        if (withService) bundle_->addSecureStoreService();
        ::setenv("BX_PREFERENCES_DIR", (bundle_->root() / "prefs").c_str(), 1);
        // Launched last, once the service and the preferences directory are in place, because a
        // running child would not see later changes to this process's environment.
        client_ = std::make_unique<Child>(bundle_->launch());
    }
    void TearDown() override {
        // The pointer is null when a test did not get as far as launching the client.
        if (client_) {
            EXPECT_EQ(client_->wait(), 0);
        }
    }
    // Output lines of one command: the result first, log lines ("LOG <category> ...") after it.
    std::vector<std::string> run(const std::string& command) {
        client_->writeLine(command);
        std::vector<std::string> results, logs;
        // An empty line ends the answer as END does, so a command that prints an empty line would
        // leave the rest unread for the next one.
        for (std::string line = client_->readLine(); line != "END" && !line.empty(); line = client_->readLine())
            (line.rfind("LOG ", 0) == 0 ? logs : results).push_back(line);
        // Results go before log lines whatever order they arrived in. A failed get logs before it
        // throws, yet its THROW line is still the first element.
        results.insert(results.end(), logs.begin(), logs.end());
        return results;
    }
    std::string result(const std::string& command) {
        auto lines = run(command);
        return lines.empty() ? "" : lines.front();
    }

    std::unique_ptr<bxtest::TestBundle> bundle_;
    std::unique_ptr<Child> client_;
};

TEST_F(ConfigurationStoreTest, RoundTripThroughTheSecureStoreServiceKeepsTheStoresApart) {
    start();
    run("set 1 AgentId 7A1B");
    EXPECT_EQ(result("get 1 AgentId"), "VALUE 7A1B");
    // The key was set as AgentId, so this look-up also shows that letter case in keys does not
    // matter.
    EXPECT_EQ(result("exists 1 agentid"), "YES");
    EXPECT_EQ(result("exists 0 AgentId"), "NO");
    run("set 0 AgentId plain");
    EXPECT_EQ(result("get 0 agentid"), "VALUE plain");
    EXPECT_EQ(result("get 1 AgentId"), "VALUE 7A1B");
    run("delete 1 AgentId");
    EXPECT_EQ(result("exists 1 AgentId"), "NO");
    EXPECT_EQ(result("getd 1 AgentId fallback"), "VALUE fallback");
    // The delete in store 1 must leave the same key in store 0 alone, hence the stored text and
    // not the fallback.
    EXPECT_EQ(result("getd 0 AgentId fallback"), "VALUE plain");
}

TEST_F(ConfigurationStoreTest, MissingValueThrowsAfterADebugLineWithTheKeyOnly) {
    start();
    auto lines = run("get 0 NoSuchKey");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "THROW Key: 'NoSuchKey' no longer exists in GetValue");
    EXPECT_EQ(lines[1].rfind("LOG Keychain ", 0), 0u);
    EXPECT_NE(lines[1].find("CConfigurationStore::GetValue is about to throw - key: NoSuchKey"), std::string::npos);
}

TEST_F(ConfigurationStoreTest, ValueWithoutAPlatformStringIsRefusedByTheClient) {
    start();
    auto lines = run("setbad 1 key");
    // The client prints no result for setbad, so the single line is the log line of the refused
    // write.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Cannot set NULL values in secure store"), std::string::npos);
    EXPECT_EQ(result("exists 1 key"), "NO");
}

TEST_F(ConfigurationStoreTest, UnreachableServiceIsNoValue) {
    start(/*withService=*/false);
    EXPECT_EQ(result("getd 0 key dflt"), "VALUE dflt");
    EXPECT_EQ(result("exists 1 key"), "NO");
    EXPECT_EQ(result("get 1 key"), "THROW Key: 'key' no longer exists in GetValue");
}

TEST(ConfigurationStoreInstances, OneInstancePerStoreFromEveryThread) {
    std::vector<std::future<std::pair<void*, void*>>> results;
    // The async policy gives each task its own thread; the default policy could defer them all to
    // this one. Eight pairs of addresses must then shrink to one per set.
    for (int i = 0; i < 8; ++i)
        results.push_back(std::async(std::launch::async, [] {
            return std::make_pair(static_cast<void*>(&pk::CConfigurationStore::GetLowIntegrityStore()),
                                  static_cast<void*>(&pk::CConfigurationStore::GetHighIntegrityStore()));
        }));
    std::set<void*> low, high;
    for (auto& r : results) {
        auto [l, h] = r.get();
        low.insert(l);
        high.insert(h);
    }
    EXPECT_EQ(low.size(), 1u);
    EXPECT_EQ(high.size(), 1u);
    EXPECT_EQ(pk::CConfigurationStore::GetLowIntegrityStore().GetStoreNumber(), 0);
    EXPECT_EQ(pk::CConfigurationStore::GetHighIntegrityStore().GetStoreNumber(), 1);
}

}  // namespace
