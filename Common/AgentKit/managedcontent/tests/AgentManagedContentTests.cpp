// The managed content manager over its real cache, with a scripted transport, a configuration the test
// sets, a counting token source and a clock the test moves: every answer a request can get, what reaches
// the server, the policy's limits and sweeps, and requests on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "Common/AgentKit/managedcontent/tests/CacheDoubles.h"
#include "Common/AgentKit/managedcontent/tests/ManagerDoubles.h"
#include "tests/support/TraceLines.h"

namespace mctest {
namespace {

namespace fs = std::filesystem;
using ak::ManagedContent::CAgentManagedContent;
using ak::ManagedContent::CGlobalCachePolicy;
using ak::ManagedContent::CManagedContentResult;
using ak::ManagedContent::ManagedContentState;
using ak::policy::CManagedContentSource;
using ak::policy::ManagedContentSourceType;

// One GUID in the spellings the tests meet: the object itself, the lower-case text that names the
// files under data and metadata, and the upper-case text found in traces and error messages.
// Change all three together.
const pk::CGuid kId("0f8fad5b-d9cb-469f-a165-70867728950e");
const std::string kIdText = "0f8fad5b-d9cb-469f-a165-70867728950e";  // the cache's file name
const std::string kIdInLines = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// Lifetimes count in the clock's ticks, so a multiple of kHour can be added to a clock reading
// through pk::CUtcDateTime::Ticks.
constexpr int64_t kHour = 3600 * kSecond;
// The version the cache records when an answer carried no tag. It marks a copy that cannot be
// compared, so a later request must not send it to the server.
const std::string kUnknownTag = "W/\"##unknown##\"";

CManagedContentSource Source(ManagedContentSourceType type, const std::string& url, int64_t timeToLive,
                             int64_t timeToDelete, pk::web::HeaderList headers = {}, const pk::CGuid& id = kId) {
    return CManagedContentSource(type, id, pk::CUrl(url), timeToLive, timeToDelete, std::move(headers));
}
// By default a copy is valid for one hour and kept for 24. A time to delete above zero is what
// makes the manager cache the content, so a test of uncached content passes 0 or less.
CManagedContentSource Http(int64_t timeToLive = kHour, int64_t timeToDelete = 24 * kHour,
                           pk::web::HeaderList headers = {},
                           const std::string& url = "https://files.example/c?sig=s3") {
    return Source(ManagedContentSourceType::Http, url, timeToLive, timeToDelete, std::move(headers));
}
CManagedContentSource Blob(int64_t timeToLive = kHour, int64_t timeToDelete = 24 * kHour,
                           const std::string& url = "https://sas.example/blob") {
    return Source(ManagedContentSourceType::AzureBlob, url, timeToLive, timeToDelete);
}

// A percent of 0 keeps the free space limit at 0 whatever disk the test runs on. The size is in
// units of 2^20 bytes: 5000 becomes 5,242,880,000 bytes in the cache's own policy.
CGlobalCachePolicy Policy(const std::string& id, uint64_t version, uint32_t maxMB = 5000, uint32_t percent = 0) {
    CGlobalCachePolicy policy;
    policy.policyId = pk::CGuid(id);
    policy.policyVersion = version;
    policy.maxCacheSizeMB = maxMB;
    policy.minimumPercentDiskFree = percent;
    return policy;
}
// Two ids for the same version number, so that a change of the id alone can be tested.
const std::string kPolicyA = "11111111-2222-3333-4444-555555555555";
const std::string kPolicyB = "66666666-2222-3333-4444-555555555555";

// What a result is, in one comparable line.
std::string Describe(const CManagedContentResult& r) {
    // Without error details the text is the state alone, so a comparison with "state 0" also
    // proves that no error is attached. An unknown item gives "state 2 kind 1 code 00000002
    // 'content item not found'".
    std::string text = "state " + std::to_string(static_cast<int>(r.state));
    if (r.errorDetails)
        text += pk::CString::Format(" kind %u code %08X '%s'", r.errorDetails->errorKind,
                                    r.errorDetails->platformErrorCode, r.errorDetails->message.c_str());
    return text;
}

// A cache in a temporary folder of its own, and one ManagerState that the fixture shares with the
// transport, the configuration and the token source of the manager. Through it a test can change
// answers, sources and settings while a manager lives, and can look at what was sent. The clock
// stands still until a test advances it.
class Manager : public ::testing::Test {
protected:
    Manager() : m_clock(Instant()) {
        m_state->cacheFolder = (m_dir.path() / "cache").string();
        m_state->settings = Policy(kPolicyA, 1);
    }

    // The manager's constructor already reads the settings and may sweep, so a test sets the
    // policy it wants to start with before this call. The tests with several threads take the real
    // clock, since there time has to pass while a request waits.
    std::unique_ptr<CAgentManagedContent> Make(bool realClock = false) {
        return std::make_unique<CAgentManagedContent>(
            std::make_unique<ScriptedTransport>(m_state), std::make_unique<SetConfiguration>(m_state),
            CountingTokens(m_state), realClock ? ak::ManagedContent::SystemClock() : m_clock.Function());
    }
    // Takes the lock because requests read the same state. The new list replaces the old one as a
    // whole, as a new policy would.
    void SetSources(std::vector<CManagedContentSource> sources) {
        std::lock_guard lock(m_state->mutex);
        m_state->sources = std::move(sources);
    }
    // Answers are used up in the order given, one for each download. What an earlier script left
    // over is dropped.
    void Script(std::vector<Answer> answers) {
        std::lock_guard lock(m_state->mutex);
        m_state->answers.assign(answers.begin(), answers.end());
    }
    // The cache keeps three folders: data for the bytes, metadata for one .info record per item,
    // and tmp for downloads that are not committed and for files handed to the caller.
    std::string Folder(const std::string& name) const { return m_state->cacheFolder + "/" + name; }
    std::string DataFile() const { return Folder("data/" + kIdText); }
    // Reads the record from the disk and not through the manager, so a test sees what a later
    // process would find there.
    CDataCacheItem::ItemMetadata Stored() const {
        return ak::ManagedContent::CDataCache::ReadItemMetadataFromFile(kIdText,
                                                                        Folder("metadata/" + kIdText + ".info"));
    }
    // The iterator throws when the folder does not exist, so a count of 0 means a folder that is
    // there and empty.
    size_t FilesIn(const std::string& name) const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Folder(name))) ++n;
        return n;
    }
    // The whole contract of an error result: it names the item asked for, has state 2 with the
    // given details, and carries neither a file nor dates. The checks don't stop the test, so a
    // table goes on to its next case and the label tells which one failed.
    static void ExpectError(const CManagedContentResult& r, uint32_t kind, uint32_t code, const std::string& message,
                            const std::string& label, const pk::CGuid& id = kId) {
        EXPECT_EQ(r.contentId, id) << label;
        EXPECT_EQ(Describe(r), pk::CString::Format("state 2 kind %u code %08X '%s'", kind, code, message.c_str()))
            << label;
        EXPECT_TRUE(r.contentFilePath.empty()) << label;
        EXPECT_FALSE(r.managedFile) << label;
        EXPECT_FALSE(r.contentDateTime) << label;
        EXPECT_FALSE(r.expirationDateTime) << label;
    }

    bxtest::TempDir m_dir{"mcmanager"};
    // Shared ownership, because the doubles inside a manager hold the same state as the fixture.
    StatePtr m_state = std::make_shared<ManagerState>();
    TestClock m_clock;
};

// ---- results ----------------------------------------------------------------------------------------

TEST_F(Manager, TheFactoriesMakeTheOnlyErrorResults) {
    struct Case {
        CManagedContentResult result;
        uint32_t kind, code;
        std::string message;
    };
    // The array behind the braced list lives until the loop ends, so the reference to each case
    // stays valid.
    for (const Case& c : {
             // The first two factories set their code themselves, and the second puts "invalid
             // protocol: " before the text it is given. The last two pass on code and message
             // unchanged.
             Case{CManagedContentResult::ContentNotFoundResult(kId), 1, 2, "content item not found"},
             Case{CManagedContentResult::UnsupportedProtocolResult(kId, "Invalid URL scheme 'ftp'"), 2, 0xA00025C3,
                  "invalid protocol: Invalid URL scheme 'ftp'"},
             Case{CManagedContentResult::DownloadFailedResult(kId, 0x80072EFD, "down"), 3, 0x80072EFD, "down"},
             Case{CManagedContentResult::OtherErrorResult(kId, 0xC0000022, "No auth token"), 1000, 0xC0000022,
                  "No auth token"},
         }) {
        EXPECT_EQ(c.result.state, ManagedContentState::Missing) << c.message;
        ExpectError(c.result, c.kind, c.code, c.message, c.message);
    }
}

// ---- first requests ---------------------------------------------------------------------------------

// A content item the cache keeps, asked for the first time: each answer of the server or the transport.
TEST_F(Manager, FirstRequestForCachedContent) {
    // A kind of 0 marks a case that must succeed; its code and message are then not looked at. The
    // number of requests tells how far a failing case got before it was stopped.
    struct Case {
        std::string label;
        CManagedContentSource source;
        Answer answer;
        bool tokenFails;
        // Expected: an error (kind, code, message), or Current with the stored tag.
        uint32_t kind, code;
        std::string message;
        std::string storedTag;
        size_t requests;
    };
    // The cases stop at successive points. A wrong scheme ends with kind 2 before token and
    // transport, a missing token with kind 1000 before the transport, and a bad answer with kind 3
    // after one request. A transport error keeps its own code and text, while an HTTP status is
    // put into the message. Status 206 is a failure too, since a partial body is not the content.
    const std::vector<Case> cases = {
        {"200", Http(), Answer::Ok("v1 bytes", "\"v1\""), false, 0, 0, "", "\"v1\"", 1},
        {"200 without tag", Http(), Answer::OkWithoutTag("v1 bytes"), false, 0, 0, "", kUnknownTag, 1},
        {"404", Http(), Answer::Status(404), false, 3, 0x80004005, "Http status 404", "", 1},
        {"206", Http(), Answer::Status(206), false, 3, 0x80004005, "Http status 206", "", 1},
        {"transport error", Http(), Answer::Error(0x80072EFD, "cannot connect"), false, 3, 0x80072EFD, "cannot connect",
         "", 1},
        {"no token", Http(), Answer::Ok("x", "\"v1\""), true, 1000, 0xC0000022, "No auth token", "", 0},
        {"http scheme", Http(kHour, 24 * kHour, {}, "http://files.example/c"), Answer::Ok("x", "\"v1\""), false, 2,
         0xA00025C3, "invalid protocol: Invalid URL scheme 'http'", "", 0},
        {"blob 200", Blob(), Answer::Ok("blob bytes", "\"0x8D1\""), false, 0, 0, "", "\"0x8D1\"", 1},
        {"blob 200 without tag", Blob(), Answer::OkWithoutTag("blob bytes"), false, 0, 0, "", kUnknownTag, 1},
        {"blob error", Blob(), Answer::Error(0x8000FFFF, "Blob SAS request returned invalid response."), false, 3,
         0x8000FFFF, "Blob SAS request returned invalid response.", "", 1},
        {"blob over http", Blob(kHour, 24 * kHour, "http://sas.example/blob"), Answer::Ok("x", "\"v\""), false, 2,
         0xA00025C3, "invalid protocol: Invalid URL scheme 'http'", "", 0},
    };
    for (const Case& c : cases) {
        // Without this the copy of an earlier case, valid for an hour on a clock that stands
        // still, would answer the next one. It has to come before Make, so that the new manager
        // starts on an empty cache.
        fs::remove_all(m_state->cacheFolder);
        SetSources({c.source});
        Script({c.answer});
        m_state->tokenFails = c.tokenFails;
        // The cases share one state, so what was counted for the last case has to go before the
        // next manager runs.
        m_state->requests.clear();
        m_state->tokenCalls = 0;
        auto manager = Make();
        const auto r = manager->DownloadContentFile(kId);
        EXPECT_EQ(m_state->RequestCount(), c.requests) << c.label;
        if (c.kind != 0) {
            ExpectError(r, c.kind, c.code, c.message, c.label);
            // Refused before any token is asked for.
            if (c.kind == 2) {
                EXPECT_EQ(m_state->tokenCalls, 0) << c.label;
            }
            // A refused or failed first download leaves no bytes, and the item waits for its next request.
            if (c.kind != 2) {
                EXPECT_TRUE(Stored().inProgress) << c.label;
            }
        } else {
            EXPECT_EQ(Describe(r), "state 0") << c.label;
            EXPECT_EQ(r.contentFilePath, DataFile()) << c.label;
            EXPECT_TRUE(r.managedFile) << c.label;
            EXPECT_EQ(ReadFile(r.contentFilePath), c.answer.body) << c.label;
            // The clock has not moved, so the download's date is the present. The expiration is
            // that date plus the time to delete of 24 hours, not the time to live of one hour.
            EXPECT_EQ(r.contentDateTime, m_clock.Now()) << c.label;
            EXPECT_EQ(r.expirationDateTime, m_clock.Now() + pk::CUtcDateTime::Ticks(24 * kHour)) << c.label;
            EXPECT_EQ(Stored().version, c.storedTag) << c.label;
            EXPECT_FALSE(Stored().inProgress) << c.label;
            const Request sent = m_state->LastRequest();
            // With no earlier copy there is nothing to compare with, so no tag may go out in
            // either form: the header of an HTTP source or the separate tag of a blob request.
            EXPECT_TRUE(sent.Values("If-None-Match").empty()) << c.label;
            EXPECT_FALSE(sent.blobTag) << c.label;
        }
        // Holds for both outcomes: a committed download has left the folder, and a failed one must
        // not leave a part behind.
        EXPECT_EQ(FilesIn("tmp"), 0u) << c.label;
    }
}

// Content the cache may not keep (time to delete zero or less): a new private file for every request.
TEST_F(Manager, ContentThatIsNotCached) {
    struct Case {
        std::string label;
        CManagedContentSource source;
        Answer answer;
        bool tokenFails;
        uint32_t kind, code;
        std::string message;
    };
    // Here the cause of a failed download is lost: a 404, a transport error and a missing token
    // all end in the same kind, code and text. Cached content reports each of them differently.
    const std::string noFile = "no file downloaded";
    const std::vector<Case> cases = {
        {"200", Http(kHour, 0), Answer::Ok("fresh", "\"v1\""), false, 0, 0, ""},
        {"negative time to delete", Http(kHour, -kHour), Answer::Ok("fresh", "\"v1\""), false, 0, 0, ""},
        {"200 without tag", Http(kHour, 0), Answer::OkWithoutTag("fresh"), false, 0, 0, ""},
        {"404", Http(kHour, 0), Answer::Status(404), false, 3, 0x8000FFFF, noFile},
        {"transport error", Http(kHour, 0), Answer::Error(0x80072EFD, "down"), false, 3, 0x8000FFFF, noFile},
        {"no token", Http(kHour, 0), Answer::Ok("x", "\"v1\""), true, 3, 0x8000FFFF, noFile},
        {"http scheme", Http(kHour, 0, {}, "HTTP://files.example/c"), Answer::Ok("x", "\"v1\""), false, 2, 0xA00025C3,
         "invalid protocol: Invalid URL scheme 'HTTP'"},
        {"blob 200", Source(ManagedContentSourceType::AzureBlob, "https://sas.example/b", kHour, 0),
         Answer::Ok("blob", "\"b1\""), false, 0, 0, ""},
        {"blob 200 without tag", Source(ManagedContentSourceType::AzureBlob, "https://sas.example/b", kHour, 0),
         Answer::OkWithoutTag("blob"), false, 0, 0, ""},
        {"unknown source type", Source(static_cast<ManagedContentSourceType>(7), "https://x.example/", kHour, 0),
         Answer::Ok("x", "\"v1\""), false, 2, 0xA00025C3, "invalid protocol: Unsupported source type 7"},
    };
    for (const Case& c : cases) {
        SetSources({c.source});
        m_state->tokenFails = c.tokenFails;
        auto manager = Make();
        std::vector<std::string> paths;
        // Two rounds with one manager show that nothing is remembered: the second request must
        // download again and get a file of its own. Each round scripts its answer anew.
        for (int round = 0; round < 2; ++round) {
            Script({c.answer});
            const auto r = manager->DownloadContentFile(kId);
            if (c.kind != 0) {
                ExpectError(r, c.kind, c.code, c.message, c.label);
                EXPECT_EQ(FilesIn("tmp"), 0u) << c.label;
                // A failed round adds no path, so the comparison of the two files below is left to
                // the cases that succeed.
                continue;
            }
            EXPECT_EQ(Describe(r), "state 0") << c.label;
            EXPECT_FALSE(r.managedFile) << c.label;
            EXPECT_EQ(fs::path(r.contentFilePath).parent_path(), fs::path(Folder("tmp"))) << c.label;
            EXPECT_EQ(ReadFile(r.contentFilePath), c.answer.body) << c.label;
            EXPECT_EQ(r.contentDateTime, m_clock.Now()) << c.label;
            // The file expires at the moment it was made. This holds for the negative time to
            // delete as well, which must not move the expiration before the content's date.
            EXPECT_EQ(r.expirationDateTime, m_clock.Now()) << c.label;
            // In the second round this also shows that the tag of the first answer was not kept.
            EXPECT_TRUE(m_state->LastRequest().Values("If-None-Match").empty()) << c.label;
            EXPECT_FALSE(m_state->LastRequest().blobTag) << c.label;
            paths.push_back(r.contentFilePath);
        }
        if (c.kind == 0) {
            ASSERT_EQ(paths.size(), 2u) << c.label;
            EXPECT_NE(paths[0], paths[1]) << c.label;
            // The files are the caller's; the cache keeps no item of them.
            EXPECT_EQ(FilesIn("tmp"), 2u) << c.label;
            // The cache folder is not emptied between cases here, so files left in it would spoil
            // the next case's count of tmp.
            for (const auto& path : paths) fs::remove(path);
        }
        EXPECT_EQ(FilesIn("metadata"), 0u) << c.label;
        EXPECT_EQ(FilesIn("data"), 0u) << c.label;
    }
}

TEST_F(Manager, UnknownContentAndNoPolicyAreNotFound) {
    SetSources({Http()});
    auto manager = Make();
    bxtest::TraceLines lines;
    // A well-formed id that no source has, so the lookup itself fails and not the parsing.
    const pk::CGuid other("9e2f3c1a-0000-4000-8000-000000000001");
    ExpectError(manager->DownloadContentFile(other), 1, 2, "content item not found", "unknown id", other);
    EXPECT_EQ(lines.Count("Unknown content 9E2F3C1A-0000-4000-8000-000000000001."), 1u);
    // Sources and settings are both taken away, which is how the double shows a policy that was
    // removed while the manager lives.
    SetSources({});
    {
        std::lock_guard lock(m_state->mutex);
        m_state->settings.reset();
    }
    ExpectError(manager->DownloadContentFile(kId), 1, 2, "content item not found", "no policy");
    // Neither of the two requests may reach the transport.
    EXPECT_EQ(m_state->RequestCount(), 0u);
}

// A cached source of a type without a name fails before the cache is asked, as any other failure.
TEST_F(Manager, AnUnknownSourceTypeOfCachedContentIsAnotherError) {
    // The time to delete is above zero, which sends the request down the cached path. The same
    // type with a time to delete of 0 is refused as an unsupported protocol, kind 2; here it ends
    // as kind 1000.
    SetSources({Source(static_cast<ManagedContentSourceType>(7), "https://x.example/", kHour, kHour)});
    auto manager = Make();
    const auto r = manager->DownloadContentFile(kId);
    ASSERT_TRUE(r.errorDetails);
    EXPECT_EQ(r.errorDetails->errorKind, 1000u);
    EXPECT_EQ(r.errorDetails->platformErrorCode, 0x80004005u);
    // rfind with position 0 looks at the start of the text only, so this is a prefix check. The
    // cause that follows the prefix is left open.
    EXPECT_EQ(
        r.errorDetails->message.rfind("Error caching or copying downloading managed content item " + kIdInLines, 0), 0u)
        << r.errorDetails->message;
    EXPECT_EQ(m_state->RequestCount(), 0u);
    EXPECT_EQ(FilesIn("metadata"), 0u);
}

// ---- what reaches the server ------------------------------------------------------------------------

TEST_F(Manager, TheBearerTokenAndTheCacheControlHeaders) {
    // Policy headers go in, and the complete list of headers that must reach the transport comes
    // out, together with the number of times a token was asked for.
    struct Case {
        std::string label;
        pk::web::HeaderList policyHeaders;
        bool tokenFails;
        pk::web::HeaderList sent;
        int tokenCalls;
    };
    const pk::web::HeaderList noCache = {{"Cache-Control", "no-cache"}, {"Cache-Control", "no-store"}};
    // The two cache headers come last on each request and are added even when the policy has a
    // Cache-Control of its own: max-age=0 is sent first, then the token, then no-cache and
    // no-store.
    auto with = [&](pk::web::HeaderList list) {
        list.insert(list.end(), noCache.begin(), noCache.end());
        return list;
    };
    // The header name is matched in any case, but the opt-out value only as lower-case "none";
    // "None" still gets a token. Another value, such as "Basic abc", is dropped and the bearer
    // token sent in its place, behind the policy's remaining headers.
    const std::vector<Case> cases = {
        {"none given", {}, false, with({{"Authorization", "Bearer t0ken"}}), 1},
        {"none", {{"X-Tenant", "a"}, {"Authorization", "none"}}, false, with({{"X-Tenant", "a"}}), 0},
        // The opt-out needs no token, so the token service being down does not matter.
        {"none, no token", {{"authorization", "none"}}, true, with({}), 0},
        {"None", {{"Authorization", "None"}}, false, with({{"Authorization", "Bearer t0ken"}}), 1},
        {"Basic",
         {{"AUTHORIZATION", "Basic abc"}, {"X-B", "b"}},
         false,
         with({{"X-B", "b"}, {"Authorization", "Bearer t0ken"}}),
         1},
        {"policy cache control",
         {{"Cache-Control", "max-age=0"}},
         false,
         with({{"Cache-Control", "max-age=0"}, {"Authorization", "Bearer t0ken"}}),
         1},
    };
    for (const Case& c : cases) {
        // Each case needs a real request, and a copy left in the cache would be answered without
        // one.
        fs::remove_all(m_state->cacheFolder);
        SetSources({Http(kHour, 24 * kHour, c.policyHeaders)});
        Script({Answer::Ok("bytes", "\"v1\"")});
        m_state->tokenFails = c.tokenFails;
        m_state->tokenCalls = 0;
        auto manager = Make();
        EXPECT_EQ(Describe(manager->DownloadContentFile(kId)), "state 0") << c.label;
        // Compares the whole list, so the order, a doubled header or one too many would all fail.
        EXPECT_EQ(m_state->LastRequest().headers, c.sent) << c.label;
        EXPECT_EQ(m_state->tokenCalls, c.tokenCalls) << c.label;
    }
}

// ---- a cached copy ----------------------------------------------------------------------------------

TEST_F(Manager, AValidCopyIsAnsweredWithoutAnyRequest) {
    SetSources({Http()});
    Script({Answer::Ok("v1 bytes", "\"v1\"")});
    auto manager = Make();
    const pk::CUtcDateTime downloaded = m_clock.Now();
    ASSERT_EQ(Describe(manager->DownloadContentFile(kId)), "state 0");
    // One second short of the time to live: after 3599 of 3600 seconds the copy is still valid.
    m_clock.Advance(kHour - kSecond);
    // Forgets the token of the first download, so that the 0 expected below speaks for the second
    // request alone.
    m_state->tokenCalls = 0;
    const auto r = manager->DownloadContentFile(kId);
    EXPECT_EQ(Describe(r), "state 0");
    EXPECT_EQ(m_state->RequestCount(), 1u);
    EXPECT_EQ(m_state->tokenCalls, 0);
    EXPECT_TRUE(r.managedFile);
    EXPECT_EQ(r.contentFilePath, DataFile());
    // The date stays that of the download. Answering from the cache must not make the copy look
    // younger, or it would never expire while it is in use.
    EXPECT_EQ(r.contentDateTime, downloaded);
    EXPECT_EQ(r.expirationDateTime, downloaded + pk::CUtcDateTime::Ticks(24 * kHour));
}

// A copy whose time to live has run out, asked again: each answer of the source.
TEST_F(Manager, RevalidationOfAStaleCopy) {
    // The first answer fills the cache and the second meets the request that checks the copy. The
    // remaining fields say what must then be stored and returned; an empty tagSent means that no
    // tag may be sent.
    struct Case {
        std::string label;
        CManagedContentSource source;
        Answer first;
        Answer second;
        bool tokenFails;
        ManagedContentState state;
        std::string content;
        bool dateMoves;
        std::string storedTag;
        qvstd::optional<std::string> tagSent;
    };
    // A time to live of 0 makes a copy stale at once, while the 24 hours to delete keep the sweep
    // from removing it before it is asked for again.
    const auto stale = Http(0, 24 * kHour);
    const auto staleBlob = Blob(0, 24 * kHour);
    // Three outcomes are possible. A 304 keeps bytes and tag and renews the date, a 200 replaces
    // all three, and a failure gives the old copy as Stale with its old date and tag. A 200
    // without a tag stores the unknown tag over the known one, so the next request has none to
    // send.
    const std::vector<Case> cases = {
        {"304", stale, Answer::Ok("old", "\"v1\""), Answer::Status(304), false, ManagedContentState::Current, "old",
         true, "\"v1\"", std::string("\"v1\"")},
        {"200 new", stale, Answer::Ok("old", "\"v1\""), Answer::Ok("new", "\"v2\""), false,
         ManagedContentState::Current, "new", true, "\"v2\"", std::string("\"v1\"")},
        {"unknown tag never sent",
         stale,
         Answer::OkWithoutTag("old"),
         Answer::Ok("new", "\"v2\""),
         false,
         ManagedContentState::Current,
         "new",
         true,
         "\"v2\"",
         {}},
        {"server down", stale, Answer::Ok("old", "\"v1\""), Answer::Error(0x80072EFD, "down"), false,
         ManagedContentState::Stale, "old", false, "\"v1\"", std::string("\"v1\"")},
        {"404", stale, Answer::Ok("old", "\"v1\""), Answer::Status(404), false, ManagedContentState::Stale, "old",
         false, "\"v1\"", std::string("\"v1\"")},
        {"no token",
         stale,
         Answer::Ok("old", "\"v1\""),
         Answer::Status(304),
         true,
         ManagedContentState::Stale,
         "old",
         false,
         "\"v1\"",
         {}},
        {"blob 304", staleBlob, Answer::Ok("old", "\"b1\""), Answer::Status(304), false, ManagedContentState::Current,
         "old", true, "\"b1\"", std::string("\"b1\"")},
        {"blob changed", staleBlob, Answer::Ok("old", "\"b1\""), Answer::Ok("new", "\"b2\""), false,
         ManagedContentState::Current, "new", true, "\"b2\"", std::string("\"b1\"")},
        {"blob 200 without tag", staleBlob, Answer::Ok("old", "\"b1\""), Answer::OkWithoutTag("new"), false,
         ManagedContentState::Current, "new", true, kUnknownTag, std::string("\"b1\"")},
        {"blob unknown tag never sent",
         staleBlob,
         Answer::OkWithoutTag("old"),
         Answer::Status(304),
         false,
         ManagedContentState::Current,
         "old",
         true,
         kUnknownTag,
         {}},
        {"blob service down", staleBlob, Answer::Ok("old", "\"b1\""), Answer::Error(0x80072EFD, "down"), false,
         ManagedContentState::Stale, "old", false, "\"b1\"", std::string("\"b1\"")},
    };
    for (const Case& c : cases) {
        fs::remove_all(m_state->cacheFolder);
        SetSources({c.source});
        Script({c.first, c.second});
        m_state->tokenFails = false;
        m_state->requests.clear();
        auto manager = Make();
        const pk::CUtcDateTime first = m_clock.Now();
        ASSERT_EQ(Describe(manager->DownloadContentFile(kId)), "state 0") << c.label;
        // One second is enough to tell a renewed date from the old one.
        m_clock.Advance(kSecond);
        // The token may fail only now, since the first download needed it to fill the cache.
        m_state->tokenFails = c.tokenFails;
        const auto r = manager->DownloadContentFile(kId);
        // The expected text ends after the state, so a stale copy comes without error details
        // although its source could not be reached.
        EXPECT_EQ(Describe(r), "state " + std::to_string(static_cast<int>(c.state))) << c.label;
        EXPECT_EQ(r.contentFilePath, DataFile()) << c.label;
        EXPECT_TRUE(r.managedFile) << c.label;
        EXPECT_EQ(ReadFile(DataFile()), c.content) << c.label;
        const pk::CUtcDateTime date = c.dateMoves ? m_clock.Now() : first;
        EXPECT_EQ(r.contentDateTime, date) << c.label;
        EXPECT_EQ(r.expirationDateTime, date + pk::CUtcDateTime::Ticks(24 * kHour)) << c.label;
        EXPECT_EQ(Stored().version, c.storedTag) << c.label;
        // Without a token the second request stops before the transport. The last request on
        // record would then still be the first one, so its tag would say nothing.
        if (!c.tokenFails) {
            ASSERT_EQ(m_state->RequestCount(), 2u) << c.label;
            const Request sent = m_state->LastRequest();
            // A blob source gets the tag as a value of its own, an HTTP source as an If-None-Match
            // header. For the latter an unsent tag means no such header at all, not an empty one.
            if (sent.blob) {
                EXPECT_EQ(sent.blobTag, c.tagSent) << c.label;
            } else {
                EXPECT_EQ(sent.Values("If-None-Match"),
                          c.tagSent ? std::vector<std::string>{*c.tagSent} : std::vector<std::string>{})
                    << c.label;
            }
        } else {
            EXPECT_EQ(m_state->RequestCount(), 1u) << c.label;
        }
        EXPECT_EQ(FilesIn("tmp"), 0u) << c.label;
    }
}

TEST_F(Manager, ANewItemWhoseFirstDownloadFailedIsDownloadedAgain) {
    SetSources({Http()});
    // The failed download leaves a record marked as in progress but no bytes. The next request
    // must take that as nothing to answer with and download again, without any time having passed.
    Script({Answer::Status(500), Answer::Ok("bytes", "\"v1\"")});
    auto manager = Make();
    ExpectError(manager->DownloadContentFile(kId), 3, 0x80004005, "Http status 500", "first");
    EXPECT_TRUE(Stored().inProgress);
    const auto r = manager->DownloadContentFile(kId);
    EXPECT_EQ(Describe(r), "state 0");
    EXPECT_EQ(ReadFile(r.contentFilePath), "bytes");
    EXPECT_EQ(m_state->RequestCount(), 2u);
}

// The cache cannot take the new version (its record vanished under the request): the error names the item,
// and neither the new bytes nor a temporary file stay behind.
TEST_F(Manager, ACommitThatFailsLeavesNoTemporaryFile) {
    // With a time to live of 0 the second request goes to the server although the clock has not
    // moved, and so reaches the answer that removes the record.
    SetSources({Http(0, 24 * kHour)});
    Answer vanishing = Answer::Ok("new", "\"v2\"");
    const std::string record = Folder("metadata/" + kIdText + ".info");
    // Runs inside the transport, after the manager has found the old copy and before it commits
    // the new one. The path is captured by value because the answer keeps the function.
    vanishing.during = [record](const std::string&) { fs::remove(record); };
    Script({Answer::Ok("old", "\"v1\""), vanishing});
    auto manager = Make();
    ASSERT_EQ(Describe(manager->DownloadContentFile(kId)), "state 0");
    const auto r = manager->DownloadContentFile(kId);
    ASSERT_TRUE(r.errorDetails);
    EXPECT_EQ(r.errorDetails->errorKind, 1000u);
    EXPECT_EQ(r.errorDetails->platformErrorCode, 0x80004005u);
    EXPECT_EQ(r.errorDetails->message.rfind(
                  "Error caching or copying downloading managed content item " + kIdInLines + ": ", 0),
              0u)
        << r.errorDetails->message;
    EXPECT_EQ(FilesIn("tmp"), 0u);
    // The old bytes are untouched: a commit that fails must not have replaced them.
    EXPECT_EQ(ReadFile(DataFile()), "old");
}

// ---- the policy's limits and sweeps ----------------------------------------------------------------

TEST_F(Manager, PolicyChangesSetTheLimitsAndSweep) {
    // Each step is compared with the one before it, so their order is part of the test.
    struct Step {
        std::string label;
        qvstd::optional<CGlobalCachePolicy> settings;
        bool sweeps;
        uint64_t maxBytes;
    };
    // The default size limit in bytes: 4,294,967,295 * 1,048,576 = 4,503,599,626,321,920. It is
    // widened before the shift, as 32 bits would lose the upper part.
    const uint64_t unlimited = uint64_t{0xFFFFFFFF} << 20;
    // A sweep follows a change of the id or the version and the coming or going of the policy. New
    // limits under the same id and version take effect without one. The version need not grow: the
    // policy that comes back with version 0 sweeps too.
    const std::vector<Step> steps = {
        {"same id and version", Policy(kPolicyA, 1, 5000), false, 5'242'880'000},
        {"limits alone", Policy(kPolicyA, 1, 100), false, 100u << 20},
        {"new version", Policy(kPolicyA, 2, 100), true, 100u << 20},
        {"new id, same version", Policy(kPolicyB, 2, 100), true, 100u << 20},
        {"removed", {}, true, unlimited},
        {"still none", {}, false, unlimited},
        {"back", Policy(kPolicyA, 0, 1), true, 1u << 20},
    };
    m_state->settings = Policy(kPolicyA, 1, 5000);
    // Has to exist before the manager, whose constructor writes the line counted next.
    bxtest::TraceLines lines;
    auto manager = Make();
    // The constructor sweeps: a policy was there.
    EXPECT_EQ(lines.Count("Cache sweep freed 0 bytes."), 1u);
    EXPECT_EQ(manager->GetCachePolicy().maxCacheSize, 5'242'880'000u);
    for (const Step& step : steps) {
        // Drops the lines of the step before, so the counts below belong to this step.
        lines.Take();
        {
            std::lock_guard lock(m_state->mutex);
            m_state->settings = step.settings;
        }
        manager->UpdateAvailableContentFromPolicy();
        EXPECT_EQ(lines.Count("Cache sweep freed 0 bytes."), step.sweeps ? 1u : 0u) << step.label;
        EXPECT_EQ(manager->GetCachePolicy().maxCacheSize, step.maxBytes) << step.label;
        if (!step.settings) {
            EXPECT_EQ(manager->GetCachePolicy().minFreeDiskSpace, 0u) << step.label;
        }
    }
}

TEST_F(Manager, TheConstructorSweepsOnlyWithAPolicy) {
    // Must come before Make, because it is the constructor that decides on the sweep.
    m_state->settings.reset();
    bxtest::TraceLines lines;
    auto manager = Make();
    // Looks for the start of the line only, so a sweep would be noticed whatever number of bytes
    // it freed.
    EXPECT_EQ(lines.CountContaining("Cache sweep freed"), 0u);
    EXPECT_EQ(manager->GetCachePolicy().maxCacheSize, uint64_t{0xFFFFFFFF} << 20);
    EXPECT_EQ(manager->GetCachePolicy().minFreeDiskSpace, 0u);
}

// A policy's share of the disk to keep free reaches the cache as bytes of the cache's volume.
TEST_F(Manager, TheFreeSpaceShareBecomesBytesOfTheVolume) {
    m_state->settings = Policy(kPolicyA, 1, 5000, 10);
    auto manager = Make();
    // The number depends on the disk the test runs on, so it is worked out by the same function
    // for the same folder.
    EXPECT_EQ(manager->GetCachePolicy().minFreeDiskSpace,
              Policy(kPolicyA, 1, 5000, 10).GetMinFreeDiskSpace(m_state->cacheFolder));
    // An unreadable volume would give 0 on both sides above and pass, so the value must also be
    // more than 0.
    EXPECT_GT(manager->GetCachePolicy().minFreeDiskSpace, 0u);
}

TEST_F(Manager, SweepsWithAndWithoutTimeLimitAndTheirFailures) {
    // Made before the trace is collected, which keeps the constructor's own sweep out of the
    // counts.
    auto manager = Make();
    bxtest::TraceLines lines;
    // A limit of 0 seconds means no limit. Any other number is turned into a point in time: 30
    // gives the test clock's present plus 30 seconds.
    manager->RunCacheSweep(0);
    EXPECT_EQ(lines.CountContaining("timeout: none"), 1u);
    manager->RunCacheSweep(30);
    EXPECT_EQ(lines.CountContaining("timeout: " +
                                    CDataCacheItem::DateText(m_clock.Now() + pk::CUtcDateTime::Ticks(30 * kSecond))),
              1u);
    // A cache whose folder went away cannot be swept: the failure is only traced.
    fs::rename(m_state->cacheFolder, m_state->cacheFolder + ".gone");
    EXPECT_NO_THROW(manager->RunCacheSweep(0));
    EXPECT_EQ(lines.CountContaining("Error running cache sweep: "), 1u);
}

// Every request sweeps first, and the sweep removes what has expired.
TEST_F(Manager, EveryRequestSweepsFirst) {
    // The first item may be kept for two hours and the second for 24. After three hours a request
    // for the second must remove the first, which nobody asked for again.
    const pk::CGuid other("9e2f3c1a-0000-4000-8000-000000000001");
    SetSources({Http(kHour, 2 * kHour),
                Source(ManagedContentSourceType::Http, "https://files.example/o", kHour, 24 * kHour, {}, other)});
    Script({Answer::Ok("one", "\"v1\""), Answer::Ok("two", "\"v2\"")});
    auto manager = Make();
    ASSERT_EQ(Describe(manager->DownloadContentFile(kId)), "state 0");
    m_clock.Advance(3 * kHour);
    // Starts after the first request, so only the sweep of the second is counted.
    bxtest::TraceLines lines;
    ASSERT_EQ(Describe(manager->DownloadContentFile(other)), "state 0");
    EXPECT_FALSE(fs::exists(DataFile()));
    EXPECT_EQ(lines.CountContaining("Cache sweep freed"), 1u);
}

// ---- several threads --------------------------------------------------------------------------------

TEST_F(Manager, EightRequestsForOneItemMakeOneDownload) {
    SetSources({Http()});
    m_state->fallback = Answer::Ok("shared", "\"v1\"");
    // The delay keeps the first download running while the other threads arrive. They have to wait
    // for the item and then find a copy that is valid for an hour.
    m_state->delay = std::chrono::milliseconds(200);
    auto manager = Make(true);
    // Sized in advance, so each thread writes to an element of its own and the vector needs no
    // lock. It is read only after all threads are joined.
    std::vector<CManagedContentResult> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = manager->DownloadContentFile(kId); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(m_state->RequestCount(), 1u);
    for (const auto& r : results) {
        EXPECT_EQ(Describe(r), "state 0");
        EXPECT_EQ(r.contentFilePath, DataFile());
    }
}

TEST_F(Manager, DifferentItemsDownloadAtOnce) {
    std::vector<CManagedContentSource> sources;
    std::vector<pk::CGuid> ids;
    for (int i = 0; i < 4; ++i) {
        // The counter supplies the last digit of the id, so this works for up to ten items.
        ids.emplace_back(pk::CString::Format("9e2f3c1a-0000-4000-8000-00000000000%d", i));
        // Items 0 and 2 are cached and items 1 and 3 are not, so both ways of downloading run side
        // by side.
        sources.push_back(Source(ManagedContentSourceType::Http, "https://files.example/" + std::to_string(i), kHour,
                                 i % 2 == 0 ? 24 * kHour : 0, {}, ids.back()));
    }
    SetSources(sources);
    m_state->fallback = Answer::Ok("bytes", "\"v1\"");
    // Set before the threads start, so that no download can finish before all of them have
    // arrived.
    m_state->Hold(true);
    auto manager = Make(true);
    std::vector<CManagedContentResult> results(ids.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] { results[i] = manager->DownloadContentFile(ids[i]); });
    // All four are inside the transport together: none waits for another.
    EXPECT_TRUE(m_state->WaitInDownload(4));
    // Must come before the joins, as the held downloads would otherwise not return. It is reached
    // after a failed wait as well, because EXPECT_TRUE goes on.
    m_state->Hold(false);
    for (auto& thread : threads) thread.join();
    for (const auto& r : results) EXPECT_EQ(Describe(r), "state 0");
}

TEST_F(Manager, ASecondRequestGivesUpWhenTheFirstHoldsTheItemTooLong) {
    SetSources({Http()});
    // One second of waiting, so the second request gives up while the first is still held in the
    // transport.
    m_state->requestTimeout = pk::CUtcDateTime::TicksPerSecond;
    m_state->fallback = Answer::Ok("bytes", "\"v1\"");
    m_state->Hold(true);
    auto manager = Make(true);
    CManagedContentResult first;
    std::thread holder([&] { first = manager->DownloadContentFile(kId); });
    // The first request must own the item before the second starts; otherwise the two could change
    // places.
    ASSERT_TRUE(m_state->WaitInDownload(1));
    const auto second = manager->DownloadContentFile(kId);
    // Only after the second request has given up. Released earlier, the first would finish and the
    // second would be answered with its copy.
    m_state->Hold(false);
    holder.join();
    EXPECT_EQ(Describe(first), "state 0");
    ASSERT_TRUE(second.errorDetails);
    EXPECT_EQ(second.errorDetails->errorKind, 1000u);
    EXPECT_EQ(second.errorDetails->platformErrorCode, 0x80004005u);
    const std::string& message = second.errorDetails->message;
    EXPECT_EQ(message.rfind("Error caching or copying downloading managed content item " + kIdInLines + ": ", 0), 0u)
        << message;
    const std::string tail = "Time-out trying to obtain write lock on " + kIdInLines;
    // Compares the end of the message. The min keeps the start position from wrapping below zero
    // when the message is shorter than the tail, which would make substr throw.
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), tail.size())), tail) << message;
    // The request that gave up never reached the transport.
    EXPECT_EQ(m_state->RequestCount(), 1u);
}

}  // namespace
}  // namespace mctest
