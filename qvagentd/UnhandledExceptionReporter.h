#pragma once
// The daemon's crash reporter: an unhandled failure (an exception that reaches std::terminate, a direct
// std::terminate, an allocation failure) leaves one critical line on standard error and in the log and
// one critical telemetry event before the process ends through the previous terminate handler and abort().
// Only the first failure is reported.

#include <string>
#include <vector>

class TelemetryQueue;

// Installs the terminate handler and the new-handler, keeping the ones in force for the end; a report's
// event is flushed to `telemetry` (the program's context's, where the event is written; it outlives the
// process's threads). Once, at the start of main: a second call changes nothing.
void InstallUnhandledExceptionReporter(TelemetryQueue& telemetry);

// The calling thread's stack, one symbol text per frame, starting at the caller of GetBacktrace; `skip`
// drops that many more frames.
std::vector<std::string> GetBacktrace(int skip);
// GetBacktrace(skip) of the caller, joined with "\n".
std::string GetBacktraceText(int skip);
