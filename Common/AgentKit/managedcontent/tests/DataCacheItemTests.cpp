// The value side of the cache: states from metadata and policy at exact instants, texts, and the metadata
// file's members.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Common/AgentKit/managedcontent/tests/CacheDoubles.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"
#include "tests/support/TraceLines.h"

namespace mctest {
namespace {

// Checks what can be decided about an item without a cache folder. State, expiry and update check
// are computed from one fixed record, a RecordingPolicy and, where the instant matters, a
// TestClock. The policy's times count from the record's modification date, which is why the
// expected dates build on Instant(). The metadata tests call the static parse and serialize
// functions of CDataCache on text alone, and compare dates with the general date parser.
ItemMetadata Record(bool inProgress = false) {
    ItemMetadata m;
    m.identifier = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    m.origin = "HttpServer";
    m.version = "v7";
    m.inProgress = inProgress;
    m.created = Instant() - pk::CUtcDateTime::Ticks(kSecond);
    m.modified = Instant();
    m.size = 4096;
    return m;
}

TEST(DataCacheItem, StateFollowsProgressExpirationAndUpdateCheckAtExactInstants) {
    struct Case {
        const char* name;
        bool inProgress;
        bool known;  // the policy has details for the item
        int64_t timeToDelete;
        int64_t timeToLive;
        int64_t nowOffset;  // ticks after `modified`
        DataState state;
    };
    // One million seconds, far beyond the times to delete and to live in the table, which are at
    // most 100 ticks.
    const int64_t never = 1'000'000 * kSecond;
    // Both limits belong to the later state: with 100 and 50, offset 49 is Valid, 50 is Stale, 99
    // is still Stale and 100 is Expired. In progress outranks everything else, and missing details
    // mean Expired however early the clock stands.
    const Case cases[] = {
        {"before the update check", false, true, 100, 50, 49, DataState::Valid},
        {"at the update check", false, true, 100, 50, 50, DataState::Stale},
        {"after the update check", false, true, 100, 50, 51, DataState::Stale},
        {"before expiry", false, true, 100, 50, 99, DataState::Stale},
        {"at expiry", false, true, 100, 50, 100, DataState::Expired},
        {"after expiry", false, true, 100, 50, 101, DataState::Expired},
        {"in progress past expiry", true, true, 100, 50, 101, DataState::InProgress},
        {"in progress before the check", true, true, 100, 50, 0, DataState::InProgress},
        {"time to delete 0 never expires", false, true, 0, 50, never, DataState::Stale},
        {"time to delete 0, before the check", false, true, 0, 50, 49, DataState::Valid},
        {"time to live 0 is stale at once", false, true, 100, 0, 0, DataState::Stale},
        {"time to live 0, just before", false, true, 100, 0, -1, DataState::Valid},
        {"no details", false, false, 0, 0, 0, DataState::Expired},
        {"no details, long before", false, false, 0, 0, -never, DataState::Expired},
        {"no details, in progress", true, false, 0, 0, 0, DataState::InProgress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto policy = std::make_shared<RecordingPolicy>();
        // Removes the fallback, so a case with known set to false really gets no details.
        // Otherwise the default of two zeros would answer for it.
        policy->SetFallback({});
        if (c.known) policy->Set(Record().identifier, c.timeToDelete, c.timeToLive);
        // The clock stands at the modification date plus the offset; a negative offset puts it
        // before the modification.
        TestClock clock(Instant() + pk::CUtcDateTime::Ticks(c.nowOffset));
        const CDataCacheItem item(Record(c.inProgress), "/data/x", policy, clock.Function());

        EXPECT_EQ(item.GetState(), c.state);
        const auto expiration = item.GetExpirationDate();
        const auto check = item.GetNextUpdateCheck();
        if (!c.known) {
            // Missing details still yield an expiry, the minimum date, which is what makes the
            // item Expired. There is no update check, since nothing says when one is due.
            ASSERT_TRUE(expiration);
            EXPECT_EQ(*expiration, pk::CUtcDateTime::MinValue());
            EXPECT_FALSE(check);
        } else {
            // A time to delete of 0 gives no expiry at all, and not one equal to the modification
            // date.
            EXPECT_EQ(expiration.has_value(), c.timeToDelete != 0);
            if (expiration) {
                EXPECT_EQ(*expiration, Instant() + pk::CUtcDateTime::Ticks(c.timeToDelete));
            }
            // Unlike the time to delete, a time to live of 0 still gives a date: the check is due
            // at the modification date itself, so offset 0 is Stale and offset -1 is Valid.
            ASSERT_TRUE(check);
            EXPECT_EQ(*check, Instant() + pk::CUtcDateTime::Ticks(c.timeToLive));
        }
    }
}

TEST(DataCacheItem, AThrowingPolicyGivesUnknownAndNothingElse) {
    auto policy = std::make_shared<RecordingPolicy>();
    policy->Throw(true);
    // No clock is passed, because the policy throws before the time could matter.
    const CDataCacheItem item(Record(), "/data/x", policy);
    bxtest::TraceLines lines;
    EXPECT_EQ(item.GetState(), DataState::Unknown);
    EXPECT_FALSE(item.GetExpirationDate());
    EXPECT_FALSE(item.GetNextUpdateCheck());
    // One line for each of the three calls above. The exception is caught and traced in the item,
    // so callers see Unknown or an empty date. The description is built only after this count, as
    // it asks the policy again.
    EXPECT_EQ(lines.Count("Unexpected exception: policy unreadable"), 3u);
    // Dates that could not be found out are left off the text, so it ends with the state.
    EXPECT_EQ(item.GetDescription(true),
              "identifier: 3F2504E0-4F89-11D3-9A0C-0305E82C3301, version: v7, origin: HttpServer, modificationDate: "
              "2024-03-05T10:11:12.1234567Z, size: 4096, state: Unknown");
    // In progress wins before the policy is asked.
    EXPECT_EQ(CDataCacheItem(Record(true), "/data/x", policy).GetState(), DataState::InProgress);
}

TEST(DataCacheItem, StateNamesAndUnknownValues) {
    // Fixes the number behind each state as well as its name. Numbers without a name come back in
    // angle brackets, so a trace line still shows them.
    const std::pair<int32_t, const char*> cases[] = {{0, "Unknown"}, {1, "InProgress"}, {2, "Valid"}, {3, "Stale"},
                                                     {4, "Expired"}, {7, "<7>"},        {-1, "<-1>"}};
    for (const auto& [value, name] : cases)
        EXPECT_EQ(CDataCacheItem::DataStateExt::ToString(static_cast<DataState>(value)), name);
}

TEST(DataCacheItem, TextsForTraceLinesByteForByte) {
    // Both dates keep their seven decimals, and the flag is written as 1 or 0, not as true or
    // false.
    EXPECT_EQ(Record(true).ToString(),
              "identifier: 3F2504E0-4F89-11D3-9A0C-0305E82C3301, version: v7, origin: HttpServer, inProgress: 1, "
              "created: 2024-03-05T10:11:11.1234567Z, modified: 2024-03-05T10:11:12.1234567Z, size: 4096");
    EXPECT_NE(Record(false).ToString().find(", inProgress: 0, "), std::string::npos);

    auto policy = std::make_shared<RecordingPolicy>();
    policy->Set(Record().identifier, 3600 * kSecond, 60 * kSecond);
    // 120 seconds after the modification, the check due at 60 seconds has passed and the expiry at
    // 3600 seconds has not, so the state is Stale.
    TestClock clock(Instant() + pk::CUtcDateTime::Ticks(120 * kSecond));
    const CDataCacheItem known(Record(), "/data/x", policy, clock.Function());
    const std::string head =
        "identifier: 3F2504E0-4F89-11D3-9A0C-0305E82C3301, version: v7, origin: HttpServer, modificationDate: "
        "2024-03-05T10:11:12.1234567Z, size: 4096";
    // Without the state, the text comes from the metadata alone and needs no policy.
    EXPECT_EQ(known.GetDescription(false), head);
    EXPECT_EQ(known.GetDescription(true), head +
                                              ", state: Stale, expirationDate: 2024-03-05T11:11:12.1234567Z, "
                                              "nextUpdateCheck: 2024-03-05T10:12:12.1234567Z");

    auto forgotten = std::make_shared<RecordingPolicy>();
    forgotten->SetFallback({});
    bxtest::TraceLines lines;
    // The expiry is the minimum date, so the item is Expired under whatever clock it uses by
    // default.
    const CDataCacheItem unknown(Record(), "/data/x", forgotten);
    EXPECT_EQ(unknown.GetDescription(true),
              head + ", state: Expired, expirationDate: " + CDataCacheItem::DateText(pk::CUtcDateTime::MinValue()));
    // How often the expiry is looked up for one description is left open, but the update check
    // must be traced exactly once.
    EXPECT_GE(lines.Count("Cache item 3F2504E0-4F89-11D3-9A0C-0305E82C3301 no longer exists -> return expiry date "
                          "in the past."),
              1u);
    EXPECT_EQ(lines.Count("Cache item 3F2504E0-4F89-11D3-9A0C-0305E82C3301 no longer exists -> no update check."), 1u);
}

TEST(DataCacheItem, AMovedItemLeavesItsSourceEmpty) {
    auto policy = std::make_shared<RecordingPolicy>();
    CDataCacheItem source(Record(), "/data/x", policy);
    CDataCacheItem taken(std::move(source));
    EXPECT_EQ(taken.GetMetadata(), Record());
    EXPECT_EQ(taken.GetDataFilePath(), "/data/x");
    // The source must equal a default record. Moving member by member would not be enough, since
    // numbers, flags and dates keep their values when moved from.
    EXPECT_EQ(source.GetMetadata(), ItemMetadata{});  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.GetDataFilePath(), "");
    // The policy pointer moves too. An item without one reports Unknown instead of failing.
    EXPECT_EQ(source.GetState(), DataState::Unknown) << "no provider left";

    CDataCacheItem assigned(ItemMetadata{}, "", nullptr);
    // Move assignment has to empty its source in the same way as the move constructor.
    assigned = std::move(taken);
    EXPECT_EQ(assigned.GetMetadata().version, "v7");
    EXPECT_EQ(taken.GetDataFilePath(), "");  // NOLINT(bugprone-use-after-move)
}

// Dates in the cache's own form are read without the general parser; every text must read as the general
// parser reads it, or fail as it does.
TEST(DataCacheItem, MetadataDatesReadAsTheGeneralParserReadsThem) {
    // Wraps the text in the smallest record that parses, as the identifier is required, and
    // returns the date read from it.
    auto read = [](const std::string& text) {
        return CDataCache::ParseItemMetadata(R"({"identifier":"x","modified":")" + text + "\"}").modified;
    };
    // Mixes the ends of the range, a leap day, shorter fractions and a missing Z with impossible
    // dates and times. Several bad texts have the same 28 characters as the cache's own form, such
    // as the one ending in '+', the one with a space for the T and the one starting with '+', so
    // length alone cannot sort them out.
    std::vector<std::string> texts = {
        "2024-02-29T23:59:59.9999999Z",
        "0001-01-01T00:00:00.0000000Z",
        "9999-12-31T23:59:59.9999999Z",
        "1970-01-01T00:00:00.0000000Z",
        "1969-12-31T23:59:59.9999999Z",
        "2024-03-05T10:11:12.1234567",
        "2024-03-05T10:11:12.123Z",
        "2024-03-05T10:11:12Z",
        "2024-02-30T00:00:00.0000000Z",
        "2023-02-29T00:00:00.0000000Z",
        "2024-13-01T00:00:00.0000000Z",
        "2024-00-01T00:00:00.0000000Z",
        "2024-03-05T24:00:00.0000000Z",
        "2024-03-05T10:60:00.0000000Z",
        "2024-03-05T10:11:60.0000000Z",
        "2024-03-05T10:11:12.1234567+",
        "2024-03-05 10:11:12.1234567Z",
        "+024-03-05T10:11:12.1234567Z",
        CDataCacheItem::DateText(pk::CUtcDateTime::MinValue()),
        CDataCacheItem::DateText(pk::CUtcDateTime::MaxValue()),
    };
    // The fixed seed gives the same dates on each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    const int64_t low = pk::CUtcDateTime::DotNetMin().GetTicks(), high = pk::CUtcDateTime::DotNetMax().GetTicks();
    for (int i = 0; i < 2000; ++i)
        texts.push_back(
            pk::CUtcDateTime(std::uniform_int_distribution<int64_t>(low, high)(random)).ToDotNetRoundTripString());
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Stays empty when the general parser throws, which turns its failure into the expected
        // result for the cache's reader.
        std::optional<pk::CUtcDateTime> general;
        try {
            general = pk::CUtcDateTime::FromRoundTripString(text);
        } catch (const pk::CException&) {
        }
        if (general) {
            const pk::CUtcDateTime fast = read(text);
            EXPECT_EQ(fast.GetTicks(), general->GetTicks());
            // The ticks alone would not show a lost UTC mark, which matters for the text without a
            // Z.
            EXPECT_EQ(fast.IsUtc(), general->IsUtc());
        } else {
            // A text the general parser refuses must not get through as some other date, such as
            // February 30 rolling over into March.
            EXPECT_THROW(read(text), pk::CException);
        }
    }
}

TEST(DataCacheItem, MetadataMembersReadWithTheirDefaultsOrFail) {
    const std::string all =
        R"({"identifier":"Id-1","version":"v2","origin":"AzureBlob","modified":"2024-03-05T10:11:12.1234567Z",)"
        R"("created":"2024-03-05T10:11:11.0000000Z","in_progress":true,"size":123})";
    const ItemMetadata full = CDataCache::ParseItemMetadata(all);
    EXPECT_EQ(full.identifier, "Id-1");
    EXPECT_EQ(full.version, "v2");
    EXPECT_EQ(full.origin, "AzureBlob");
    EXPECT_EQ(full.modified, Instant());
    EXPECT_EQ(full.created, pk::CUtcDateTime::FromRoundTripString("2024-03-05T10:11:11Z"));
    EXPECT_TRUE(full.inProgress);
    EXPECT_EQ(full.size, 123u);
    // Writing the record and reading it back must change none of the members that the comparison
    // covers.
    EXPECT_EQ(CDataCache::ParseItemMetadata(CDataCache::SerializeItemMetadata(full)), full);

    struct Missing {
        const char* member;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*check)(const ItemMetadata&);
    };
    // The identifier is not in this table because it has no default: a record without it is the
    // first of the failing texts below.
    const Missing missing[] = {
        {"version", [](const ItemMetadata& m) { EXPECT_EQ(m.version, ""); }},
        {"origin", [](const ItemMetadata& m) { EXPECT_EQ(m.origin, ""); }},
        {"modified", [](const ItemMetadata& m) { EXPECT_EQ(m.modified, pk::CUtcDateTime::MinValue()); }},
        {"created", [](const ItemMetadata& m) { EXPECT_EQ(m.created, pk::CUtcDateTime::MinValue()); }},
        {"in_progress", [](const ItemMetadata& m) { EXPECT_FALSE(m.inProgress); }},
        {"size", [](const ItemMetadata& m) { EXPECT_EQ(m.size, 0u); }},
    };
    for (const Missing& m : missing) {
        SCOPED_TRACE(m.member);
        // Rebuilds the full record with one member left out, so each default is tested while the
        // other members are present.
        pk::CJsonObject object(all);
        pk::CJsonObject without;
        for (const char* name : {"identifier", "version", "origin", "modified", "created", "in_progress", "size"})
            if (std::string(name) != m.member) {
                const auto [found, value] = object.find(name);
                ASSERT_TRUE(found);
                // The value is copied with its own type. Adding everything as text would make the
                // parser refuse the size and the progress flag, and the test would fail for the
                // wrong reason.
                if (value.type() == pk::CJsonValue::ValueType::Boolean)
                    without.Add(name, value.as_bool());
                else if (value.type() == pk::CJsonValue::ValueType::Number)
                    without.Add(name, value.as_uint64());
                else
                    without.Add(name, value.as_string());
            }
        const ItemMetadata read = CDataCache::ParseItemMetadata(without.Serialize());
        EXPECT_EQ(read.identifier, "Id-1");
        m.check(read);
    }

    // The minimum date, as a record read without dates writes it, reads back as itself.
    ItemMetadata dateless;
    dateless.identifier = "x";
    EXPECT_EQ(CDataCache::ParseItemMetadata(CDataCache::SerializeItemMetadata(dateless)), dateless);

    // A member of the wrong type is an error, not a reason to use the default: a null origin fails
    // although a missing one is accepted. Bad dates, a root that is no object and text that is not
    // JSON must end in the same exception type, so a caller needs to catch only that one.
    const char* failing[] = {
        R"({"version":"v"})",
        R"({"identifier":5})",
        R"({"identifier":"x","version":1})",
        R"({"identifier":"x","origin":null})",
        R"({"identifier":"x","in_progress":"true"})",
        R"({"identifier":"x","size":"12"})",
        R"({"identifier":"x","created":12})",
        R"({"identifier":"x","modified":"yesterday"})",
        R"(["identifier"])",
        "not json",
        "",
    };
    for (const char* text : failing) {
        SCOPED_TRACE(text);
        EXPECT_THROW(CDataCache::ParseItemMetadata(text), pk::CException);
    }
}

}  // namespace
}  // namespace mctest
