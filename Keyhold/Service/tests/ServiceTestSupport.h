// Helpers of the service's in-process tests: the process logger's lines captured, and files read whole.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"

namespace keyholdtest {

class LogCapture {
public:
    // The process's shared logger, made without the agent's settings file, its lines captured from here on.
    static LogCapture& shared() {
        static LogCapture* capture = [] {
            bxtest::useFixedLog(std::string("com.example.keyhold.tests"), 4, false);
            auto* c = new LogCapture();
            bxtest::programContext().log().setCustomLoggingFacility([c](std::uint8_t, std::optional<std::string_view>,
                                                                        std::optional<std::string_view> category,
                                                                        std::string_view message) {
                std::lock_guard lock(c->mutex_);
                c->lines_.push_back(std::string(category.value_or("")) + " | " + std::string(message));
            });
            return c;
        }();
        return *capture;
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }
    // The captured lines holding the text (taken lines are gone).
    std::vector<std::string> matching(const std::string& text) {
        std::vector<std::string> out;
        for (auto& line : take())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace keyholdtest
