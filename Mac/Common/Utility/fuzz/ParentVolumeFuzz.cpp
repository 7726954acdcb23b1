// Any bytes as the image tool's attach output: the parent volume is found or stays empty, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Mac/Common/Utility/DiskImageManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DiskImageManager manager(ns::URL::fileURLWithPath("/tmp/fuzz.dmg"));
    manager.extractParentVolume(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
