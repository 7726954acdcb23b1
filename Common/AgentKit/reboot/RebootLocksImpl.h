#pragma once
// The platform's part of reboot control: it starts the safe-reboot tool with a request's options and stops
// it. Reboot control owns one and reaches it through this interface; the daemon hands in the factory that
// makes it, the tests make doubles.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Common/AgentKit/reboot/RebootOptions.h"
#include "Common/PlatformKit/core/Json.h"

namespace ak::RebootControl {

class IRebootLocksImpl {
public:
    using ExitFunction = std::function<void(reboot::TidewakeExitCode)>;

    virtual ~IRebootLocksImpl() = default;
    // Returns at once: 0 when the tool was started on a queue of its own, where `function` is later called
    // once with its exit code (never after TerminateTidewake stopped it); -54 when the tool's signature does
    // not hold (a missing tool included); -3 when the tool or its prompt files cannot be made ready. Nothing
    // is started and `function` is never called unless the result is 0.
    virtual int32_t LaunchTidewake(reboot::RebootOptions options, ExitFunction function) = 0;
    // Stops a running tool and removes its files; returns without waiting for it.
    virtual void TerminateTidewake() = 0;
};

// What makes the platform's part, given reboot control's configuration (none in the daemon).
using RebootLocksImplFactory =
    std::function<std::unique_ptr<IRebootLocksImpl>(const std::optional<pk::CJsonObject>& configuration)>;

}  // namespace ak::RebootControl
