// The framework's own logs (one per layer: S, S.nativeSDK and S.cSDK, where S is the manufacturer id, each
// with the program's file name as category) and the trace switch, asked of the daemon once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Frameworks/Log/Handle.h"
#include "bxEngineSDK/Export.h"

namespace bxEngineSDK {

class BXSDK_EXPORT NativeLogging {
public:
    // The process's: made on first use (asks the daemon), kept for the life of the process.
    static NativeLogging& shared();

    // Asks the daemon's version 1.4 service for its log levels through IPCService's factory.
    NativeLogging(std::string programPath, std::string manufacturerId);
    NativeLogging(const NativeLogging&) = delete;
    NativeLogging& operator=(const NativeLogging&) = delete;

    const oslog::Log& standardLog() const { return standardLog_; }
    const oslog::Log& nativeSDKLog() const { return nativeSDKLog_; }
    const oslog::Log& cSDKLog() const { return cSDKLog_; }

    // Whether the daemon's log level was "all" when this was made.
    bool traceLoggingEnabled() const { return traceLoggingEnabled_; }
    // Default when the daemon's persistence level keeps debug lines ("debug", "all"), else Debug (which
    // the unified log does not keep), as the agent's own logger files its trace lines.
    oslog::Type traceType() const { return traceType_; }
    // The levels the daemon answered; nullopt when it answered none.
    const std::optional<std::string>& logLevel() const { return logLevel_; }
    const std::optional<std::string>& persistenceLevel() const { return persistenceLevel_; }

    // Writes a trace line ("[->]", "[<-]", "[**]" with the signature and values) when tracing is on.
    void trace(const oslog::Log& log, std::string_view line) const;

    static bool persistenceKeepsDebugLines(std::string_view persistenceLevel);

private:
    void askDaemon();

    oslog::Log standardLog_;
    oslog::Log nativeSDKLog_;
    oslog::Log cSDKLog_;
    std::optional<std::string> logLevel_;
    std::optional<std::string> persistenceLevel_;
    bool traceLoggingEnabled_ = false;
    oslog::Type traceType_ = oslog::Type::Debug;
};

}  // namespace bxEngineSDK
