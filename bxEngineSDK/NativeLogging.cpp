/*
 * Sets up three logs for the SDK's layers and decides at construction whether trace lines are
 * written, and under which type. The constructor creates the logs, asks the daemon for its two
 * levels through askDaemon(), then derives the switch and the type from the answers; trace()
 * afterwards only reads those. Without an answer both levels stay nullopt, so tracing is off and
 * the type is Debug.
 */
#include "bxEngineSDK/NativeLogging.h"

#include <memory>
#include <mutex>

#include "Frameworks/Log/Log.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/EngineEnvironment.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/LibraryLifetime.h"
#include "bxEngineSDK/ServiceDescriptions.h"

namespace bxEngineSDK {
namespace {

constexpr const char* kInit = "-[NativeLogging initSingleton]";

// "/usr/bin/tool" gives "tool"; a path without a slash is returned whole, and one ending in a
// slash gives an empty string.
std::string lastComponent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

NativeLogging& NativeLogging::shared() {
    // Never destroyed: the stand-ins' threads may log through it until the process's very end.
    static NativeLogging* logging =
        new NativeLogging(EngineEnvironment::programArgument0(), EngineEnvironment::getManufacturerId());
    return *logging;
}

NativeLogging::NativeLogging(std::string programPath, std::string manufacturerId) {
    LibraryLifetime::startOnFirstUse();
    const std::string category = lastComponent(programPath);
    // The logs come before askDaemon(), which already writes to standardLog_; the switch and the
    // type come after it, since they depend on the levels it stores.
    standardLog_ = oslog::create(manufacturerId, category);
    nativeSDKLog_ = oslog::create(manufacturerId + ".nativeSDK", category);
    cSDKLog_ = oslog::create(manufacturerId + ".cSDK", category);
    askDaemon();
    traceLoggingEnabled_ = logLevel_ == "all";
    traceType_ = persistenceKeepsDebugLines(persistenceLevel_.value_or("")) ? oslog::Type::Default : oslog::Type::Debug;
    trace(standardLog_, std::string("[**] ") + kInit + ": tracing enabled");
}

void NativeLogging::askDaemon() {
    const std::string function = "getTraceLoggingEnabledSetting";
    std::string name;
    auto connection = IPCService::createConnectionToService(serviceDescription("EngineSDKProtocolv1_4"), name);
    // Leaves both levels at nullopt, which the constructor reads as tracing off.
    if (!connection) return;
    connection->setRemoteObjectInterface(interfaceForDescription(serviceDescription("EngineSDKProtocolv1_4")));
    connection->resume();
    // The proxy is synchronous: the reply has stored the levels, or the error handler has run,
    // before the call returns and the constructor goes on to read them.
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_4>(
        [this, function](ns::ErrorPtr error) {
            oslog::write(standardLog_, oslog::Type::Debug,
                         function + ": could not determine log level: " +
                             (error ? error->description() : std::string("(null)")));
        });
    if (ns::proxyRespondsToSelector(proxy, "getLogLevels:")) {
        proxy->getLogLevels([this](std::optional<std::string> level, std::optional<std::string> persistence) {
            logLevel_ = std::move(level);
            persistenceLevel_ = std::move(persistence);
        });
    } else {
        oslog::write(standardLog_, oslog::Type::Debug, function + ": " + name + " does not support getting log levels");
    }
    connection->invalidate();
    oslog::write(standardLog_, oslog::Type::Debug, function + ": logLevel = " + logLevel_.value_or("(null)"));
}

void NativeLogging::trace(const oslog::Log& log, std::string_view line) const {
    if (traceLoggingEnabled_) oslog::write(log, traceType_, line);
}

bool NativeLogging::persistenceKeepsDebugLines(std::string_view persistenceLevel) {
    return persistenceLevel == "debug" || persistenceLevel == "all";
}

}  // namespace bxEngineSDK
