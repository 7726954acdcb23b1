// Opens the input as an archive, lists it and reads every entry, whole and in slices. The input is a file, as an archive on
// disk would be.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Mac/Common/Zip/ZipArchive.h"
#include "tests/support/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = bxtest::fuzzInputFile(data, size);
    try {
        ZipArchive zip(path);
        for (const std::string& name : zip.getEntryNames()) {
            (void)zip.hasFile(name);
            (void)zip.getFileSize(name);
            try {
                std::vector<uint8_t> bytes = zip.getFileData(name);
                // A good extraction has exactly the declared size.
                if (bytes.size() != *zip.getFileSize(name)) std::abort();
            } catch (const zipErrors&) {
            }
            try {
                // The sliced read ends with the same verdict and the same bytes as the whole one.
                std::vector<uint8_t> slices;
                zip.readFileData(
                    name, true, [&](const uint8_t* bytes, size_t n) { slices.insert(slices.end(), bytes, bytes + n); });
                if (slices != zip.getFileData(name)) std::abort();
            } catch (const zipErrors&) {
            }
            try {
                (void)zip.listFiles(name);
                (void)zip.listFolders(name);
            } catch (const zipErrors&) {
            }
        }
        try {
            (void)zip.listFolders("");
            (void)zip.listFiles("/");
        } catch (const zipErrors&) {
        }
    } catch (const zipErrors&) {
    }
    return 0;
}
