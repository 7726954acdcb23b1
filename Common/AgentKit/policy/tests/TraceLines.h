#pragma once
// The trace lines the process writes while a recorder lives.

#include <mutex>
#include <string>
#include <vector>

#include "Mac/Common/Logging/BXLog.h"

namespace policytest {

class TraceLines {
public:
    TraceLines() {
        BXLog::shared().setCustomLoggingFacility([this](std::uint8_t, std::optional<std::string_view>,
                                                        std::optional<std::string_view>, std::string_view message) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(message);
        });
    }
    ~TraceLines() { BXLog::shared().setCustomLoggingFacility(nullptr); }
    // How many lines end with the text.
    size_t Count(const std::string& text) const {
        std::lock_guard lock(m_mutex);
        size_t count = 0;
        for (const auto& line : m_lines)
            count += line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
        return count;
    }

    // How many lines hold the text anywhere.
    size_t CountContaining(const std::string& text) const {
        std::lock_guard lock(m_mutex);
        size_t count = 0;
        for (const auto& line : m_lines) count += line.find(text) != std::string::npos;
        return count;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace policytest
