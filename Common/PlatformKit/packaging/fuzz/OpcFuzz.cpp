// Opens the input as an OPC package and, when it opens, reads every signed part it lists. The input is a
// file, as a package on disk would be. Any signer is accepted, so that inputs made from a valid package
// reach the signature and digests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/packaging/Opc.h"
#include "Common/PlatformKit/packaging/fuzz/PackageFuzz.h"
#include "tests/support/FuzzInput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    packagefuzz::initialize("com.example.opcfuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = bxtest::fuzzInputFile(data, size);
    try {
        auto opc = pk::COpc::OpenRead(path, [](const auto&) { return true; });
        for (const std::string& name : opc->GetSectionPartNames("")) {
            (void)opc->GetPartBytes(name);
            if (opc->GetPartHash(name).empty()) std::abort();  // a listed part is a signed one
        }
    } catch (const pk::CException&) {
    }
    return 0;
}
