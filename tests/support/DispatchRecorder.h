#pragma once

// A recording implementation of the dispatcher bridge: while it lives, every pk::dispatch::CDispatcher
// constructed takes it as its platform implementation, and it keeps each job with its runnable tasks and
// each maintenance-window event, in order. Waits are on the records, never on time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "Common/AgentKit/dispatch/Task.h"
#include "Common/PlatformKit/dispatch/Dispatcher.h"

namespace bxtest {

class DispatchRecorder {
public:
    struct Job {
        pk::CGuid jobId;
        std::vector<ak::dispatch::CRunnableTask> tasks;
        bool single = false;  // came through DispatchRunnableTask
    };
    struct WindowEvent {
        ak::MaintenanceWindowEventType what;
        pk::CUtcDateTime start;
        pk::CUtcDateTime end;
    };

    // For its scope, dispatchers constructed get no implementation, as in a program without the daemon's.
    class Unbound {
    public:
        Unbound()
            : previous_(pk::dispatch::SetPlatformDispatcherFactoryForTesting(
                  [](pk::dispatch::IResultReporter&, ak::ManagedContent::CAgentManagedContent&,
                     ak::RebootControl::RebootLocks&) {
                      return std::unique_ptr<pk::dispatch::IPlatformDispatcher>();
                  })) {}
        ~Unbound() { pk::dispatch::SetPlatformDispatcherFactoryForTesting(std::move(previous_)); }
        Unbound(const Unbound&) = delete;
        Unbound& operator=(const Unbound&) = delete;

    private:
        pk::dispatch::PlatformDispatcherFactory previous_;
    };

    DispatchRecorder()
        : previous_(pk::dispatch::SetPlatformDispatcherFactoryForTesting(
              [this](pk::dispatch::IResultReporter&, ak::ManagedContent::CAgentManagedContent&,
                     ak::RebootControl::RebootLocks&) { return std::make_unique<Forwarder>(*this); })) {}
    ~DispatchRecorder() { pk::dispatch::SetPlatformDispatcherFactoryForTesting(std::move(previous_)); }
    DispatchRecorder(const DispatchRecorder&) = delete;
    DispatchRecorder& operator=(const DispatchRecorder&) = delete;

    // A bridge bound to this recorder. The dispatcher keeps none of its three references, and the types
    // behind the last two are not complete here: they stand on storage that is never read.
    static std::unique_ptr<pk::dispatch::CDispatcher> MakeDispatcher() {
        static NullReporter reporter;
        alignas(std::max_align_t) static unsigned char unused[64];
        return std::make_unique<pk::dispatch::CDispatcher>(
            reporter, reinterpret_cast<ak::ManagedContent::CAgentManagedContent&>(unused),
            reinterpret_cast<ak::RebootControl::RebootLocks&>(unused));
    }

    std::vector<Job> Jobs() {
        std::lock_guard lock(mutex_);
        return jobs_;
    }
    std::vector<WindowEvent> WindowEvents() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // True once at least count jobs were recorded; false when the timeout passed first.
    bool WaitForJobs(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return jobs_.size() >= count; });
    }
    bool WaitForWindowEvents(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }

private:
    class NullReporter final : public pk::dispatch::IResultReporter {
    public:
        void ReportResult(const pk::CGuid&, const pk::CGuid&, const std::string&,
                          const std::vector<uint8_t>&) override {}
        void ReportError(const pk::CGuid&, const pk::CGuid&, const std::string&, unsigned int,
                         const std::string&) override {}
    };

    class Forwarder final : public pk::dispatch::IPlatformDispatcher {
    public:
        explicit Forwarder(DispatchRecorder& recorder) : recorder_(recorder) {}
        void DispatchRunnableTasks(const pk::CGuid& jobId,
                                   const std::vector<ak::dispatch::CRunnableTask>& tasks) override {
            recorder_.AddJob(Job{jobId, tasks, false});
        }
        void DispatchRunnableTask(const ak::dispatch::CRunnableTask& task) override {
            recorder_.AddJob(Job{task.taskId, {task}, true});
        }
        void MaintenanceWindowUpdated(ak::MaintenanceWindowEventType what, pk::CUtcDateTime start,
                                      pk::CUtcDateTime end) override {
            std::lock_guard lock(recorder_.mutex_);
            recorder_.events_.push_back(WindowEvent{what, start, end});
            recorder_.changed_.notify_all();
        }

    private:
        DispatchRecorder& recorder_;
    };

    void AddJob(Job job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        changed_.notify_all();
    }

    pk::dispatch::PlatformDispatcherFactory previous_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Job> jobs_;
    std::vector<WindowEvent> events_;
};

}  // namespace bxtest
