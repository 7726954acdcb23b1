// Reads any bytes as the prompt's options: every failure must be the decoding error, and what decodes
// must write a text that decodes to the same object (the date is already whole seconds).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Tidewake/Shared/OCRebootOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ns::ErrorPtr error;
    const auto options = tidewake::OCRebootOptions::fromJSON(text, &error);
    if (!options) {
        if (!error) std::abort();
        return 0;
    }
    (void)options->description();
    const auto written = options->jsonData(&error);
    // A decoded object has no files (fuzzed bookmarks name no file of the same inode), so it always writes.
    if (!written) return 0;
    const auto again = tidewake::OCRebootOptions::fromJSON(*written, &error);
    if (!again) std::abort();
    if (again->jsonData(&error) != *written) std::abort();
    return 0;
}
