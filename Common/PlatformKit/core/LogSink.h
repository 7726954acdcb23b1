// The log sink: how portable code writes log lines. The levels, categories and entry points are the
// process logger's (BXLog in the macOS layer, which implements the sink); the portable kit only declares
// them, so it never depends on that layer. The sink is bound once, by the platform binding (mac_platform).
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Common/PlatformKit/core/BXFormat.h"

// Levels; any other value is allowed and logs with an empty prefix.
enum BXLogLevel : int64_t {
    BXLogLevelCritical = 0,
    BXLogLevelError = 1,
    BXLogLevelWarning = 2,
    BXLogLevelInfo = 3,
    BXLogLevelVerbose = 4,
    BXLogLevelDebug = 5,
    BXLogLevelTrace = 6,
};

// The category a line is filed under. Any text may be used; these are the shared ones.
using BXLogCategory = std::string_view;
inline constexpr BXLogCategory BXLogCategoryDefault = "Default";
inline constexpr BXLogCategory BXLogCategoryCommandLine = "CommandLine";
inline constexpr BXLogCategory BXLogCategoryAgentXPCConnection = "AgentXPCConnection";
inline constexpr BXLogCategory BXLogCategoryCallTrace = "CallTrace";
inline constexpr BXLogCategory BXLogCategorySignal = "Signal";
inline constexpr BXLogCategory BXLogCategoryAgentCtlProtocol = "AgentCtlProtocol";
inline constexpr BXLogCategory BXLogCategoryCheckin = "Checkin";
inline constexpr BXLogCategory BXLogCategoryDispatch = "Dispatch";
inline constexpr BXLogCategory BXLogCategoryDownload = "Download";
inline constexpr BXLogCategory BXLogCategoryEngineSDK = "EngineSDK";
inline constexpr BXLogCategory BXLogCategoryHistory = "History";
inline constexpr BXLogCategory BXLogCategoryJobManagement = "JobManagement";
inline constexpr BXLogCategory BXLogCategoryLaunchControl = "LaunchControl";
inline constexpr BXLogCategory BXLogCategoryMqtt = "Mqtt";
inline constexpr BXLogCategory BXLogCategoryRegistration = "Registration";
inline constexpr BXLogCategory BXLogCategoryReRegistration = "ReRegistration";
inline constexpr BXLogCategory BXLogCategorySignatureValidation = "SignatureValidation";
inline constexpr BXLogCategory BXLogCategoryTelemetry = "Telemetry";
inline constexpr BXLogCategory BXLogCategoryUpdate = "Update";
inline constexpr BXLogCategory BXLogCategoryUninstall = "Uninstall";
inline constexpr BXLogCategory BXLogCategoryXPCListeners = "XPCListeners";
inline constexpr BXLogCategory BXLogCategoryPublish = "Publish";
inline constexpr BXLogCategory BXLogCategoryWebListener = "Web Listener";
inline constexpr BXLogCategory BXLogCategoryManagedContent = "ManagedContent";
inline constexpr BXLogCategory BXLogCategoryCertificateStore = "CertificateStore";
inline constexpr BXLogCategory BXLogCategoryCertificate = "Certificate";
inline constexpr BXLogCategory BXLogCategoryCryptoServices = "CryptoServices";
inline constexpr BXLogCategory BXLogCategoryKeychain = "Keychain";
inline constexpr BXLogCategory BXLogCategoryFetchlingProtocol = "FetchlingProtocol";
inline constexpr BXLogCategory BXLogCategoryDownloadService = "DownloadService";
inline constexpr BXLogCategory BXLogCategoryUpdater = "Updater";
inline constexpr BXLogCategory BXLogCategoryReboot = "Reboot";
inline constexpr BXLogCategory BXLogCategoryQvmqtt = "qvmqtt";
inline constexpr BXLogCategory BXLogCategoryQvmqttConnect = "qvmqtt.Connect";
inline constexpr BXLogCategory BXLogCategoryQvmqttDispatchJob = "qvmqtt.DispatchJob";
inline constexpr BXLogCategory BXLogCategoryQvmqttXPCService = "qvmqtt.XPCService";
inline constexpr BXLogCategory BXLogCategoryQvmqttLibrary = "qvmqtt.Library";
inline constexpr BXLogCategory BXLogCategoryRegister = "Register";

// Marks the kind of a trace line.
using BXTraceFunctionMarker = std::string_view;
inline constexpr BXTraceFunctionMarker BXTraceFunctionMarkerEnter = "[->]";
inline constexpr BXTraceFunctionMarker BXTraceFunctionMarkerInside = "[**]";
inline constexpr BXTraceFunctionMarker BXTraceFunctionMarkerLeave = "[<-]";

namespace pk {

// Where log lines go. Never deleted through this interface.
class ILogSink {
public:
    // Whether trace lines are written at all (their messages are only formatted when they are).
    virtual bool TraceLoggingEnabled() const = 0;
    virtual bool ShouldLogMessagesOfType(BXLogLevel level) const = 0;
    // Whether a line of this level would reach anything now (the custom facility, or a type the unified log
    // keeps): a line nobody keeps need not be formatted.
    virtual bool KeepsLinesOfLevel(BXLogLevel level) const = 0;
    // One annotated line.
    virtual void LogString(std::string_view message, std::optional<std::string_view> category, BXLogLevel level,
                           std::string_view file, int64_t line, const char* function) = 0;
    // One trace line (absent category: "CallTrace"), filtered by the trace categories.
    virtual void LogTraceString(std::string_view message, std::optional<std::string_view> category,
                                BXTraceFunctionMarker marker, std::string_view file, int64_t line,
                                const char* function) = 0;
    // One finished line of the portable core's tracing (category "xplat"); its first letter is its level.
    virtual void WriteTraceLine(const std::string& line) = 0;

protected:
    ~ILogSink() = default;
};

// The process's sink; defined by the platform binding.
ILogSink& PlatformLogSink();

}  // namespace pk

// ---- entry points ----

// Formats and logs one annotated line, unless nothing would keep it.
template <class... A>
void writeToLog(BXLogCategory category, BXLogLevel level, std::string_view file, int64_t line, const char* function,
                const char* format, const A&... args) {
    pk::ILogSink& sink = pk::PlatformLogSink();
    if (!sink.KeepsLinesOfLevel(level)) return;
    sink.LogString(bxformat::format(format, args...), category, level, file, line, function);
}

// Formats and logs one trace line, only while trace logging is on. A null format gives an empty message.
template <class... A>
void writeTraceToLog(std::optional<BXLogCategory> category, BXTraceFunctionMarker marker, std::string_view file,
                     int64_t line, const char* function, const char* format, const A&... args) {
    pk::ILogSink& sink = pk::PlatformLogSink();
    if (!sink.TraceLoggingEnabled()) return;
    sink.LogTraceString(format ? bxformat::format(format, args...) : std::string(), category, marker, file, line,
                        function);
}

// ---- trace wrappers: messages are callables, evaluated only while trace logging is on ----

template <class F>
concept BXDeferredMessage = std::is_invocable_v<F> && std::is_convertible_v<std::invoke_result_t<F>, std::string>;

template <BXDeferredMessage F>
void logTraceMessage(F&& message, std::optional<BXLogCategory> category, BXTraceFunctionMarker marker,
                     std::string_view filename, std::string_view functionName, int64_t line) {
    pk::ILogSink& sink = pk::PlatformLogSink();
    if (!sink.TraceLoggingEnabled()) return;
    const std::string function(functionName);
    sink.LogTraceString(std::string(message()), category, marker, filename, line, function.c_str());
}

#define BX_TRACE_WRAPPER(name, marker)                                                                 \
    template <BXDeferredMessage F>                                                                     \
    void name(F&& message, std::optional<BXLogCategory> category,                                      \
              std::string_view filename = std::source_location::current().file_name(),                 \
              std::string_view functionName = std::source_location::current().function_name(),         \
              int64_t line = std::source_location::current().line()) {                                 \
        logTraceMessage(std::forward<F>(message), category, marker, filename, functionName, line);     \
    }                                                                                                  \
    inline void name(std::optional<BXLogCategory> category,                                            \
                     std::string_view filename = std::source_location::current().file_name(),          \
                     std::string_view functionName = std::source_location::current().function_name(),  \
                     int64_t line = std::source_location::current().line()) {                          \
        logTraceMessage([] { return std::string(); }, category, marker, filename, functionName, line); \
    }
BX_TRACE_WRAPPER(traceEnter, BXTraceFunctionMarkerEnter)
BX_TRACE_WRAPPER(traceWithin, BXTraceFunctionMarkerInside)
BX_TRACE_WRAPPER(traceExit, BXTraceFunctionMarkerLeave)
#undef BX_TRACE_WRAPPER
