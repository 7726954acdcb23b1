// The input as an engine's standard output and as a task's engine data: the kept output must be the whole
// text or its two ends around "....", never longer than 2052 UTF-16 units; the arguments, joined by blanks,
// must give the data back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/dispatcher/DispatchOperation.h"
#include "tests/support/FixedLog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bxtest::useFixedLog(std::string("com.example.dispatchfuzz"), 3, false);
    bxtest::programContext().log().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
    return 0;
}

namespace {

// Whether `kept` is a beginning of `text`, "....", and an end of it that does not overlap the beginning. The
// output itself may hold "....": every place of the marker is tried.
bool IsHeadAndTailOf(const std::string& kept, const std::string& text) {
    for (auto cut = kept.find("...."); cut != std::string::npos; cut = kept.find("....", cut + 1)) {
        const std::size_t tail = kept.size() - cut - 4;
        if (cut + tail <= text.size() && text.compare(0, cut, kept, 0, cut) == 0 &&
            text.compare(text.size() - tail, tail, kept, cut + 4, tail) == 0)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string kept = DispatchOperation::truncatedOutput(text);
    if (kept != text) {
        if (!IsHeadAndTailOf(kept, text) || kept.size() > 4 * 2048 + 4) std::abort();
    }

    RunnableParameters::Values values;
    values.taskId = ns::UUID::random();
    values.engineData = ns::Data(data, data + size);
    CmdLnDispatchOperation operation(RunnableParameters::create(values));
    const auto arguments = operation.arguments();
    std::string joined;
    for (std::size_t i = 0; i < arguments.size(); ++i) joined += (i ? " " : "") + arguments[i];
    if (!arguments.empty() && joined != text) std::abort();
    return 0;
}
