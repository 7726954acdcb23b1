#pragma once
// Signals turned into handler calls: once installed, a signal no longer ends the process; each delivery logs
// "Got a <name> signal" and calls the handler on a global queue. The object holds its sources: whoever
// builds it (the tool's or the prompt's program object) keeps it for the life of the process.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Frameworks/Dispatch/Source.h"

namespace tidewake {

class SignalHandlers {
public:
    SignalHandlers() = default;
    ~SignalHandlers();
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

    // A second handler of the same signal adds a second source; both run.
    void installHandler(int signo, std::string name, std::function<void()> handler);

private:
    std::mutex mutex_;
    std::vector<dispatch::SourcePtr> sources_;
};

}  // namespace tidewake
