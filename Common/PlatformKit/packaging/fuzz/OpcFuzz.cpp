// Opens the input as an OPC package and, when it opens, reads every signed part it lists. The input lives
// in a memory file opened by its /proc path, as a package on disk would be. Any signer is accepted, so
// that inputs made from a valid package reach the signature and digests.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/packaging/Opc.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Zip/ZipArchiveReaderFactory.h"

namespace {

int g_fd = -1;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No machine anchors: chains are trusted only through their own root.
    setenv("BX_SYSTEM_ANCHORS_DIR", "/nonexistent", 1);
    setenv("BX_ADMIN_TRUST_DIR", "/nonexistent", 1);
    BXLog::setLogFactory([] { return std::make_unique<BXLog>(std::string("com.example.opcfuzz"), 3, false); });
    BXLog::shared().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
    installZipArchiveReaderFactory();
    g_fd = memfd_create("opc-fuzz", MFD_CLOEXEC);
    if (g_fd < 0) std::abort();
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    try {
        auto opc = pk::COpc::OpenRead(g_path, [](const auto&) { return true; });
        for (const std::string& name : opc->GetSectionPartNames("")) {
            (void)opc->GetPartBytes(name);
            if (opc->GetPartHash(name).empty()) std::abort();  // a listed part is a signed one
        }
    } catch (const pk::CException&) {
    }
    return 0;
}
