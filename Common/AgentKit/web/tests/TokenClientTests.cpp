// The agent credential and the token client against the local console, through the REST service and the
// secure store double of a test bundle.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "Common/AgentKit/credentials/AgentCredential.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "tests/support/AgentBundle.h"

namespace agenttest {
namespace {

using nlohmann::json;

// Drives a client program by commands and checks a token request from three sides: the lines the
// client prints, the requests the local console recorded, and the cache value left in the secure
// store. The fixture starts a console and provisions an agent for each test. Tests then queue
// answers at the console to force failures, or write cache entries straight into the store.
// Failure times are seeded in the past, so a retry delay can run out without sleeping. A request
// count beside a result tells a cached or deferred outcome from one that went to the service.
std::string Seconds(int64_t fromNow) {
    return (pk::CUtcDateTime::Now() + pk::CUtcDateTime::Ticks(fromNow * pk::CUtcDateTime::TicksPerSecond))
        .ToDotNetRoundTripString();
}

// The client id's fields: "qv.site://<host>/agent/<agent id>?createTime=<time>&owningConsole=<console id as 32
// upper-case hexadecimal digits>"; nothing when it has another form.
struct ClientId {
    // The host is checked by ParseClientId but not kept.
    std::string agent, createTime, console;
};

// Works from left to right, each search starting at the part found before it, so the parts must
// come in this order.
std::optional<ClientId> ParseClientId(const std::string& text) {
    const std::string scheme = "qv.site://";
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. The same idiom is used on the client's lines below.
    if (text.rfind(scheme, 0) != 0) return std::nullopt;
    const size_t hostEnd = text.find("/agent/", scheme.size());
    if (hostEnd == std::string::npos) return std::nullopt;
    const std::string host = text.substr(scheme.size(), hostEnd - scheme.size());
    // A colon is not in the set, so a host with a port is refused.
    if (host.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)
        return std::nullopt;
    const size_t query = text.find('?', hostEnd);
    const std::string timeKey = "?createTime=", consoleKey = "&owningConsole=";
    // The comparison starts at the question mark itself, so createTime must be the first
    // parameter.
    if (query == std::string::npos || text.compare(query, timeKey.size(), timeKey) != 0) return std::nullopt;
    const size_t timeEnd = text.find('&', query);
    if (timeEnd == std::string::npos || text.compare(timeEnd, consoleKey.size(), consoleKey) != 0) return std::nullopt;
    ClientId id;
    // 7 is the length of "/agent/".
    id.agent = text.substr(hostEnd + 7, query - hostEnd - 7);
    id.createTime = text.substr(query + timeKey.size(), timeEnd - query - timeKey.size());
    id.console = text.substr(timeEnd + consoleKey.size());
    // The console id runs to the end of the text, so a further parameter would break the length of
    // 32 and be refused.
    if (id.console.size() != 32 || id.console.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        return std::nullopt;
    return id;
}

// Whole seconds, cut towards zero and negative for a time in the past: half a second ago gives 0.
int64_t SecondsFromNow(const std::string& text) {
    return (pk::CUtcDateTime::FromRoundTripString(text) - pk::CUtcDateTime::Now()).count() /
           pk::CUtcDateTime::TicksPerSecond;
}

class TokenClientTest : public AgentBundleTest {
protected:
    TokenClientTest() : AgentBundleTest(TOKEN_TEST_CLIENT) {}
    // Each test has its own console and agent, so its request count starts at 0 and its cache is
    // absent.
    void SetUp() override {
        AgentBundleTest::SetUp();
        StartConsole();
        ProvisionAgent();
    }

    // What the console recorded, oldest first, with the status it answered.
    json Requests() { return json::parse(Control("GET", "/requests")); }
    size_t RequestCount() { return Requests().size(); }
    // Sets the answer for one coming token request. Once the queued answers are used up, the
    // console answers by itself again.
    void Queue(int status, const std::string& body, const json& headers = json::object()) {
        Control("POST", "/queue",
                json{{"path", "/sts/token"}, {"status", status}, {"body", body}, {"headers", headers}}.dump());
    }
    // Everything the client printed, log lines included; for tests that look at the log as well as
    // the result.
    std::vector<std::string> Token(const std::string& scope = "agent_support") {
        return Run("token\t" + m_tokenUrl + "\t" + scope);
    }
    // The first line that is not a log line, or empty text when there is none.
    std::string TokenResult(const std::string& scope = "agent_support") {
        for (const auto& line : Token(scope))
            if (line.rfind("LOG ", 0) != 0) return line;
        return {};
    }
    // Null when the store has no value, which is different from an empty cache object. Tests use
    // this to show that nothing was written.
    json Cache() {
        const std::string value = Result("gethigh\tQV_Jwt_Cache");
        if (value == "NONE") return json();
        EXPECT_EQ(value.rfind("VALUE ", 0), 0u) << value;
        std::string text;  // the client shows bytes below 0x20 and "\\" as \xNN
        // Starts behind the six characters of "VALUE ".
        for (size_t i = 6; i < value.size(); ++i) {
            // An escape takes four characters: \x0a becomes one line feed, i moves on by 3 and the
            // loop's own step passes the last digit.
            if (value[i] == '\\' && i + 3 < value.size() && value[i + 1] == 'x') {
                text += static_cast<char>(std::stoi(value.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else {
                text += value[i];
            }
        }
        return json::parse(text);
    }
    // Null when the cache or the name is missing. The name is looked up with contains first
    // because operator[] on a const json must not be given a missing key.
    json Entry(const std::string& scope = "agent_support") {
        const json cache = Cache();
        const std::string name = m_tokenUrl + "|" + scope;
        return cache.is_object() && cache.contains(name) ? cache[name] : json();
    }
    // Replaces the whole cache value, so entries of other scopes are gone afterwards. The dump is
    // a single line without raw tabs, which keeps it one argument of the command.
    void Seed(const std::string& scope, const json& entry) {
        Run("sethigh\tQV_Jwt_Cache\t" + json{{m_tokenUrl + "|" + scope, entry}}.dump());
    }
    std::string Deferred() const {
        return "THROW InvalidOperation Error obtaining token from '" + m_tokenUrl +
               "': request deferred, retry delay period has not yet expired";
    }
};

TEST_F(TokenClientTest, RequestFormVerifiedByTheConsoleAndCachedAcrossRestarts) {
    // The full output is kept because its log lines are searched for secrets at the end.
    const auto lines = Token();
    std::string answer;
    for (const auto& line : lines)
        if (line.rfind("LOG ", 0) != 0) answer = line;
    ASSERT_EQ(answer.rfind("TOKEN ", 0), 0u) << answer;
    const std::string token = answer.substr(6);
    ASSERT_FALSE(token.empty());

    const json requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    const json& request = requests[0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/sts/token");
    EXPECT_EQ(request["status"], 200);  // the console verified the signature with the agent's key
    EXPECT_EQ(request["body"], "grant_type=client_credentials&scope=agent_support");
    std::map<std::string, std::string> headers;
    for (const auto& header : request["headers"]) headers[header[0]] = header[1];
    EXPECT_EQ(headers["Content-Type"], "application/x-www-form-urlencoded; charset=utf-8");

    // Basic value: Base64 of UrlEncode(client id) ":" UrlEncode(Base64 signature).
    const std::string authorization = headers["Authorization"];
    ASSERT_EQ(authorization.rfind("Basic ", 0), 0u);
    // The strict decoder gives no value for malformed Base64, so the check that follows also tests
    // the encoding.
    const auto pairBytes = pk::CConvert::FromBase64StringStrict(authorization.substr(6));
    ASSERT_TRUE(pairBytes);
    const std::string pair(pairBytes->begin(), pairBytes->end());
    // The colons of the client id are percent-encoded, so the first plain colon is the separator.
    const size_t colon = pair.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(pair.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%:"),
              std::string::npos);  // both halves fully encoded
    const std::string clientId = pk::CUrl::UrlDecode(pair.substr(0, colon));
    const std::string secret = pk::CUrl::UrlDecode(pair.substr(colon + 1));
    // Decoding and encoding again must give the same text, so the client's escapes have the form
    // CUrl writes.
    EXPECT_EQ(pk::CUrl::UrlEncode(clientId), pair.substr(0, colon));
    const auto signature = pk::CConvert::FromBase64StringStrict(secret);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 256u);  // RSA-2048

    const auto fields = ParseClientId(clientId);
    ASSERT_TRUE(fields) << clientId;
    EXPECT_EQ(fields->agent, m_agentId);
    const std::string createTime = fields->createTime;
    // Reading and writing the time again must not change it, which shows it is in round-trip form.
    EXPECT_EQ(pk::CUtcDateTime::FromRoundTripString(createTime).ToDotNetRoundTripString(), createTime);
    // 19 characters for date and time, the point, seven digits and the "Z" make 28.
    EXPECT_EQ(createTime.size(), 28u);  // seven fraction digits and "Z"
    EXPECT_LE(std::abs(SecondsFromNow(createTime)), 60);
    std::string consoleN = m_consoleId;
    // Brings the console's id into the client id's form, without hyphens and in upper case.
    consoleN.erase(std::remove(consoleN.begin(), consoleN.end(), '-'), consoleN.end());
    std::transform(consoleN.begin(), consoleN.end(), consoleN.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    EXPECT_EQ(fields->console, consoleN);

    // The cache: the whole answer and an expiry 300 s before the token's.
    const json entry = Entry();
    EXPECT_EQ(entry["response"]["access_token"], token);
    EXPECT_EQ(entry["response"]["expires_in"], 3600);
    // 3600 less the margin of 300; the tolerance covers the time the test itself takes.
    EXPECT_NEAR(SecondsFromNow(entry["expire_at"]), 3300, 60);

    EXPECT_EQ(TokenResult(), answer);  // within its life: nothing sent
    RestartClient();
    EXPECT_EQ(TokenResult(), answer);  // the cache outlives the client
    // Three calls, one of them after a restart, and still one request.
    EXPECT_EQ(RequestCount(), 1u);

    // Nothing secret in the client's log lines nor in the console's log.
    const std::string consoleLog = [&] {
        std::ifstream in(m_consoleState / "console.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    // Shows first that the log was read and covers this request; the searches below would pass on
    // an empty text too.
    EXPECT_NE(consoleLog.find("POST /sts/token 200"), std::string::npos) << consoleLog;
    for (const std::string& secretText : {token, authorization.substr(6), secret}) {
        EXPECT_EQ(consoleLog.find(secretText), std::string::npos);
        for (const auto& line : LogLines(lines)) EXPECT_EQ(line.find(secretText), std::string::npos) << line;
    }
}

TEST_F(TokenClientTest, ScopesMakeTheirOwnEntries) {
    ASSERT_EQ(TokenResult("").rfind("TOKEN ", 0), 0u);
    ASSERT_EQ(TokenResult("other scope&x").rfind("TOKEN ", 0), 0u);
    const json requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    // An empty scope is left out of the form altogether.
    EXPECT_EQ(requests[0]["body"], "grant_type=client_credentials");
    // The scope is escaped for the form, the space as %20 and the ampersand as %26, while the
    // cache name below keeps it as given.
    EXPECT_EQ(requests[1]["body"], "grant_type=client_credentials&scope=other%20scope%26x");
    const json cache = Cache();
    EXPECT_TRUE(cache.contains(m_tokenUrl + "|"));
    EXPECT_TRUE(cache.contains(m_tokenUrl + "|other scope&x"));
}

TEST_F(TokenClientTest, ShortLivedTokensAreNotServedFromTheCache) {
    // 300 s less the margin of 300 leaves nothing: the entry expires as it is received, so the
    // second call has to ask again.
    Control("POST", "/settings", R"({"expiresIn":300})");
    ASSERT_EQ(TokenResult().rfind("TOKEN ", 0), 0u);
    ASSERT_EQ(TokenResult().rfind("TOKEN ", 0), 0u);
    EXPECT_EQ(RequestCount(), 2u);
    Queue(200, R"({"access_token":"no-expiry"})");
    EXPECT_EQ(TokenResult(), "TOKEN no-expiry");
    // Without expires_in the expiry is 300 s before the answer. The distance only grows while the
    // test runs, so a bound on one side is enough.
    EXPECT_LE(SecondsFromNow(Entry()["expire_at"]), -290);
}

TEST_F(TokenClientTest, RefusedAgentDefersTheNextRequestForASecond) {
    // The console now holds another key for this agent: the signature no longer verifies.
    std::ifstream in(m_consoleState / "console.pem");
    const std::string otherCertificate((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Registers the console's own certificate under the agent's id.
    Control("POST", "/agents", json{{"agentId", m_agentId}, {"certificate", otherCertificate}}.dump());
    const auto lines = Token();
    const auto logs = LogLines(lines);
    std::string result;
    for (const auto& line : lines)
        if (line.rfind("LOG ", 0) != 0) result = line;
    EXPECT_EQ(result.rfind("THROW Unauthorized", 0), 0u) << result;
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs.back().find("Error obtaining token from '" + m_tokenUrl + "': "), std::string::npos) << logs.back();
    const json record = Entry();
    EXPECT_EQ(record["retry_delay"], 1);
    EXPECT_LE(std::abs(SecondsFromNow(record["failed_since"])), 60);
    EXPECT_EQ(Requests().back()["status"], 401);

    // Within the delay nothing is sent and nothing changes. The record's own second can pass before the next
    // process has started on a loaded machine, so the same failure is given a minute here (the exact bounds are
    // TokenCache.Decisions').
    Seed("agent_support", {{"failed_since", record["failed_since"]}, {"retry_delay", 60}});
    const json deferring = Entry();
    EXPECT_EQ(TokenResult(), Deferred());
    EXPECT_EQ(RequestCount(), 1u);
    // A deferred call must not count as a failure: it neither moves failed_since nor lengthens the
    // delay.
    EXPECT_EQ(Entry(), deferring);

    // Once failed_since + 1 s has passed a request goes out; success ends the series.
    Control("POST", "/agents", json{{"agentId", m_agentId}, {"certificate", m_agentCertificate}}.dump());
    // With a delay of 1 s and a failure 2 s ago, the deadline passed a second ago.
    Seed("agent_support", {{"failed_since", Seconds(-2)}, {"retry_delay", 1}});
    EXPECT_EQ(TokenResult().rfind("TOKEN ", 0), 0u);
    EXPECT_EQ(RequestCount(), 2u);
    EXPECT_TRUE(Entry().contains("expire_at"));
    // The token entry replaces the failure record as a whole, so the next failure starts again at
    // 1 s.
    EXPECT_FALSE(Entry().contains("failed_since"));
}

TEST_F(TokenClientTest, RetryDelayDoublesFromTheFirstFailureUpToAnHour) {
    const std::string firstFailure = Seconds(-5000);
    struct Step {
        int stored, expected;
    } steps[] = {{1, 2}, {2, 4}, {1024, 2048}, {2048, 3600}, {3600, 3600}};
    for (const auto& step : steps) {
        // failed_since + stored lies in the past: the request goes out and fails.
        Seed("agent_support", {{"failed_since", Seconds(-step.stored - 1)}, {"retry_delay", step.stored}});
        Queue(500, "");
        EXPECT_EQ(TokenResult().rfind("THROW Rest", 0), 0u);
        EXPECT_EQ(Entry()["retry_delay"], step.expected) << step.stored;
    }
    // Counted from the first failure: it never moves.
    Seed("agent_support", {{"failed_since", firstFailure}, {"retry_delay", 2048}});
    Queue(503, "");
    EXPECT_EQ(TokenResult().rfind("THROW Rest", 0), 0u);
    // Compared as text, so the record must carry the stored time over unchanged.
    EXPECT_EQ(Entry()["failed_since"], firstFailure);
    EXPECT_EQ(Entry()["retry_delay"], 3600);
    // Five steps and the 503.
    EXPECT_EQ(RequestCount(), 6u);

    // A record without retry_delay defers for 1 s after failed_since: one recorded 30 s ahead still defers, however
    // slowly the next process starts (the exact bound is TokenCache.Decisions').
    Seed("agent_support", {{"failed_since", Seconds(30)}});
    EXPECT_EQ(TokenResult(), Deferred());
    // Clearing the cache ends the series at once.
    Seed("agent_support", {{"failed_since", Seconds(0)}, {"retry_delay", 3600}});
    EXPECT_EQ(TokenResult(), Deferred());
    Run("clear");
    EXPECT_EQ(Result("gethigh\tQV_Jwt_Cache"), "NONE");
    EXPECT_EQ(TokenResult().rfind("TOKEN ", 0), 0u);
    // One more than before: the two deferred calls sent nothing, and the call after clearing did.
    EXPECT_EQ(RequestCount(), 7u);
}

TEST_F(TokenClientTest, TooManyRequestsHonoursRetryAfterUpToAnHour) {
    Queue(429, "", {{"Retry-After", "120"}});
    EXPECT_EQ(TokenResult(), "THROW TooMany 120 Too Many Requests");
    EXPECT_EQ(Entry()["retry_delay"], 120);
    // No seeding is needed here, since 120 s outlast the start of the next client process.
    EXPECT_EQ(TokenResult(), Deferred());

    // Without clearing, the delay of 120 s would defer the next call and the queued answer would
    // not be fetched.
    Run("clear");
    Queue(429, "", {{"Retry-After", "7200"}});
    // The exception reports the service's own 7200 s; the cap applies to the recorded delay alone.
    EXPECT_EQ(TokenResult().rfind("THROW TooMany 7200", 0), 0u);
    EXPECT_EQ(Entry()["retry_delay"], 3600);

    // A Retry-After date in the past gives 0 seconds: the doubling rule applies.
    Seed("agent_support", {{"failed_since", Seconds(-100)}, {"retry_delay", 30}});
    Queue(429, "", {{"Retry-After", "Mon, 01 Jan 2001 00:00:00 GMT"}});
    EXPECT_EQ(TokenResult().rfind("THROW TooMany", 0), 0u);
    // The old delay of 30 s ran out 70 s ago, so it is doubled to 60.
    EXPECT_EQ(Entry()["retry_delay"], 60);
}

TEST_F(TokenClientTest, AnswersWithoutATokenCacheNothing) {
    Queue(200, R"({"token_type":"Bearer","expires_in":3600})");
    // A missing token is no error: the caller gets empty text, and nothing is cached although
    // expires_in was given.
    EXPECT_EQ(TokenResult(), "TOKEN ");
    EXPECT_TRUE(Cache().is_null());

    Queue(200, "not json");
    const auto lines = Token();
    EXPECT_EQ(lines.back().rfind("THROW Json", 0), 0u) << lines.back();
    // A record here would defer the next call. The three requests counted at the end show that
    // each call went out.
    EXPECT_TRUE(Cache().is_null());  // no failure record either

    // A token of the wrong type fails before the cache is written, so the unusable answer is not
    // stored.
    Queue(200, R"({"access_token":42,"expires_in":3600})");
    EXPECT_EQ(TokenResult().rfind("THROW Json", 0), 0u);
    EXPECT_TRUE(Cache().is_null());
    EXPECT_EQ(RequestCount(), 3u);
}

TEST_F(TokenClientTest, DamagedCacheIsReplacedByTheNextAnswer) {
    Run("sethigh\tQV_Jwt_Cache\tnot a JSON object");
    const auto lines = Token();
    EXPECT_EQ(lines.back().rfind("TOKEN ", 0), 0u) << lines.back();
    bool logged = false;
    for (const auto& line : LogLines(lines))
        logged = logged || line.find("Token cache is not a JSON object and is treated as empty.") != std::string::npos;
    EXPECT_TRUE(logged);
    // Entry parses the stored value, so this also shows that the damaged text is gone.
    EXPECT_TRUE(Entry().contains("expire_at"));
}

TEST_F(TokenClientTest, UntrustedConsoleIsRefusedWithoutAFailureRecord) {
    Control("POST", "/tls", R"({"trusted":false})");
    EXPECT_EQ(TokenResult().rfind("THROW Untrusted", 0), 0u);
    // A failed handshake is no HTTP failure and starts no delay, which is why the call after trust
    // is restored succeeds at once.
    EXPECT_TRUE(Cache().is_null());
    EXPECT_EQ(RequestCount(), 0u);  // the handshake failed: nothing reached the service
    Control("POST", "/tls", R"({"trusted":true})");
    EXPECT_EQ(TokenResult().rfind("TOKEN ", 0), 0u);
}

TEST_F(TokenClientTest, CredentialSignatureCoversTheUtf16Text) {
    const auto lines = Run("credential");
    ASSERT_GE(lines.size(), 2u);
    // The id and its signature are the last two lines; log lines may come before them.
    const std::string first = lines[lines.size() - 2], second = lines.back();
    ASSERT_EQ(first.rfind("ID ", 0), 0u);
    ASSERT_EQ(second.rfind("SIG ", 0), 0u);
    const std::string clientId = first.substr(3);
    const auto signature = pk::CConvert::FromBase64StringStrict(second.substr(4));
    ASSERT_TRUE(signature);
    const pk::crypto::CCertificate certificate(m_agentCertificate);
    // The bytes the agent signs for this id, in UTF-16.
    const auto utf16 = ak::CAgentCredential::SignedBytes(clientId);
    EXPECT_TRUE(
        certificate.VerifySignature(std::vector<uint8_t>(utf16.begin(), utf16.end()), *signature, pk::crypto::SHA256));
    // The same signature must fail over the id's single-byte text, so the check above cannot pass
    // with the wrong encoding.
    EXPECT_FALSE(certificate.VerifySignature(std::vector<uint8_t>(clientId.begin(), clientId.end()), *signature,
                                             pk::crypto::SHA256));
    // Made again a little later: another createTime, another signature.
    const auto again = Run("credential");
    // createTime has seven fraction digits, so two runs of the client differ even within one
    // second.
    EXPECT_NE(again[again.size() - 2], first);
    EXPECT_NE(again.back(), second);
    for (const auto& line : LogLines(lines)) EXPECT_EQ(line.find(second.substr(4)), std::string::npos);
}

TEST_F(TokenClientTest, WithoutAnAgentCertificateNothingIsSentOrRecorded) {
    Run("removecert\t1");  // the pending slot held the provisional identity
    // Confirms that no certificate is left; otherwise the call below could succeed with another
    // one.
    ASSERT_EQ(Result("agentcert"), "CERT ");
    const std::string result = TokenResult();
    EXPECT_EQ(result.rfind("THROW ", 0), 0u) << result;
    // Any failure but a REST one will do: the credential cannot be made, so the call ends before a
    // request.
    EXPECT_EQ(result.rfind("THROW Rest", 0), std::string::npos) << result;
    EXPECT_EQ(RequestCount(), 0u);
    // No failure record either, so no retry delay stands in the way once a certificate is there.
    EXPECT_TRUE(Cache().is_null());
}

}  // namespace
}  // namespace agenttest
