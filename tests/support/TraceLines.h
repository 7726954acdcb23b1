#pragma once
// The messages of the trace lines the process writes while a recorder lives. The facility holds the
// lines by shared pointer, so a line written while the recorder goes away never reaches a dead object.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"

namespace bxtest {

class TraceLines {
public:
    TraceLines() {
        bxtest::programContext().log().setCustomLoggingFacility(
            [lines = m_lines](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>,
                              std::string_view message) {
                std::lock_guard lock(lines->mutex);
                lines->messages.emplace_back(message);
            });
    }
    ~TraceLines() { bxtest::programContext().log().setCustomLoggingFacility(nullptr); }
    TraceLines(const TraceLines&) = delete;
    TraceLines& operator=(const TraceLines&) = delete;

    // The lines so far, which are then forgotten.
    std::vector<std::string> Take() {
        std::lock_guard lock(m_lines->mutex);
        return std::exchange(m_lines->messages, {});
    }

    // The lines so far; they are kept.
    std::vector<std::string> All() const {
        std::lock_guard lock(m_lines->mutex);
        return m_lines->messages;
    }

    // The lines so far that hold the text, one a line; they are kept. For a failure's message.
    std::string Containing(const std::string& text) const {
        std::lock_guard lock(m_lines->mutex);
        std::string joined;
        for (const auto& line : m_lines->messages)
            if (line.find(text) != std::string::npos) joined += line + "\n";
        return joined;
    }

    // How many lines end with the text.
    size_t Count(const std::string& text) const {
        std::lock_guard lock(m_lines->mutex);
        size_t count = 0;
        for (const auto& line : m_lines->messages)
            count += line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
        return count;
    }

    // How many lines hold the text anywhere.
    size_t CountContaining(const std::string& text) const {
        std::lock_guard lock(m_lines->mutex);
        size_t count = 0;
        for (const auto& line : m_lines->messages) count += line.find(text) != std::string::npos;
        return count;
    }

    // Where the n-th line (from 1) holding the text stands among the lines so far; npos when there is none.
    size_t IndexOf(const std::string& text, size_t n = 1) const {
        std::lock_guard lock(m_lines->mutex);
        for (size_t i = 0; i < m_lines->messages.size(); ++i)
            if (m_lines->messages[i].find(text) != std::string::npos && --n == 0) return i;
        return std::string::npos;
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> messages;
    };
    std::shared_ptr<Lines> m_lines = std::make_shared<Lines>();
};

}  // namespace bxtest
