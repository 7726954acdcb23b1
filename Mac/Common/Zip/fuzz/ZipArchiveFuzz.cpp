// Opens the input as an archive, lists it and reads every entry. The input lives in a memory file that
// the reader opens by its /proc path, as it would open an archive on disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Mac/Common/Zip/ZipArchive.h"

namespace {

const std::string& archivePath() {
    static const std::string path = [] {
        int fd = memfd_create("zip-fuzz", MFD_CLOEXEC);
        if (fd < 0) std::abort();
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

int archiveFd() {
    static const int fd = std::stoi(archivePath().substr(std::string("/proc/self/fd/").size()));
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = archiveFd();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    try {
        ZipArchive zip(archivePath());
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
