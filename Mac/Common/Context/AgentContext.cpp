/*
 * Keeps a process-wide pointer to the newest context and builds each context's parts on demand.
 * Every such part has its own once_flag, so threads racing for the first use get one finished
 * object. The log manager and the telemetry queue pull in the configuration, and the log manager
 * the logger too.
 */
#include "Mac/Common/Context/AgentContext.h"

#include <atomic>

#include "Mac/Common/Telemetry/TelemetryQueue.h"
#include "Mac/Common/Utility/LogManager.h"

namespace {

// The one process-wide pointer: the log path's way to the logger.
std::atomic<AgentContext*> currentContext{nullptr};

}  // namespace

AgentContext::AgentContext(Options options)
    : programPath_(options.programPath ? *options.programPath : AgentConfiguration::programPath()),
      makeLog_(std::move(options.makeLog)),
      previous_(currentContext.exchange(this)) {}

AgentContext::~AgentContext() {
    AgentContext* self = this;
    // Puts the previous context back only if this one is still current; if a newer one has taken
    // over, the comparison fails and the pointer stays as it is.
    currentContext.compare_exchange_strong(self, previous_);
}

AgentContext* AgentContext::current() { return currentContext.load(); }

const AgentConfiguration& AgentContext::configuration() const {
    std::call_once(configurationMade_,
                   [this] { configuration_.agentConfigurationFromComponentLocation(programPath_); });
    return configuration_;
}

BXLog& AgentContext::log() const {
    // A makeLog that called log() on this context would re-enter the same once_flag and deadlock.
    std::call_once(logMade_, [this] { log_ = makeLog_ ? makeLog_(*this) : std::make_unique<BXLog>(configuration()); });
    return *log_;
}

LogManager& AgentContext::logManager() const {
    std::call_once(logManagerMade_, [this] { logManager_ = std::make_unique<LogManager>(configuration(), log()); });
    return *logManager_;
}

TelemetryQueue& AgentContext::telemetryQueue() const {
    std::call_once(telemetryQueueMade_, [this] {
        const auto& file = configuration().telemetryFile();
        telemetryQueue_ = std::make_unique<TelemetryQueue>(file ? file->path() : std::string());
    });
    return *telemetryQueue_;
}
