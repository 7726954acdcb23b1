// The daemon's side of the dispatcher bridge: turns runnable tasks into dispatch operations for the
// Dispatcher and maintenance-window changes into job events. It keeps no state of its own besides where
// the built-in engines live and where its work goes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Dispatcher.h"
#include "Frameworks/Foundation/Value.h"
#include "qvagentd/dispatcher/DispatchOperation.h"

namespace qvagentd {

class DispatcherBridge : public ak::dispatch::IPlatformDispatcher {
public:
    // Where the built-in engines live: the engines folder and the platform's manifest key below it.
    struct Places {
        std::optional<ns::URL> enginesFolder;
        std::optional<std::string> platformManifestKey;
    };
    // Where the work goes: the daemon core's dispatcher and job manager, or a test's recorder.
    struct Sinks {
        std::function<void(const std::vector<std::shared_ptr<DispatchOperation>>&, const ns::UUID&)> dispatch;
        std::function<void(ns::Dictionary)> postEvent;
    };

    DispatcherBridge(Places places, Sinks sinks);
    // What the daemon builds its dispatcher with: a bridge on the agent configuration and the daemon's sinks.
    static ak::dispatch::PlatformDispatcherFactory factory(Sinks sinks);

    void DispatchRunnableTasks(const pk::CGuid& jobId, const std::vector<ak::dispatch::CRunnableTask>& tasks) override;
    void DispatchRunnableTask(const ak::dispatch::CRunnableTask& task) override;
    void MaintenanceWindowUpdated(ak::MaintenanceWindowEventType what, pk::CUtcDateTime start,
                                  pk::CUtcDateTime end) override;

    // The operation one runnable task becomes (its record filled and checked), for the given job.
    std::shared_ptr<DispatchOperation> makeOperation(const ns::UUID& jobId,
                                                     const ak::dispatch::CRunnableTask& task) const;

private:
    Places places_;
    Sinks sinks_;
};

}  // namespace qvagentd
