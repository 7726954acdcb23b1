// An engine as its maker writes it: a program with no program object of ours, which uses the framework
// and leaves its threads to the framework's end. It finds the daemon's services by name, as any engine
// outside the agent's folders does: those the test published in the domain it inherits.
//   levels          two calls of version 1.0; prints "trace <0|1> <type>" and returns
//   reboot-traces   reboot lock calls (the test publishes no version 1.5); prints each call's code
//   exit-on-queue   a call, then exit(7) from a block of the global queue
//   names           prints the manufacturer id and version 1.0's service name
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Log/Log.h"
#include "bxEngineSDK/EngineEnvironment.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/NativeLogging.h"
#include "bxEngineSDK/SDKVersion.h"
#include "bxEngineSDK/ServiceDescriptions.h"
#include "bxEngineSDK/bxEngineSDK.h"

using namespace bxEngineSDK;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "levels") {
        for (int i = 0; i < 2; ++i)
            if (bxEngineSDK::getSupportedSDK() != "v1.7.0") return 2;
        const NativeLogging& logging = NativeLogging::shared();
        std::printf("trace %d %s\n", logging.traceLoggingEnabled() ? 1 : 0,
                    std::string(oslog::typeName(logging.traceType())).c_str());
        return 0;
    }
    if (mode == "reboot-traces") {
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
    std::fprintf(stderr, "usage: %s levels | reboot-traces | exit-on-queue | names\n", argv[0]);
    return 64;
}
