// Schedules and maintenance windows for engines: enable an on-demand schedule, list schedule names by kind,
// ask when a schedule fires next and for the next maintenance window.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/EngineSDK/ScheduleNextTrigger.h"
#include "bxEngineSDK/Export.h"

namespace bxEngineSDK {

// Over version 1.0; a reply dictionary.
BXSDK_EXPORT ns::Dictionary enableSchedule(const std::string& scheduleName);

// Over version 1.4. A failed connection is an error (the connection's), never a silent empty answer.
class BXSDK_EXPORT OCSchedules {
public:
    // The names, or nullopt with the error.
    static std::optional<std::vector<std::string>> getSchedules(int32_t kind, ns::ErrorPtr* error);
    static std::optional<ScheduleNextTrigger> getScheduleNextTrigger(const std::string& scheduleName,
                                                                     ns::ErrorPtr* error);
};

class BXSDK_EXPORT OCMaintenanceWindow {
public:
    OCMaintenanceWindow(std::optional<ns::Date> start, std::optional<ns::Date> stop)
        : start_(std::move(start)), stop_(std::move(stop)) {}
    std::optional<ns::Date> start() const;
    std::optional<ns::Date> stop() const;
    void setStart(std::optional<ns::Date> start);
    void setStop(std::optional<ns::Date> stop);

    // The next window, or nullopt with the error (the daemon's, or the connection's).
    static std::optional<OCMaintenanceWindow> getNextMaintenanceWindow(ns::ErrorPtr* error);

    OCMaintenanceWindow(const OCMaintenanceWindow& other) : start_(other.start()), stop_(other.stop()) {}
    OCMaintenanceWindow& operator=(const OCMaintenanceWindow& other);

private:
    mutable std::mutex mutex_;
    std::optional<ns::Date> start_;
    std::optional<ns::Date> stop_;
};

}  // namespace bxEngineSDK
