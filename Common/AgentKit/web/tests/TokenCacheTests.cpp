// The token cache's rules at fixed times: when a cached token serves, when a failure defers, how the
// retry delay grows. The client against the console is in TokenClientTests.cpp.
#include <gtest/gtest.h>

#include "Common/AgentKit/web/JwtClient.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/MemoryConfigurationStore.h"

namespace ak::web {
namespace {

using namespace tokencache;

// Checks the cache's rules at one fixed time, so that each bound can be hit to the second without
// waiting. Most tests put one entry's JSON under the name "u|s" and compare what Decide or
// FailureRecord makes of it at kNow. Times in entries are written by At as offsets from kNow, so a
// table row reads as seconds before or after the decision. The last test goes through CJwtClient
// with in-memory stores and so has to build its entries around the real clock.
const pk::CUtcDateTime kNow = pk::CUtcDateTime::FromRoundTripString("2026-05-01T12:00:00.0000000Z");

// The time that many seconds from kNow, negative for the past, in the text form the cache stores:
// At(-1) is one second before noon. Expected times are compared as text, so this must format
// exactly as the code under test does.
std::string At(int64_t seconds) {
    return (kNow + pk::CUtcDateTime::Ticks(seconds * pk::CUtcDateTime::TicksPerSecond)).ToDotNetRoundTripString();
}

// The entry is pasted in as JSON text and the name is not escaped. An entry that is broken JSON
// would therefore throw here, before the rule under test is reached; damaged entries in the tables
// are valid JSON with wrong values.
pk::CJsonObject Cache(const std::string& name, const std::string& entry) {
    return pk::CJsonObject("{\"" + name + "\":" + entry + "}");
}

TEST(TokenCache, EntryNames) {
    EXPECT_EQ(EntryName("https://c/sts/token", "agent_support"), "https://c/sts/token|agent_support");
    // An empty scope keeps the separator, so it has a name of its own.
    EXPECT_EQ(EntryName("https://c/sts/token", ""), "https://c/sts/token|");
}

// The first three rows bracket the expiry: a token whose expire_at equals now still serves, one
// second later it is requested again. Entries with a missing or unreadable part lead to a request,
// so a damaged entry cannot block the client.
TEST(TokenCache, Decisions) {
    struct Case {
        std::string entry;
        Outcome outcome;
        // Empty for Request and Defer, which must hand out no token.
        std::string token;
    } cases[] = {
        {R"({"expire_at":")" + At(1) + R"(","response":{"access_token":"tok"}})", Outcome::UseCached, "tok"},
        {R"({"expire_at":")" + At(0) + R"(","response":{"access_token":"tok"}})", Outcome::UseCached, "tok"},
        {R"({"expire_at":")" + At(-1) + R"(","response":{"access_token":"tok"}})", Outcome::Request, ""},
        {R"({"expire_at":")" + At(60) + R"(","response":{}})", Outcome::Request, ""},
        {R"({"expire_at":")" + At(60) + R"("})", Outcome::Request, ""},
        {R"({"response":{"access_token":"tok"}})", Outcome::Request, ""},
        {R"({"expire_at":"yesterday","response":{"access_token":"tok"}})", Outcome::Request, ""},
        {R"({"expire_at":")" + At(60) + R"(","response":{"access_token":7}})", Outcome::Request, ""},
        // failure records: deferred until failed_since + retry_delay has passed (the deadline itself defers)
        {R"({"failed_since":")" + At(-10) + R"(","retry_delay":16})", Outcome::Defer, ""},
        {R"({"failed_since":")" + At(-16) + R"(","retry_delay":16})", Outcome::Defer, ""},
        {R"({"failed_since":")" + At(-17) + R"(","retry_delay":16})", Outcome::Request, ""},
        {R"({"failed_since":")" + At(0) + R"("})", Outcome::Defer, ""},  // 1 s when the delay is missing
        {R"({"failed_since":")" + At(-2) + R"("})", Outcome::Request, ""},
        {R"({"failed_since":"bad","retry_delay":16})", Outcome::Request, ""},
        {R"({"failed_since":")" + At(-1) + R"(","retry_delay":"16"})", Outcome::Request, ""},
        // a failure record wins over a token beside it
        {R"({"failed_since":")" + At(0) + R"(","retry_delay":5,"expire_at":")" + At(60) +
             R"(","response":{"access_token":"tok"}})",
         Outcome::Defer, ""},
    };
    for (const auto& c : cases) {
        const auto decision = Decide(Cache("u|s", c.entry), "u|s", kNow);
        EXPECT_EQ(decision.outcome, c.outcome) << c.entry;
        EXPECT_EQ(decision.token, c.token) << c.entry;
    }
    // The first row's entry would serve its own name; under another scope it must not be found.
    EXPECT_EQ(Decide(Cache("u|s", cases[0].entry), "u|other", kNow).outcome, Outcome::Request);
}

TEST(TokenCache, TokenEntryExpiresBeforeTheToken) {
    const auto entry = TokenEntry(pk::CJsonObject(R"({"access_token":"t","expires_in":3600,"x":[1]})"), kNow);
    // 3600 s of life less the margin of 300 s gives 3300.
    EXPECT_EQ(entry.at("expire_at").as_string(), At(3300));
    // The whole answer is kept, members the client has no use for included.
    EXPECT_EQ(entry.at("response").as_object().Serialize(), R"({"access_token":"t","expires_in":3600,"x":[1]})");
    // A missing expires_in counts as 0, so the entry is already 300 s past its expiry and Decide
    // will ask again.
    EXPECT_EQ(TokenEntry(pk::CJsonObject(R"({"access_token":"t"})"), kNow).at("expire_at").as_string(), At(-300));
    EXPECT_EQ(TokenEntry(pk::CJsonObject(R"({"access_token":"t","expires_in":300})"), kNow).at("expire_at").as_string(),
              At(0));
    // A lifetime of the wrong type fails as JSON and is not treated as missing.
    EXPECT_THROW(TokenEntry(pk::CJsonObject(R"({"access_token":"t","expires_in":"60"})"), kNow), pk::CJsonException);
}

TEST(TokenCache, RetryDelayDoublesFromTheFirstFailureUpToAnHour) {
    // The series t0 + 1, 2, 4, ... 2048, then 3600 s: each failure after the deadline doubles the delay.
    pk::CJsonObject cache;
    const std::string name = "u|s";
    // The cache is still empty here, so this is the first failure: it sets failed_since to now and
    // the delay to 1 s.
    cache.Add(name, FailureRecord(cache, name, 0, kNow));
    EXPECT_EQ(cache.at(name).at("failed_since").as_string(), At(0));
    int32_t expected = 1;
    // Step n expects 2 to the power n: step 11 sees 2048, and step 12 sees 3600 because 4096 is
    // capped.
    for (int step = 0; step < 13; ++step) {
        EXPECT_EQ(cache.at(name).at("retry_delay").as_int32(), expected);
        // Counted from kNow, where failed_since stays, to one second past the deadline: with a
        // delay of 4 the next failure comes at kNow + 5. Before the deadline the delay would be
        // kept, not doubled.
        const auto later = kNow + pk::CUtcDateTime::Ticks((int64_t(expected) + 1) * pk::CUtcDateTime::TicksPerSecond);
        cache.Add(name, FailureRecord(cache, name, 0, later));
        expected = std::min(expected * 2, 3600);
    }
    EXPECT_EQ(cache.at(name).at("retry_delay").as_int32(), 3600);
    EXPECT_EQ(cache.at(name).at("failed_since").as_string(), At(0));  // never moves within a series
}

// The rows show which rule wins. A positive Retry-After sets the delay; otherwise a delay that has
// run out is doubled and one still running is kept, and the result stays within 1 to 3600 s. A
// failed_since that is text is carried over even when it is no date.
TEST(TokenCache, FailureRecords) {
    struct Case {
        std::string entry;  // "" for none
        int32_t retryAfter;
        std::string failedSince;
        int32_t delay;
    } cases[] = {
        {"", 0, At(0), 1},
        {"", 120, At(0), 120},
        {"", 7200, At(0), 3600},
        {R"({"failed_since":")" + At(-60) + R"(","retry_delay":120})", 0, At(-60), 120},  // deadline not passed
        {R"({"failed_since":")" + At(-121) + R"(","retry_delay":120})", 0, At(-121), 240},
        {R"({"failed_since":")" + At(-3000) + R"(","retry_delay":2048})", 0, At(-3000), 3600},  // 4096 capped
        {R"({"failed_since":")" + At(-60) + R"(","retry_delay":30})", 90, At(-60), 90},  // Retry-After replaces it
        {R"({"failed_since":")" + At(-60) + R"(","retry_delay":30})", -5, At(-60), 60},  // past date: doubling
        {R"({"failed_since":"garbage","retry_delay":30})", 0, "garbage", 1},             // logged, 1 s
        {R"({"failed_since":")" + At(-5) + R"("})", 0, At(-5), 1},
        {R"({"expire_at":")" + At(60) + R"(","response":{"access_token":"t"}})", 0, At(0), 1},  // token replaced
        {R"({"failed_since":7,"retry_delay":"x"})", 0, At(0), 1},  // wrong types are ignored
        {R"({"failed_since":")" + At(-4000) + R"(","retry_delay":2147483647})", 0, At(-4000), 3600},
        // a damaged delay below 1 s would double to itself (or further below) and never defer again
        {R"({"failed_since":")" + At(-60) + R"(","retry_delay":0})", 0, At(-60), 1},
        {R"({"failed_since":")" + At(-60) + R"(","retry_delay":-2147483648})", 0, At(-60), 1},
    };
    for (const auto& c : cases) {
        // No entry means a cache without the name, not a name with empty text, which would not
        // parse.
        const auto cache = c.entry.empty() ? pk::CJsonObject() : Cache("u|s", c.entry);
        const auto record = FailureRecord(cache, "u|s", c.retryAfter, kNow);
        // Exactly failed_since and retry_delay: when a failure follows a cached token, expire_at
        // and response must not stay in the record.
        EXPECT_EQ(record.Size(), 2u) << c.entry;
        EXPECT_EQ(record.at("failed_since").as_string(), c.failedSince) << c.entry;
        EXPECT_EQ(record.at("retry_delay").as_int32(), c.delay) << c.entry << " / " << c.retryAfter;
    }
}

TEST(TokenCache, DamagedCacheTextReadsAsEmpty) {
    for (const char* text : {"", "not json", "[1,2]", "\"text\"", "{\"a\":", "{\"a\":1}x"})
        EXPECT_EQ(Parse(text).Size(), 0u) << text;
    // Parse judges the outer object alone. An entry with unreadable contents is kept and left to
    // Decide.
    EXPECT_EQ(Parse(R"({"a":{"failed_since":"x"}})").Size(), 1u);
}

// The client keeps its cache in the store it is given: a token cached there serves without a request, a
// failure recorded there defers, and clearing empties that store's cache only.
TEST(TokenCache, TheClientUsesTheStoreItIsGiven) {
    bxtest::MemoryConfigurationStore store, other;
    const pk::CUrl url("https://console.example/sts/token");
    // RequestToken takes no time argument, so the entries must fit the real clock; an hour's
    // distance keeps a slow run from reaching either bound.
    const pk::CUtcDateTime now = pk::CUtcDateTime::Now();
    const std::string later =
        (now + pk::CUtcDateTime::Ticks(3600 * pk::CUtcDateTime::TicksPerSecond)).ToDotNetRoundTripString();
    // One cache value with two entries, a token under the scope "served" and a running delay under
    // "deferred".
    const std::string cached = "{\"" + EntryName(url.ToString(), "served") + R"(":{"expire_at":")" + later +
                               R"(","response":{"access_token":"from-the-store"}},")" +
                               EntryName(url.ToString(), "deferred") + R"(":{"failed_since":")" +
                               now.ToDotNetRoundTripString() + R"(","retry_delay":3600}})";
    store.High().SetValue(CJwtClient::s_cacheKey, cached);
    other.High().SetValue(CJwtClient::s_cacheKey, "{}");

    EXPECT_EQ(CJwtClient::RequestToken(url, "served", store.High()), "from-the-store");
    // The delay is checked before anything is sent, so this throws without needing a console at
    // that address.
    EXPECT_THROW(CJwtClient::RequestToken(url, "deferred", store.High()), pk::CInvalidOperationException);
    EXPECT_FALSE(store.Low().ValueExists(CJwtClient::s_cacheKey));

    CJwtClient::ClearTokenCache(other.High());
    EXPECT_FALSE(other.High().ValueExists(CJwtClient::s_cacheKey));
    // The text is still the one written above, so neither the two requests nor clearing the other
    // store changed it.
    EXPECT_EQ(store.High().GetValue(CJwtClient::s_cacheKey), cached);
    CJwtClient::ClearTokenCache(store.High());
    EXPECT_FALSE(store.High().ValueExists(CJwtClient::s_cacheKey));
}

}  // namespace
}  // namespace ak::web
