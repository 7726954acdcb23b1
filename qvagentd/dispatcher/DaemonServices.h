// What dispatch operations need of the daemon core: publishing a task's failure and asking reboot control
// for a reboot. The core hands both to its dispatcher's constructor; without a publisher failures are only
// logged, without a requester a reboot request throws (the task then ends Failed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/AgentKit/reboot/RebootLocks.h"
#include "Frameworks/Foundation/Value.h"

class ErrorPublisher {
public:
    virtual ~ErrorPublisher() = default;
    virtual void publishError(uint32_t errorNumber, const std::string& description, const ns::UUID& engineId) = 0;
};

// Reboot control as the reboot task reaches it.
using RebootRequester = ak::RebootControl::IRebootRequester;
