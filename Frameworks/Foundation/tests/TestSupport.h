// Helpers shared by the Foundation tests: fixtures written by an independent property-list writer
// (python3's plistlib) and bodies run as another user.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/TempDir.h"

namespace nstest {

inline void writeText(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a python3 snippet with `path` as sys.argv[1]; true when it exited 0.
inline bool runPython(const std::string& code, const std::filesystem::path& path) {
    return bxtest::run(bxtest::Launch::program("/usr/bin/python3", {"-c", code, path.string()})).status == 0;
}

// Runs the test program's entry point `name` as the unprivileged user "nobody" when the test runs as root
// (so that permission checks apply), else as the current user. Gives the number it printed, or nullopt
// when it failed.
inline std::optional<int64_t> runUnprivileged(const std::string& name, std::vector<std::string> arguments) {
    auto launch = bxtest::Launch::self(name, std::move(arguments));
    if (::geteuid() == 0) launch.as(65534);
    const bxtest::Result result = bxtest::run(launch);
    if (result.status != 0) return std::nullopt;
    try {
        return std::stoll(result.out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace nstest
