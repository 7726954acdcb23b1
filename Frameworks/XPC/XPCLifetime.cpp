#include "Frameworks/XPC/XPCLifetime.h"

#include <mutex>

#include "Frameworks/XPC/XPCConnectionImpl.h"

namespace ns::xpc {

void endAll() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Listeners first, so that nothing new is accepted while the connections go.
        invalidateLiveListeners();
        invalidateLiveConnections();
        stopIoThread();
    });
}

}  // namespace ns::xpc
