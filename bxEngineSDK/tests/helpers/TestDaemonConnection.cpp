// Built into the sample updater for the tests: before main, points every framework connection at the
// engine SDK test daemon's version 1.0 listener named by $BX_TEST_ENGINESDK_V1_0 (the deliverable looks its
// services up by name; the test daemon's are anonymous). The environment keeps the updater's arguments
// exactly what the agent gives.
#include <cstdlib>
#include <memory>
#include <string>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/ServiceDescriptions.h"

namespace {

__attribute__((constructor)) void pointAtTheTestDaemon() {
    const char* socket = std::getenv("BX_TEST_ENGINESDK_V1_0");
    if (!socket || !*socket) return;
    bxEngineSDK::IPCService::replaceConnectionFactory([path = std::string(socket)](const ns::Dictionary& description,
                                                                                   std::string& name) {
        name =
            bxEngineSDK::IPCService::formServiceName(bxEngineSDK::descriptionText(description, "Service Name Suffix"));
        // Only version 1.0 is there; the rest (the log levels) answer nothing.
        const bool v1_0 = bxEngineSDK::descriptionText(description, "Protocol Name") == "EngineSDKProtocolv1_0";
        return ns::NSXPCConnection::connectionWithListenerEndpoint(
            std::make_shared<ns::NSXPCListenerEndpoint>(v1_0 ? path : path + ".none"));
    });
}

}  // namespace
