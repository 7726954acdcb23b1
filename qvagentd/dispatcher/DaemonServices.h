// What dispatch operations need of the daemon core, which sets them at start: publishing a task's failure
// and asking reboot control for a reboot. Until they are set, failures are only logged and a reboot request
// throws (the task then ends Failed).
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

namespace daemonservices {

void setErrorPublisher(std::shared_ptr<ErrorPublisher> publisher);
std::shared_ptr<ErrorPublisher> errorPublisher();
void setRebootRequester(std::shared_ptr<RebootRequester> requester);
std::shared_ptr<RebootRequester> rebootRequester();

}  // namespace daemonservices
