// Decodes the input as a property list (binary: behind the format's magic; XML: as it is), then writes
// what decoded in both formats and reads that back. Only crashes, hangs and runaway memory are faults here:
// whether every decoded value writes back to something readable (strings that are not UTF-8) is the
// property-list value tests' concern.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Frameworks/Foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes;
#ifdef BX_FUZZ_BINARY
    bytes = "bplist00";
#endif
    bytes.append(reinterpret_cast<const char*>(data), size);
    auto value = ns::PropertyListSerialization::propertyListWithBytes(bytes.data(), bytes.size());
    if (!value) return 0;
    for (auto format : {ns::PropertyListFormat::Binary, ns::PropertyListFormat::XML}) {
        auto written = ns::PropertyListSerialization::dataWithPropertyList(*value, format);
        if (!written) continue;  // what a property list cannot hold (a string that is not UTF-8, say)
        (void)ns::PropertyListSerialization::propertyListWithData(*written);
    }
    return 0;
}
