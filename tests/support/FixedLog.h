// A test program's logger of fixed values (subsystem, persistence level, trace switch), without the agent's
// settings file or its change notification.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Mac/Common/Context/AgentContext.h"

namespace bxtest {

struct FixedLog {
    std::optional<std::string> subsystem;
    int64_t persistenceLevel = 3;
    bool traceEnabled = false;

    std::unique_ptr<BXLog> make() const { return std::make_unique<BXLog>(subsystem, persistenceLevel, traceEnabled); }
};

// The first fixed logger the program asked for; empty while none was.
inline std::optional<FixedLog> requestedFixedLog(const std::optional<FixedLog>& request = std::nullopt) {
    static std::mutex access;
    static std::optional<FixedLog> first;
    std::lock_guard hold(access);
    if (request && !first) first = request;
    return first;
}

// The first call in a program chooses its logger, as long as the program's context has not made one yet
// (it makes it at the first line): as with the first logger a program chose, later calls change nothing.
inline void useFixedLog(std::optional<std::string> subsystem, int64_t persistenceLevel, bool traceEnabled) {
    requestedFixedLog(FixedLog{std::move(subsystem), persistenceLevel, traceEnabled});
}

// The fixed logger asked for (the configuration is not computed for it), else the configuration's plain
// logger.
inline std::unique_ptr<BXLog> makeTestLog(const AgentContext& context) {
    if (const auto fixed = requestedFixedLog()) return fixed->make();
    return std::make_unique<BXLog>(context.configuration());
}

// The test program's context: the one its main made, or, in a program without a main of ours (a fuzzer),
// one made at the first call and never destroyed (the stand-ins' threads may log until the end).
inline AgentContext& programContext() {
    static std::once_flag made;
    std::call_once(made, [] {
        if (!AgentContext::current()) new AgentContext({.makeLog = makeTestLog});
    });
    return *AgentContext::current();
}

}  // namespace bxtest
