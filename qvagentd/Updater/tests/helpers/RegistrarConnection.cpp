// Built into the test updaters: before main, points the framework's connections at the test's registrar,
// whose socket path is in "<program>.socket" beside the program (the agent gives an updater nothing but
// its code, and the tests copy the program under several names).
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/ServiceDescriptions.h"

namespace {

std::string registrarOwnPath() {
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

__attribute__((constructor)) void pointAtTheRegistrar() {
    std::ifstream file(registrarOwnPath() + ".socket");
    std::string socket;
    if (!std::getline(file, socket) || socket.empty()) return;
    bxEngineSDK::IPCService::replaceConnectionFactory([socket](const ns::Dictionary& description, std::string& name) {
        name =
            bxEngineSDK::IPCService::formServiceName(bxEngineSDK::descriptionText(description, "Service Name Suffix"));
        const bool v1_0 = bxEngineSDK::descriptionText(description, "Protocol Name") == "EngineSDKProtocolv1_0";
        return ns::NSXPCConnection::connectionWithListenerEndpoint(
            std::make_shared<ns::NSXPCListenerEndpoint>(v1_0 ? socket : socket + ".none"));
    });
}

}  // namespace
