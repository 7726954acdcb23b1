// CMS decoding: both verifications over the input; neither may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/crypto/CmsMessage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No anchors: the fuzzer exercises decoding, not the machine's CA store.
    setenv("BX_SYSTEM_ANCHORS_DIR", "/nonexistent", 1);
    setenv("BX_ADMIN_TRUST_DIR", "/nonexistent", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> content;
    // The reference is the first certificate-sized prefix the message might carry: any bytes will do.
    const pk::crypto::CCertificate reference(std::vector<uint8_t>(data, data + size / 2));
    (void)pk::crypto::CCmsMessage::TryVerifyMessage(data, size, reference, content);
    try {
        (void)pk::crypto::CSignedCms::DecodeAndVerify(data, size);
    } catch (const pk::CException&) {
    }
    return 0;
}
