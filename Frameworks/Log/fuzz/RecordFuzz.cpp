// One record line as a user may write it into their own store file: what parses writes back to a line
// that parses to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Frameworks/Log/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto record = oslog::parseRecord(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!record) return 0;
    auto again = oslog::parseRecord(oslog::formatRecord(*record));
    if (!again || again->time != record->time || again->pid != record->pid ||
        again->programPath != record->programPath || again->subsystem != record->subsystem ||
        again->category != record->category || again->type != record->type)
        std::abort();
    return 0;
}
