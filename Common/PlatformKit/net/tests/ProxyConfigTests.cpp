/*
 * Checks how CProxyConfig picks a proxy from a JSON list, saves its choice and moves on after
 * failures. The tests put the list under PROXYLIST in a map-backed environment, ask for the proxy
 * of a URL, report failures and move a clock, then read the state saved under PROXYSETTING.
 * Several config objects over one environment share nothing but its values and clock, so what one
 * continues from another must have been saved. A result without a value means no proxy applies,
 * while an empty string is the direct connection taking its turn.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "Common/PlatformKit/net/ProxyConfig.h"
#include "tests/support/MemoryConfigurationStore.h"

using namespace pk;

namespace {

// The store as a map and a clock the test moves.
class FakeEnvironment : public CProxyConfig::IEnvironment {
public:
    bool ValueExists(const std::string& key) override { return values.count(key) != 0; }
    // Throws for a missing key, so a config that reads without asking ValueExists first fails the
    // test instead of getting an empty text.
    std::string GetValue(const std::string& key) override { return values.at(key); }
    void SetValue(const std::string& key, const std::string& value) override {
        values[key] = value;
        // Counts the saves, so a test can tell "nothing written" from "the same value written
        // again".
        ++writes;
    }
    CUtcDateTime Now() override { return now; }

    std::map<std::string, std::string> values;
    CUtcDateTime now{1'700'000'000LL * CUtcDateTime::TicksPerSecond};
    int writes = 0;
};

// 600,000,000 ticks to a minute are 10,000,000 to a second, so one tick is 100 nanoseconds.
constexpr CUtcDateTime::Ticks kMinute{600'000'000};

const char* kTwoProxies =
    R"({"proxy":[{"url":"http://p1.example:8080"},{"url":"http://p2.example:3128"}],"noproxy":[]})";

class ProxyConfigTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
    const CUrl target{"https://files.example/a.bin"};

    // Throws when nothing has been saved yet, so call it only after a step that stores the state.
    CJsonObject Saved() { return CJsonObject(env->values.at("PROXYSETTING")); }
};

}  // namespace

TEST_F(ProxyConfigTest, NotImplementedOnThisPlatform) {
    EXPECT_FALSE(CProxyConfig::IsImplemented());
    EXPECT_STREQ(CProxyConfig::s_proxyListFile, "PROXYLIST");
    EXPECT_STREQ(CProxyConfig::s_proxyCfgFile, "PROXYSETTING");
}

TEST_F(ProxyConfigTest, WithoutAListThereIsNoProxy) {
    CProxyConfig config(env);
    EXPECT_EQ(config.GetProxyCount(), 0u);
    EXPECT_FALSE(config.GetProxy(target).has_value());
    // Asking without a list must leave no state behind either.
    EXPECT_EQ(env->writes, 0);
}

TEST_F(ProxyConfigTest, FirstUseTakesTheFirstProxyAndSavesIt) {
    env->values["PROXYLIST"] = kTwoProxies;
    CProxyConfig config(env);
    EXPECT_EQ(config.GetProxyCount(), 2u);
    EXPECT_EQ(config.GetProxy(target), qvstd::optional<std::string>("http://p1.example:8080"));
    const CJsonObject saved = Saved();
    EXPECT_EQ(saved.at("currentIdx").as_int32(), 0);
    // The minimum date stands for "no failure so far".
    EXPECT_EQ(CUtcDateTime::FromRoundTripString(saved.at("lastFailTime").as_string()), CUtcDateTime::MinValue());
    // The list hash is the upper-case SHA-256 of the list's exact text.
    auto digest = crypto::HashAlgorithm::Create(crypto::SHA256);
    digest->Update(reinterpret_cast<const unsigned char*>(kTwoProxies), std::strlen(kTwoProxies));
    std::string hex;
    // Two hex digits and the terminating NUL.
    char pair[3];
    for (unsigned char b : digest->Finalize()) {
        // The width keeps the leading zero: byte 10 gives "0A", so the text always has two digits
        // a byte.
        std::snprintf(pair, sizeof pair, "%02X", b);
        hex += pair;
    }
    EXPECT_EQ(saved.at("listHash").as_string(), hex);
}

TEST_F(ProxyConfigTest, FailuresRotateThroughTheListThenDirectThenBack) {
    env->values["PROXYLIST"] = kTwoProxies;
    CProxyConfig config(env);
    ASSERT_EQ(config.GetProxy(target), qvstd::optional<std::string>("http://p1.example:8080"));
    config.ReportBadState("http://p2.example:3128");  // not the current one: ignored
    EXPECT_EQ(config.GetProxy(target), qvstd::optional<std::string>("http://p1.example:8080"));
    config.ReportBadState("http://p1.example:8080");
    // Ten minutes stay well inside the hour after which the rotation starts over, so the second
    // proxy here comes from the failure report alone.
    env->now += 10 * kMinute;
    EXPECT_EQ(config.GetProxy(target), qvstd::optional<std::string>("http://p2.example:3128"));
    // Another instance (another attempt, another process) continues where this one stopped.
    EXPECT_EQ(CProxyConfig(env).GetProxy(target), qvstd::optional<std::string>("http://p2.example:3128"));
    config.ReportBadState("http://p2.example:3128");
    // Past the end of the list comes the direct connection, a present but empty value saved as
    // index -1. The index thus runs 0, 1, -1 and back to 0.
    EXPECT_EQ(config.GetProxy(target), qvstd::optional<std::string>(""));
    EXPECT_EQ(Saved().at("currentIdx").as_int32(), -1);
    // The empty string names the direct connection, which is the current choice here, so the
    // report counts and moves on to the first proxy.
    config.ReportBadState("");
    EXPECT_EQ(config.GetProxy(target), qvstd::optional<std::string>("http://p1.example:8080"));
}

TEST_F(ProxyConfigTest, AnHourAfterTheLastFailureTheFirstProxyIsTriedAgain) {
    env->values["PROXYLIST"] = kTwoProxies;
    CProxyConfig(env).GetProxy(target);
    CProxyConfig failing(env);
    failing.GetProxy(target);
    failing.ReportBadState("http://p1.example:8080");
    // At 59 minutes the saved second proxy still holds; two more make 61, past the hour, and index
    // 0 is chosen and saved again.
    env->now += 59 * kMinute;
    EXPECT_EQ(CProxyConfig(env).GetProxy(target), qvstd::optional<std::string>("http://p2.example:3128"));
    env->now += 2 * kMinute;
    EXPECT_EQ(CProxyConfig(env).GetProxy(target), qvstd::optional<std::string>("http://p1.example:8080"));
    EXPECT_EQ(Saved().at("currentIdx").as_int32(), 0);
}

TEST_F(ProxyConfigTest, StateSavedForAnotherListIsIgnored) {
    env->values["PROXYLIST"] = kTwoProxies;
    {
        CProxyConfig config(env);
        config.GetProxy(target);
        config.ReportBadState("http://p1.example:8080");
    }
    // Proves that index 1 was saved; otherwise the last check would pass even if no state had ever
    // been stored.
    ASSERT_EQ(CProxyConfig(env).GetProxy(target), qvstd::optional<std::string>("http://p2.example:3128"));
    // The same list with one more blank is another list.
    env->values["PROXYLIST"] = std::string(kTwoProxies) + " ";
    EXPECT_EQ(CProxyConfig(env).GetProxy(target), qvstd::optional<std::string>("http://p1.example:8080"));
}

// An entry with a leading dot matches as an ending, so ".c.d" covers "a.c.d" but not "c.d" itself.
// Without the dot the whole host must be equal, and "*" covers any host. The asked host is lowered
// before the comparison but the entry is not, which is why "A.C.D" matches ".c.d" and "B1" misses
// "b1".
TEST_F(ProxyConfigTest, Exclusions) {
    struct Case {
        const char* exclusions;
        const char* host;
        bool excluded;
    } cases[] = {
        {R"([".c.d","b1"])", "A.C.D", true},        {R"([".c.d","b1"])", "b1", true},
        {R"([".c.d","b1"])", "c.d", false},         {R"([".c.d","b1"])", "b1.c", false},
        {R"([".c.d","b1"])", "xb1", false},         {R"(["B1"])", "b1", false},  // stored capitals never match
        {R"(["x","*"])", "anything.example", true},
    };
    for (const Case& c : cases) {
        env->values["PROXYLIST"] =
            std::string(R"({"proxy":[{"url":"http://p1.example"}],"noproxy":)") + c.exclusions + "}";
        CProxyConfig config(env);
        EXPECT_EQ(config.IsHostExcluded(c.host), c.excluded) << c.exclusions << " " << c.host;
        // The same rule seen through GetProxy: an excluded host gets no value at all, not the
        // empty string of a direct turn.
        EXPECT_EQ(config.GetProxy(CUrl(std::string("https://") + c.host + "/x")).has_value(), !c.excluded) << c.host;
    }
}

TEST_F(ProxyConfigTest, UnreadableConfigurationMeansNoProxy) {
    // In turn: "proxy" is an object instead of an array, a URL is a number, "noproxy" is missing,
    // and the text is no JSON.
    for (const char* list : {R"({"proxy":{"url":"http://p1"},"noproxy":[]})", R"({"proxy":[{"url":5}],"noproxy":[]})",
                             R"({"proxy":[{"url":"http://p1"}]})", "not json"}) {
        env->values["PROXYLIST"] = list;
        // Removes any saved state, so that the list alone decides the outcome.
        env->values.erase("PROXYSETTING");
        CProxyConfig config(env);
        EXPECT_EQ(config.GetProxyCount(), 0u) << list;
        EXPECT_FALSE(config.GetProxy(target).has_value()) << list;
    }
    // A state whose date does not read drops the list as well.
    env->values["PROXYLIST"] = kTwoProxies;
    CJsonObject state;
    state.Add("currentIdx", 1);
    state.Add("lastFailTime", "yesterday");
    // GetProxy is called here for its side effect of saving a state, whose hash is then copied.
    // With a matching hash the state is not passed over as another list's, and only its date is at
    // fault.
    state.Add("listHash", CJsonObject(CProxyConfig(env).GetProxy(target) ? env->values.at("PROXYSETTING") : "{}")
                              .at("listHash")
                              .as_string());
    env->values["PROXYSETTING"] = state.Serialize();
    EXPECT_FALSE(CProxyConfig(env).GetProxy(target).has_value());
}

TEST_F(ProxyConfigTest, SafeUrlKeepsSchemeHostAndPort) {
    // User info, path, query and fragment all go; a port appears only where the URL spells one
    // out, as the second case shows.
    EXPECT_EQ(CProxyConfig::MakeSafeUrl(CUrl("http://proxy.example:8080/path/x?token=secret#f")),
              "http://proxy.example:8080");
    EXPECT_EQ(CProxyConfig::MakeSafeUrl(CUrl("https://proxy.example/path?token=secret")), "https://proxy.example");
    EXPECT_EQ(CProxyConfig::MakeSafeUrl(CUrl("http://user:pw@proxy.example:3128/")), "http://proxy.example:3128");
}

// Over a configuration store the list is read from it and the state written to it, the other store untouched.
TEST_F(ProxyConfigTest, OverAStoreTheListAndTheStateStayInIt) {
    bxtest::MemoryConfigurationStore store;
    store.High().SetValue("PROXYLIST", kTwoProxies);
    CProxyConfig config(store.High());
    EXPECT_EQ(config.GetProxyCount(), 2u);
    EXPECT_EQ(config.GetProxy(target), qvstd::optional<std::string>("http://p1.example:8080"));
    config.ReportBadState("http://p1.example:8080");
    EXPECT_EQ(CJsonObject(store.High().GetValue("PROXYSETTING")).at("currentIdx").as_int32(), 1);
    // Neither the read of the list nor the two saves may touch the low-integrity side.
    EXPECT_TRUE(store.Values(CConfigurationStore::kLowIntegrity).empty());
    EXPECT_EQ(CProxyConfig(store.High()).GetProxy(target), qvstd::optional<std::string>("http://p2.example:3128"));
}
