// Where an engine belongs: the manufacturer id of the installation its program lies in, taken from the
// program path the process was started with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include "bxEngineSDK/Export.h"

namespace bxEngineSDK {

class BXSDK_EXPORT EngineEnvironment {
public:
    // The id of programs outside an installation; their services are looked up in the caller's own domain.
    static constexpr const char* kMockManufacturerId = "com.brellix.agent.mock";

    // The folder directly under /usr/local when the path lies in "/usr/local/<id>/BrellixAgent/" (the
    // agent folder's letter case aside); nullopt otherwise.
    static std::optional<std::string> fetchManufacturerFromPath(std::string_view path);
    // fetchManufacturerFromPath of the program path, or the mock id when that gives none or an empty one.
    static std::string manufacturerIdForProgram(std::string_view programPath);
    // The process's: from the first entry of /proc/self/cmdline (the path as given), read once.
    static const std::string& getManufacturerId();
    // That first entry itself (empty when it cannot be read), read once.
    static const std::string& programArgument0();
};

}  // namespace bxEngineSDK
