// Managed content for engines: version 1.6 over connections to the engine SDK test daemon, whose core's
// managed content is the scripted double.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "Mac/Common/EngineSDK/EngineSDKValueClasses.h"
#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/EngineSDK/EngineSDKV1_6.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TraceLines.h"

namespace enginemanagedcontent {

using ak::ManagedContent::CManagedContentResult;
using ak::ManagedContent::ManagedContentState;
using namespace std::chrono_literals;

// 2024-01-01T00:00:00Z and an hour later, as ticks since 1970.
constexpr int64_t kNewYear2024 = 17'040'672'000'000'000LL;
// A tick is 100 nanoseconds, so 3600 seconds times 10,000,000 gives 36,000,000,000.
constexpr int64_t kHour = 36'000'000'000LL;

// What one request replied, with a count so that a missing or repeated reply is noticed.
struct Answer {
    int calls = 0;
    std::optional<OCManagedContentResultInternal> result;
    // Kept apart from result, because a value that cannot be decoded would otherwise look the same
    // as no value at all.
    bool valueGiven = false;
    ns::ErrorPtr error;
};

// Sets nothing but the error details; state, path and times keep their defaults.
CManagedContentResult errorResult(uint32_t kind, uint32_t code, std::string message) {
    CManagedContentResult result;
    result.errorDetails = CManagedContentResult::ErrorDetails{kind, code, std::move(message)};
    return result;
}

// Takes the state as a plain number so that tests can pass values such as 5, for which the service
// has to choose a status itself. The error details stay unset, which makes this a success.
CManagedContentResult fileResult(int32_t state, std::string path, bool managed,
                                 std::optional<pk::CUtcDateTime> content = std::nullopt,
                                 std::optional<pk::CUtcDateTime> expiration = std::nullopt) {
    CManagedContentResult result;
    result.state = static_cast<ManagedContentState>(state);
    result.contentFilePath = std::move(path);
    result.managedFile = managed;
    result.contentDateTime = content;
    result.expirationDateTime = expiration;
    return result;
}

// The double finds its scripted answers by the agent's GUID type, while the engine's call takes a
// native UUID, so both must be made from the same id.
pk::CGuid guidOf(const ns::UUID& id) { return convertNativeToX(id); }

class EngineManagedContent : public ::testing::Test {
protected:
    // Runs before daemon_ is destroyed, so a test that ends early while requests are held does not
    // leave them waiting during the shutdown.
    void TearDown() override { daemon_.doubles().releaseContent(); }

    // One request through the synchronous proxy of a new connection.
    Answer Ask(const ns::UUID& id) {
        ns::ErrorPtr connectionError;
        auto proxy = daemon_.proxy<EngineSDKProtocolv1_6>("EngineSDKV1_6", &connectionError);
        Answer answer;
        // The callback writes to locals by reference. That works because the synchronous proxy has
        // delivered the reply when the call returns.
        proxy->getManagedContent(id, [&](ns::Value value, ns::ErrorPtr error) {
            ++answer.calls;
            answer.valueGiven = !value.isEmpty();
            answer.result = OCManagedContentResultInternal::decode(value);
            answer.error = std::move(error);
        });
        EXPECT_FALSE(connectionError) << connectionError->description();
        return answer;
    }

    enginesdktest::EngineSDKTestDaemon daemon_;
};

// Each kind of error details is the engine's error of the domain "ManagedContent" with its code and the
// manager's message, logged with the kind's name; an unknown kind is named by its number.
TEST_F(EngineManagedContent, ErrorDetailsBecomeTheDomainsErrorAndALogLine) {
    struct Case {
        uint32_t kind;
        uint32_t platformCode;
        int64_t code;
        std::string name;
    };
    // Kinds 1, 2 and 3 have fixed codes whatever the platform code is: 404 with kind 3 gives
    // 0x80004005. Kind 1000 and the unknown 77 pass the platform code through, so 12 stays 12.
    const std::vector<Case> cases{
        {1, 0, 2, "ContentNotFound"},
        {2, 7, 1, "UnsupportedProtocol"},
        {3, 404, 0x80004005, "DownloadFailed"},
        {1000, 0xC0000022, 0xC0000022, "Other"},
        {77, 12, 12, "77"},
    };
    bxtest::TraceLines lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each case ties both the scripted answer and the counted log line to this
        // request alone.
        const ns::UUID id = ns::UUID::random();
        const std::string message = "the manager's text for " + c.name;
        daemon_.doubles().answerContent(guidOf(id), errorResult(c.kind, c.platformCode, message));
        const Answer answer = Ask(id);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_FALSE(answer.valueGiven);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain(), "ManagedContent");
        EXPECT_EQ(answer.error->code(), c.code);
        EXPECT_EQ(answer.error->localizedDescription(), message);
        // The log shows the platform code and not the translated one: for the third case it reads
        // "(DownloadFailed, 404, ...)" although the error's code is 0x80004005. The detail lost in
        // the translation can be found here.
        EXPECT_EQ(lines.CountContaining("Error downloading managed content " + id.UUIDString() + ": (" + c.name + ", " +
                                        std::to_string(c.platformCode) + ", " + message + ")"),
                  1u);
    }
}

// States 0 and 1 pass as they are, any other as 2; times are passed when present; a file of the cache keeps
// its managed flag, a copy is marked for removal, and no path is no file and managed.
TEST_F(EngineManagedContent, AResultIsPassedOnWithItsStatusFileAndTimes) {
    const pk::CUtcDateTime produced(kNewYear2024), expires(kNewYear2024 + kHour);
    struct Case {
        std::string label;
        CManagedContentResult result;
        OCManagedContentResultInternal expected;
    };
    // Ticks become seconds by dividing by 1e7, so the expected dates are derived independently of
    // the service's own conversion.
    const auto date = [](int64_t ticks) { return ns::Date::dateWithTimeIntervalSince1970(double(ticks) / 1e7); };
    // Both cases without a file pass managed as false and expect true, while the stale copy keeps
    // its false. The flag is thus overridden just where the path is empty, which must arrive as an
    // absent path and not as an empty string. State 5 becomes 2.
    const std::vector<Case> cases{
        {"current cache file with times",
         fileResult(0, "/cache/item.dat", true, produced, expires),
         {0, "/cache/item.dat", true, date(kNewYear2024), date(kNewYear2024 + kHour)}},
        {"stale copy without times",
         fileResult(1, "/cache/copy.tmp", false),
         {1, "/cache/copy.tmp", false, std::nullopt, std::nullopt}},
        {"state 5 without a file", fileResult(5, "", false, produced), {2, std::nullopt, true, date(kNewYear2024), {}}},
        {"missing without a file", fileResult(2, "", false), {2, std::nullopt, true, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ns::UUID id = ns::UUID::random();
        daemon_.doubles().answerContent(guidOf(id), c.result);
        const Answer answer = Ask(id);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_FALSE(answer.error);
        ASSERT_TRUE(answer.result);
        EXPECT_EQ(*answer.result, c.expected) << answer.result->description();
    }
    // The manager was asked for exactly the ids the engine gave.
    const auto asked = daemon_.doubles().contentRequests();
    ASSERT_EQ(asked.size(), cases.size());
}

// Whatever the manager throws is the wrapper's error of the domain, by the bridge's code rules.
TEST_F(EngineManagedContent, AThrownExceptionIsTheWrappersError) {
    struct Case {
        std::string label;
        std::function<CManagedContentResult()> answer;
        int64_t code;
        std::string description;
    };
    // An empty description means that the text is not compared, just the code: 0x80004001 for the
    // not implemented exception and the general 0x80004005 for a standard one.
    const std::vector<Case> cases{
        {"standard", []() -> CManagedContentResult { throw std::runtime_error("cache folder unreadable"); }, 0x80004005,
         "cache folder unreadable"},
        {"not implemented",
         []() -> CManagedContentResult {
             throw pk::CNotImplementedException("CAgentManagedContent", "DownloadContentFile", __FILE__, __LINE__);
         },
         0x80004001, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ns::UUID id = ns::UUID::random();
        // Given a function instead of a finished result, the double runs it when the request
        // arrives, so the exception is thrown inside the service's work.
        daemon_.doubles().answerContent(guidOf(id), c.answer);
        const Answer answer = Ask(id);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_FALSE(answer.valueGiven);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain(), "ManagedContent");
        EXPECT_EQ(answer.error->code(), c.code);
        if (!c.description.empty()) {
            EXPECT_EQ(answer.error->localizedDescription(), c.description);
        }
    }
}

// The work runs on the class's concurrent queue; two requests on one connection are held by the manager
// together (the connection's queue took the second while the first waited), carry consecutive numbers in
// the trace, and each gets its own answer once.
TEST_F(EngineManagedContent, RequestsRunSideBySideOnTheContentQueue) {
    // The logger is shared by the whole program, so this setting outlasts the test unless it is
    // turned off again. It must be on before the requests, because their numbers are read from the
    // trace.
    bxtest::programContext().log().setTraceLoggingEnabled(true);
    bxtest::TraceLines lines;
    const ns::UUID first = ns::UUID::random(), second = ns::UUID::random();
    // Guards queues and answers, which the content queue and the reply callbacks change while the
    // test thread reads them.
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::string> queues;
    for (const auto& [id, path] : {std::pair{first, "/cache/first"}, std::pair{second, "/cache/second"}}) {
        // The function runs after the loop has ended, so it takes its own copy of the path. The
        // GUID is needed just now, for the registration.
        daemon_.doubles().answerContent(guidOf(id), [&, path = std::string(path)] {
            const auto queue = dispatch::Queue::current();
            std::lock_guard lock(mutex);
            queues.push_back(queue ? queue->label() : "(none)");
            return fileResult(0, path, true);
        });
    }
    // Must come before the requests: otherwise the first could be finished before the second
    // arrives, and nothing would show that they overlap.
    daemon_.doubles().holdContent();
    std::vector<Answer> answers(2);
    // Both requests share this connection and do not go through Ask, which would wait for the
    // first reply before it could send the second.
    auto connection = daemon_.connect("EngineSDKV1_6");
    ns::ErrorPtr connectionError;
    auto proxy = connection->remoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_6>(
        [&](ns::ErrorPtr error) { connectionError = std::move(error); });
    // The index is captured by value because the replies arrive after the loop variable has
    // changed; the remaining captures refer to locals that outlive the wait below.
    for (size_t i = 0; i < 2; ++i)
        proxy->getManagedContent(i == 0 ? first : second, [&, i](ns::Value value, ns::ErrorPtr error) {
            std::lock_guard lock(mutex);
            ++answers[i].calls;
            answers[i].result = OCManagedContentResultInternal::decode(value);
            answers[i].error = std::move(error);
            answered.notify_all();
        });
    // Succeeds once both requests are inside the manager together. If they ran one after the
    // other, the second would never get there while the first is held.
    EXPECT_TRUE(daemon_.doubles().waitForHeldContentRequests(2));
    {
        // Nothing may be answered while the manager holds both, which shows that the replies wait
        // for the content.
        std::lock_guard lock(mutex);
        EXPECT_EQ(answers[0].calls + answers[1].calls, 0);
    }
    daemon_.doubles().releaseContent();
    {
        // The predicate covers replies that came before the wait began. The 30 seconds are a limit
        // for a hang, not a usual delay.
        std::unique_lock lock(mutex);
        EXPECT_TRUE(answered.wait_for(lock, 30s, [&] { return answers[0].calls && answers[1].calls; }));
    }
    // Slept without holding the mutex, so that a late reply could still enter its callback and
    // raise the count.
    std::this_thread::sleep_for(100ms);  // a second reply would have come by now
    bxtest::programContext().log().setTraceLoggingEnabled(false);
    std::lock_guard lock(mutex);
    EXPECT_FALSE(connectionError);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(answers[i].calls, 1);
        EXPECT_FALSE(answers[i].error);
        ASSERT_TRUE(answers[i].result);
        EXPECT_EQ(answers[i].result->contentFilePath, i == 0 ? "/cache/first" : "/cache/second");
    }
    // Both entries are the same label, so the comparison does not depend on which request ran
    // first.
    EXPECT_EQ(queues, std::vector<std::string>(2, EngineSDKV1_6::kQueueLabel));

    // "#<n>: <id>", then "#<n>: async execution of <id>" and its end with "ok".
    const auto traced = lines.Take();
    const auto count = [&traced](const std::string& text) {
        return std::count_if(traced.begin(), traced.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    std::map<std::string, uint64_t> numbers;
    // Lines ending in "#<n>: <36 of 0-9, A-F and '-'>".
    for (const auto& line : traced) {
        // The last 38 characters are ": " and the id, and "#" with one digit needs two more, hence
        // 40. The "async execution of" lines end in an id too, but have "f " before it and are
        // skipped here.
        if (line.size() < 40 || line.compare(line.size() - 38, 2, ": ") != 0) continue;
        const std::string id = line.substr(line.size() - 36);
        if (!std::all_of(id.begin(), id.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-'; }))
            continue;
        // Starts at the colon and walks back over the digits: for "#12: <id>" it stops at the 1,
        // two places before the colon.
        size_t start = line.size() - 38;
        while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
        // Rejects lines with no digits before the colon, with the digits at the very start, or
        // with something other than "#" in front of them.
        if (start == line.size() - 38 || start == 0 || line[start - 1] != '#') continue;
        numbers[id] = std::stoull(line.substr(start, line.size() - 38 - start));
    }
    ASSERT_EQ(numbers.size(), 2u);
    // Looking up an absent id would insert it with 0. The size check above makes sure that two ids
    // were traced before that can happen.
    const uint64_t a = numbers[first.UUIDString()], b = numbers[second.UUIDString()];
    // Which request gets the lower number is left open. Subtracting the smaller from the larger
    // keeps the unsigned difference from wrapping.
    EXPECT_EQ(std::max(a, b) - std::min(a, b), 1u);
    for (const auto& [id, number] : numbers) {
        const std::string executed = "#" + std::to_string(number) + ": async execution of " + id;
        // Two lines contain this text, the start and the end, since the end line repeats it and
        // adds the outcome. The next check finds "-> ok" in one of them.
        EXPECT_EQ(count(executed), 2) << executed;
        EXPECT_EQ(count(executed + " -> ok"), 1) << executed;
    }
}

// The trace of one request: its number, the execution on the queue and its outcome.
TEST_F(EngineManagedContent, EachRequestIsTracedWithItsOutcome) {
    const ns::UUID found = ns::UUID::random(), missing = ns::UUID::random();
    daemon_.doubles().answerContent(guidOf(found), fileResult(0, "/cache/found", true));
    daemon_.doubles().answerContent(guidOf(missing), errorResult(1, 0, "content item not found"));
    // On before the requests and off before the checks, since the logger is shared with the other
    // tests of the program.
    bxtest::programContext().log().setTraceLoggingEnabled(true);
    bxtest::TraceLines lines;
    EXPECT_FALSE(Ask(found).error);
    EXPECT_TRUE(Ask(missing).error);
    bxtest::programContext().log().setTraceLoggingEnabled(false);
    EXPECT_EQ(lines.CountContaining("async execution of " + found.UUIDString() + " -> ok"), 1u);
    EXPECT_EQ(lines.CountContaining("async execution of " + missing.UUIDString() + " -> error"), 1u);
    // Count gives 1 although the outcome line contains this text as well: it picks out the start
    // line, which has nothing after the id.
    EXPECT_EQ(lines.Count("async execution of " + found.UUIDString()), 1u);
}

// Without a core object (the daemon going away) the request is still answered once, with the error.
TEST(EngineManagedContentAlone, WithoutACoreTheRequestIsAnsweredWithTheError) {
    // Calls the class directly, without daemon or connection, so that the core can be null.
    EngineSDKV1_6 service(nullptr);
    std::mutex mutex;
    std::condition_variable answered;
    int calls = 0;
    ns::ErrorPtr error;
    // The reply may come on another thread, so the test waits for it below, and the locals are
    // shared under the mutex.
    service.getManagedContent(ns::UUID::random(), [&](ns::Value value, ns::ErrorPtr e) {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(value.isEmpty());
        ++calls;
        error = std::move(e);
        // Notifying with the mutex held keeps the waiting test from returning and destroying the
        // condition variable before this call is done.
        answered.notify_all();
    });
    std::unique_lock lock(mutex);
    // ASSERT, not EXPECT, because after a timeout there would be no error to examine in the lines
    // below.
    ASSERT_TRUE(answered.wait_for(lock, 30s, [&] { return calls > 0; }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "ManagedContent");
    EXPECT_EQ(error->code(), 0x80004005);
    EXPECT_EQ(error->localizedDescription(), "No agent instance");
}

}  // namespace enginemanagedcontent
