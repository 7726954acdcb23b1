#pragma once

// A recording telemetry queue in memory: a test hands Manager() to what adds events and reads back every
// event stored, in order (each as the queue stores it, so an event that does not survive storing fails here
// too).

#include <mutex>
#include <string>
#include <vector>

#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/io/AtomicDataCache.h"

namespace bxtest {

class TelemetryRecorder final : public pk::IDataCacheBackend {
public:
    TelemetryRecorder() = default;
    TelemetryRecorder(const TelemetryRecorder&) = delete;
    TelemetryRecorder& operator=(const TelemetryRecorder&) = delete;

    // A manager over this recorder, which outlives it.
    ak::diagnostics::CTelemetryDataManager Manager() { return ak::diagnostics::CTelemetryDataManager(*this); }

    void Write(const std::string& text) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(text);
    }
    std::vector<std::string> Read(bool destructive) override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> lines = lines_;
        if (destructive) lines_.clear();
        return lines;
    }

    // Every event stored so far, oldest first; reading keeps them.
    std::vector<ak::diagnostics::CAppInsightsEvent> Events() {
        std::vector<ak::diagnostics::CAppInsightsEvent> events;
        for (const std::string& line : Read(false)) events.emplace_back(pk::CJsonObject(line));
        return events;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace bxtest
