// What dispatch operations need of the daemon core: publishing a task's failure and asking reboot control
// for a reboot. The core hands both to its dispatcher's constructor; without a publisher failures are only
// logged, without a requester a reboot request throws (the task then ends Failed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Frameworks/Foundation/Value.h"

class ErrorPublisher {
public:
    virtual ~ErrorPublisher() = default;
    virtual void publishError(uint32_t errorNumber, const std::string& description, const ns::UUID& engineId) = 0;
};

class RebootRequester {
public:
    virtual ~RebootRequester() = default;
    // 0 scheduled, 1 deferred by a lock, 2 deferred by the user, 3 rejected, 4 not schedulable; may throw a
    // pk::CException. Fills the estimated reboot time when one is known.
    virtual uint32_t RequestRebootInternal(const std::string& reason, const std::string& rebootCommandLine,
                                           uint32_t criticality, pk::CUtcDateTime& estimatedRebootTime) = 0;
};
