// Telemetry events of engines: a named event with text properties, stored by the daemon with the agent's
// telemetry.
#pragma once

#include <string>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "bxEngineSDK/Export.h"

namespace bxEngineSDK {

// Null on success; the daemon's error, else the connection's.
BXSDK_EXPORT ns::ErrorPtr submitAppInsightsEvent(const std::string& instrumentationKey, const std::string& eventName,
                                                 const ns::Dictionary& properties);

}  // namespace bxEngineSDK
