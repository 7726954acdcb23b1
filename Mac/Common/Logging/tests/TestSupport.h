// Helpers of the logging tests: children whose log records are read back, and a logger that records lines.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Frameworks/Log/Log.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/Child.h"
#include "tests/support/FixedLog.h"
#include "tests/support/StoreRecords.h"
#include "tests/support/TempDir.h"

namespace logtest {

using bxtest::TempDir;

inline std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A child's exit status and standard output, with what finds its log records.
struct ChildResult {
    std::chrono::system_clock::time_point started;
    pid_t pid = -1;
    int status = -1;
    std::string output;
};

// Runs the test program's entry point to its end.
inline ChildResult inChild(bxtest::Launch launch) {
    ChildResult result;
    result.started = std::chrono::system_clock::now();
    const bxtest::Result run = bxtest::run(launch);
    result.pid = run.pid;
    result.status = run.status;
    result.output = run.out;
    return result;
}
inline ChildResult inChild(const std::string& entry, std::vector<std::string> arguments = {}) {
    return inChild(bxtest::Launch::self(entry, std::move(arguments)));
}

using bxtest::kCannotIsolate;

// Runs the entry point with the agent's installed paths private (an empty /usr/local of its own), so an
// installed layout can be built without touching the machine's.
inline ChildResult withPrivateUsrLocal(const std::string& entry, std::vector<std::string> arguments = {}) {
    auto launch = bxtest::Launch::self(entry, std::move(arguments));
    launch.installedAgent = true;
    return inChild(launch);
}

// The records a child left in this process's unified-log store (which children share), oldest first.
inline std::vector<oslog::Record> recordsOf(const ChildResult& child) {
    return bxtest::storeRecords([&](const oslog::Record& r) { return r.pid == child.pid && r.time >= child.started; });
}

// Lines a logger handed to its custom facility.
struct Captured {
    std::uint8_t type;
    std::optional<std::string> subsystem;
    std::optional<std::string> category;
    std::string message;
};
class Capture {
public:
    void attach(BXLog& log) {
        log.setCustomLoggingFacility([this](std::uint8_t type, std::optional<std::string_view> subsystem,
                                            std::optional<std::string_view> category, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back({type, subsystem ? std::optional<std::string>(*subsystem) : std::nullopt,
                              category ? std::optional<std::string>(*category) : std::nullopt, std::string(message)});
        });
    }
    std::vector<Captured> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Captured> lines_;
};

// The process's shared logger made without the agent configuration, its lines captured.
inline Capture& sharedCapture() {
    static Capture* capture = [] {
        bxtest::useFixedLog(std::string("com.example.tests"), 3, false);
        auto* c = new Capture();
        c->attach(bxtest::programContext().log());
        return c;
    }();
    return *capture;
}

}  // namespace logtest
