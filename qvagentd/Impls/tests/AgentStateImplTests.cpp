// The daemon's platform part of the agent-state document.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Common/AgentKit/results/ResultReportHandler.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/Impls/AgentStateImpl.h"
#include "tests/support/FixedLog.h"

namespace {

// The fill depends on two things: the section asked for and a platform object already in the
// document. The test varies one at a time, then checks that a missing object is not created.
TEST(AgentStateMacImplTest, OnlyAPresentPlatformSectionGetsTheInstallationsManufacturer) {
    const AgentConfiguration& configuration = bxtest::programContext().configuration();
    // The value is dereferenced further down, so a configuration without a manufacturer has to end
    // the test here.
    ASSERT_TRUE(configuration.manufacturer());
    ak::AgentState::MacImpl impl(&configuration);

    ak::AgentState::AgentState document;
    // Present but empty, so only the section name decides whether the next two calls fill it.
    document.platform.emplace();
    impl.AddAgentStatePlatformValues("status", document);
    EXPECT_FALSE(document.platform->manufacturer);
    impl.AddAgentStatePlatformValues("platform", document);
    EXPECT_EQ(document.platform->manufacturer, *configuration.manufacturer());
    // An installation without an id is expected to give an empty text here.
    EXPECT_EQ(document.platform->manufacturerId, configuration.manufacturerID().value_or(""));

    ak::AgentState::AgentState withoutPlatform;
    impl.AddAgentStatePlatformValues("platform", withoutPlatform);
    EXPECT_FALSE(withoutPlatform.platform);
}

// The core's parts answer the live records; without a core, what a core without them would.
TEST(AgentStateMacImplTest, TheLiveRecordsComeFromTheCoresPartsElseTheirDefaults) {
    // The test reads only the two state getters. The other overrides make the class concrete; they
    // answer a fixed 4 and leave their output parameters alone.
    class Locks final : public ak::RebootControl::IRebootLocks {
    public:
        using IRebootLocks::RequestRebootInternal;
        uint32_t RequestRebootInternal(const std::string&, const std::string&, uint32_t, pk::CUtcDateTime&,
                                       Completion) override {
            return 4;
        }
        uint32_t RequestReboot(const std::string&, uint32_t, pk::CUtcDateTime&, Completion) override { return 4; }
        uint32_t AcquireRebootPreventLock(uint32_t, pk::CGuid&, pk::CUtcDateTime&) override { return 4; }
        uint32_t AcquireRebootControlLock(const std::string&, uint32_t, uint32_t, uint32_t, LockCompletion) override {
            return 4;
        }
        uint32_t ReleaseRebootLock(const pk::CGuid&) override { return 4; }
        uint32_t ExtendRebootLockLifeTime(const pk::CGuid&, uint32_t, pk::CUtcDateTime&) override { return 4; }
        uint32_t GetRebootLockExpirationTime(const pk::CGuid&, pk::CUtcDateTime&) override { return 4; }
        // A minimum of 3 and one prevent lock both differ from the defaults, so this answer cannot
        // be mistaken for that of an object without a core.
        ak::AgentState::RebootControlState GetRebootControlState() const override {
            ak::AgentState::RebootControlState state;
            state.minimumCriticality = 3;
            ak::AgentState::RebootLock lock;
            lock.lockId = "00000000-0000-0000-0000-000000000001";
            state.preventLocks.push_back(lock);
            return state;
        }
        // The request's settings in place of its own lookup: the minimum tells which form answered.
        ak::AgentState::RebootControlState GetRebootControlStateFrom(
            const ak::AgentState::RebootSettingsSource& settings) const override {
            auto state = GetRebootControlState();
            // Calls the source exactly once, which the count of lookups below relies on. A null
            // policy gives 5, a real one 6, and the plain getter's 3 never comes out of this form.
            state.minimumCriticality = settings() ? 6 : 5;
            return state;
        }
    };
    class Queues final : public ak::results::IResultReportHandler {
    public:
        bool Start() override { return true; }
        void Stop() override {}
        void ReportResult(const pk::CGuid&, const pk::CGuid&, const std::string&,
                          const std::vector<uint8_t>&) override {}
        void ReportError(const pk::CGuid&, const pk::CGuid&, const std::string&, uint32_t,
                         const std::string&) override {}
        ak::AgentState::ResultQueues GetResultQueues() const override {
            ak::AgentState::ResultQueues queues;
            ak::AgentState::QueueDetail queue;
            queue.resultType = "Http";
            queue.destination = "/api";
            queue.queueName = "default";
            queues.values.push_back(queue);
            return queues;
        }
    };

    const ak::AgentState::MacImpl none;
    EXPECT_EQ(none.GetRebootControlState().minimumCriticality, 0xFFFFFFFFu);  // no policy in this process
    EXPECT_TRUE(none.GetRebootControlState().preventLocks.empty());
    // The smallest time stands for a start time that nobody supplied.
    EXPECT_EQ(none.GetResultQueues().startTime, pk::CUtcDateTime::MinValue());
    EXPECT_TRUE(none.GetResultQueues().values.empty());
    EXPECT_FALSE(none.GetSchedulerState().running);
    EXPECT_TRUE(none.GetSchedulerState().items.empty());

    auto locks = std::make_shared<Locks>();
    auto queues = std::make_shared<Queues>();
    // The raw pointers do not own the stubs, so locks and queues are declared first and outlive
    // this object. Nothing here supplies a scheduler, hence its default record below.
    const ak::AgentState::MacImpl core(nullptr, {locks.get(), nullptr, queues.get(), locks});
    EXPECT_EQ(core.GetRebootControlState().minimumCriticality, 3u);
    // Checked with ASSERT, as is the queue list, because an index into an empty vector would be
    // undefined.
    ASSERT_EQ(core.GetRebootControlState().preventLocks.size(), 1u);
    ASSERT_EQ(core.GetResultQueues().values.size(), 1u);
    EXPECT_EQ(core.GetResultQueues().values[0].queueName, "default");
    EXPECT_FALSE(core.GetSchedulerState().running);

    // With the request's policy the reboot record makes no lookup of its own: the locks get the policy's
    // settings (none here), and without a core the source's failure is the record's own.
    int asked = 0;
    // Counts its calls by reference, so both objects below add to the same counter.
    const auto noPolicy = [&]() -> std::shared_ptr<const ak::policy::CPolicy> {
        ++asked;
        return nullptr;
    };
    // 5 shows that the locks received the source and found no policy; 3 would mean the source was
    // never handed on.
    EXPECT_EQ(core.GetRebootControlStateFrom(noPolicy).minimumCriticality, 5u);
    EXPECT_EQ(none.GetRebootControlStateFrom(noPolicy).minimumCriticality, 0xFFFFFFFFu);
    // One lookup for each object, 1 + 1 = 2. A second lookup within either call would make it 3.
    EXPECT_EQ(asked, 2);
    // The exception must not leave the call: the record comes back with its defaults, and an
    // escaping throw would fail the test.
    const auto state = none.GetRebootControlStateFrom(
        []() -> std::shared_ptr<const ak::policy::CPolicy> { throw std::runtime_error("lookup failed"); });
    EXPECT_EQ(state.minimumCriticality, 0xFFFFFFFFu);
    EXPECT_TRUE(state.criticalityLevels.empty());
}

}  // namespace
