#pragma once

// The commands the line-driven clients of agent code answer alike (LineClient.h): the low-integrity store
// and the agent environment.

#include <string>
#include <vector>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/LineClient.h"

namespace bxtest {

// "setlow <key> <value>", "getlow <key>" (answers "VALUE <value>" or "NONE"), "dellow <key>", and "reset"
// (the agent environment is read again on its next use). False for any other command.
inline bool serveStoreCommand(const std::string& command, const std::vector<std::string>& args) {
    const auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    auto& low = pk::CConfigurationStore::GetLowIntegrityStore();
    if (command == "setlow")
        low.SetValue(arg(0), arg(1));
    else if (command == "getlow")
        say(low.ValueExists(arg(0)) ? "VALUE " + low.GetValue(arg(0)) : "NONE");
    else if (command == "dellow")
        low.DeleteValue(arg(0));
    else if (command == "reset")
        ak::CAgentEnvironment::ResetDefault(nullptr);
    else
        return false;
    return true;
}

// The failure text of `serveCommands` for clients whose commands throw the platform kit's exceptions: the
// exception's message.
inline std::string platformExceptionMessage() {
    try {
        throw;
    } catch (const pk::CException& e) {
        return e.GetErrorMessage();
    }
}

}  // namespace bxtest
