// Any file read as a package's disk image: its details are found or not, never a crash or a hang. The
// input's last bytes are made a trailer naming a range of it half the time, so the readers behind it are
// reached too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Frameworks/Security/DiskImageFormat.h"
#include "qvagentd/Updater/Updater.h"
#include "tests/support/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (size >= 2 && (data[0] & 1)) {
        namespace di = sec::diskimage;
        di::Trailer trailer;
        trailer.propertyListOffset = data[1] % 8;
        trailer.propertyListLength = size - trailer.propertyListOffset;
        const auto tail = di::formatTrailer(trailer);
        bytes.append(reinterpret_cast<const char*>(tail.data()), tail.size());
    }
    const std::string& path = bxtest::fuzzInputFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    (void)Updater::extractDiskImageDetails(ns::URL::fileURLWithPath(path));
    return 0;
}
