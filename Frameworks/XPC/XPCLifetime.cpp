#include "Frameworks/XPC/XPCLifetime.h"

#include <mutex>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/XPC/XPCConnectionImpl.h"

namespace ns::xpc {

void endAll() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Listeners first, so that nothing new is accepted while the connections go.
        invalidateLiveListeners();
        invalidateLiveConnections();
        stopIoThread();
        // A connection made during the sweep may have begun to wait; none can begin now that I/O stopped.
        releaseHeldConnections();
    });
}

void endWithProgram() {
    static std::once_flag once;
    std::call_once(once, [] { lifetime::atEnd(lifetime::Stage::xpc, [] { endAll(); }); });
}

}  // namespace ns::xpc
