// Reads any bytes as "agentSettings.xml": every failure must be one of the platform's exceptions.

#include <cstdint>
#include <vector>

#include "Common/AgentKit/policy/AgentSettings.h"
#include "Common/PlatformKit/core/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> document(data, data + size);
    try {
        pk::CXmlReader reader(document);
        ak::policy::CAgentSettings settings;
        settings.Read(reader);
        if (settings.mqttSettings) settings.mqttSettings->ComputeHash();
    } catch (const pk::CException&) {
    }
    return 0;
}
