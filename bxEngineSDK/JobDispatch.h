// Jobs of any engine from an engine: cancel one, dispatch an operation (by the name of task data the agent
// holds, or with the data itself) or the agent's check-in-and-update-all, and list the running jobs.
// Each is one call of the daemon's version 1.0 service answering a reply dictionary.
#pragma once

#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"
#include "bxEngineSDK/Export.h"

namespace bxEngineSDK {

BXSDK_EXPORT ns::Dictionary cancelJob(const std::string& jobId);
BXSDK_EXPORT ns::Dictionary dispatchJobById(const std::string& engineId, const std::string& operationId,
                                            const std::string& parameterName, bool localOnly);
BXSDK_EXPORT ns::Dictionary dispatchCheckInAndUpdateAll(const std::optional<std::string>& unused);
BXSDK_EXPORT ns::Dictionary dispatchJob(const std::string& engineId, const std::string& operationId,
                                        const ns::Data& parameterData, bool localOnly);
BXSDK_EXPORT ns::Dictionary getRunningJobs();

}  // namespace bxEngineSDK
