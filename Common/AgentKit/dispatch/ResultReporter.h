// ak::dispatch::IResultReporter: where engine results and errors go. The result report handler queues them
// for upload; the core object hands the dispatcher one that drops them, since engine results reach the
// console through the daemon's facade.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Guid.h"

namespace ak::dispatch {

// Never deleted through this interface.
class IResultReporter {
public:
    // Both may throw.
    virtual void ReportResult(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
                              const std::vector<uint8_t>& resultData) = 0;
    virtual void ReportError(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
                             uint32_t errorNumber, const std::string& errorDescription) = 0;

protected:
    ~IResultReporter() = default;
};

}  // namespace ak::dispatch
