// AgentContext: what a program holds once per process, made by its main right after the program object and
// handed down from there: the agent configuration, the logger, the log manager, the certificate cache, the
// telemetry queue, the command-line registry and the property-list utility.
//
//   int main(int argc, char** argv) {
//     lifetime::Program program(argc, argv);
//     AgentContext context;
//     return program.run([&] { ...build the program's parts from context... });
//   }
//
// The log macros reach the logger through current(), the one process-wide accessor: log lines are written
// from everywhere, including code that is handed nothing. Everything else takes what it uses from the
// context by constructor or argument. A test makes a context with what it needs (a program path that
// plays an installed program, a logger of fixed values); while it lives it is current(), and the one made
// before it is again when it goes. A context outlives every thread that logs through it: main ends the
// program (run or exit) before its context goes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Mac/Common/Certificates/CertificateCache.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Logging/LumoUtility.h"
#include "Mac/Common/ParseCommandLine/CommandLineParse.h"

class LogManager;
class TelemetryQueue;

class AgentContext {
public:
    struct Options {
        // The path the configuration is computed from; absent: the program path (argv[0]).
        std::optional<std::string> programPath;
        // Makes the logger at the first line (so it writes none itself, and what it uses must last as long
        // as the context); it reads the context's configuration only if it uses it. Absent: the plain
        // logger of the configuration (its subsystem, the settings file, the change notification).
        std::function<std::unique_ptr<BXLog>(const AgentContext&)> makeLog;
    };

    AgentContext() : AgentContext(Options()) {}
    explicit AgentContext(Options options);
    ~AgentContext();
    AgentContext(const AgentContext&) = delete;
    AgentContext& operator=(const AgentContext&) = delete;

    // The context made last and still alive; null before main made one. For the log path.
    static AgentContext* current();

    // The path the configuration was computed from: argv[0], or the one a test's context plays.
    const std::string& programPath() const { return programPath_; }
    // Computed at the first use, by the first caller (outside an installation that writes the local test
    // configuration and says so in the log): a program that never needs it never computes it.
    const AgentConfiguration& configuration() const;
    // Made at the first line, as the plain logger starts following the change notification then (a
    // program that never logs never meets the notification centre).
    BXLog& log() const;
    LumoUtility& lumo() const { return lumo_; }
    CommandLineParse& commandLine() const { return commandLine_; }
    CertificateCache& certificateCache() const { return certificateCache_; }
    // The daemon's log settings; made on first use.
    LogManager& logManager() const;
    // The queue of the configuration's telemetry file; made on first use (its file is the daemon's).
    TelemetryQueue& telemetryQueue() const;

private:
    mutable LumoUtility lumo_;
    std::string programPath_;
    mutable std::once_flag configurationMade_;
    mutable AgentConfiguration configuration_;
    std::function<std::unique_ptr<BXLog>(const AgentContext&)> makeLog_;
    mutable std::once_flag logMade_;
    mutable std::unique_ptr<BXLog> log_;
    mutable CommandLineParse commandLine_;
    mutable CertificateCache certificateCache_;
    mutable std::once_flag logManagerMade_;
    mutable std::unique_ptr<LogManager> logManager_;
    mutable std::once_flag telemetryQueueMade_;
    mutable std::unique_ptr<TelemetryQueue> telemetryQueue_;
    AgentContext* previous_;
};
