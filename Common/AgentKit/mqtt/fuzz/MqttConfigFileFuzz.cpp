// Any bytes as the MQTT configuration file of the QA override, read from the data folder and expanded as
// the service is started with it: every failure must be one of the platform's exceptions, and what
// expands keeps its subscriptions ordered longest first.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/mqtt/ExpandedSettings.h"
#include "Common/PlatformKit/core/Exception.h"

namespace {

const std::string& dataFolder() {
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "mqtt-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        ak::CAgentEnvironment::ResetDefault(std::make_shared<const ak::CAgentEnvironment>(
            "", pattern, "", "", pk::CUrl(""), pk::CUrl(""), "/", pk::CBrandingInfo()));
        return pattern;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = dataFolder() + "/mqtt.json";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        const auto source =
            ak::mqtt::CMqttExpandedSettings::SourceSettings({}, pk::CJsonValue(std::string("mqtt.json")));
        const ak::mqtt::CMqttExpandedSettings expanded(
            source, {"0A0B0C0D-1A1B-2C2D-3E3F-4A4B5C5D6E6F", "ab12", "00000000-0000-0000-0000-0000000000a1"});
        for (size_t i = 1; i < expanded.subscriptions.size(); ++i)
            if (expanded.subscriptions[i - 1].topic.size() < expanded.subscriptions[i].topic.size()) std::abort();
        for (const auto& subscription : expanded.subscriptions) subscription.parser.GetMessageFormats();
    } catch (const pk::CException&) {
    }
    return 0;
}
