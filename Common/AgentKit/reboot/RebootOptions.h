#pragma once
// ak::reboot::RebootOptions: what the safe-reboot tool needs for one restart or shutdown, and the command
// line that carries it from the daemon to the tool. Both programs build this same code, so the writer and
// the parser always agree.

#include <cstdint>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::reboot {

namespace Options {
// What the user may do at the prompt; only the four low bits mean anything.
enum Options : uint32_t {
    none = 0,
    allowPostpone = 1,
    allowCancel = 2,
    showCancel = 4,
};
}  // namespace Options

// The tool's exit status, as the daemon reports it onward.
enum TidewakeExitCode : int32_t { ok = 0, cancel = 1, timeout = 2, error = 3, aborted = 4 };

class RebootOptions {
public:
    // The tool's own starting point before its command line: a two-minute prompt, one-minute steps, a
    // deadline five minutes from now, postponing allowed.
    RebootOptions();
    RebootOptions(bool reboot, pk::CUtcDateTime latestRebootTime, std::string reason, bool promptOnlyMode,
                  Options::Options options, int32_t initialTime, int32_t incrementTime, int32_t maxExtensions,
                  std::string programName, std::string userName, int32_t shutdownWarningDuration,
                  bool startInUserSession, bool preReboot, bool demoMode, std::string customStringsFile,
                  std::string customIconFile);

    // The tool's arguments, without its path.
    std::vector<std::string> BuildTidewakeCommandLineParameters() const;

    // Parses on top of the current values; throws pk::CArgumentException (function "LoadOptions"), after
    // which the record may hold what was parsed before the error.
    void LoadOptions(int argc, const char* const* argv, bool skipProgramName);
    void LoadOptions(const std::string& commandLine, bool skipProgramName);

    // Shell-like splitting: blanks separate, quotes group, a backslash takes the next character as it is.
    static std::vector<std::string> SplitCommandLineString(const std::string& commandLine);

    // The tool's usage text, naming the program by the last component of its path.
    static std::string GetUsage(const std::string& executablePath);

    bool reboot = true;
    pk::CUtcDateTime latestRebootTime;
    std::string reason;
    bool promptOnlyMode = false;
    Options::Options options = Options::allowPostpone;
    int32_t initialTime = 2;    // minutes
    int32_t incrementTime = 1;  // minutes
    int32_t maxExtensions = 5;
    std::string programName;
    std::string userName;
    int32_t shutdownWarningDuration = 60;  // seconds
    bool startInUserSession = false;
    bool preReboot = false;
    bool demoMode = false;
    std::string customStringsFile;
    std::string customIconFile;
    bool showHelp = false;
};

}  // namespace ak::reboot
