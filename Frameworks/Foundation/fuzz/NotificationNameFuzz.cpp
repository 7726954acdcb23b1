// A file name in the shared notification folder, as any local user may make it: decodes to a
// notification or to a reason, never anything worse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Frameworks/Foundation/DistributedNotificationCenter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A file name: at most 255 bytes, without NUL and "/".
    std::string name(reinterpret_cast<const char*>(data), std::min<size_t>(size, 255));
    if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) return 0;
    std::string why;
    auto note = ns::DistributedNotificationCenter::decodeFileName(name, why);
    if (!note && why.empty()) std::abort();
    if (note && note->name.empty()) std::abort();
    return 0;
}
