// The bytes the control tool reads from outside its arguments: an engine's LoggingHelp.txt (a text or one of
// the help errors, never a crash) and a secret line on standard input (bounded, no line feed kept).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Frameworks/Foundation/Text.h"
#include "qvagentctl/AgentCtl.h"

namespace {

const std::filesystem::path& enginesFolder() {
    static const std::filesystem::path folder = [] {
        auto made = std::filesystem::temp_directory_path() / ("agentctl-fuzz." + std::to_string(::getpid()));
        std::filesystem::create_directories(made / "ENGINE");
        return made;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    { std::ofstream(enginesFolder() / "ENGINE" / "LoggingHelp.txt", std::ios::binary | std::ios::trunc) << bytes; }
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in(bytes);
    AgentCtlInstallation installation{"https://c", "mfr", "mfr.qvagentctl", "/Logs", enginesFolder().string()};
    AgentCtl tool({"qvagentctl"}, AgentCtlStreams{out, err, in}, installation,
                  AgentXPCConnection::privilegedConnection);
    const ns::Dictionary reply = tool.loggingHelpReply(std::string("ENGINE"));
    const auto* description = reply.at("description").string();
    if (!description) std::abort();
    if (reply.at("status") == ns::Value(0) && description->find("###MANUFACTURER_ID###") != std::string::npos)
        std::abort();
    std::istringstream secretInput(bytes);
    if (auto secret = readAgentCtlSecretLine(secretInput))
        if (secret->empty() || secret->size() > 64 * 1024 || secret->find('\n') != std::string::npos) std::abort();
    (void)ns::intValue(bytes);
    (void)agentCtlBoolValue(bytes);
    return 0;
}
