#pragma once

// The output side of the helper programs that tests drive line by line: each answer is one line, and every
// log record becomes one "LOG <category> <message>" line (newlines shown as '|'); lines never interleave.

#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Mac/Common/Logging/BXLog.h"

namespace bxtest {

inline std::mutex& lineOutputLock() {
    static std::mutex m;
    return m;
}

inline void say(const std::string& line) {
    std::lock_guard lock(lineOutputLock());
    std::cout << line << "\n";
}

// Closes one command's answer and flushes it: the test reads up to this line.
inline void endAnswer() {
    std::lock_guard lock(lineOutputLock());
    std::cout << "END" << std::endl;
}

// The program's logger at this level, its records written as "LOG" lines.
inline void forwardLogLines(int level, bool trace) {
    BXLog::setLogFactory([level, trace] { return std::make_unique<BXLog>(std::nullopt, level, trace); });
    BXLog::shared().setCustomLoggingFacility([](std::uint8_t, std::optional<std::string_view>,
                                                std::optional<std::string_view> category, std::string_view message) {
        std::string text(message);
        for (char& c : text)
            if (c == '\n') c = '|';
        say("LOG " + (category ? std::string(*category) : std::string("-")) + " " + text);
    });
}

}  // namespace bxtest
