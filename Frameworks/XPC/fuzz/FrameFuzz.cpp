// Decodes any bytes as one XPC frame's payload; what decodes must encode, and that encoding must
// decode and encode again to the same bytes (the wire form is canonical).
#include <cstdint>
#include <cstdlib>

#include "Frameworks/XPC/XPCWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto message = ns::xpc::decodeMessage(data, size, &error);
    if (!message) {
        if (error.empty()) std::abort();  // every refusal says why
        return 0;
    }
    auto bytes = ns::xpc::encodeMessage(*message, &error);
    if (!bytes) std::abort();  // what was accepted can be sent on
    auto again = ns::xpc::decodeMessage(*bytes);
    if (!again) std::abort();
    auto bytesAgain = ns::xpc::encodeMessage(*again);
    if (!bytesAgain || *bytesAgain != *bytes) std::abort();
    return 0;
}
