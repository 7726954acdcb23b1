// The framework inside a program that is not ours: an engine has no program object, so the stand-ins'
// threads, which start on their first use, are ended by the framework when the process exits (or the
// library is unloaded). In a program with a program object that object ends them and this does nothing.
#pragma once

namespace bxEngineSDK {

class LibraryLifetime {
public:
    // Called by every way into the framework before a stand-in is used; registers the end once.
    static void startOnFirstUse();
    // The stand-ins' orderly end, unless a program object owns it; idempotent. A thread of the stand-ins
    // that calls exit() is not waited for (its block never returns).
    static void endAtExit();
};

}  // namespace bxEngineSDK
