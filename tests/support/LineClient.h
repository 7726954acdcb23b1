#pragma once

// The helper programs that tests drive line by line: each answer is one line, and every log record becomes
// one "LOG <category> <message>" line (newlines shown as '|'); lines never interleave.

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"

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
    bxtest::useFixedLog(std::nullopt, level, trace);
    bxtest::programContext().log().setCustomLoggingFacility([](std::uint8_t, std::optional<std::string_view>,
                                                               std::optional<std::string_view> category,
                                                               std::string_view message) {
        std::string text(message);
        for (char& c : text)
            if (c == '\n') c = '|';
        say("LOG " + (category ? std::string(*category) : std::string("-")) + " " + text);
    });
}

// A line's fields, separated by tabs (or another separator): every separator ends a field, so empty fields
// stay, except after the last one.
inline std::vector<std::string> splitFields(const std::string& line, char separator = '\t') {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t at; (at = line.find(separator, start)) != std::string::npos; start = at + 1)
        fields.push_back(line.substr(start, at - start));
    if (start < line.size()) fields.push_back(line.substr(start));
    return fields;
}

// "\xNN" escapes for the bytes a line of tab-separated fields cannot carry.
inline std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The command loop: every line of standard input is a command and its arguments (tab-separated unless
// another separator is given). `run` answers it; what it throws becomes "THROW <failure()>", where `failure`
// runs inside the handler and tells the client's kinds apart by throwing again (`throw;`); another
// std::exception becomes "THROW std <what>". Every answer ends with "END".
template <typename Run, typename Failure>
int serveCommands(Run&& run, Failure&& failure, char separator = '\t') {
    const auto describe = [&]() -> std::string {
        try {
            return failure();
        } catch (const std::exception& e) {
            return std::string("std ") + e.what();
        }
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> arguments = splitFields(line, separator);
        const std::string command = arguments.empty() ? std::string() : arguments.front();
        if (!arguments.empty()) arguments.erase(arguments.begin());
        try {
            run(command, arguments);
        } catch (...) {
            say("THROW " + describe());
        }
        endAnswer();
    }
    return 0;
}

}  // namespace bxtest
