#pragma once

// A benchmark that needs the real secure store service runs itself again inside a temporary bundle with the
// service beside it, every folder private to the run; the bundle's programs are stopped and the folder
// removed afterwards.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/Processes.h"

namespace bxtest {

// Runs this program again with its arguments inside the bundle, with `marker` set to "1" there; its status.
// `pattern` names the temporary folder (short: socket paths have a limit).
inline int runInKeyholdBundle(char** argv, const char* marker, std::string pattern, const std::string& keyhold) {
    namespace fs = std::filesystem;
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path root = pattern;
    const fs::path bundle = root / "Agent.app/Contents";
    const std::string name = fs::read_symlink("/proc/self/exe").filename().string();
    fs::create_directories(bundle / "MacOS");
    fs::create_directories(bundle / "XPCServices/com.brellix.Keyhold.xpc/Contents/MacOS");
    fs::copy_file("/proc/self/exe", bundle / "MacOS" / name);
    fs::copy_file(keyhold, bundle / "XPCServices/com.brellix.Keyhold.xpc/Contents/MacOS/com.brellix.Keyhold");
    fs::create_directories(root / "home");
    ::setenv("BX_XPC_ROOT", (root / "xpc").c_str(), 1);
    ::setenv("BX_TEST_CONFIGURATION_HOME", (root / "home").c_str(), 1);
    ::setenv("BX_PREFERENCES_DIR", (root / "prefs").c_str(), 1);
    ::setenv("BX_LOG_STORE", (root / "log").c_str(), 1);
    ::setenv("BX_NOTIFICATION_DIR", (root / "notifications").c_str(), 1);
    ::setenv(marker, "1", 1);
    const std::string program = (bundle / "MacOS" / name).string();
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    pid_t pid = -1;
    int status = 1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ) == 0) ::waitpid(pid, &status, 0);
    stopProgramsUnder(root);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace bxtest
