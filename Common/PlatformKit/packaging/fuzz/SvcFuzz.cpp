// Opens the input as a signed versioned container and, when it opens, lists it and reads every part it
// lists. The input is a file, as a container on disk would be. Any chain is accepted, so that inputs made
// from a valid container reach the signature and digests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/packaging/SignedVersionedContainer.h"
#include "Common/PlatformKit/packaging/fuzz/PackageFuzz.h"
#include "tests/support/FuzzInput.h"

namespace {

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
    packagefuzz::initialize("com.example.svcfuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = bxtest::fuzzInputFile(data, size);
    try {
        pk::packaging::CSignedVersionedContainer svc(path, [](const auto&) { return true; });
        Walk(svc, "", 0);
        (void)svc.PartExists("/package/signature/manifest.xml");
    } catch (const pk::CException&) {
    }
    return 0;
}
