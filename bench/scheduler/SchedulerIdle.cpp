// The wake-ups of an idle scheduler in real time: a scheduler of far-off items runs for a while (300 s
// unless given in seconds as the first argument) with the platform's timers, and the dispatch event
// loop's wake-up counter shows what woke the process. Expected: the clock checks, one a minute.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "Common/AgentKit/scheduler/Scheduler.h"
#include "Frameworks/Dispatch/EventLoop.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MemoryConfigurationStore.h"

namespace {

using namespace ak::scheduler;

int runProgram(int argc, char** argv) {
    const int seconds = argc > 1 ? std::stoi(argv[1]) : 300;
    bxtest::MemoryConfigurationStore store;
    bxtest::DispatchRecorder recorder;
    {
        CScheduler scheduler(recorder, pk::CreatePlatformTimerRunner, store.Stores());
        for (int i = 0; i < 50; ++i) {
            auto item = std::make_unique<CScheduleItem>("far " + std::to_string(i));
            item->AddTrigger(std::make_unique<CTimeTrigger>(
                "", pk::CUtcDateTime::FromRoundTripString("2031-01-01T00:00:00Z"), 86400));
            ak::dispatch::CTask task;
            task.engineId = pk::CGuid::Generate();
            item->AddTask(task);
            scheduler.AddScheduleItem(std::move(item));
        }
        scheduler.Start();
        auto& loop = dispatch::detail::EventLoop::shared();
        const auto before = loop.wakeups();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const auto after = loop.wakeups();
        std::printf("idle scheduler, %d s: %llu event-loop wake-ups (clock checks due: %d), %zu jobs\n", seconds,
                    static_cast<unsigned long long>(after - before), seconds / 60, recorder.Jobs().size());
        scheduler.Stop();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
