// A program file's signature trailer and a requirement text from the input: the checks may refuse them,
// never crash, hang or leak. The input is the whole file; its first bytes double as a requirement text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Frameworks/Security/CodeSigning.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("BX_CODESIGN_ANCHORS_DIR", "/nonexistent", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sec::SecRequirementRef requirement;
    (void)sec::SecRequirementCreateWithString(
        std::string_view(reinterpret_cast<const char*>(data), size < 256 ? size : 256), 0, &requirement);

    const int fd = memfd_create("program", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    sec::SecStaticCodeRef code;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (sec::SecStaticCodeCreateWithPath(ns::URL::fileURLWithPath(path), 0, &code) == sec::errSecSuccess) {
        ns::ErrorPtr error;
        (void)sec::SecStaticCodeCheckValidityWithErrors(code, 0, requirement, &error);
        ns::Dictionary info;
        (void)sec::SecCodeCopySigningInformation(code, sec::kSecCSSigningInformation, &info);
    }
    close(fd);
    return 0;
}
