// The input as the telemetry file's content: shown by the control protocol's fetch, which parses every
// stored line; whatever parses must be a dictionary in the reply, whatever does not is skipped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/PlatformKit/io/AtomicDataCache.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Telemetry/TelemetryQueue.h"
#include "qvagentd/CtlHandlers/AgentCtlTelemetry.h"
#include "tests/support/FixedLog.h"

namespace {

class FuzzedTelemetryFile final : public pk::IDataCacheBackend {
public:
    explicit FuzzedTelemetryFile(std::vector<std::string> lines) : lines_(std::move(lines)) {}
    void Write(const std::string&) override {}
    std::vector<std::string> Read(bool) override { return lines_; }

private:
    std::vector<std::string> lines_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bxtest::useFixedLog(std::string("com.example.telemetryfuzz"), 3, false);
    bxtest::programContext().log().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedTelemetryFile file(TelemetryQueue::decodeLines(std::string(reinterpret_cast<const char*>(data), size)));
    const ns::Dictionary reply = agentctl::fetchTelemetry(file);
    const ns::Value& description = reply.at("description");
    if (const ns::Array* events = description.array()) {
        for (const ns::Value& event : *events)
            if (!event.isDictionary()) std::abort();
    } else if (!description.string()) {
        std::abort();
    }
    // The raw input as one line too: the parser sees bytes that are not Base64 text.
    (void)agentctl::telemetryJsonValue(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
