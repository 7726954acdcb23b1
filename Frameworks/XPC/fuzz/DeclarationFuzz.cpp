// Reads any bytes as a declared name's mark and as a process's stat line; what parses must print back
// to the same mark.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Frameworks/XPC/MachServiceDeclarations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    pid_t pid = 0;
    std::uint64_t startTime = 0;
    if (ns::xpc::parseServiceDeclaration(text, pid, startTime)) {
        if (pid <= 0) std::abort();
        const std::string printed = std::to_string(pid) + " " + std::to_string(startTime) + "\n";
        pid_t again = 0;
        std::uint64_t startAgain = 0;
        if (!ns::xpc::parseServiceDeclaration(printed, again, startAgain) || again != pid || startAgain != startTime)
            std::abort();
    }
    ns::xpc::parseProcessStartTime(text, startTime);
    return 0;
}
