// Reads the input as a telemetry file, the way the report reads it: lines to JSON texts, texts to stored
// events, events to their upload body. Damaged entries may fail alone; nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Telemetry/TelemetryQueue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    std::vector<ak::diagnostics::CAppInsightsEvent> events;
    for (const std::string& text : TelemetryQueue::decodeLines(content)) {
        try {
            events.emplace_back(pk::CJsonObject(text));
            events.back().ToJson().Serialize();
        } catch (const pk::CException&) {
        }
    }
    try {
        ak::diagnostics::CAppInsightsEventCollection::ToAppInsightsJson(events).as_array().Serialize();
    } catch (const pk::CJsonException&) {
    }
    return 0;
}
