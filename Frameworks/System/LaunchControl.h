// The supervisor's control socket: what launchctl and launchd say to each other. One message each way, a
// 4-byte big-endian length and that many bytes of a binary property list holding a dictionary.
//
// Request: "command" ("bootstrap", "bootout", "print", "kickstart"), then "path" (a job file) or "label",
// and "kill" (kickstart -k). Reply: "status" (launchctl's exit status: 0, 3 no such job, 5 refused) and
// "text" (the error line, or print's output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"

namespace sys::launchd {

inline constexpr const char* kControlFolder = "/var/run/launchd";
inline constexpr const char* kControlSocket = "/var/run/launchd/control";
inline constexpr std::size_t kMaxControlMessageBytes = 1024 * 1024;

// Exit statuses of launchctl, also carried in replies.
inline constexpr int kStatusOK = 0;
inline constexpr int kStatusFailed = 1;  // not root, no supervisor
inline constexpr int kStatusNoSuchJob = 3;
inline constexpr int kStatusRefused = 5;  // refused job file, already loaded
inline constexpr int kStatusUsage = 64;

// The message's bytes, length included; nullopt when it cannot be written or exceeds the bound.
std::optional<std::string> encodeControlMessage(const ns::Dictionary& message);

// Incremental reading: add bytes as they arrive; a message is complete once decode() gives a dictionary.
class ControlMessageReader {
public:
    // Takes what arrived. False (with the reason) when the length is over the bound.
    bool add(const char* bytes, std::size_t length, std::string* reason);
    bool complete() const;
    // The message once complete: nullopt and the reason when its bytes are no property-list dictionary.
    std::optional<ns::Dictionary> decode(std::string* reason) const;

private:
    std::string buffer_;
};

// Decodes one whole message (length prefix included); the fuzz target's entry.
std::optional<ns::Dictionary> decodeControlMessage(const std::string& bytes, std::string* reason);

}  // namespace sys::launchd
