// The container's three XML parts from any bytes (the first byte picks the part): the event pass and the
// pull reader it replaced must agree on every document the event pass finds well-formed. Where it refuses
// one as unreadable, the pull reader may have read on (its verdict then depended on how far libxml2 had
// parsed), so there only the event pass's own safety is checked.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/ContainerDocumentsReference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto kind = static_cast<svcdocs::Kind>(data[0] % 3);
    const std::string document(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string events = svcdocs::Verdict(svcdocs::kEventPass, kind, document);
    if (events == "invalid operation: Failed to read") return 0;
    const std::string pull = svcdocs::Verdict(svcdocs::kPullReader, kind, document);
    if (events != pull) {
        std::fprintf(stderr, "event pass: %s\npull reader: %s\n", events.c_str(), pull.c_str());
        std::abort();
    }
    return 0;
}
