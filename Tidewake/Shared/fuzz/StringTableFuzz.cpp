// Reads any bytes as a string table: a table or an error, never a crash.

#include <cstdint>
#include <cstdlib>

#include "Tidewake/Shared/StringTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ns::Data bytes(data, data + size);
    ns::ErrorPtr error;
    const auto table = tidewake::StringTable::fromData(bytes, &error);
    if (!table && !error) std::abort();
    if (table) (void)table->localizedString("title", "");
    return 0;
}
