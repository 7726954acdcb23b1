// Schedules and maintenance windows for engines, in process against the engine SDK test daemon (its real
// scheduler with the agent's built-in schedules; the window is the test's).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bxEngineSDK/Schedules.h"
#include "bxEngineSDK/bxEngineSDK.h"
#include "bxEngineSDK/tests/SdkTestSupport.h"
#include "tests/support/EngineSDKTestDaemon.h"

namespace {

using sdktest::cText;

constexpr uint64_t kTicksPerSecond = 10'000'000;
// 2024-01-01T00:00:00Z
constexpr uint64_t kNewYear2024 = 638'396'640'000'000'000ULL;
const std::vector<std::string> kOnDemand = {"PollFWUpdate", "PostBootFWUpdate", "MaintenanceUpdate",
                                            "PostBootMaintenanceUpdate"};
const std::vector<std::string> kTimed = {"Checkin_agent.xml", "TelemetryReport_agent.xml"};

class Schedules : public ::testing::Test {
protected:
    void SetUp() override { daemon_.core().frameWorkUpdated(); }

    std::vector<std::string> listed(QVScheduleType type, uint32_t* code) {
        QVNullTerminatedStringArray* names = nullptr;
        *code = GetSchedules(type, &names);
        std::vector<std::string> all;
        if (!names) return all;
        for (uint64_t i = 0; i < names->count; ++i) all.emplace_back(names->strings[i]);
        std::free(names);
        return all;
    }

    enginesdktest::EngineSDKTestDaemon daemon_;
    sdktest::PublishedServices services_{{{"EngineSDKProtocolv1_0", daemon_.delegate("EngineSDKV1_0")},
                                          {"EngineSDKProtocolv1_4", daemon_.delegate("EngineSDKV1_4")}}};
};

bool has(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Kinds 0 and 5 list nothing; 4 every on-demand schedule, enabled or not, and no timed one; 1 the timed ones.
TEST_F(Schedules, EachKindListsItsNamesAndOtherKindsAnEmptyArray) {
    for (QVScheduleType kind : {0u, 5u}) {
        uint32_t code = 1;
        QVNullTerminatedStringArray* names = nullptr;
        code = GetSchedules(kind, &names);
        EXPECT_EQ(code, 0u) << kind;
        ASSERT_TRUE(names) << kind;
        EXPECT_EQ(names->count, 0u) << kind;
        std::free(names);
    }
    ASSERT_EQ(EnableSchedule(cText("PostBootFWUpdate")), 0u);
    uint32_t code = 1;
    const auto onDemand = listed(4, &code);
    EXPECT_EQ(code, 0u);
    for (const auto& name : kOnDemand) EXPECT_TRUE(has(onDemand, name)) << name;
    for (const auto& name : kTimed) EXPECT_FALSE(has(onDemand, name)) << name;
    const auto timed = listed(1, &code);
    for (const auto& name : kTimed) EXPECT_TRUE(has(timed, name)) << name;
    EXPECT_EQ(listed(2, &code), std::vector<std::string>{"PostBootFWUpdate"});
    EXPECT_FALSE(has(listed(3, &code), "PostBootFWUpdate"));
}

// A boot schedule has no next time: type 0, ticks 0. A timed one: type 1 and its time. A missing one fails
// with the output untouched; enabling a missing one and a NULL name fail.
TEST_F(Schedules, TheNextTriggerIsStoredOrTheCallFails) {
    ASSERT_EQ(EnableSchedule(cText("PostBootFWUpdate")), 0u);
    QVScheduleTrigger trigger{7, 7};
    EXPECT_EQ(GetScheduleNextTrigger(cText("PostBootFWUpdate"), &trigger), 0u);
    EXPECT_EQ(trigger.triggerType, 0);
    EXPECT_EQ(trigger.runTicks, 0u);
    EXPECT_EQ(GetScheduleNextTrigger(cText("Checkin_agent.xml"), &trigger), 0u);
    EXPECT_EQ(trigger.triggerType, 1);
    EXPECT_GT(trigger.runTicks, kNewYear2024);

    QVScheduleTrigger untouched{7, 7};
    EXPECT_EQ(GetScheduleNextTrigger(cText("No such schedule"), &untouched), 0xFFFFE787u);
    EXPECT_EQ(untouched.triggerType, 7);
    EXPECT_EQ(untouched.runTicks, 7u);
    ns::ErrorPtr error;
    EXPECT_FALSE(bxEngineSDK::OCSchedules::getScheduleNextTrigger("No such schedule", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "com.brellix.sdk");
    EXPECT_EQ(error->code(), 1);

    EXPECT_EQ(EnableSchedule(cText("No such schedule")), 0x80000008u);
    const size_t calls = services_.accepted().size();
    EXPECT_EQ(EnableSchedule(nullptr), 0x80000005u);
    EXPECT_EQ(GetSchedules(4, nullptr), 0x80000005u);
    EXPECT_EQ(GetScheduleNextTrigger(nullptr, &trigger), 0x80000005u);
    EXPECT_EQ(GetScheduleNextTrigger(cText("PostBootFWUpdate"), nullptr), 0x80000005u);
    EXPECT_EQ(services_.accepted().size(), calls);
}

// Whole seconds, rounded: a start at .6 s is stored as the next second; NULL outputs are skipped; without a
// window the answer is 2 with the outputs as they were.
TEST_F(Schedules, TheMaintenanceWindowIsStoredInWholeSeconds) {
    uint64_t start = 1, end = 1;
    EXPECT_EQ(GetNextMaintenanceWindow(&start, &end), 2u);
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(end, 1u);
    ns::ErrorPtr error;
    EXPECT_FALSE(bxEngineSDK::OCMaintenanceWindow::getNextMaintenanceWindow(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1728);
    EXPECT_EQ(error->localizedDescription(), "Maintenance window not set.");

    daemon_.setMaintenanceWindow(kNewYear2024 + 6'000'000, kNewYear2024 + 3600 * kTicksPerSecond + 4'000'000);
    EXPECT_EQ(GetNextMaintenanceWindow(&start, &end), 0u);
    EXPECT_EQ(start, 638'396'640'010'000'000ULL);
    EXPECT_EQ(end, kNewYear2024 + 3600 * kTicksPerSecond);
    uint64_t onlyEnd = 1;
    EXPECT_EQ(GetNextMaintenanceWindow(nullptr, &onlyEnd), 0u);
    EXPECT_EQ(onlyEnd, end);
    EXPECT_EQ(GetNextMaintenanceWindow(nullptr, nullptr), 0u);
    const auto window = bxEngineSDK::OCMaintenanceWindow::getNextMaintenanceWindow(nullptr);
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->start());
    EXPECT_NEAR(window->start()->timeIntervalSince1970(), 1704067200.6, 1e-3);
}

// A daemon that cannot be reached is an error in every call (the connection's); the outputs stay.
TEST(SchedulesDaemonStopped, EveryCallFailsWithItsCodeAndLeavesTheOutputs) {
    sdktest::PublishedServices stopped({});
    ns::ErrorPtr error;
    EXPECT_FALSE(bxEngineSDK::OCSchedules::getSchedules(4, &error));
    EXPECT_TRUE(error);
    error.reset();
    EXPECT_FALSE(bxEngineSDK::OCSchedules::getScheduleNextTrigger("PostBootFWUpdate", &error));
    EXPECT_TRUE(error);
    error.reset();
    EXPECT_FALSE(bxEngineSDK::OCMaintenanceWindow::getNextMaintenanceWindow(&error));
    EXPECT_TRUE(error);

    auto* sentinel = reinterpret_cast<QVNullTerminatedStringArray*>(uintptr_t{8});
    QVNullTerminatedStringArray* names = sentinel;
    EXPECT_EQ(GetSchedules(4, &names), 0x80000008u);
    EXPECT_EQ(names, sentinel);
    EXPECT_EQ(EnableSchedule(cText("PostBootFWUpdate")), 0x80000008u);
    QVScheduleTrigger trigger{7, 7};
    EXPECT_EQ(GetScheduleNextTrigger(cText("PostBootFWUpdate"), &trigger), 0xFFFFE787u);
    EXPECT_EQ(trigger.triggerType, 7);
    uint64_t start = 1, end = 1;
    EXPECT_EQ(GetNextMaintenanceWindow(&start, &end), 2u);
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(end, 1u);
}
