// Schedules, maintenance windows and log levels for engines: version 1.4 against the daemon core with the
// static schedule of a reload without a policy, and over a connection to the engine SDK test daemon.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Mac/Common/Bridge/DateConversions.h"
#include "Mac/Common/EngineSDK/ScheduleNextTrigger.h"
#include "Mac/Common/Utility/LogManager.h"
#include "qvagentd/Agent.h"
#include "qvagentd/EngineSDK/EngineSDKV1_4.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TraceLines.h"

namespace {

// Ticks are 100 ns long and count from 0001-01-01, so this is the tick of 1970-01-01: 62135596800
// seconds times 10,000,000.
constexpr uint64_t kEpochTicks = 621355968000000000ULL;
// 3600 seconds times 10,000,000 ticks per second.
constexpr uint64_t kTicksPerHour = 36000000000ULL;
// The order matters as well as the names, because the lists are compared as arrays, element by
// element.
const std::vector<std::string> kOnDemand = {"PollFWUpdate", "PostBootFWUpdate", "MaintenanceUpdate",
                                            "PostBootMaintenanceUpdate"};

// Collects one reply holding a value and an error. The block keeps a pointer to this object, so
// the object must stay in place until the reply has run.
struct ValueAnswer {
    // Counts replies, so a test can tell a missing or doubled reply from one that carried empty
    // values.
    int calls = 0;
    ns::Value value;
    ns::ErrorPtr error;
    EngineSDKProtocolv1_4::ValueReply block() {
        return [this](ns::Value v, ns::ErrorPtr e) {
            ++calls;
            value = std::move(v);
            error = std::move(e);
        };
    }
};

struct WindowAnswer {
    int calls = 0;
    ns::Value start, end;
    ns::ErrorPtr error;
};

// The reply writes into a local by reference, so it has to run before the call returns. A service
// that never replied would leave calls at 0 and both dates empty, which is why callers check the
// count first.
WindowAnswer askWindow(EngineSDKProtocolv1_4& service) {
    WindowAnswer answer;
    service.getNextMaintenanceWindow([&](ns::Value start, ns::Value end, ns::ErrorPtr error) {
        ++answer.calls;
        answer.start = std::move(start);
        answer.end = std::move(end);
        answer.error = std::move(error);
    });
    return answer;
}

// An empty list becomes a value holding an empty array, not an empty value. Kinds 0 and 5 are
// therefore expected to answer an array with nothing in it and no error.
ns::Value names(const std::vector<std::string>& list) {
    ns::Array array;
    for (const auto& name : list) array.emplace_back(name);
    return ns::Value(array);
}

// The ASSERT leaves only this helper when the error is null. It keeps the lines below from
// dereferencing null, but the calling test carries on after the recorded failure.
void expectSdkError(const ns::ErrorPtr& error, int64_t code, const std::string& text) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "com.brellix.sdk");
    EXPECT_EQ(error->code(), code);
    EXPECT_EQ(error->localizedDescription(), text);
}

// Drives version 1.4 in process. The core lives as long as the test while each query gets a new
// service object, so anything one query sees of an earlier step has to come from the core or the
// store.
class EngineSchedules : public ::testing::Test {
protected:
    void SetUp() override {
        auto services = doubles_.services();
        // The core gets the same memory store that Served() reads the maintenance window from. The
        // replacement must happen before the services are bound and handed to the core.
        services.stores = store_.Stores();
        core_ = std::make_shared<qvagentd::qvagentd>(recorder_.Bind(services));
        // The tests query right after this and count on a schedule being in place, with two timed
        // items and the four on-demand items disabled.
        core_->frameWorkUpdated();
    }

    // An empty reader selects the window kept in the test's own store, and a test that needs a
    // failing read passes its own. The log level reader stays empty because no test asks this
    // object for log levels.
    std::shared_ptr<EngineSDKV1_4> Served(EngineSDKV1_4::WindowReader window = {}) {
        if (!window) window = EngineSDKV1_4::windowIn(store_.Low());
        return std::make_shared<EngineSDKV1_4>(core_, EngineSDKV1_4::LogLevelsReader(), std::move(window));
    }
    ValueAnswer Schedules(uint32_t kind) {
        ValueAnswer answer;
        // The service is a temporary that is gone after this statement, so the reply must arrive
        // during the call.
        Served()->getSchedules(kind, answer.block());
        return answer;
    }
    ValueAnswer NextTrigger(const std::string& name) {
        ValueAnswer answer;
        Served()->getScheduleNextTrigger(name, answer.block());
        return answer;
    }

    bxtest::MemoryConfigurationStore store_;
    bxtest::DispatchRecorder recorder_;
    bxtest::CoreServiceDoubles doubles_;
    // Declared last so that it is destroyed first, while the store, recorder and doubles it was
    // built on still exist.
    std::shared_ptr<qvagentd::qvagentd> core_;
};

// Each kind as the scheduler defines it: 4 lists every on-demand item, enabled or not.
TEST_F(EngineSchedules, EachKindListsTheSchedulersNamesOfThatKind) {
    struct Case {
        uint32_t kind;
        std::vector<std::string> before;  // every on-demand item disabled
        std::vector<std::string> after;   // PostBootFWUpdate enabled
    };
    const std::vector<std::string> timed = {"Checkin_agent.xml", "TelemetryReport_agent.xml"};
    // Kind 1 lists the timed items, 2 the enabled on-demand items, 3 the disabled ones and 4 both
    // together. Enabling PostBootFWUpdate moves it from 3 to 2 and leaves 1 and 4 as they were. 0
    // and 5, on either side of the range, give an empty list instead of an error.
    const std::vector<Case> cases{
        {0, {}, {}},
        {1, timed, timed},
        {2, {}, {"PostBootFWUpdate"}},
        {3, kOnDemand, {"PollFWUpdate", "MaintenanceUpdate", "PostBootMaintenanceUpdate"}},
        {4, kOnDemand, kOnDemand},
        {5, {}, {}},
    };
    // This pass has to finish before the item is enabled below, because the change stays in the
    // core for the rest of the test.
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        const auto answer = Schedules(c.kind);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_FALSE(answer.error);
        EXPECT_EQ(answer.value, names(c.before));
    }
    ns::ErrorPtr error;
    ASSERT_TRUE(core_->enableSchedule("PostBootFWUpdate", &error));
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " after enabling");
        EXPECT_EQ(Schedules(c.kind).value, names(c.after));
    }
}

// The next trigger of a time item, of a boot item, and the one failure of a missing or disabled item.
TEST_F(EngineSchedules, NextTriggerAnswersTheValueOrTheOneFailure) {
    bxtest::TraceLines lines;
    // One name is absent and the other exists but is disabled. The caller gets the same error for
    // both, and the log line carries the name that was asked for.
    for (const std::string name : {"NoSuchSchedule", "PostBootFWUpdate"}) {
        SCOPED_TRACE(name);
        const auto answer = NextTrigger(name);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_TRUE(answer.value.isEmpty());
        expectSdkError(answer.error, 1, EngineSDKV1_4::kNextTriggerFailed);
        EXPECT_EQ(lines.CountContaining("Error getting next trigger for schedule '" + name + "': "), 1u);
    }

    ns::ErrorPtr error;
    // The same item that failed above now answers, which shows that being disabled was the cause.
    ASSERT_TRUE(core_->enableSchedule("PostBootFWUpdate", &error));
    const auto boot = NextTrigger("PostBootFWUpdate");
    EXPECT_FALSE(boot.error);
    ASSERT_TRUE(boot.value.object());
    EXPECT_EQ(boot.value.object()->className, "ScheduleNextTrigger");
    // A boot item has trigger type 0 and no run date, since it waits for a boot and not for a
    // time.
    EXPECT_EQ(ScheduleNextTrigger::decode(boot.value), ScheduleNextTrigger::initWithTrigger(0, std::nullopt));

    const auto timed = NextTrigger("Checkin_agent.xml");
    EXPECT_FALSE(timed.error);
    const auto trigger = ScheduleNextTrigger::decode(timed.value);
    ASSERT_TRUE(trigger);
    EXPECT_EQ(trigger->triggerType(), 1);
    // The expected time is read straight from the scheduler, so the check covers the conversion to
    // a date, the coding and the way back without fixing a clock time in the test.
    pk::CUtcDateTime expected;
    for (const auto& item : core_->qvAgent()->m_scheduler.GetAgentStateDetails().items)
        if (item.name == "Checkin_agent.xml" && item.trigger && item.trigger->nextTrigger)
            expected = *item.trigger->nextTrigger;
    // The coded ticks keep the time to well within a millisecond.
    ASSERT_TRUE(trigger->runDate());
    // The allowance is 10,000 ticks, or one millisecond. Present-day tick counts are too large for
    // a double to hold exactly, but neighbouring doubles there are 128 ticks apart, far below the
    // allowance.
    EXPECT_NEAR(static_cast<double>(convertNativeToX(*trigger->runDate()).GetTicks()),
                static_cast<double>(expected.GetTicks()), pk::CUtcDateTime::TicksPerSecond / 1000.0);
}

// Without the core object every schedule query answers its failure instead of reaching a scheduler.
TEST_F(EngineSchedules, SchedulesWithoutTheCoreObjectAnswerTheirFailures) {
    bxtest::TraceLines lines;
    // The core itself stays alive here and only its agent is gone. The null core further down is a
    // separate state that must give the same answer.
    core_->resetAgent();
    const auto listed = Schedules(4);
    EXPECT_TRUE(listed.value.isEmpty());
    expectSdkError(listed.error, 1, EngineSDKV1_4::kScheduleNamesFailed);
    EXPECT_EQ(lines.CountContaining("Error getting schedule names: "), 1u);
    expectSdkError(NextTrigger("Checkin_agent.xml").error, 1, EngineSDKV1_4::kNextTriggerFailed);

    const auto noCore = std::make_shared<EngineSDKV1_4>(nullptr, EngineSDKV1_4::LogLevelsReader(),
                                                        EngineSDKV1_4::windowIn(store_.Low()));
    ValueAnswer answer;
    noCore->getSchedules(1, answer.block());
    EXPECT_EQ(answer.calls, 1);
    expectSdkError(answer.error, 1, EngineSDKV1_4::kScheduleNamesFailed);
}

// The stored period as dates: none is -1728, a 0 beside a known end is 0001-01-01, a failed read is 1.
TEST_F(EngineSchedules, MaintenanceWindowAnswersTheStoredPeriodAsDates) {
    const ns::Date epoch = ns::Date::dateWithTimeIntervalSince1970(0);
    const ns::Date anHourLater = ns::Date::dateWithTimeIntervalSince1970(3600);
    // This is tick 0 as seconds from 1970, the negative of kEpochTicks divided by 10,000,000.
    const ns::Date yearOne = ns::Date::dateWithTimeIntervalSince1970(-62135596800.0);
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // "MAINTENANCEWINDOW" of the common store
        // Empty means that the answer must be the "not set" error with both dates empty.
        std::optional<std::pair<ns::Date, ns::Date>> window;
    };
    // A stored pair is start and end in ticks, joined by a colon. For the hour from 1970,
    // subtracting kEpochTicks and dividing by 10,000,000 gives 0 and 3600 seconds. A zero start is
    // still a window when the end is not zero, while two zeros, or text that does not parse, count
    // as none.
    const std::vector<Case> cases{
        {"none stored", std::nullopt, std::nullopt},
        {"both zero", "0:0", std::nullopt},
        {"not two numbers", "soon:later", std::nullopt},
        {"from 1970 for an hour", std::to_string(kEpochTicks) + ":" + std::to_string(kEpochTicks + kTicksPerHour),
         std::pair{epoch, anHourLater}},
        {"no start", "0:" + std::to_string(kEpochTicks), std::pair{yearOne, epoch}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is shared by the cases, so a case without a value has to remove whatever an
        // earlier one left.
        if (c.stored)
            store_.Low().SetValue("MAINTENANCEWINDOW", *c.stored);
        else
            store_.Low().DeleteValue("MAINTENANCEWINDOW");
        const auto answer = askWindow(*Served());
        EXPECT_EQ(answer.calls, 1);
        if (!c.window) {
            EXPECT_TRUE(answer.start.isEmpty());
            EXPECT_TRUE(answer.end.isEmpty());
            expectSdkError(answer.error, -1728, "Maintenance window not set.");
            continue;
        }
        EXPECT_FALSE(answer.error);
        // Both values must really hold dates before the two lines below dereference them.
        ASSERT_TRUE(answer.start.date() && answer.end.date());
        EXPECT_EQ(*answer.start.date(), c.window->first);
        EXPECT_EQ(*answer.end.date(), c.window->second);
    }

    bxtest::TraceLines lines;
    // The reader throws a standard exception here and a plain int further down. Both must end in a
    // reply with code 1, and the exception's text goes to the log but not into the answer.
    const auto failed = askWindow(*Served([](uint64_t&, uint64_t&) { throw std::runtime_error("store gone"); }));
    EXPECT_EQ(failed.calls, 1);
    EXPECT_TRUE(failed.start.isEmpty());
    expectSdkError(failed.error, 1, "Unable to get next maintenance window.");
    EXPECT_EQ(lines.CountContaining("Error getting next maintenance window: store gone."), 1u);
    const auto unknown = askWindow(*Served([](uint64_t&, uint64_t&) { throw 7; }));
    expectSdkError(unknown.error, 1, "Unable to get next maintenance window.");
    EXPECT_EQ(lines.CountContaining("Unknown error getting next maintenance window."), 1u);
}

// The log manager's level as it is, and "normal" as persistence when none is stored.
TEST_F(EngineSchedules, LogLevelsAnswerTheManagersLevelAndNormalPersistenceWhenNoneIsStored) {
    LogManager manager(bxtest::programContext().configuration(), bxtest::programContext().log());
    const auto ask = [](EngineSDKV1_4::LogLevelsReader reader) {
        // Two levels of optional keep two cases apart: an empty outer one means that no reply
        // came, and an empty inner one means that the reply carried nil.
        std::optional<std::optional<std::string>> level, persistence;
        // The core and the window reader are left empty, so this also shows that log levels are
        // answered without either of them.
        EngineSDKV1_4(nullptr, std::move(reader), EngineSDKV1_4::WindowReader())
            .getLogLevels([&](std::optional<std::string> l, std::optional<std::string> p) {
                level = l;
                persistence = p;
            });
        return std::pair{level, persistence};
    };
    auto [level, persistence] = ask(EngineSDKV1_4::logLevelsOf(manager));
    ASSERT_TRUE(level && persistence);
    // The reply came, but no level has been set on the manager yet, so it carries nil and not a
    // default name.
    EXPECT_EQ(*level, std::nullopt);
    EXPECT_EQ(*persistence, "normal");
    // Setting the level must not touch the persistence, which still falls back to "normal" below.
    manager.setLogLevel("all");
    std::tie(level, persistence) = ask(EngineSDKV1_4::logLevelsOf(manager));
    EXPECT_EQ(*level, "all");
    EXPECT_EQ(*persistence, "normal");
    // A reader that fails still answers.
    std::tie(level, persistence) = ask([]() -> EngineSDKV1_4::LogLevels { throw std::runtime_error("no store"); });
    ASSERT_TRUE(level && persistence);
    EXPECT_EQ(*level, std::nullopt);
}

// The daemon object's class over a connection: every call's answer arrives as the engine reads it.
TEST(EngineSchedulesOverXPC, EachCallsAnswerCrossesTheConnection) {
    enginesdktest::EngineSDKTestDaemon daemon;
    // Set before the proxy is made and read back at the end of the test. The persistence differs
    // from "normal" so that the fallback cannot pass for the stored value.
    daemon.setLogLevels("all", "debug");
    ns::ErrorPtr connectionError;
    // A connection failure is put into connectionError, apart from the errors that replies carry.
    // The last line checks that it stayed empty even though two of the calls answer with errors.
    auto proxy = daemon.proxy<EngineSDKProtocolv1_4>("EngineSDKV1_4", &connectionError);

    ValueAnswer listed;
    proxy->getSchedules(4, listed.block());
    // The count is checked straight after the call, so the proxy must have delivered the reply by
    // then. The blocks used here write into locals and rely on that too.
    ASSERT_EQ(listed.calls, 1) << (connectionError ? connectionError->description() : "");
    EXPECT_EQ(listed.value, ns::Value(ns::Array{}));  // the test daemon's scheduler holds no items
    EXPECT_FALSE(listed.error);

    ValueAnswer next;
    proxy->getScheduleNextTrigger("Checkin_agent.xml", next.block());
    ASSERT_EQ(next.calls, 1);
    expectSdkError(next.error, 1, EngineSDKV1_4::kNextTriggerFailed);

    const auto none = askWindow(*proxy);
    ASSERT_EQ(none.calls, 1);
    expectSdkError(none.error, -1728, "Maintenance window not set.");
    // Set after the proxy has already answered "not set", so the next call has to read the window
    // afresh and not reuse the earlier answer.
    daemon.setMaintenanceWindow(kEpochTicks, kEpochTicks + kTicksPerHour);
    const auto window = askWindow(*proxy);
    ASSERT_EQ(window.calls, 1);
    EXPECT_FALSE(window.error);
    EXPECT_EQ(window.start, ns::Value(ns::Date::dateWithTimeIntervalSince1970(0)));
    EXPECT_EQ(window.end, ns::Value(ns::Date::dateWithTimeIntervalSince1970(3600)));

    EXPECT_TRUE(ns::proxyRespondsToSelector(proxy, "getLogLevels:"));
    std::optional<std::string> level, persistence;
    // These optionals have a single level, so nil and no reply would look alike without this flag.
    bool replied = false;
    proxy->getLogLevels([&](std::optional<std::string> l, std::optional<std::string> p) {
        replied = true;
        level = l;
        persistence = p;
    });
    ASSERT_TRUE(replied);
    EXPECT_EQ(level, "all");
    EXPECT_EQ(persistence, "debug");
    EXPECT_FALSE(connectionError);
}

}  // namespace
