// Reads any bytes as a reboot task's command line, laid over a record as the daemon lays it: every failure
// must be the parser's exception, and what parses must write a command line that parses again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/AgentKit/reboot/RebootOptions.h"
#include "Common/PlatformKit/core/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string commandLine(reinterpret_cast<const char*>(data), size);
    ak::reboot::RebootOptions options;
    try {
        options.LoadOptions(commandLine, false);
    } catch (const pk::CArgumentException&) {
        return 0;
    }
    const std::vector<std::string> written = options.BuildTidewakeCommandLineParameters();
    std::vector<const char*> argv;
    for (const std::string& argument : written) argv.push_back(argument.c_str());
    ak::reboot::RebootOptions again;
    try {
        again.LoadOptions(static_cast<int>(argv.size()), argv.data(), false);
    } catch (const pk::CArgumentException&) {
        std::abort();
    }
    if (again.BuildTidewakeCommandLineParameters() != written) std::abort();
    return 0;
}
