// Any bytes as a control-socket message, whole and fed in small pieces: both readers agree and a refusal
// says why.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Frameworks/System/LaunchControl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string reason;
    const auto whole = sys::launchd::decodeControlMessage(bytes, &reason);
    if (!whole && reason.empty()) std::abort();
    sys::launchd::ControlMessageReader pieces;
    bool refused = false;
    for (std::size_t at = 0; at < bytes.size() && !refused; at += 7)
        refused = !pieces.add(bytes.data() + at, std::min<std::size_t>(7, bytes.size() - at), &reason);
    const auto piecewise = refused ? std::nullopt : pieces.decode(&reason);
    if (whole.has_value() != piecewise.has_value()) std::abort();
    return 0;
}
