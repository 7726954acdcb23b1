#include "Tidewake/Shared/SignalHandlers.h"

#include "Common/PlatformKit/core/LogSink.h"

namespace tidewake {

SignalHandlers::~SignalHandlers() {
    std::lock_guard lock(mutex_);
    for (const auto& source : sources_) source->cancel();
}

void SignalHandlers::installHandler(int signo, std::string name, std::function<void()> handler) {
    // The source sets the disposition to "ignore" and keeps the signal pending for itself.
    auto source = dispatch::Source::createSignal(signo, dispatch::Queue::global());
    source->setEventHandler([name = std::move(name), handler = std::move(handler)] {
        writeToLog(BXLogCategoryReboot, BXLogLevelDebug, __FILE__, __LINE__, __func__, "Got a %s signal", name);
        if (handler) handler();
    });
    source->resume();
    std::lock_guard lock(mutex_);
    sources_.push_back(std::move(source));
}

}  // namespace tidewake
