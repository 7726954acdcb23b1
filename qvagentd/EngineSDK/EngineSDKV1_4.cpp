/*
 * Answers an engine's queries about schedules, the maintenance window and log levels. The schedule
 * calls go to the daemon core, while the other two go through reader functions given at
 * construction, so the class needs neither the store nor the log manager itself. Each call catches
 * whatever its source throws, logs the detail and still replies. The engine then gets a fixed
 * error text, or nil levels where the reply has no room for an error.
 */
#include "qvagentd/EngineSDK/EngineSDKV1_4.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "Mac/Common/EngineSDK/ScheduleNextTrigger.h"
#include "Mac/Common/Utility/LogManager.h"
#include "qvagentd/qvagentd.h"

#define SDK_LOG(level, ...) writeToLog(BXLogCategoryEngineSDK, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

ns::ErrorPtr sdkError(int64_t code, const char* text) {
    return enginesdk::replyError(enginesdk::kSDKErrorDomain, code, text);
}

// A name as a log line shows it: engines send any bytes.
std::string shownName(const std::string& name) {
    constexpr size_t kShown = 64;
    std::string out;
    for (size_t i = 0; i < name.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    if (name.size() > kShown) out += "...";
    return out;
}

}  // namespace

EngineSDKV1_4::LogLevelsReader EngineSDKV1_4::logLevelsOf(LogManager& manager) {
    // Captures the manager by reference, so it must outlive the reader and every object holding a
    // copy. The levels are read at each call, not when the reader is made.
    return [&manager] { return LogLevels{manager.logLevel(), manager.persistenceLevel()}; };
}

EngineSDKV1_4::WindowReader EngineSDKV1_4::windowIn(pk::CConfigurationStore& store) {
    // Holds only a reference to the store and asks it anew each time, so a window changed later is
    // seen by the next query.
    return [&store](uint64_t& start, uint64_t& end) {
        ak::MaintenanceWindowStore::GetNextMaintenanceWindow(start, end, store);
    };
}

EngineSDKV1_4::EngineSDKV1_4(std::shared_ptr<qvagentd::qvagentd> daemon, LogLevelsReader logLevels, WindowReader window)
    : EngineSDKServing(std::move(daemon), "the engine SDK's schedule service was made without its daemon core"),
      logLevels_(std::move(logLevels)),
      window_(std::move(window)) {}

ServingFactory EngineSDKV1_4::servingFactory(std::shared_ptr<qvagentd::qvagentd> daemon, LogLevelsReader logLevels,
                                             WindowReader window) {
    return ServingFactory::of<EngineSDKProtocolv1_4, EngineSDKV1_4>(
        EngineSDKProtocolv1_4Interface, [daemon, logLevels, window]() -> std::shared_ptr<EngineSDKV1_4> {
            return std::make_shared<EngineSDKV1_4>(daemon, logLevels, window);
        });
}

void EngineSDKV1_4::getSchedules(uint32_t kind, ValueReply reply) {
    traceEnter([&] { return "type " + std::to_string(kind); }, BXLogCategoryEngineSDK);
    ns::Array names;
    ns::ErrorPtr error;
    try {
        // daemon() belongs inside the try: without a core it throws, and that has to become the
        // failure reply. Names gathered before a later exception are not sent.
        for (auto& name : daemon().getSchedules(kind)) names.emplace_back(std::move(name));
    } catch (const std::exception& e) {
        SDK_LOG(BXLogLevelError, "Error getting schedule names: %s.", e.what());
        error = sdkError(kQueryFailedCode, kScheduleNamesFailed);
    } catch (...) {
        SDK_LOG(BXLogLevelError, "Unknown error getting schedule names.");
        error = sdkError(kQueryFailedCode, kScheduleNamesFailed);
    }
    if (error)
        enginesdk::replyFailure(reply, std::move(error));
    else
        enginesdk::replyValues(reply, ns::Value(std::move(names)));
    traceExit([&] { return std::string(error ? "failed" : "done"); }, BXLogCategoryEngineSDK);
}

void EngineSDKV1_4::getScheduleNextTrigger(const std::string& name, ValueReply reply) {
    traceEnter([&] { return shownName(name); }, BXLogCategoryEngineSDK);
    // Stays empty both when the daemon throws and when it returns no trigger, so the engine gets
    // the same error for both and only the log tells them apart.
    std::optional<ScheduleNextTrigger> next;
    try {
        next = daemon().getScheduleNextTrigger(name);
    } catch (const std::exception& e) {
        SDK_LOG(BXLogLevelError, "Error getting next trigger for schedule '%@': %s.", shownName(name), e.what());
    } catch (...) {
        SDK_LOG(BXLogLevelError, "Unknown error getting next trigger for schedule '%@'.", shownName(name));
    }
    if (next)
        enginesdk::replyValues(reply, next->encode());
    else
        enginesdk::replyFailure(reply, sdkError(kQueryFailedCode, kNextTriggerFailed));
    traceExit([&] { return std::string(next ? "done" : "failed"); }, BXLogCategoryEngineSDK);
}

void EngineSDKV1_4::getNextMaintenanceWindow(WindowReply reply) {
    traceEnter(BXLogCategoryEngineSDK);
    uint64_t start = 0, end = 0;
    ns::ErrorPtr error;
    try {
        // An empty reader throws std::bad_function_call here, which is caught below and answered
        // like any failed read.
        window_(start, end);
    } catch (const std::exception& e) {
        SDK_LOG(BXLogLevelError, "Error getting next maintenance window: %s.", e.what());
        error = sdkError(kQueryFailedCode, kWindowFailed);
    } catch (...) {
        SDK_LOG(BXLogLevelError, "Unknown error getting next maintenance window.");
        error = sdkError(kQueryFailedCode, kWindowFailed);
    }
    // Only two zeros mean that no window is set; a start of 0 with an end of 5 is still answered
    // as dates. The error is tested first because a failed read can leave both at 0 as well, and
    // its own code must not be replaced.
    if (!error && start == 0 && end == 0) error = sdkError(kNoWindowCode, kNoWindow);
    if (error)
        enginesdk::replyFailure(reply, std::move(error));
    else
        // A 0 beside a known other end converts like any count: 0001-01-01.
        enginesdk::replyValues(reply, ns::Value(ScheduleNextTrigger::dateOfTicks(start)),
                               ns::Value(ScheduleNextTrigger::dateOfTicks(end)));
    traceExit([&] { return std::string(error ? "failed" : "done"); }, BXLogCategoryEngineSDK);
}

void EngineSDKV1_4::getLogLevels(LogLevelsReply reply) {
    traceEnter(BXLogCategoryEngineSDK);
    // Both levels start as nil and are assigned together, so a missing reader or one that throws
    // leaves both nil, never one of the two.
    LogLevels levels;
    // The reply has no error: levels that cannot be read answer nil rather than no reply.
    try {
        if (logLevels_) levels = logLevels_();
    } catch (const std::exception& e) {
        SDK_LOG(BXLogLevelError, "Error getting log levels: %s.", e.what());
    } catch (...) {
        SDK_LOG(BXLogLevelError, "Unknown error getting log levels.");
    }
    reply(levels.level, levels.persistence);
    traceExit([&] { return levels.level.value_or("(null)") + ", " + levels.persistence.value_or("(null)"); },
              BXLogCategoryEngineSDK);
}
