/*
 * Carries the calls of the updater protocol to one engine updater, over a new XPC connection for
 * each call. A call gets its proxy from connectWithTimeout, which also arms a timer, blocks in the
 * proxy until a reply or a failure, and ends with disconnect. When the time runs out, the timer
 * runs the same disconnect from another queue, and invalidating the connection is what frees the
 * blocked call. The two sides share the connection, the timer and the method name under mutex_,
 * which is held to copy or swap them and not during a call.
 */
#include "qvagentd/Updater/UpdaterEngineCalls.h"

#include <cstdio>
#include <utility>

#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Utility/BXTimer.h"
#include "Mac/Common/Utility/StopWatch.h"

// Macros rather than functions, so that the file, line and function logged are those of the
// calling place.
#define CALLS_LOG(level, ...) writeToLog(BXLogCategoryUpdater, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define CALLS_TRACE(marker, ...) \
    writeTraceToLog(BXLogCategoryUpdater, marker, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

std::string describe(const ns::Dictionary& reply) { return ns::Value(reply).description(); }

}  // namespace

UpdaterEngineCalls::UpdaterEngineCalls(std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint,
                                       std::string identifier, pid_t peer, UpdaterCallLimits limits)
    : endpoint_(std::move(endpoint)), identifier_(std::move(identifier)), peer_(peer), limits_(limits) {}

// Cancels a timer still armed and closes the last connection, which disconnect otherwise leaves in
// connection_.
UpdaterEngineCalls::~UpdaterEngineCalls() { disconnect(); }

std::string UpdaterEngineCalls::currentMethodName() const {
    // The copy is made while the lock is held, so a call starting on another thread cannot replace
    // the text halfway.
    std::lock_guard lock(mutex_);
    return currentMethodName_;
}

// Takes mutex_ through currentMethodName, so it must not be called with that mutex held:
// std::mutex is not recursive.
std::string UpdaterEngineCalls::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    // Where the updater listens stays out of the log: a reader could reach the updater through it.
    return std::string("<UpdaterEngineCalls @ ") + address +
           " : endpoint = " + (endpoint_ ? "<NSXPCListenerEndpoint>" : "(null)") + ", identifier = " + identifier_ +
           ", method = " + currentMethodName() + ">";
}

// The object must be owned by a shared_ptr. Otherwise weak_from_this gives an empty pointer, and
// the timer would log its message without cutting the connection.
std::shared_ptr<EngineUpdateProtocol> UpdaterEngineCalls::connectWithTimeout(double timeout,
                                                                             const std::string& methodName) {
    CALLS_TRACE(BXTraceFunctionMarkerEnter, "%@, timeout: %f", methodName, timeout);
    // Ends what an earlier call left behind. A timer still armed for it would cut whatever
    // connection_ holds when it fires, which would by then be the new connection.
    disconnect();
    auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(endpoint_);
    connection->setRemoteObjectInterface(EngineUpdateProtocolInterface());
    // An XPC connection starts suspended and delivers nothing until it is resumed; its interface
    // is set before that.
    connection->resume();
    {
        // Stored before the timer is created, so that even a very short timeout finds this
        // connection to cut.
        std::lock_guard lock(mutex_);
        connection_ = connection;
        currentMethodName_ = methodName;
    }
    const pid_t peer = connection->processIdentifier();
    // A peer_ of -1 or 0 switches the check off. With peer_ 412 and a listener in process 530 the
    // connection is invalidated, yet a proxy is still returned: the caller's call then fails
    // through the error handler, and callers need no separate path.
    if (peer_ > 0 && peer != peer_) {
        // Another process answers on this endpoint: the call goes nowhere.
        CALLS_LOG(BXLogLevelError, "Updater xpc error for %@ (%@): the listener belongs to process %d, not %d",
                  identifier_, methodName, static_cast<int>(peer), static_cast<int>(peer_));
        connection->invalidate();
    }
    CALLS_LOG(BXLogLevelDebug, "Starting updater timer for %@ (%@)", identifier_, methodName);
    // A weak pointer, because this object owns the timer and a strong one would keep both alive
    // until it fired. The identifier and method name are copied, so the message can be logged
    // after the object is gone.
    std::weak_ptr<UpdaterEngineCalls> weak = weak_from_this();
    auto timer = BXTimer::onceAfter(timeout, "UpdaterEngineTimeout(" + methodName + ")", BXTimer::targetQueue(),
                                    [weak, identifier = identifier_, methodName](const std::shared_ptr<BXTimer>&) {
                                        CALLS_LOG(BXLogLevelInfo, "Time is up! Invalidating updater timer for %@ (%@)",
                                                  identifier, methodName);
                                        if (auto self = weak.lock()) self->disconnect();
                                    });
    {
        std::lock_guard lock(mutex_);
        connectionTimer_ = timer;
    }
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler<EngineUpdateProtocol>(
        [identifier = identifier_, methodName](ns::ErrorPtr error) {
            CALLS_LOG(BXLogLevelError, "Updater xpc error for %@ (%@): %@", identifier, methodName,
                      error ? error->description() : std::string("(null)"));
        });
    CALLS_TRACE(BXTraceFunctionMarkerLeave, nullptr);
    return proxy;
}

// May run on the caller's thread and the timer's at once. The timer is moved out under the lock,
// so one of the two gets it; the connection is copied, so both may invalidate it. Both
// invalidations happen after the lock is released, so nothing they set off runs into a held
// mutex_.
void UpdaterEngineCalls::disconnect() {
    std::shared_ptr<BXTimer> timer;
    std::shared_ptr<ns::NSXPCConnection> connection;
    std::string method;
    {
        std::lock_guard lock(mutex_);
        timer = std::move(connectionTimer_);
        connectionTimer_.reset();
        connection = connection_;  // kept until the next call replaces it
        method = currentMethodName_;
    }
    if (timer) {
        CALLS_LOG(BXLogLevelDebug, "Removing updater timer for %@ (%@)", identifier_, method);
        timer->invalidate();
    }
    // Also the way out for a thread blocked in a synchronous call on this connection: the call
    // fails and its method goes on.
    if (connection) connection->invalidate();
}

void UpdaterEngineCalls::prepareBinary(uint32_t mode) {
    CALLS_TRACE(BXTraceFunctionMarkerEnter, "%u", mode);
    auto proxy = connectWithTimeout(standardTimeout(), "prepareBinary");
    CALLS_LOG(BXLogLevelDebug, "Calling updater prepareBinaryMode(%u) for %@", mode, identifier_);
    {
        // The inner block limits the stop watch to the call itself, leaving out connecting and
        // disconnecting.
        OCStopWatch watch("prepareBinaryMode(%u) for %@", BXLogCategoryUpdater, BXLogLevelDebug, 0, __func__, __FILE__,
                          __LINE__, mode, identifier_);
        // Capturing by reference works because the proxy is synchronous: the reply block runs
        // before this statement returns, or not at all.
        proxy->prepareBinary(ns::Value(static_cast<uint64_t>(mode)), [&](ns::Dictionary reply) {
            CALLS_LOG(BXLogLevelDebug, "Result of prepareBinaryMode(%u) for %@ (ignored): %@", mode, identifier_,
                      describe(reply));
        });
    }
    CALLS_LOG(BXLogLevelDebug, "Updater prepareBinaryMode(%u) for %@ returned.", mode, identifier_);
    disconnect();
    CALLS_TRACE(BXTraceFunctionMarkerLeave, nullptr);
}

// None covers a failed call, a timeout and a reply of another shape alike. An empty dictionary
// under the key is still a result.
std::optional<ns::Dictionary> UpdaterEngineCalls::shortStatusPair() {
    CALLS_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    auto proxy = connectWithTimeout(standardTimeout(), "shortStatus");
    CALLS_LOG(BXLogLevelDebug, "Calling updater shortStatusPair() for %@", identifier_);
    std::optional<ns::Dictionary> result;
    {
        OCStopWatch watch("shortStatusPair for %@", BXLogCategoryUpdater, BXLogLevelDebug, 0, __func__, __FILE__,
                          __LINE__, identifier_);
        proxy->shortStatusPair([&](ns::Dictionary reply) {
            // A reply {"Key/Values": {"a": 1}} gives {"a": 1}; {"Key/Values": "a"} gives none,
            // since the value is no dictionary.
            const auto found = reply.find("Key/Values");
            if (found != reply.end() && found->second.dictionary()) result = *found->second.dictionary();
        });
    }
    const std::string text = result ? describe(*result) : std::string("(null)");
    CALLS_LOG(BXLogLevelDebug, "Updater shortStatusPair() for %@ returned %@", identifier_, text);
    disconnect();
    CALLS_TRACE(BXTraceFunctionMarkerLeave, "%@", text);
    return result;
}

void UpdaterEngineCalls::updateCatalogData() {
    CALLS_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    // Has its own limit, by default 43200 seconds (12 hours) against the 300 seconds (5 minutes)
    // of the other calls, and blocks the calling thread that long at worst.
    auto proxy = connectWithTimeout(limits_.catalogData, "updateCatalogData");
    CALLS_LOG(BXLogLevelDebug, "Calling updater updateCatalogData for %@", identifier_);
    {
        OCStopWatch watch("updateCatalogData for %@", BXLogCategoryUpdater, BXLogLevelDebug, 0, __func__, __FILE__,
                          __LINE__, identifier_);
        proxy->updateCatalogData([&](ns::Dictionary reply) {
            CALLS_LOG(BXLogLevelDebug, "Result of updateCatalogData for %@ (ignored): %@", identifier_,
                      describe(reply));
        });
    }
    CALLS_LOG(BXLogLevelDebug, "Updater updateCatalogData for %@ returned.", identifier_);
    disconnect();
    CALLS_TRACE(BXTraceFunctionMarkerLeave, nullptr);
}

void UpdaterEngineCalls::updated(uint32_t mask) {
    CALLS_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    auto proxy = connectWithTimeout(standardTimeout(), "updated");
    CALLS_LOG(BXLogLevelDebug, "Calling updater updated(%u) for %@", mask, identifier_);
    {
        OCStopWatch watch("updated(%u) for %@", BXLogCategoryUpdater, BXLogLevelDebug, 0, __func__, __FILE__, __LINE__,
                          mask, identifier_);
        // The mask travels as a 64-bit number, like the mode of prepareBinary.
        proxy->updated(ns::Value(static_cast<uint64_t>(mask)), [&](ns::Dictionary reply) {
            CALLS_LOG(BXLogLevelInfo, "Result of updated(%u) for %@ (ignored): %@", mask, identifier_, describe(reply));
        });
    }
    CALLS_LOG(BXLogLevelDebug, "Updater updated(%u) for %@ returned.", mask, identifier_);
    disconnect();
    CALLS_TRACE(BXTraceFunctionMarkerLeave, nullptr);
}

// Belongs last in a sequence of calls, because the process behind the endpoint goes away after it.
void UpdaterEngineCalls::unload() {
    CALLS_TRACE(BXTraceFunctionMarkerEnter, nullptr);
    auto proxy = connectWithTimeout(standardTimeout(), "unload");
    CALLS_LOG(BXLogLevelDebug, "Unload %@", identifier_);
    {
        OCStopWatch watch("unload for %@", BXLogCategoryUpdater, BXLogLevelDebug, 0, __func__, __FILE__, __LINE__,
                          identifier_);
        proxy->unload([&](ns::Dictionary reply) {
            CALLS_LOG(BXLogLevelDebug, "Result of unload for %@ (ignored): %@", identifier_, describe(reply));
        });
    }
    CALLS_LOG(BXLogLevelDebug, "Unload returned for %@", identifier_);
    disconnect();
    CALLS_TRACE(BXTraceFunctionMarkerLeave, nullptr);
}
