// Any bytes as an item's metadata file (the cache folder may be damaged): reading either gives a record,
// which writes back to text that reads as the same record, or fails with one of the platform's exceptions.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/AgentKit/managedcontent/DataCache.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using ak::ManagedContent::CDataCache;
    const std::string& path = bxtest::fuzzInputFile(data, size);
    CDataCache::ItemMetadata read;
    try {
        read = CDataCache::ParseItemMetadata(std::string(reinterpret_cast<const char*>(data), size));
        (void)CDataCache::ReadItemMetadataFromFile(read.identifier, path);
    } catch (const pk::CException&) {
        return 0;
    }
    try {
        (void)CDataCache::NormalizedItemFilename(read.identifier);
        const std::string text = CDataCache::SerializeItemMetadata(read);
        if (!(CDataCache::ParseItemMetadata(text) == read)) std::abort();
        (void)read.ToString();
    } catch (const pk::CException&) {
        // Text that is not UTF-8 cannot be written back; an empty identifier names no file.
    }
    return 0;
}
