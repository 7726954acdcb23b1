#pragma once

// The scheduler in process: fake clock and zone, in-memory stores, fake timers and the recording
// dispatcher bridge. Tests move the clock to a timer's armed time and fire it on their own thread.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Task.h"
#include "Common/AgentKit/dispatch/TaskDispatcher.h"
#include "Common/AgentKit/scheduler/Scheduler.h"
#include "Common/AgentKit/scheduler/State.h"
#include "SchedulerTestSupport.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/FakeTimers.h"
#include "tests/support/TraceLines.h"

namespace schedtest {

using Runner = bxtest::FakeTimers::Runner;

// An engine id whose last byte tells the items of a test apart in the recorded jobs.
inline pk::CGuid EngineNumber(uint8_t number) {
    pk::CGuid::Bytes bytes{0x5C, 0x4E, 0xD0, 0x1E, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, number};
    return pk::CGuid(bytes);
}

// A task of that engine; not a built-in task, so it converts into a failed runnable task that still
// keeps the engine id.
inline ak::dispatch::CTask EngineTask(uint8_t number) {
    ak::dispatch::CTask task;
    task.engineId = EngineNumber(number);
    task.operationId = EngineNumber(100);
    task.callerType = 1;
    return task;
}

inline std::unique_ptr<ak::scheduler::CScheduleItem> ItemWith(const std::string& name,
                                                              std::unique_ptr<ak::scheduler::CTrigger> trigger,
                                                              uint8_t engine) {
    auto item = std::make_unique<ak::scheduler::CScheduleItem>(name);
    item->AddTrigger(std::move(trigger));
    if (engine != 0) item->AddTask(EngineTask(engine));
    return item;
}

inline std::unique_ptr<ak::scheduler::CScheduleItem> TimeItem(const std::string& name, const std::string& start,
                                                              int64_t repetition, uint8_t engine) {
    return ItemWith(name, std::make_unique<ak::scheduler::CTimeTrigger>("", T(start), repetition), engine);
}

inline std::unique_ptr<ak::scheduler::CScheduleItem> RegistrationItem(const std::string& name, int64_t delay,
                                                                      uint8_t engine) {
    auto trigger = std::make_unique<ak::scheduler::CRegistrationTrigger>("");
    trigger->SetDelaySeconds(delay);
    return ItemWith(name, std::move(trigger), engine);
}

class CSchedulerTest : public SchedulerTest {
protected:
    ak::scheduler::CScheduler& Make() {
        scheduler_.reset();
        scheduler_ = std::make_unique<ak::scheduler::CScheduler>(recorder_, timers_.Factory(), store_.Stores(),
                                                                 telemetry_.Manager());
        return *scheduler_;
    }
    ak::scheduler::CScheduler& S() { return *scheduler_; }

    // The timers of the newest scheduler: the task timer's state is the address of its id, the clock
    // check's is null.
    std::shared_ptr<Runner> TaskTimer() const { return Newest(true); }
    std::shared_ptr<Runner> ClockCheck() const { return Newest(false); }

    // Moves the clock to the task timer's armed instant and fires it.
    void FireTaskTimer() {
        const auto armed = TaskTimer()->Current();
        ASSERT_TRUE(armed.has_value()) << "the task timer is not armed";
        ASSERT_EQ(armed->kind, bxtest::FakeTimers::Arming::Kind::At);
        clock_.Set(armed->time);
        TaskTimer()->Fire();
    }
    // Lets the clock check's elapsed time pass on an unchanged clock and fires it.
    void FireClockCheck() {
        const auto armed = ClockCheck()->Current();
        ASSERT_TRUE(armed.has_value()) << "the clock check is not armed";
        ASSERT_EQ(armed->kind, bxtest::FakeTimers::Arming::Kind::Elapsed);
        clock_.Set(armed->armedAt + pk::CUtcDateTime::Ticks(static_cast<int64_t>(armed->delaySeconds) *
                                                            pk::CUtcDateTime::TicksPerSecond));
        ClockCheck()->Fire();
    }
    // The instant the task timer is armed for; the maximum when it is stopped.
    pk::CUtcDateTime TaskTimerTime() const {
        const auto armed = TaskTimer()->Current();
        return armed ? armed->time : pk::CUtcDateTime::MaxValue();
    }

    // The engine numbers of the recorded jobs' first tasks, in order.
    std::vector<int> JobEngines() {
        std::vector<int> engines;
        for (const auto& job : recorder_.Jobs())
            engines.push_back(job.tasks.empty() ? -1 : job.tasks.front().engineId.GetBytes()[15]);
        return engines;
    }

    std::string StoredState() { return store_.Values(1)["ScheduleState"]; }
    std::unique_ptr<ak::scheduler::CState> StoredTree() { return ak::scheduler::CPersistState(store_.High()).Load(); }
    std::vector<std::string> StoredItemNames() {
        std::vector<std::string> names;
        const auto tree = StoredTree();
        if (!tree) return names;
        const auto& classes = tree->GetClassStates();
        const auto tasks = classes.find("task");
        if (tasks == classes.end()) return names;
        for (const auto& child : tasks->second) names.push_back(child->GetName());
        return names;
    }

    bxtest::TraceLines trace_;
    bxtest::FakeTimers timers_{[this] { return clock_.UtcNow(); }};
    bxtest::DispatchRecorder recorder_;
    std::unique_ptr<ak::scheduler::CScheduler> scheduler_;  // last: goes first

private:
    std::shared_ptr<Runner> Newest(bool task) const {
        const auto runners = timers_.Runners();
        for (auto it = runners.rbegin(); it != runners.rend(); ++it)
            if (((*it)->State() != nullptr) == task) return *it;
        ADD_FAILURE() << "no such timer";
        return std::make_shared<Runner>(nullptr);
    }
};

}  // namespace schedtest
