#include "bxEngineSDK/LibraryLifetime.h"

#include <cstdlib>
#include <mutex>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Program/Program.h"

namespace bxEngineSDK {

void LibraryLifetime::startOnFirstUse() {
    static std::once_flag once;
    // Registered at first use, after the stand-ins' own exit-time objects of that moment: those are left
    // alone, and ours runs first.
    std::call_once(once, [] { std::atexit([] { LibraryLifetime::endAtExit(); }); });
}

void LibraryLifetime::endAtExit() {
    if (lifetime::Program::current()) return;
    // Each stage skips joining the calling thread: when exit() runs on a thread of the stand-ins, that
    // thread goes on to the process's end instead of back to its loop.
    lifetime::runEndSteps();
}

}  // namespace bxEngineSDK

// An unload of the library (dlclose) ends the threads that run its code before that code goes away.
__attribute__((destructor)) static void bxEngineSDKUnloaded() { bxEngineSDK::LibraryLifetime::endAtExit(); }
