// Opens the input as a signed versioned container and, when it opens, lists it and reads every part it
// lists. The input lives in a memory file opened by its /proc path, as a container on disk would be.
// Any chain is accepted, so that inputs made from a valid container reach the signature and digests.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/packaging/SignedVersionedContainer.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

int g_fd = -1;
std::string g_path;

void Walk(const pk::packaging::CSignedVersionedContainer& svc, const std::string& section, int depth) {
    for (const std::string& name : svc.GetSectionPartNames(section)) {
        const std::vector<uint8_t> bytes = svc.GetSectionPartBytes(section, name);
        const std::string path = (section.empty() || section.back() == '/') ? section + name : section + "/" + name;
        // A listed part is served with the digest it is listed with.
        if (!svc.PartExists(path) || svc.GetPartHash(path).size() != 32) std::abort();
        (void)bytes;
    }
    if (depth < 8)
        for (const std::string& sub : svc.GetSectionNames(section))
            Walk(svc, section.empty() ? sub : section + "/" + sub, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No machine anchors: chains are trusted only through their own root.
    setenv("BX_SYSTEM_ANCHORS_DIR", "/nonexistent", 1);
    setenv("BX_ADMIN_TRUST_DIR", "/nonexistent", 1);
    BXLog::setLogFactory([] { return std::make_unique<BXLog>(std::string("com.example.svcfuzz"), 3, false); });
    BXLog::shared().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
    g_fd = memfd_create("svc-fuzz", MFD_CLOEXEC);
    if (g_fd < 0) std::abort();
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    try {
        pk::packaging::CSignedVersionedContainer svc(g_path, [](const auto&) { return true; });
        Walk(svc, "", 0);
        (void)svc.PartExists("/package/signature/manifest.xml");
    } catch (const pk::CException&) {
    }
    return 0;
}
