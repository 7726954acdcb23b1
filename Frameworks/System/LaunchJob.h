// A job file of the supervisor (tools/launchd): a property list naming one program to keep, as
// /Library/LaunchDaemons holds them. One reader for the supervisor at start and for every bootstrap, so no
// job runs otherwise than its file says: unknown keys are refused, not ignored.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Value.h"

namespace sys::launchd {

inline constexpr std::size_t kMaxJobFileBytes = 1024 * 1024;
inline constexpr std::size_t kMaxLabelBytes = 255;
// Bounds of the two delays, in seconds; larger values are refused.
inline constexpr long long kMaxJobSeconds = 24 * 60 * 60;
inline constexpr std::chrono::seconds kDefaultExitTimeOut{20};
inline constexpr std::chrono::seconds kDefaultThrottleInterval{10};

struct Job {
    std::filesystem::path file;  // the file it was read from (empty for a dictionary)
    std::string label;
    std::vector<std::string> programArguments;  // the first: an absolute path to an executable
    bool keepAlive = false;
    bool runAtLoad = false;
    std::chrono::seconds exitTimeOut = kDefaultExitTimeOut;
    std::chrono::seconds throttleInterval = kDefaultThrottleInterval;
    std::optional<std::string> processType;  // kept and shown, no effect
    std::vector<std::string> machServices;   // shown by print; declared to XPC clients while a run lasts
};

// A label names a job and its target "system/<label>": non-empty, at most kMaxLabelBytes, no "/" and no
// control character.
bool validLabel(const std::string& label);

// The job a dictionary describes; nullopt and the reason (without the file) when it is refused.
std::optional<Job> jobFromDictionary(const ns::Dictionary& dictionary, std::string* reason);

// The job of a file: opened without following a link and without blocking, it must be a regular file
// owned by root, writable by nobody else, at most kMaxJobFileBytes, and hold a property-list dictionary the
// above accepts. On refusal nullopt and one line naming the file and the reason.
std::optional<Job> readJobFile(const std::filesystem::path& file, std::string* reason);

// The same checks on bytes already read (the fuzz target; the file checks are readJobFile's).
std::optional<Job> jobFromBytes(const void* bytes, std::size_t length, std::string* reason);

}  // namespace sys::launchd
