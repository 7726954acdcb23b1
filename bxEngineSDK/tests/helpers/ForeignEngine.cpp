// An engine as its maker writes it: a program with no program object of ours, which uses the framework
// and leaves its threads to the framework's end.
//   levels <1.4 socket> <1.0 socket>  two calls with the daemon's services at those listeners; prints
//                                     "trace <0|1> <type>" and returns
//   reboot-traces <1.4 socket>          reboot lock calls with tracing on and no daemon behind version 1.5;
//                                     prints each call's code
//   exit-on-queue                     a call, then exit(7) from a block of the global queue
//   names                             prints the manufacturer id and version 1.0's service name
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Log/Log.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "bxEngineSDK/EngineEnvironment.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/NativeLogging.h"
#include "bxEngineSDK/SDKVersion.h"
#include "bxEngineSDK/ServiceDescriptions.h"
#include "bxEngineSDK/bxEngineSDK.h"

using namespace bxEngineSDK;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "levels" && argc == 4) {
        const std::string logLevels = argv[2], version1_0 = argv[3];
        IPCService::replaceConnectionFactory([=](const ns::Dictionary& description, std::string& name) {
            name = IPCService::formServiceName(descriptionText(description, "Service Name Suffix"));
            const std::string protocol = descriptionText(description, "Protocol Name");
            const std::string socket = protocol == "EngineSDKProtocolv1_4" ? logLevels : version1_0;
            return ns::NSXPCConnection::connectionWithListenerEndpoint(
                std::make_shared<ns::NSXPCListenerEndpoint>(socket));
        });
        for (int i = 0; i < 2; ++i)
            if (bxEngineSDK::getSupportedSDK() != "v1.7.0") return 2;
        const NativeLogging& logging = NativeLogging::shared();
        std::printf("trace %d %s\n", logging.traceLoggingEnabled() ? 1 : 0,
                    std::string(oslog::typeName(logging.traceType())).c_str());
        return 0;
    }
    if (mode == "reboot-traces" && argc == 3) {
        const std::string logLevels = argv[2];
        IPCService::replaceConnectionFactory([=](const ns::Dictionary& description, std::string& name) {
            name = IPCService::formServiceName(descriptionText(description, "Service Name Suffix"));
            const std::string protocol = descriptionText(description, "Protocol Name");
            return ns::NSXPCConnection::connectionWithListenerEndpoint(std::make_shared<ns::NSXPCListenerEndpoint>(
                protocol == "EngineSDKProtocolv1_4" ? logLevels : std::string("/nonexistent/bx-no-daemon")));
        });
        QVRebootLockHandle handle = nullptr;
        uint64_t when = 0;
        // In this order: the test reads the exit lines in it.
        const uint32_t codes[] = {ReleaseRebootLock(nullptr), GetRebootLockExpirationTime(nullptr, &when),
                                  AcquireRebootPreventLock(5, nullptr), AcquireRebootControlLock(nullptr),
                                  AcquireRebootPreventLock(5, &handle)};
        for (const uint32_t code : codes) std::printf("%u\n", code);
        return 0;
    }
    if (mode == "exit-on-queue") {
        (void)bxEngineSDK::getSupportedSDK();  // the daemon is not there: the connection's threads start all the same
        dispatch::Queue::global()->async([] { std::exit(7); });
        ::sleep(60);
        return 1;
    }
    if (mode == "names") {
        std::printf("%s\n%s\n", EngineEnvironment::getManufacturerId().c_str(),
                    IPCService::formServiceName(
                        descriptionText(serviceDescription("EngineSDKProtocolv1_0"), "Service Name Suffix"))
                        .c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: %s levels <socket> <socket> | reboot-traces <socket> | exit-on-queue | names\n",
                 argv[0]);
    return 64;
}
