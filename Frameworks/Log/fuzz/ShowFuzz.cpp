// One user's store file with any content, shown by the log tool in every style: the line reader, the
// record parser, the predicate's search and the renderers see it all.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Frameworks/Log/Show.h"

namespace {
std::filesystem::path g_folder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/log-show-fuzz.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    g_folder = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream file(g_folder / (std::to_string(::geteuid()) + ".log"), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (auto style : {oslog::ShowStyle::Default, oslog::ShowStyle::Json, oslog::ShowStyle::Syslog}) {
        oslog::ShowOptions options;
        options.info = options.debug = true;
        options.timeZone = "UTC";
        options.style = style;
        std::ostringstream out;
        oslog::show(g_folder, options, out);
    }
    // With a predicate, lines are searched for its text and judged before they are copied.
    oslog::ShowOptions options;
    options.timeZone = "UTC";
    options.predicate = oslog::Predicate::parse("composedMessage CONTAINS '\\t' AND category == 'c'");
    std::ostringstream out;
    oslog::show(g_folder, options, out);
    return 0;
}
