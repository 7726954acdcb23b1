#pragma once
// Every log line of the process at every level (a logger that keeps all of them), for the tests that read
// them.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"

namespace bxtest {

class LogLines {
public:
    LogLines() {
        bxtest::useFixedLog(std::string("test.tidewake"), 5, false);
        // The lines outlive the object: a thread's last log call may still be running when it goes.
        bxtest::programContext().log().setCustomLoggingFacility(
            [lines = lines_](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>,
                             std::string_view message) {
                std::lock_guard lock(lines->mutex);
                lines->lines.emplace_back(message);
            });
    }
    ~LogLines() { bxtest::programContext().log().setCustomLoggingFacility(nullptr); }

    // How many lines hold the text.
    std::size_t count(const std::string& text) const {
        std::lock_guard lock(lines_->mutex);
        return std::count_if(lines_->lines.begin(), lines_->lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(lines_->mutex);
        return lines_->lines;
    }

private:
    struct Lines {
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace bxtest
