// Any bytes as a telemetry ingestion body: the answer is 200, 206 or 400 with a JSON object, and whatever was
// kept writes back as JSON (strictly: the parser took only valid UTF-8).

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/console/core/TelemetryIngestion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static console::TelemetryIngestion* ingestion = new console::TelemetryIngestion();
    const console::IngestionAnswer answer = ingestion->accept("application/json", text);
    if (answer.status != 200 && answer.status != 206 && answer.status != 400) std::abort();
    if (!nlohmann::json::parse(answer.body).is_object()) std::abort();
    (void)ingestion->events().dump();  // strict: what was kept is valid UTF-8
    return 0;
}
