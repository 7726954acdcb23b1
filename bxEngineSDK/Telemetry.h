// Call timing: every public call of the framework holds a TelemetryRecord for its length; the collector
// keeps per-function counts and shortest, longest and total times for the life of the process, and sends
// them to the daemon as "API Telemetry" events on request (logReport).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/Value.h"
#include "bxEngineSDK/Export.h"

namespace bxEngineSDK {

// The aggregate of one function.
struct BXSDK_EXPORT TrackingInformation {
    std::string function;
    double maxCallTime = 0;
    double minCallTime = 0;
    double totalCallTime = 0;
    int64_t callCounter = 0;

    std::string description() const;
};

class BXSDK_EXPORT TelemetryCollector {
public:
    static constexpr const char* kQueueLabel = "com.brellix.agent.sdk.Telemetry.queue";
    static constexpr const char* kEventName = "API Telemetry";

    // The process's: never reset, never destroyed.
    static TelemetryCollector& shared();

    TelemetryCollector();
    TelemetryCollector(const TelemetryCollector&) = delete;
    TelemetryCollector& operator=(const TelemetryCollector&) = delete;

    // Adds one call's time off the caller's thread; an empty function text is ignored.
    void addLog(std::string_view function, double seconds);
    // The aggregates, after every addLog queued before.
    std::map<std::string, TrackingInformation, std::less<>> apiCount();

    // One "API Telemetry" event a function over one connection to the daemon's version 1.2 service;
    // addLog calls made meanwhile wait until it has been sent. The engine name: the main bundle's
    // "ManifestKey", else the program's file name.
    void logReport();
    // The data of one function's event.
    static ns::Dictionary eventData(const TrackingInformation& information, const std::string& manufacturerId,
                                    const std::string& engineName);
    // A number as a number object's text ("0.004512", "1").
    static std::string numberText(double value);

private:
    std::shared_ptr<dispatch::Queue> serialQueue_;
    std::map<std::string, TrackingInformation, std::less<>> apiCount_;  // on serialQueue_ only
};

// Times the scope it lives in and reports it to the collector when it ends.
class BXSDK_EXPORT TelemetryRecord {
public:
    explicit TelemetryRecord(const char* function) : TelemetryRecord(function, TelemetryCollector::shared()) {}
    TelemetryRecord(const char* function, TelemetryCollector& collector);
    ~TelemetryRecord();
    TelemetryRecord(const TelemetryRecord&) = delete;
    TelemetryRecord& operator=(const TelemetryRecord&) = delete;

    const char* function() const { return function_; }

private:
    const char* function_;
    TelemetryCollector& collector_;
    std::chrono::steady_clock::time_point startTime_;
};

}  // namespace bxEngineSDK
