#pragma once

// A recording implementation of the dispatcher bridge: dispatchers built with its factory (or made by it)
// take it as their platform implementation, and it keeps each job with its runnable tasks and each
// maintenance-window event, in order. Waits are on the records, never on time. It must outlive them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "Common/AgentKit/dispatch/Dispatcher.h"
#include "Common/AgentKit/dispatch/Task.h"
#include "Common/AgentKit/managedcontent/AgentManagedContent.h"
#include "Common/AgentKit/reboot/RebootLocks.h"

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

    DispatchRecorder() = default;
    DispatchRecorder(const DispatchRecorder&) = delete;
    DispatchRecorder& operator=(const DispatchRecorder&) = delete;

    // The platform side that records here, for whoever builds a dispatcher (the daemon's core services).
    ak::dispatch::PlatformDispatcherFactory Factory() {
        return [this](ak::dispatch::IResultReporter&, ak::ManagedContent::IAgentManagedContent&,
                      ak::RebootControl::IRebootLocks&) { return std::make_unique<Forwarder>(*this); };
    }
    // The daemon's core services (any struct with makePlatformDispatcher) with dispatchers recording here.
    template <class Services>
    Services Bind(Services services) {
        services.makePlatformDispatcher = [factory = Factory()](const auto&) { return factory; };
        return services;
    }
    // A dispatcher bound to this recorder, on the recorder's own null result reporter, managed content and
    // reboot locks.
    std::unique_ptr<ak::dispatch::CDispatcher> MakeDispatcher() {
        return std::make_unique<ak::dispatch::CDispatcher>(reporter_, managedContent_, rebootLocks_, Factory());
    }
    // A dispatcher without implementation, as in a program that has none. It keeps none of what it was
    // built with.
    static std::unique_ptr<ak::dispatch::CDispatcher> MakeUnboundDispatcher() {
        NullReporter reporter;
        NullManagedContent managedContent;
        ak::RebootControl::NoRebootControl rebootLocks;
        return std::make_unique<ak::dispatch::CDispatcher>(reporter, managedContent, rebootLocks, nullptr);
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
    // Dispatch never asks for content: nothing to answer.
    class NullManagedContent final : public ak::ManagedContent::IAgentManagedContent {
    public:
        void UpdateAvailableContentFromPolicy() override {}
        ak::ManagedContent::CManagedContentResult DownloadContentFile(const pk::CGuid&) override { return {}; }
    };
    class NullReporter final : public ak::dispatch::IResultReporter {
    public:
        void ReportResult(const pk::CGuid&, const pk::CGuid&, const std::string&,
                          const std::vector<uint8_t>&) override {}
        void ReportError(const pk::CGuid&, const pk::CGuid&, const std::string&, uint32_t,
                         const std::string&) override {}
    };

    class Forwarder final : public ak::dispatch::IPlatformDispatcher {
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

    NullReporter reporter_;
    NullManagedContent managedContent_;
    ak::RebootControl::NoRebootControl rebootLocks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Job> jobs_;
    std::vector<WindowEvent> events_;
};

}  // namespace bxtest
