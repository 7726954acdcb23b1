// A login-records file with any content, read and listed as the last tool lists it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Frameworks/System/Logins.h"

namespace {
std::string g_file;
}

// Runs once before the inputs. Each process gets its own folder, so parallel runs do not overwrite
// each other's file.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/logins-fuzz.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    g_file = std::string(pattern) + "/wtmp";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        // The inner block closes the stream, so the bytes are written out before the readers open
        // the file.
        std::ofstream file(g_file, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)sys::readLogins(g_file, [](const sys::Login&) { return true; });
    std::ostringstream out, err;
    // Damaged records must not make the tool fail: any status but 0 aborts.
    for (const char* tty : {"console", "pts/0"})
        if (sys::runLastTool({"-f", g_file, "-t", tty}, out, err) != 0) std::abort();
    return 0;
}
