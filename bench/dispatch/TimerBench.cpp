// Timer lateness and idle wake-ups of the dispatch stand-in.
//
// 1. 1,000 one-shot wall-clock timers armed at once, due 1 ms apart, each on its own serial queue over
//    one concurrent queue (how BXTimer arms them): the median and 99th percentile of how late each
//    handler ran after its deadline.
// 2. An idle process holding 100 armed timers due in hours: wake-ups of the event thread and context
//    switches of the whole process over 2 seconds.
#include "Frameworks/Dispatch/Clock.h"
#include "Frameworks/Dispatch/EventLoop.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/Source.h"
#include "Frameworks/Program/Program.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

void lateness(int timers, milliseconds spacing) {
    auto target = dispatch::Queue::createConcurrent("bench.timers");
    std::mutex mutex;
    std::condition_variable done;
    std::vector<double> lateMicros;
    lateMicros.reserve(static_cast<std::size_t>(timers));
    std::vector<dispatch::SourcePtr> sources;
    auto start = dispatch::wallNow() + milliseconds(100);
    for (int i = 0; i < timers; ++i) {
        auto due = start + spacing * i;
        auto source = dispatch::Source::createTimer(dispatch::Queue::createSerial("bench.timer", target));
        source->setEventHandler([&, due] {
            auto late = duration<double, std::micro>(dispatch::wallNow() - due).count();
            std::lock_guard lock(mutex);
            lateMicros.push_back(late);
            done.notify_all();
        });
        source->setTimer(due, dispatch::kForever);
        source->resume();
        sources.push_back(source);
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return lateMicros.size() == static_cast<std::size_t>(timers); });
    std::sort(lateMicros.begin(), lateMicros.end());
    auto at = [&](double q) { return lateMicros[static_cast<std::size_t>(q * (lateMicros.size() - 1))]; };
    std::printf("timers: %d armed, due %lld ms apart\n", timers, static_cast<long long>(spacing.count()));
    std::printf("  lateness: median %.1f us, p99 %.1f us, max %.1f us, min %.1f us\n", at(0.5), at(0.99),
                lateMicros.back(), lateMicros.front());
}

long contextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

void idle(int timers, seconds window) {
    auto queue = dispatch::Queue::createSerial("bench.idle");
    std::vector<dispatch::SourcePtr> sources;
    for (int i = 0; i < timers; ++i) {
        auto source = dispatch::Source::createTimer(queue);
        source->setEventHandler([] {});
        source->setTimer(dispatch::wallNow() + hours(1 + i), hours(24));
        source->resume();
        sources.push_back(source);
    }
    std::this_thread::sleep_for(milliseconds(200));  // let start-up settle
    auto wakeups = dispatch::detail::EventLoop::shared().wakeups();
    auto switches = contextSwitches();
    std::this_thread::sleep_for(window);  // the measuring thread's own sleep: one switch
    std::printf("idle: %d timers due in hours, %lld s\n", timers, static_cast<long long>(window.count()));
    std::printf("  event-thread wake-ups: %llu, process context switches: %ld (the sleeping main thread's included)\n",
                static_cast<unsigned long long>(dispatch::detail::EventLoop::shared().wakeups() - wakeups),
                contextSwitches() - switches);
}

}  // namespace

static int runProgram() {
    lateness(1000, milliseconds(1));
    idle(100, seconds(2));
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram());
}
