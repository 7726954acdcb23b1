// XPCServiceUtils: the service's telemetry channel to the daemon's engine SDK service of version 1.2.
// Events go out one after the other on the "telemetry-queue"; a sender never waits for the daemon.
#pragma once

#include <optional>
#include <string>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/Value.h"

class XPCServiceUtils {
public:
    // Made once, never torn down.
    static dispatch::QueuePtr telemetryQueue();
    // Sends one event with the daemon's default instrumentation key to the mach service of the manufacturer
    // id (the configuration's); returns at once. Failures are logged only: nothing is retried.
    static void sendTelemetryEvent(const std::optional<std::string>& manufacturerID, const std::string& eventName,
                                   const ns::Dictionary& eventData);
};
