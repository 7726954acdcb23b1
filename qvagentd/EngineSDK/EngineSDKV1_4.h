// EngineSDKV1_4: what an engine may look up of the agent's timetable and logging — the schedule names of a
// kind, the next trigger of one schedule, the next maintenance window and the current log levels. All are
// queries; failures answer an error of the SDK's domain and change nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "qvagentd/EngineSDK/EngineSDKServing.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/XPCSecurity.h"

class LogManager;
namespace pk {
class CConfigurationStore;
}

namespace qvagentd {
class qvagentd;
}

class EngineSDKV1_4 final : public EngineSDKProtocolv1_4, public EngineSDKServing {
public:
    static constexpr int64_t kQueryFailedCode = 1;
    static constexpr int64_t kNoWindowCode = -1728;
    static constexpr const char* kScheduleNamesFailed = "Unable to get schedule names. An unknown error occurred.";
    static constexpr const char* kNextTriggerFailed =
        "Unable to get next schedule trigger. Schedule doesn't exist or is disabled.";
    static constexpr const char* kWindowFailed = "Unable to get next maintenance window.";
    static constexpr const char* kNoWindow = "Maintenance window not set.";

    // The stored window's start and end as tick counts, both 0 without one; may throw.
    using WindowReader = std::function<void(uint64_t& start, uint64_t& end)>;
    // The current log level and persistence level names (nil when unknown).
    struct LogLevels {
        std::optional<std::string> level;
        std::optional<std::string> persistence;
    };
    using LogLevelsReader = std::function<LogLevels()>;
    // What the daemon answers: the log manager's level and persistence ("normal" when none is stored).
    static LogLevelsReader logLevelsOf(LogManager& manager);

    // What the daemon answers: the window stored in `store` (the daemon's common store, which outlives it).
    static WindowReader windowIn(pk::CConfigurationStore& store);

    // Without a daemon core the schedule calls answer their failure; without a log levels reader both
    // levels are nil.
    EngineSDKV1_4(std::shared_ptr<qvagentd::qvagentd> daemon, LogLevelsReader logLevels, WindowReader window);

    // The factory the daemon object publishes the class with.
    static ServingFactory servingFactory(std::shared_ptr<qvagentd::qvagentd> daemon, LogLevelsReader logLevels,
                                         WindowReader window);

    void getSchedules(uint32_t kind, ValueReply reply) override;
    void getScheduleNextTrigger(const std::string& name, ValueReply reply) override;
    void getNextMaintenanceWindow(WindowReply reply) override;
    void getLogLevels(LogLevelsReply reply) override;

private:
    const LogLevelsReader logLevels_;
    const WindowReader window_;
};
