#pragma once

// A recording task dispatcher: it keeps each job with its runnable tasks and each maintenance-window event,
// in order. Waits are on the records, never on time. It must outlive what it is given to.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Common/AgentKit/dispatch/Task.h"
#include "Common/AgentKit/dispatch/TaskDispatcher.h"

namespace bxtest {

class DispatchRecorder final : public ak::dispatch::ITaskDispatcher {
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

    DispatchRecorder() = default;
    DispatchRecorder(const DispatchRecorder&) = delete;
    DispatchRecorder& operator=(const DispatchRecorder&) = delete;

    // The daemon's core services (any struct with makeTaskDispatcher) with their tasks recorded here.
    template <class Services>
    Services Bind(Services services) {
        services.makeTaskDispatcher = [shared = Shared()](const auto&) { return shared; };
        return services;
    }
    // This recorder as a shared dispatcher that does not own it.
    std::shared_ptr<ak::dispatch::ITaskDispatcher> Shared() {
        return std::shared_ptr<ak::dispatch::ITaskDispatcher>(std::shared_ptr<void>(), this);
    }
    // From now on every call runs `fail` (which throws) instead of recording; an empty one records again.
    void FailWith(std::function<void()> fail) {
        std::lock_guard lock(mutex_);
        fail_ = std::move(fail);
    }

    void DispatchRunnableTasks(const pk::CGuid& jobId, const std::vector<ak::dispatch::CRunnableTask>& tasks) override {
        AddJob(Job{jobId, tasks, false});
    }
    void DispatchRunnableTask(const ak::dispatch::CRunnableTask& task) override {
        AddJob(Job{task.taskId, {task}, true});
    }
    void MaintenanceWindowUpdated(ak::MaintenanceWindowEventType what, pk::CUtcDateTime start,
                                  pk::CUtcDateTime end) override {
        Failing();
        std::lock_guard lock(mutex_);
        events_.push_back(WindowEvent{what, start, end});
        changed_.notify_all();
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
    void Failing() {
        std::function<void()> fail;
        {
            std::lock_guard lock(mutex_);
            fail = fail_;
        }
        if (fail) fail();
    }

    void AddJob(Job job) {
        Failing();
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Job> jobs_;
    std::vector<WindowEvent> events_;
    std::function<void()> fail_;
};

}  // namespace bxtest
