/*
 * Measures how long calls take and adds the times up per function. A TelemetryRecord notes the
 * start on construction; its destructor passes the elapsed seconds to addLog, which queues the
 * update. The map of totals is touched only in blocks on one serial queue, which takes the place
 * of a lock: updates are asynchronous, while apiCount and logReport wait their turn. logReport
 * sends the entries as events and leaves the totals as they are, so a later report covers the
 * earlier calls again.
 */
#include "bxEngineSDK/Telemetry.h"

#include <algorithm>
#include <cstdio>

#include "Frameworks/Foundation/Bundle.h"
#include "Frameworks/Log/Log.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"
#include "bxEngineSDK/EngineEnvironment.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/LibraryLifetime.h"
#include "bxEngineSDK/NativeLogging.h"
#include "bxEngineSDK/ServiceDescriptions.h"

namespace bxEngineSDK {
namespace {

constexpr const char* kLogReport = "-[TelemetryCollector logReport]";

// A missing, non-text or empty manifest key falls back to the last component of the program's
// path: "/usr/local/bin/scanner" gives "scanner", and a path without a slash is used whole.
std::string engineName() {
    const ns::Value key = ns::Bundle::mainBundle().objectForInfoDictionaryKey("ManifestKey");
    if (key.string() && !key.string()->empty()) return *key.string();
    const std::string& path = EngineEnvironment::programArgument0();
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string TrackingInformation::description() const {
    char text[160];
    std::snprintf(text, sizeof text, ", maxCallTime: %f, minCallTime: %f, totalCallTime: %f, callCounter: %lld }",
                  maxCallTime, minCallTime, totalCallTime, static_cast<long long>(callCounter));
    return "{ function: " + function + text;
}

TelemetryCollector& TelemetryCollector::shared() {
    static TelemetryCollector* collector = new TelemetryCollector;
    return *collector;
}

TelemetryCollector::TelemetryCollector() : serialQueue_(dispatch::Queue::createSerial(kQueueLabel)) {}

void TelemetryCollector::addLog(std::string_view function, double seconds) {
    if (function.empty()) return;
    LibraryLifetime::startOnFirstUse();
    // The name is copied into the block because the caller's text may be gone by the time the
    // queue runs it.
    serialQueue_->async([this, function = std::string(function), seconds] {
        auto [entry, added] = apiCount_.try_emplace(function);
        TrackingInformation& information = entry->second;
        // The minimum must start from the first time, since its default of 0 would beat any real
        // duration. Times 0.3 then 0.1 give minimum 0.1, maximum 0.3, total 0.4 and count 2.
        if (added) {
            information.function = function;
            information.minCallTime = seconds;
        }
        information.callCounter += 1;
        information.maxCallTime = std::max(information.maxCallTime, seconds);
        information.minCallTime = std::min(information.minCallTime, seconds);
        information.totalCallTime += seconds;
    });
}

std::map<std::string, TrackingInformation, std::less<>> TelemetryCollector::apiCount() {
    std::map<std::string, TrackingInformation, std::less<>> copy;
    serialQueue_->sync([&] { copy = apiCount_; });
    return copy;
}

std::string TelemetryCollector::numberText(double value) {
    // Sixteen significant digits: what a number object shows, so 0.6 / 3 reads "0.2", not its last bit.
    char text[40];
    std::snprintf(text, sizeof text, "%.16g", value);
    return text;
}

ns::Dictionary TelemetryCollector::eventData(const TrackingInformation& information, const std::string& manufacturerId,
                                             const std::string& engineName) {
    // An aggregate without calls reports an average of 0 instead of dividing 0 by 0.
    const double average = information.callCounter ? information.totalCallTime / double(information.callCounter) : 0;
    return ns::Dictionary{{"Function", information.function},
                          {"Count", std::to_string(information.callCounter)},
                          {"Max Call Time", numberText(information.maxCallTime)},
                          {"Min Call Time", numberText(information.minCallTime)},
                          {"Average Call Time", numberText(average)},
                          {"ManufacturerId", manufacturerId},
                          {"Engine Name", engineName}};
}

void TelemetryCollector::logReport() {
    const NativeLogging& logging = NativeLogging::shared();
    logging.trace(logging.nativeSDKLog(), std::string("[->] ") + kLogReport);
    const std::string name = engineName();
    IPCService service(serviceDescription("EngineSDKProtocolv1_2"));
    serialQueue_->sync([&] {
        for (const auto& [function, information] : apiCount_) {
            auto proxy = service.vendedService<EngineSDKProtocolv1_2>();
            // Without a proxy the remaining functions are skipped too; their totals stay in the
            // map for a later report.
            if (!proxy) break;
            // The daemon's answer changes nothing here: a report is best effort.
            proxy->SubmitAppInsightsEvent(enginesdk::defaultKeyMarker(), kEventName,
                                          eventData(information, EngineEnvironment::getManufacturerId(), name),
                                          [](ns::Value, ns::ErrorPtr) {});
        }
    });
    service.closeConnection();
    logging.trace(logging.nativeSDKLog(), std::string("[<-] ") + kLogReport);
}

// Keeps the pointer, not a copy, so the name must stay valid until the destructor runs. The steady
// clock keeps wall-clock changes out of the result.
TelemetryRecord::TelemetryRecord(const char* function, TelemetryCollector& collector)
    : function_(function), collector_(collector), startTime_(std::chrono::steady_clock::now()) {}

TelemetryRecord::~TelemetryRecord() {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - startTime_;
    // A null name becomes an empty view, which addLog drops; building a view straight from a null
    // pointer would be undefined behaviour.
    collector_.addLog(function_ ? std::string_view(function_) : std::string_view(), elapsed.count());
}

}  // namespace bxEngineSDK
